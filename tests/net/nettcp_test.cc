// TCP endpoint and transport over loopback, on ports the system picks.

#include "stdhdrs.h"

#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "nettcp.h"
#include "netfakes.h"

namespace
{

// Makes a single Receive call and returns what it brought, up to `len` bytes. End of stream (0)
// and failure (negative) both come back as "", so a caller that must tell them apart has to look
// at `e`.
std::string Receive(NetTransport *t, int len, Error *e)
{
    std::string buf(len, '\0');
    int n = t->Receive(&buf[0], len, e);
    buf.resize(n > 0 ? n : 0);
    return buf;
}

TEST(NetTcp, ConnectAcceptAndExchange)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    Error e;

    char hello[] = "abc";
    p.client->Send(hello, 3, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Receive(p.server.get(), 10, &e), "abc"); // one read, fewer bytes than asked
    ASSERT_FALSE(e.Test());

    char reply[] = "reply";
    p.server->Send(reply, 5, &e);
    EXPECT_EQ(Receive(p.client.get(), 5, &e), "reply");
    EXPECT_FALSE(e.Test());
}

TEST(NetTcp, AddressTexts)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    std::string port = std::to_string(p.listener.port);

    // NAF_PORT adds ":port" to the text, and flags of 0 leave the host alone. The port is known
    // just from the listener, since the system picked it.
    EXPECT_EQ(std::string(p.listener.endpoint->GetListenAddress(NAF_PORT)->Text()),
              "127.0.0.1:" + port);
    EXPECT_STREQ(p.listener.endpoint->GetListenAddress(0)->Text(), "127.0.0.1");
    EXPECT_EQ(std::string(p.client->GetPeerAddress(NAF_PORT)->Text()), "127.0.0.1:" + port);
    EXPECT_STREQ(p.client->GetAddress(0)->Text(), "127.0.0.1");

    // Each side's local address is the other's peer address.
    std::string clientLocal = p.client->GetAddress(NAF_PORT)->Text();
    EXPECT_EQ(clientLocal, std::string(p.server->GetPeerAddress(NAF_PORT)->Text()));
    // Guards against local and peer being swapped on both sides. The comparison above would still
    // pass then, with the listener's port in both texts; the client's own port has to be a
    // different one.
    EXPECT_NE(clientLocal, "127.0.0.1:" + port);
}

TEST(NetTcp, ConnectedSocketsKeepAliveNoDelayAndCloseOnExec)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    // The two sockets come about differently, one from Connect and one from Accept, so the options
    // have to be checked on both.
    for (NetTransport *t : {p.client.get(), p.server.get()})
    {
        int fd = DescriptorOf(t);
        int on = 0;
        socklen_t len = sizeof(on);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
        EXPECT_NE(on, 0);
        // Cleared again so that the value left by SO_KEEPALIVE can't pass for TCP_NODELAY.
        on = 0;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0);
        // Without this flag a program started by fork and exec would inherit the socket and hold
        // the connection open after this process closed it.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // A successful connect leaves the process ignoring SIGPIPE.
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST(NetTcp, PeerCloseIsEndOfStreamNotAnError)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    Error e;
    char data[] = "xyz";
    p.client->Send(data, 3, &e);
    p.client->Close();

    EXPECT_EQ(Receive(p.server.get(), 3, &e), "xyz");
    char c;
    // Bytes sent before the close are delivered first; after them a receive returns 0 and leaves
    // the error unset.
    EXPECT_EQ(p.server->Receive(&c, 1, &e), 0);
    EXPECT_FALSE(e.Test());
}

TEST(NetTcp, SendToClosedPeerFailsInsteadOfKillingTheProcess)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    p.server.reset();

    // The first writes may still be accepted before the peer's reset arrives.
    char data[] = "data";
    Error e;
    // Stops at the first error; the bound keeps the test from looping forever if none comes. With
    // SIGPIPE at its default action, a write to the reset connection would end the test program
    // here.
    for (int i = 0; i < 1000 && !e.Test(); ++i)
        p.client->Send(data, 4, &e);
    ASSERT_TRUE(e.Test());
    std::string text = ErrorText(e);
    EXPECT_EQ(text.substr(0, text.find('\n')), "TCP send failed.");
    // The first line is the transport's message and the second the system's cause. Just the 15
    // characters of "write: socket: " are compared, because the reason after them can differ,
    // broken pipe or connection reset, with the moment the write fails.
    EXPECT_EQ(text.substr(text.find('\n') + 1, 15), "write: socket: ");
}

