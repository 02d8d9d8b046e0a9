// Throughput of NetBuffer over a socket pair: one side sends in pieces of
// the benchmark's argument size and flushes after every mebibyte, a thread
// on the other side receives in the same pieces until end of stream. Plain,
// and compressed with text-like and with incompressible data.

#include "stdhdrs.h"

#include <sys/socket.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "error.h"
#include "netbuffer.h"
#include "nettcp.h"

namespace
{

const int BytesPerIteration = 1 << 20;

enum Payload
{
    PLAIN,
    TEXT,
    RANDOM
};

std::string MakeData(Payload kind)
{
    std::string s;
    s.reserve(BytesPerIteration);
    if (kind == RANDOM)
    {
        std::mt19937 gen(7);
        while ((int)s.size() < BytesPerIteration)
            s += (char)gen();
        return s;
    }
    static const char *const words[] = {"//depot/main/", "client ", "change ", "fstat ",
                                        "MapState 0\n",  "user-",   "func\0"};
    for (int i = 0; (int)s.size() < BytesPerIteration; ++i)
        s += words[(i * 5 + i / 7) % 7];
    s.resize(BytesPerIteration);
    return s;
}

void Transfer(benchmark::State &state, Payload kind)
{
    const int piece = (int)state.range(0);
    const bool compress = kind != PLAIN;
    std::string data = MakeData(kind);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
    {
        state.SkipWithError("socketpair failed");
        return;
    }
    NetBuffer tx(new NetTcpTransport(fds[0]));
    NetBuffer rx(new NetTcpTransport(fds[1]));

    std::thread receiver(
        [&]
        {
            Error e;
            if (compress)
                rx.RecvCompression(&e);
            std::vector<char> buf(piece);
            while (rx.Receive(buf.data(), piece, &e) == piece)
            {
            }
        });

    Error e;
    if (compress)
        tx.SendCompression(&e);

    for (auto _ : state)
    {
        for (int off = 0; off < BytesPerIteration; off += piece)
            tx.Send(&data[off], std::min(piece, BytesPerIteration - off), &e);
        tx.Flush(&e);
        if (e.Test())
        {
            state.SkipWithError("send failed");
            break;
        }
    }

    // End of stream lets the receiver finish, and both closes return at once.
    shutdown(fds[0], SHUT_WR);
    receiver.join();
    shutdown(fds[1], SHUT_WR);
    state.SetBytesProcessed(state.iterations() * (int64_t)BytesPerIteration);
}

void BM_NetBufferPlain(benchmark::State &state)
{
    Transfer(state, PLAIN);
}

void BM_NetBufferCompressedText(benchmark::State &state)
{
    Transfer(state, TEXT);
}

void BM_NetBufferCompressedRandom(benchmark::State &state)
{
    Transfer(state, RANDOM);
}

} // namespace

BENCHMARK(BM_NetBufferPlain)->Arg(100)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_NetBufferCompressedText)->Arg(100)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_NetBufferCompressedRandom)->Arg(100)->Arg(4096)->Arg(65536)->UseRealTime();

BENCHMARK_MAIN();
