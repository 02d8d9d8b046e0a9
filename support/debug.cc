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

const char *Debug::CheckSetting(const char *setting)
{
    if (!setting)
        return "the setting is empty";

    const char *eq = strchr(setting, '=');
    if (eq)
    {
        bool named = false;
        for (int c = 0; c < DT_LAST && !named; c++)
            named = !strncmp(DebugNames[c], setting, eq - setting);
        if (!named)
            return "no debug category has that name";
    }

    const char *value = eq ? eq + 1 : setting;
    const char *digits = value + (*value == '-' || *value == '+');
    if (!isdigit((unsigned char)*digits))
        return "its level is not a number";
    errno = 0;
    char *end;
    long level = strtol(value, &end, 10);
    if (*end)
        return "its level is not a number";
    if (errno == ERANGE || level < INT_MIN || level > INT_MAX)
        return "its level is out of range";
    return nullptr;
}

void Debug::Unbuffer()
{
    setbuf(stdout, nullptr);
}