TEST(NetTcp, ConnectFailuresReadAsTheTableSaysAndLeaveNoDescriptor)
{
    // A port that was just in use and is now closed refuses connections.
    int port;
    {
        LoopbackListener gone;
        port = gone.port;
    }
    std::string refused = "127.0.0.1:" + std::to_string(port);

    struct
    {
        std::string addr;
        std::string text;
    } cases[] = {
        {refused,
         "TCP connect to " + refused + " failed.\nconnect: " + refused + ": Connection refused"},
        // The connect names the whole address, the message under it the
        // part that is wrong.
        {"nosuchhost.invalid:1666",
         "TCP connect to nosuchhost.invalid:1666 failed.\nnosuchhost.invalid: host unknown."},
        {"rshbox:1666", "TCP connect to rshbox:1666 failed.\nrshbox: host unknown."},
        {"tcp:127.0.0.1:nosuchservice",
         "TCP connect to 127.0.0.1:nosuchservice failed.\nnosuchservice: service unknown."},
        {"1.2.3.x:1666", "TCP connect to 1.2.3.x:1666 failed.\n1.2.3.x: host unknown."},
        // Nothing after the prefix is an empty address, and shows as one.
        {"tcp:", "TCP connect to '' failed.\nPort '' is not a number from 1 to 65535."},
    };

    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.addr);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(c.addr.c_str(), &e));
        int before = CountOpenFds();
        EXPECT_EQ(ep->Connect(&e), nullptr);
        EXPECT_EQ(CountOpenFds(), before);
        EXPECT_TRUE(e.IsFatal());
        EXPECT_EQ(ErrorText(e), c.text);
    }
}

TEST(NetTcp, ListenOnAHeldPortFailsAtBindUntilUnlisten)
{
    LoopbackListener holder;
    std::string addr = holder.Address();
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(addr.c_str(), &e));

    int before = CountOpenFds();
    ep->Listen(&e);
    EXPECT_EQ(ErrorText(e),
              "TCP listen on " + addr + " failed.\nbind: " + addr + ": Address already in use");
    EXPECT_EQ(CountOpenFds(), before + 1); // the half-made socket stays
    ep->Unlisten();
    EXPECT_EQ(CountOpenFds(), before);
    // A second Unlisten has nothing left to close, and the count must not drop again.
    ep->Unlisten();
    EXPECT_EQ(CountOpenFds(), before);
}

TEST(NetTcp, ListenCheckBindsWithoutListening)
{
    LoopbackListener holder;
    std::string held = holder.Address();

    struct
    {
        std::string addr;
        std::string text; // empty: no error
    } cases[] = {
        {"127.0.0.1:0", ""},
        {"localhost", ""}, // a lone word is a host, on port 0
        {held, "bind: " + held + ": Address already in use"},
        {"nosuchhost.invalid", "nosuchhost.invalid: host unknown."},
    };

    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.addr);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(c.addr.c_str(), &e));
        ep->ListenCheck(&e);
        EXPECT_EQ(ErrorText(e), c.text); // no TcpListen on top
    }

    // A checked address is bound but not listening: nothing accepts there.
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("127.0.0.1:0", &e));
    ep->ListenCheck(&e);
    // The address asked for port 0, so the real port has to be read back from the bound socket.
    // `ep` stays alive during the connect below, which keeps the port from being given to someone
    // else.
    std::string bound = ep->GetListenAddress(NAF_PORT)->Text();
    std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(bound.c_str(), &e));
    EXPECT_EQ(client->Connect(&e), nullptr);
    EXPECT_NE(ErrorText(e).find("Connection refused"), std::string::npos);
}

TEST(NetTcp, NonInetDescriptorHasUnknownAddresses)
{
    SocketPair sp;
    NetTcpTransport t(sp.Release(0));
    EXPECT_STREQ(t.GetAddress(NAF_PORT)->Text(), "unknown");
    // The flags make no difference: with no internet address behind the descriptor, asking for a
    // port or a host name yields the same word.
    EXPECT_STREQ(t.GetPeerAddress(NAF_PORT | NAF_HOSTNAME)->Text(), "unknown");
}

TEST(NetTcp, CloseTwiceClosesTheDescriptorOnce)
{
    SocketPair sp;
    NetTcpTransport t(sp.Release(0));
    t.Close();

    // The freed number is handed out again; a second close must not hit it.
    SocketPair reuse;
    // New descriptors take the lowest free number, so `reuse` has most likely been given the one
    // `t` just released. If `t` still remembered it, this call would close a descriptor that now
    // belongs to `reuse`.
    t.Close();
    // fcntl with F_GETFD returns -1 for a descriptor that is not open, which makes it a test for
    // being open that changes nothing.
    EXPECT_NE(fcntl(reuse.fd[0], F_GETFD), -1);
    EXPECT_NE(fcntl(reuse.fd[1], F_GETFD), -1);
}

