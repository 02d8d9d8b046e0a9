// Placeholder expansion, plain (Expand) and with optional groups (Expand2),
// of a format from the input against variables from the input. The first
// line is the format; every later line is a "name=value" variable.

#include "stdhdrs.h"

#include <string>

#include "error.h"
#include "strbuf.h"
#include "strdict.h"
#include "strops.h"
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t nl = text.find('\n');
    std::string format = text.substr(0, nl);

    StrBufDict vars;
    while (nl != std::string::npos)
    {
        size_t start = nl + 1;
        nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            vars.SetVar(StrRef(line.data(), (int)eq),
                        StrRef(line.data() + eq + 1, (int)(line.size() - eq - 1)));
    }

    // The format as its own allocation, with no NUL after it: expansion
    // must keep to the counted text.
    std::string counted = format;
    StrRef formatRef(counted.data(), (int)counted.size());

    StrBuf plain;
    StrOps::Expand(plain, formatRef, vars);
    StrBuf out;
    StrOps::Expand2(out, formatRef, vars);

    // Without a '[' there is no group, and the two expand alike.
    if (!memchr(formatRef.Text(), '[', formatRef.Length()) && !(plain == out))
        abort();

    // Appending to text already there must leave that text alone.
    StrBuf appended;
    appended.Set("> ");
    StrOps::Expand2(appended, formatRef, vars);
    if (appended.Length() < 2 || memcmp(appended.Text(), "> ", 2) != 0 ||
        appended.Length() - 2 != out.Length() ||
        memcmp(appended.Text() + 2, out.Text(), out.Length()) != 0)
        abort();

    // An error formats its messages with Expand2 against its own values.
    Error e;
    std::string fmt = format; // a NUL-terminated format that outlives the error
    e.Set(E_FAILED, fmt.c_str());
    StrRef name, value;
    for (int i = 0; vars.GetVar(i, name, value); i++)
        e << value;
    e.Fmt(out);
    return 0;
}
