// The dictionary error encoding of client-Message: the variables code<i>,
// fmt<i> and the placeholders' values, decoded from a message and
// formatted. The input is the message's variables as "name=value" lines;
// each value ends in a NUL inside one buffer, as it does in a received
// message. A copy of the error, kept the way an application keeps one, is
// formatted after that buffer has been overwritten and released, which is
// what the next message does to the one before it.

#include "stdhdrs.h"

#include <memory>

#include "error.h"
#include "strbuf.h"
#include "strdict.h"
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> message(new char[size + 1]);
    memcpy(message.get(), data, size);
    message[size] = '\n';

    std::unique_ptr<StrPtrDict> vars(new StrPtrDict);
    char *line = message.get();
    char *end = message.get() + size + 1;
    while (line < end)
    {
        char *nl = static_cast<char *>(memchr(line, '\n', end - line));
        *nl = '\0';
        char *eq = static_cast<char *>(memchr(line, '=', nl - line));
        if (eq)
            vars->SetVar(StrRef(line, (int)(eq - line)), StrRef(eq + 1, (int)(nl - eq - 1)));
        line = nl + 1;
    }

    Error e;
    e.UnMarshall1(*vars);
    FuzzFormatAll(e);
    Error copy(e);
    Error assigned;
    assigned = e;

    StrBuf zero;
    e.Marshall0(zero);
    StrBuf two;
    e.Marshall2(two);

    memset(message.get(), 'x', size + 1);
    message.reset();
    vars.reset();
    FuzzFormatAll(copy);
    FuzzFormatAll(assigned);

    Error decoded;
    decoded.UnMarshall0(zero);
    FuzzFormatAll(decoded);
    decoded.UnMarshall2(two);
    FuzzFormatAll(decoded);
    return 0;
}
