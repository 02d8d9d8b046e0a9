// Configuration files, read by both of their readers: Enviro, as a client
// reads the file named by ZQCONFIG, and StrDict::Load. Each name read is
// looked up afterwards, and must be found. Every setting read must be one
// that a line of the file starts with: a setting made out of the middle of
// a line (the tail of a long value, say) is how a file that sets ZQUSER
// could point a program at another server.

#include "stdhdrs.h"

#include <string>
#include <vector>

#include "enviro.h"
#include "strbuf.h"
#include "strdict.h"
#include "fuzzkit.h"

static const char ConfigName[] = "zqconfig.txt";

// True when some line of `text` starts with `name` and then '='.
static bool StartsALine(const std::string &text, const std::string &name)
{
    std::string setting = name + "=";
    for (size_t pos = 0; pos < text.size();)
    {
        if (text.compare(pos, setting.size(), setting) == 0)
            return true;
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string path = FuzzScratch::Write(ConfigName, text);

    {
        Enviro env;
        env.Update("ZQCONFIG", ConfigName);
        env.Config(StrRef(FuzzScratch::Dir().c_str()));
        for (const char *const *var = envVars; *var; var++)
        {
            env.Get(*var);
            if (env.GetType(*var) == EIT_CONFIG && !StartsALine(text, *var))
                abort();
        }
        // Names the file itself gives, as the lines start.
        size_t pos = 0;
        int lines = 0;
        while (pos < text.size() && lines++ < 64)
        {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
            size_t eq = line.find('=');
            if (eq != std::string::npos && line.find('\0') == std::string::npos)
                env.Get(line.substr(0, eq).c_str());
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
    }

    FILE *in = fopen(path.c_str(), "rb");
    if (!in)
        abort();
    StrBufDict dict;
    dict.Load(in);
    fclose(in);

    StrRef name, value;
    std::vector<std::string> names;
    for (int i = 0; dict.GetVar(i, name, value); i++)
        names.emplace_back(name.Text(), name.Length());
    for (const std::string &n : names)
        if (!dict.GetVar(StrRef(n.data(), (int)n.size())) || !StartsALine(text, n))
            abort();
    return 0;
}