TEST(NetTcp, CloseAfterReceiveDrainsOneByteSoThePeerSeesACleanClose)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    Error e;
    char data[] = "ab";
    p.client->Send(data, 2, &e);
    ASSERT_EQ(Receive(p.server.get(), 1, &e), "a");

    // Closing with "b" unread would reset the connection; the close reads it
    // first, so the client sees an orderly end of stream.
    p.server->Close();
    char c;
    EXPECT_EQ(p.client->Receive(&c, 1, &e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(NetTcp, CloseAfterSendDoesNotWaitForThePeer)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    Error e;
    char req[] = "q";
    p.client->Send(req, 1, &e);
    // The server has received as well as sent by the time it closes, so the case shows that the
    // last operation decides whether the close reads first.
    ASSERT_EQ(Receive(p.server.get(), 1, &e), "q");
    char reply[] = "r";
    p.server->Send(reply, 1, &e);
    p.server->Close(); // would block forever if it read first

    EXPECT_EQ(Receive(p.client.get(), 2, &e), "r");
    EXPECT_EQ(Receive(p.client.get(), 1, &e), "");
    EXPECT_FALSE(e.Test());
}

// Atomic because it is changed in a signal handler on one thread and polled from another.
std::atomic<int> signalsSeen{0};

void CountSignal(int)
{
    ++signalsSeen;
}

// The scheduler state of thread `tid` of this process ('S' while blocked).
char ThreadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads "tid (name) state ...", and the name may itself hold spaces and parentheses,
    // so the search runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and
    // then 'S', two places on. An unreadable or short line gives '?'.
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

TEST(NetTcp, AcceptRetriesWhenInterruptedBySignal)
{
    LoopbackListener listener;

    // A handler without SA_RESTART: the blocked accept fails with EINTR.
    struct sigaction sa = {}, old;
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    signalsSeen = 0;

    // Both identities are taken here, on the thread that will block in accept, and copied into the
    // lambda. Asked for inside it, they would name the helper.
    pthread_t self = pthread_self();
    pid_t tid = (pid_t)syscall(SYS_gettid);
    int port = listener.port;
    std::thread helper(
        [=]
        {
            // Waits for the test thread to block. A signal sent earlier could be handled before
            // accept is entered, and the interrupted call would not be exercised.
            while (ThreadState(tid) != 'S')
                std::this_thread::yield();
            // Aimed at the one thread; a signal sent to the process could be handled by the helper
            // instead and leave accept undisturbed.
            pthread_kill(self, SIGUSR1);
            // The connection is made after the handler has run. Were it made sooner, accept could
            // return with it and not be interrupted at all.
            while (signalsSeen == 0)
                std::this_thread::yield();

            Error e;
            std::string addr = "127.0.0.1:" + std::to_string(port);
            std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(addr.c_str(), &e));
            delete ep->Connect(&e);
        });

    Error e;
    std::unique_ptr<NetTransport> t(listener.endpoint->Accept(&e));
    // Joined before the old action comes back, so that SIGUSR1 can't arrive under its default
    // action, which ends the process.
    helper.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(signalsSeen, 1);
    EXPECT_NE(t, nullptr);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(NetTcp, AcceptWithoutListeningFails)
{
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("127.0.0.1:0", &e));
    // Without Listen there is no listening socket, so accept is called on an invalid descriptor
    // and fails at once instead of waiting.
    EXPECT_EQ(ep->Accept(&e), nullptr);
    EXPECT_EQ(ErrorText(e), "TCP connection accept failed.\naccept: socket: Bad file descriptor");
}

} // namespace

