// The inflating side of the buffered stream: a peer that switches to raw
// deflate after some plain bytes, read as bytes or as RPC frames. The first
// byte chooses how the bytes arrive (the transport's piece size) and how
// they are read; the second how many plain bytes precede the switch.

#include "stdhdrs.h"

#include <memory>

#include "error.h"
#include "strbuf.h"
#include "rpctrans.h"
#include "fuzzkit.h"

// Enough to read any input the fuzzer makes in full, and a stop for a
// stream that inflates far beyond it.
static const long MaxInflated = 64L * 1024 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    int options = in.Byte();
    size_t plain = in.Byte();
    static const int pieces[] = {1, 3, 7, 64, 4096, 65536};
    int piece = pieces[(options & 0x07) % 6];
    bool frames = options & 0x08;
    int request = 1 + ((options >> 4) * 97);

    RpcTransport t(new FuzzTransport(in.Rest(), piece));
    Error e;
    std::unique_ptr<char[]> buf(new char[request]);

    // The plain bytes are read first, as the RPC layer reads the message
    // that asks for the switch.
    size_t got = 0;
    while (got < plain && !e.Test())
    {
        int n = t.Receive(buf.get(), 1, &e);
        if (n <= 0)
            break;
        got += n;
    }

    t.RecvCompression(&e);
    long total = 0;
    while (!e.Test() && total < MaxInflated)
    {
        if (frames)
        {
            StrBuf body;
            int r = t.Receive(&body, &e);
            if (r <= 0)
                break;
            total += body.Length();
        }
        else
        {
            int n = t.Receive(buf.get(), request, &e);
            if (n <= 0)
                break;
            if (n != request)
                abort();
            total += n;
        }
    }
    return 0;
}
