#include "stdhdrs.h"

#include <string>

#include "strbuf.h"
#include "error.h"
#include "fileopen.h"
#include "rpc.h"
#include "messagelog.h"

MessageLog::~MessageLog()
{
    if (fd >= 0)
        close(fd);
}

int MessageLog::Open(const char *path, Error *e)
{
    // The log holds what clients sent: it goes to a file of the server's
    // own user, never through a link, and a FIFO does not hold zqd in open().
    fd = FileOpenChecked(path, O_WRONLY | O_CREAT | O_APPEND, 0600, FOR_MINE, e);
    return fd >= 0;
}

static void Escape(std::string &out, const StrPtr &text, bool isName)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < text.Length(); i++)
    {
        // Unsigned, so that byte 0xE9 gives the indexes 14 and 9 and prints as \xE9; a negative
        // char would index outside the table.
        unsigned char c = (unsigned char)text.Text()[i];
        if (c > ' ' && c < 0x7f && c != '\\' && !(isName && c == '='))
        {
            out += (char)c;
            continue;
        }
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

void MessageLog::Record(Rpc *rpc)
{
    if (fd < 0)
        return;

    std::string line = std::to_string((long)getpid());
    line += ' ';
    StrPtr *func = rpc->GetVar("func");
    if (func)
        Escape(line, *func, true);

    StrRef name, value;
    for (int i = 0; rpc->GetVar(i, name, value); i++)
    {
        if (name == "func")
            continue;
        line += ' ';
        Escape(line, name, true);
        line += '=';
        if (name == "token")
            line += "(hidden)";
        else
            Escape(line, value, false);
    }
    for (int i = 0; i < rpc->GetArgc(); i++)
    {
        line += " #" + std::to_string(i) + "=";
        Escape(line, *rpc->GetArgi(i), false);
    }
    line += '\n';

    ssize_t n;
    // write reports EINTR only when nothing was written, so repeating the call cannot duplicate
    // part of a line.
    do
        n = write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
}
