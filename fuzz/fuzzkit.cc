/*
 * Gives the targets a scratch directory, an in-memory connection and builders of wire bytes. The
 * first Dir call, often made through Write, creates the directory and registers its removal at
 * exit. FuzzEndPoint moves its bytes into one FuzzTransport, which Receive then drains.
 * FuzzWireVar results, joined together, form the body that FuzzWireFrame wraps.
 */
#include "stdhdrs.h"

#include <dirent.h>

#include "error.h"
#include "msgrpc.h"
#include "fuzzkit.h"

static std::string scratchDir;

static void RemoveScratch()
{
    if (scratchDir.empty())
        return;
    if (DIR *d = opendir(scratchDir.c_str()))
    {
        while (dirent *entry = readdir(d))
        {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink((scratchDir + "/" + name).c_str());
        }
        closedir(d);
    }
    // Succeeds only on an empty directory, hence the unlinking first.
    rmdir(scratchDir.c_str());
}

const std::string &FuzzScratch::Dir()
{
    if (scratchDir.empty())
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrana-fuzz.XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs the string's own writable
        // storage.
        if (!mkdtemp(&pattern[0]))
        {
            perror("mkdtemp");
            abort();
        }
        scratchDir = pattern;
        atexit(RemoveScratch);
    }
    return scratchDir;
}

std::string FuzzScratch::Write(const std::string &name, const std::string &bytes)
{
    std::string path = Dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    // Buffered bytes may fail to reach the disk only at fclose, so its result counts too.
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
    {
        perror(path.c_str());
        abort();
    }
    return path;
}

FuzzTransport::FuzzTransport(std::string in, int p) : input(std::move(in)), piece(p < 1 ? 1 : p)
{
    address.Set("fuzz");
}

void FuzzTransport::Send(char *, int len, Error *)
{
    sent += len;
}

// With 10 bytes of input and a piece of 4, calls with ample room return 4, 4, 2, then 0.
int FuzzTransport::Receive(char *buf, int len, Error *)
{
    size_t n = input.size() - offset;
    if (n > (size_t)len)
        n = len;
    if (n > (size_t)piece)
        n = piece;
    memcpy(buf, input.data() + offset, n);
    offset += n;
    return (int)n;
}

NetTransport *FuzzEndPoint::Connect(Error *e)
{
    if (used)
    {
        e->Set(MsgRpc::Unconn);
        return nullptr;
    }
    // The input is moved out below, so a second connection would have nothing to deliver.
    used = true;
    return new FuzzTransport(std::move(input), piece);
}

// Four bytes, least significant first: 300 becomes 2C 01 00 00.
static std::string WireLength(size_t n)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
}

std::string FuzzWireVar(const std::string &name, const std::string &value)
{
    std::string var = name;
    var += '\0';
    // The length leaves out the closing NUL.
    var += WireLength(value.size());
    var += value;
    var += '\0';
    return var;
}

std::string FuzzWireFrame(const std::string &body)
{
    std::string length = WireLength(body.size());
    // For a 300-byte body the check byte is 2C ^ 01 = 2D.
    char check = static_cast<char>(length[0] ^ length[1] ^ length[2] ^ length[3]);
    return std::string(1, check) + length + body;
}

void FuzzFormatAll(const Error &e)
{
    StrBuf out;
    e.Fmt(out, EF_PLAIN);
    e.Fmt(out, EF_INDENT | EF_NEWLINE);
    e.Fmt(out, EF_NOXLATE);
}