namespace
{

int PortOf(const std::string &address)
{
    return atoi(address.c_str() + address.rfind(':') + 1);
}

TEST(NetTcpIPv6, ListenConnectAndShowBracketedAddresses)
{
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "the loopback interface has no IPv6 address";

    // `listen` asks for port 0, and the port the system chose is appended to `shown` and `connect`
    // in the loop. The wildcard listeners are reached through [::1].
    struct
    {
        const char *listen;
        const char *shown; // the listen address without its port
        const char *connect;
    } cases[] = {
        {"[::1]:0", "[::1]", "[::1]"},
        {"tcp6:[::1]:0", "[::1]", "tcp6:[::1]"},
        {"tcp6::0", "[::]", "tcp6:[::1]"}, // no host: every IPv6 interface
        {"[::]:0", "[::]", "tcp:[::1]"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.listen);
        Error e;
        std::unique_ptr<NetEndPoint> listener(NetEndPoint::Create(c.listen, &e));
        listener->Listen(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::string listening = listener->GetListenAddress(NAF_PORT)->Text();
        std::string port = std::to_string(PortOf(listening));
        EXPECT_EQ(listening, std::string(c.shown) + ":" + port);
        EXPECT_STREQ(listener->GetListenAddress(0)->Text(), c.shown);

        std::string addr = std::string(c.connect) + ":" + port;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(addr.c_str(), &e));
        std::unique_ptr<NetTransport> client(ep->Connect(&e));
        std::unique_ptr<NetTransport> server(listener->Accept(&e));
        ASSERT_TRUE(client && server) << ErrorText(e);
        // The peer is the address connected to, so it reads [::1] even where the listener shows
        // [::].
        EXPECT_EQ(std::string(client->GetPeerAddress(NAF_PORT)->Text()), "[::1]:" + port);
        EXPECT_EQ(std::string(server->GetPeerAddress(NAF_PORT)->Text()),
                  client->GetAddress(NAF_PORT)->Text());
        EXPECT_STREQ(server->GetPeerAddress(0)->Text(), "[::1]");

        char data[] = "six";
        client->Send(data, 3, &e);
        EXPECT_EQ(Receive(server.get(), 3, &e), "six");
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        client.reset(); // the reading side waits for its peer to close first
    }
}

TEST(NetTcpIPv6, FamilyPrefixesKeepToTheirFamily)
{
    LoopbackListener v4;
    std::string port = std::to_string(v4.port);
    struct
    {
        std::string addr;
        std::string text;
    } cases[] = {
        // The connect keeps the port; the address under it is what is wrong.
        {"tcp6:127.0.0.1:" + port,
         "TCP connect to 127.0.0.1:" + port + " failed.\n127.0.0.1: not an IPv6 address."},
        {"tcp4:[::1]:" + port,
         "TCP connect to [::1]:" + port + " failed.\n[::1]: not an IPv4 address."},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.addr);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(c.addr.c_str(), &e));
        EXPECT_EQ(ep->Connect(&e), nullptr);
        EXPECT_EQ(ErrorText(e), c.text);
    }

    // And the IPv4 forms connect as they always have.
    for (std::string addr :
         {"127.0.0.1:" + port, "tcp4:127.0.0.1:" + port, "tcp4:localhost:" + port})
    {
        SCOPED_TRACE(addr);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(addr.c_str(), &e));
        std::unique_ptr<NetTransport> t(ep->Connect(&e));
        EXPECT_NE(t, nullptr) << ErrorText(e);
        std::unique_ptr<NetTransport> accepted(v4.endpoint->Accept(&e));
    }
}

// The endpoint's own loop over the addresses a name stands for.
struct AddressTrier : NetTcpEndPoint
{
    // Has no address of its own: ConnectFirst, made public below, gets the address list and the
    // name to report as arguments.
    AddressTrier() : NetTcpEndPoint(nullptr) {}
    using NetTcpEndPoint::ConnectFirst;
};

NetSockAddr Loopback(int port)
{
    std::vector<NetSockAddr> addrs;
    Error e;
    NetTcpAddr(("127.0.0.1:" + std::to_string(port)).c_str(), ADDR_CONNECT, AF_UNSPEC, &addrs, &e);
    // A lookup that failed leaves the list empty, and at() then throws instead of reading past its
    // end.
    return addrs.at(0);
}

TEST(NetTcp, AddressesOfANameAreTriedInOrder)
{
    int refused;
    {
        LoopbackListener gone;
        refused = gone.port;
    }
    LoopbackListener first, second;
    // Not looked up; it is the name the error text shows in place of the addresses tried.
    StrRef name("several");

    // The three cases are a refused address passed over for the next, a first address that answers
    // and ends the search, and a list where none answers.
    struct
    {
        std::vector<int> ports;
        LoopbackListener *reached; // null: none
    } cases[] = {
        {{refused, second.port}, &second},
        {{first.port, second.port}, &first},
        {{refused, refused}, nullptr},
    };
    for (const auto &c : cases)
    {
        std::vector<NetSockAddr> addrs;
        for (int port : c.ports)
            addrs.push_back(Loopback(port));
        AddressTrier trier;
        Error e;
        std::unique_ptr<NetTransport> t(trier.ConnectFirst(addrs, name, &e));
        if (!c.reached)
        {
            EXPECT_EQ(t, nullptr);
            // Two refusals yield one message, so the errors of the separate attempts don't pile
            // up.
            EXPECT_EQ(ErrorText(e), "connect: several: Connection refused");
            continue;
        }
        ASSERT_NE(t, nullptr) << ErrorText(e);
        // Both listeners share the host, so the peer's port tells which one was reached.
        EXPECT_EQ(PortOf(t->GetPeerAddress(NAF_PORT)->Text()), c.reached->port);
        std::unique_ptr<NetTransport> accepted(c.reached->endpoint->Accept(&e));
    }
}

} // namespace
