// Timeouts of the TCP and command-pipe transports, against peers that stall:
// a listener whose backlog is full, a peer that answers a little and then
// nothing, a peer that never reads. Each wait here ends by the timeout
// itself; nothing sleeps.

#include "stdhdrs.h"

#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "nettcp.h"
#include "netstdio.h"
#include "netfakes.h"

namespace
{

std::unique_ptr<NetTransport> ConnectWithin(const std::string &addr, int seconds, Error *e)
{
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(addr.c_str(), e));
    ep->SetTimeout(seconds);
    return std::unique_ptr<NetTransport>(ep->Connect(e));
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(NetTimeout, EndpointKeepsItsTimeoutAndTransportsInheritIt)
{
    LoopbackListener listener;
    Error e;
    listener.endpoint->SetTimeout(-5);
    EXPECT_EQ(listener.endpoint->GetTimeout(), 0);
    listener.endpoint->SetTimeout(7);

    std::unique_ptr<NetTransport> client = ConnectWithin(listener.Address(), 3, &e);
    std::unique_ptr<NetTransport> server(listener.endpoint->Accept(&e));
    ASSERT_TRUE(client && server) << ErrorText(e);
    EXPECT_EQ(static_cast<NetTcpTransport *>(client.get())->GetTimeout(), 3);
    EXPECT_EQ(static_cast<NetTcpTransport *>(server.get())->GetTimeout(), 7);
}

TEST(NetTimeout, ConnectToAListenerWithAFullBacklogGivesUp)
{
    // A listener that never accepts and has room for no more connections:
    // the system drops further handshakes, so a connect waits.
    SilentListener full(0);
    ASSERT_GE(full.fd, 0);
    std::string addr = full.Address();

    Error e;
    std::unique_ptr<NetTransport> first = ConnectWithin(addr, 1, &e);
    ASSERT_TRUE(first) << ErrorText(e);

    int before = CountOpenFds();
    auto start = Clock::now();
    EXPECT_EQ(ConnectWithin(addr, 1, &e), nullptr);
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_EQ(CountOpenFds(), before);
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(ErrorText(e), "TCP connect to " + addr + " failed.\nConnect to " + addr +
                                " timed out after 1 seconds.");
}

TEST(NetTimeout, TcpPeerThatStopsMidStreamIsDropped)
{
    LoopbackListener listener;
    Error e;
    std::unique_ptr<NetTransport> client = ConnectWithin(listener.Address(), 1, &e);
    std::unique_ptr<NetTransport> server(listener.endpoint->Accept(&e));
    ASSERT_TRUE(client && server) << ErrorText(e);

    char part[] = "abc";
    server->Send(part, 3, &e);
    char buf[10];
    EXPECT_EQ(client->Receive(buf, sizeof buf, &e), 3);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    // Then nothing: the next wait runs out.
    EXPECT_LT(client->Receive(buf, sizeof buf, &e), 0);
    EXPECT_EQ(ErrorText(e),
              "No answer from " + listener.Address() + " within 1 seconds; connection dropped.");

    // Dropped means shut down: the peer sees the end, and neither another
    // receive nor the close waits again.
    EXPECT_EQ(server->Receive(buf, sizeof buf, &e), 0);
    auto start = Clock::now();
    Error again;
    EXPECT_LE(client->Receive(buf, sizeof buf, &again), 0);
    client->Close();
    EXPECT_LT(SecondsSince(start), 0.9); // well short of another timeout
}

TEST(NetTimeout, BlockedSendGivesUpAndNamesThePeer)
{
    LoopbackListener listener;
    listener.endpoint->SetTimeout(1);
    Error e;
    std::unique_ptr<NetTransport> client = ConnectWithin(listener.Address(), 0, &e);
    std::unique_ptr<NetTransport> server(listener.endpoint->Accept(&e));
    ASSERT_TRUE(client && server) << ErrorText(e);

    // The accepting side sends to a client that never reads; small buffers
    // make its socket fill early.
    int small = 4096;
    setsockopt(DescriptorOf(server.get()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(DescriptorOf(client.get()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::string big(8 << 20, 'x');
    server->Send(&big[0], (int)big.size(), &e);
    std::string peer = server->GetPeerAddress(NAF_PORT)->Text();
    EXPECT_EQ(ErrorText(e), "Send to " + peer + " blocked for 1 seconds; connection dropped.");
}

// A command-pipe server from a shell script in a scratch directory.
class ScriptFile
{
public:
    explicit ScriptFile(const std::string &body)
    {
        char tmpl[] = "/tmp/nettimeout.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        path = dir + "/server.sh";
        FILE *f = fopen(path.c_str(), "w");
        if (f)
        {
            fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
            fclose(f);
        }
        chmod(path.c_str(), 0700);
    }
    ~ScriptFile()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    std::string dir;
    std::string path;
};

TEST(NetTimeout, CommandThatStopsAnsweringIsEndedAndReaped)
{
    // One that reads and never writes, one that answers a little first, one
    // that ignores the request to end.
    struct
    {
        const char *script;
        std::string first;
    } cases[] = {
        {"exec cat >/dev/null", ""},
        {"printf abc; exec cat >/dev/null", "abc"},
        {"trap '' TERM; printf abc; exec sleep 1000", "abc"},
    };

    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.script);
        ScriptFile script(c.script);
        Error e;
        std::unique_ptr<NetTransport> t = ConnectWithin("rsh:" + script.path, 1, &e);
        ASSERT_TRUE(t) << ErrorText(e);
        pid_t child = static_cast<NetStdioTransport *>(t.get())->GetChild();
        ASSERT_GT(child, 0);

        char request[] = "request";
        t->Send(request, 7, &e);
        char buf[10];
        std::string got;
        while (got.size() < c.first.size() && !e.Test())
        {
            int n = t->Receive(buf, sizeof buf, &e);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        EXPECT_EQ(got, c.first);

        EXPECT_LT(t->Receive(buf, sizeof buf, &e), 0);
        EXPECT_EQ(ErrorText(e),
                  "No answer from " + script.path + " within 1 seconds; connection dropped.");

        // Gone and reaped before the close: no zombie, nothing left to wait for.
        errno = 0;
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(static_cast<NetStdioTransport *>(t.get())->GetChild(), -1);
    }
}

} // namespace
