// Messages per second for a typical tagged record ("client-FstatInfo" with
// the fields of one workspace): building the body and parsing it back, and
// the same through the framing over a socket pair.

#include "stdhdrs.h"

#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include "error.h"
#include "nettcp.h"
#include "rpcbuffer.h"
#include "rpctrans.h"

static const char *const recordFields[][2] = {
    {"client", "build-host-17"},
    {"Update", "1700000000"},
    {"Access", "1700003600"},
    {"Owner", "alice"},
    {"Host", "build-host-17.example"},
    {"Description", "Created by alice for nightly builds.\n"},
    {"Root", "/home/alice/ws/build-host-17"},
    {"Options", "noallwrite noclobber nocompress unlocked nomodtime normdir"},
    {"LineEnd", "local"},
    {"MapState", "0"},
    {"func", "client-FstatInfo"},
};

static void BuildRecord(RpcSendBuffer *send)
{
    send->Clear();
    for (auto &field : recordFields)
        send->SetVar(StrRef(field[0]), StrRef(field[1]));
}

static void BM_TaggedRecordBuildAndParse(benchmark::State &state)
{
    RpcSendBuffer send;
    RpcRecvBuffer recv;
    Error e;
    for (auto _ : state)
    {
        BuildRecord(&send);
        recv.Clear();
        recv.GetBody()->Append(send.GetBody());
        recv.Parse(&e);
        benchmark::DoNotOptimize(recv.GetVar(StrRef("MapState")));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * send.GetLength());
}
BENCHMARK(BM_TaggedRecordBuildAndParse);

static void BM_TaggedRecordFramed(benchmark::State &state)
{
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0)
    {
        state.SkipWithError("socketpair");
        return;
    }
    RpcTransport out(new NetTcpTransport(fd[0]));
    RpcTransport in(new NetTcpTransport(fd[1]));
    RpcSendBuffer send;
    RpcRecvBuffer recv;
    Error e;
    for (auto _ : state)
    {
        BuildRecord(&send);
        out.Send(send.GetBody(), &e);
        out.Flush(&e);
        recv.Clear();
        in.Receive(recv.GetBody(), &e);
        recv.Parse(&e);
        benchmark::DoNotOptimize(recv.GetVar(StrRef("MapState")));
    }
    if (e.Test())
        state.SkipWithError("transport failed");
    state.SetItemsProcessed(state.iterations());
    // Closed first, so that the reading side's close finds end of stream.
    out.Close();
}
BENCHMARK(BM_TaggedRecordFramed);

BENCHMARK_MAIN();
