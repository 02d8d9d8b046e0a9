#include "stdhdrs.h"

#include "debug.h"

const char *const DebugNames[DT_LAST] = {
    "db",  "dbmap",   "diff", "dm",     "handle", "index", "lbr",  "map", "net",
    "rcs", "records", "rpc",  "server", "spec",   "ftp",   "proc", "app", "wg",
};

Debug zqdebug;

void Debug::SetLevel(int level)
{
    for (int &l : levels)
        l = level;
    Unbuffer();
}

void Debug::SetLevel(const char *setting)
{
    if (setting)
    {
        const char *eq = strchr(setting, '=');
        int value = atoi(eq ? eq + 1 : setting);
        for (int c = 0; c < DT_LAST; c++)
        {
            // A name sets every category it is a prefix of.
            if (!eq || !strncmp(DebugNames[c], setting, eq - setting))
                levels[c] = value;
        }
    }
    Unbuffer();
}

void Debug::Unbuffer()
{
    setbuf(stdout, nullptr);
}
