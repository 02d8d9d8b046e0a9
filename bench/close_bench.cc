// What the quiet close costs: one connection's whole life over loopback TCP
// (connect, the opening message, the farewell, the close) against a server
// that closes as soon as the farewell arrives, ended the careful way
// (Disconnect after ReleaseFinal: the sending half ends, the server's close
// is awaited) and, as the floor, the abrupt way (the same bytes, then close
// at once). Compare the medians:
//
//     build/close_bench --benchmark_enable_random_interleaving=true
//
// The client and the server's thread are pinned to two different processors
// of those the process may use (the last two), so that a client that never
// waits for the server (the floor) cannot starve it; the ratio of the two
// medians is what counts.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "error.h"
#include "rpc.h"
#include "rpcservice.h"
#include "zqtags.h"

namespace
{

// Each connection is one round, and the medians are over this many: a
// client that closes first leaves its port in TIME_WAIT, and over loopback
// the system reuses such ports soon, now and then while the server's end
// of the old connection is not yet gone, which costs that connect a SYN
// retransmitted a second later. The median of single connections shows
// the cost of the close without those stalls; the count stays well inside
// the ephemeral ports.
const int Connections = 301;

// The `fromLast`-th processor this process may use, counting from the last
// (0: the last), or -1 when there are not that many.
int AllowedProcessor(int fromLast)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &allowed) && fromLast-- == 0)
            return cpu;
    return -1;
}

void PinThisThread(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Accepts connection after connection; reads each until the farewell has
// come, then closes it at once.
class ClosingServer
{
public:
    ClosingServer()
    {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 ||
            listen(listenFd, 64) < 0 ||
            getsockname(listenFd, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
            return;
        address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
        int cpu = AllowedProcessor(0);
        thread = std::thread(
            [this, cpu]
            {
                PinThisThread(cpu);
                Serve();
            });
    }

    ~ClosingServer()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            close(listenFd);
    }

    std::string address;

private:
    void Serve()
    {
        static const char farewell[] = "release2";
        while (!stop)
        {
            pollfd ready = {listenFd, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1)
                continue;
            int fd = accept(listenFd, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::string got;
            char buf[4096];
            ssize_t n;
            while (got.find(farewell) == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
                got.append(buf, n);
            close(fd);
        }
    }

    int listenFd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
};

void Lifetimes(benchmark::State &state, bool quietly)
{
    static const int clientCpu = AllowedProcessor(1);
    PinThisThread(clientCpu);
    // One server for every round: each round is a single connection.
    static ClosingServer server;
    if (server.address.empty())
    {
        state.SkipWithError("listen");
        return;
    }
    RpcService service;
    Error e;
    service.SetEndpoint(server.address.c_str(), &e);
    for (auto _ : state)
    {
        Rpc rpc(&service);
        rpc.Connect(&e);
        if (quietly)
            rpc.ReleaseFinal();
        else
            rpc.Invoke(ZQTag::p_release2); // the same bytes, and a close at once
        rpc.Disconnect();
        if (e.Test())
            break;
    }
    if (e.Test())
        state.SkipWithError("connect failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_ConnectionClosedAtOnce(benchmark::State &state)
{
    Lifetimes(state, false);
}
BENCHMARK(BM_ConnectionClosedAtOnce)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(Connections)
    ->ReportAggregatesOnly(true);

void BM_ConnectionClosedQuietly(benchmark::State &state)
{
    Lifetimes(state, true);
}
BENCHMARK(BM_ConnectionClosedQuietly)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(Connections)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
