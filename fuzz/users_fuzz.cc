// The test server's users file: loaded from a file with the input's
// contents, then every name it may hold looked up and answered for.

#include "stdhdrs.h"

#include <string>

#include "error.h"
#include "strbuf.h"
#include "users.h"
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string path = FuzzScratch::Write("users", text);

    UserTable users;
    Error e;
    int loaded = users.Load(path.c_str(), &e);
    if (!loaded)
    {
        if (!e.Test())
            abort();
        StrBuf msg;
        e.Fmt(msg);
    }

    // The first word of each line is a name the file may hold.
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos)
            continue;
        size_t stop = line.find_first_of(" \t\r", start);
        std::string name = line.substr(start, stop == std::string::npos ? stop : stop - start);
        const std::string *digest = users.Digest(name);
        if (digest && !loaded)
            abort();
        if (digest)
        {
            StrBuf answer;
            UserTable::Answer("0123456789ABCDEF0123456789ABCDEF", *digest, answer);
        }
    }
    StrBuf digest;
    UserTable::DigestOf(StrRef(text.data(), (int)text.size()), digest);
    return 0;
}
