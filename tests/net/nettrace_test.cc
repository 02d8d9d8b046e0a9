// Trace lines of the network layer: each at its `net` level, exactly as
// worded, and none at all while the level is 0.

#include "stdhdrs.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "debug.h"
#include "netbuffer.h"
#include "nettcp.h"
#include "netstdio.h"
#include "netfakes.h"

namespace
{

// Runs `body` with the `net` level at `level` and returns what it printed.
template <typename Body> std::string Traced(int level, Body body)
{
    zqdebug.SetLevel(("net=" + std::to_string(level)).c_str());
    ::testing::internal::CaptureStdout();
    // A failed ASSERT in a body returns from that body only, so the capture is still ended and the
    // level still reset below.
    body();
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    zqdebug.SetLevel(0);
    return out;
}

struct TcpSession
{
    std::string listenAddr, clientAddr, serverAddr;
    int listenFd = -1, clientFd = -1;
};

// Listens, connects, accepts, sends three bytes each way and closes both.
void RunTcpSession(TcpSession *s)
{
    Error e;
    // Port 0 lets the system pick a free port, so the address to connect to is known only after
    // Listen and is read back from the endpoint.
    std::unique_ptr<NetEndPoint> server(NetEndPoint::Create("127.0.0.1:0", &e));
    server->Listen(&e);
    s->listenAddr = server->GetListenAddress(NAF_PORT)->Text();

    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(s->listenAddr.c_str(), &e));
    // One thread can connect before it accepts, because the kernel completes the TCP handshake for
    // a listening socket and queues the connection until Accept takes it.
    std::unique_ptr<NetTransport> client(ep->Connect(&e));
    std::unique_ptr<NetTransport> conn(server->Accept(&e));
    ASSERT_TRUE(client && conn) << ErrorText(e);
    s->clientAddr = client->GetAddress(NAF_PORT)->Text();

    char buf[3] = {'a', 'b', 'c'};
    client->Send(buf, 3, &e);
    ASSERT_EQ(conn->Receive(buf, 3, &e), 3);
    conn->Send(buf, 3, &e);
    ASSERT_EQ(client->Receive(buf, 3, &e), 3);
    // This extra byte sets the two ends apart for the lastRead lines: the client ends on a send
    // and reports 0, the server on a receive and reports 1.
    client->Send(buf, 1, &e);
    ASSERT_EQ(conn->Receive(buf, 1, &e), 1); // the server's last act is a receive
    client->Close();
    conn->Close();
}

TEST(NetTrace, TcpLinesAtTheirLevels)
{
    TcpSession s;
    std::string none = Traced(0, [&] { RunTcpSession(&s); });
    EXPECT_EQ(none, "");

    std::string low = Traced(1, [&] { RunTcpSession(&s); });
    // Each run picks new ports and overwrites `s`, so the addresses are taken after the run whose
    // output they are compared with.
    std::string c = s.clientAddr, l = s.listenAddr;
    // A transport names its own address first and its peer's second, so the server's lines are the
    // client's with the two swapped.
    EXPECT_EQ(low, "NetTcpEndPoint " + l + " listening\n" +                   //
                       "NetTcpTransport " + c + " connected to " + l + "\n" + //
                       "NetTcpTransport " + l + " connected to " + c + "\n" + //
                       "NetTcpTransport " + c + " closing " + l + "\n" +      //
                       "NetTcpTransport " + l + " closing " + c + "\n");

    std::string high = Traced(5, [&] { RunTcpSession(&s); });
    c = s.clientAddr;
    l = s.listenAddr;
    // The level 5 output is searched for pieces, not compared whole. An entry of two lines also
    // demands that they follow each other directly.
    for (const std::string &line : {
             "NetTcpEndPoint " + l + " listening\n",
             std::string("NetTcpTransport send 3 bytes\nNetTcpTransport recv 3 bytes\n"),
             "NetTcpTransport " + c + " closing " + l + "\nNetTcpTransport lastRead=0\n",
             "NetTcpTransport " + l + " closing " + c + "\nNetTcpTransport lastRead=1\n",
         })
        EXPECT_NE(high.find(line), std::string::npos) << line << "in\n" << high;
    EXPECT_NE(high.find("NetTcpEndpoint connect on "), std::string::npos);
    EXPECT_NE(high.find("NetTcpEndpoint accept on "), std::string::npos);
}

TEST(NetTrace, BufferLinesAtTheirLevels)
{
    auto session = []
    {
        // The input is exactly three bytes, so the first Receive below drains it and the later
        // one-byte Receive meets the end.
        NetBuffer nb(new FakeTransport(std::string("A\n\x01", 3)));
        Error e;
        char out[] = "hi\tx";
        nb.Send(out, 4, &e);
        nb.Flush(&e);
        char in[3];
        nb.Receive(in, 3, &e);
        nb.Receive(in, 0, &e); // met at once, and traced like any other
        nb.Receive(in, 1, &e); // end of stream: nothing delivered, no line
        nb.SendCompression(&e);
        nb.RecvCompression(&e);
        nb.Receive(in, 0, &e);
    };

    EXPECT_EQ(Traced(3, session), "");
    // Unprintable bytes appear as two hex digits in angle brackets: the four bytes sent, with a
    // tab as the third, print as hi<09>x. The two empty rcv lines are the zero-byte receives
    // before and after compression starts.
    EXPECT_EQ(Traced(4, session), "NetBuffer snd 4: hi<09>x\n"
                                  "NetBuffer rcv 3: A<0a><01>\n"
                                  "NetBuffer rcv 0: \n"
                                  "NetBuffer rcv 0: \n");
    EXPECT_EQ(Traced(5, session), "NetBuffer snd 4: hi<09>x\n"
                                  "NetBuffer flush\n"
                                  "NetBuffer rcv 3: A<0a><01>\n"
                                  "NetBuffer rcv 0: \n"
                                  "NetBuffer send compressing\n"
                                  "NetBuffer recv compressing\n"
                                  "NetBuffer rcv 0: \n");
}

TEST(NetTrace, PipeLinesAtTheirLevels)
{
    auto session = []
    {
        SocketPair sp;
        NetStdioTransport t(sp.Release(0), -1);
        Error e;
        char buf[2] = {'o', 'k'};
        // Both bytes are in place before the Receive, which would otherwise wait for them on this
        // same thread.
        ASSERT_TRUE(WriteAll(sp.fd[1], "ok"));
        t.Receive(buf, 2, &e);
        t.Send(buf, 2, &e); // no write descriptor: fails
    };

    // The constructor's line is the TCP part's, on a descriptor that is no
    // IPv4 socket.
    EXPECT_EQ(Traced(0, session), "");
    EXPECT_EQ(Traced(4, session), "NetTcpTransport unknown connected to unknown\n");
    // The send line appears although that send fails. The exact comparison also shows that
    // destroying the transport prints nothing at this level.
    EXPECT_EQ(Traced(5, session), "NetTcpTransport unknown connected to unknown\n"
                                  "NetStdioTransport recv 2 bytes\n"
                                  "NetStdioTransport send 2 bytes\n");
}

} // namespace
