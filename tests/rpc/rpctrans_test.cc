// Framing over a real socket pair, with a raw peer on the other end.

#include "stdhdrs.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "debug.h"
#include "error.h"
#include "msgrpc.h"
#include "netfakes.h"
#include "nettcp.h"
#include "rpcpeer.h"
#include "rpctrans.h"

static int FirstCode(const Error &e)
{
    return e.GetId(0) ? e.GetId(0)->code : 0;
}

TEST(RpcTransport, SendFramesTheBodyBehindCheckByteAndLength)
{
    SocketPair pair;
    {
        RpcTransport t(new NetTcpTransport(pair.Release(0)));
        Error e;
        std::string body = RpcVar("func", "protocol");
        StrRef ref(body.data(), static_cast<int>(body.size()));
        t.Send(&ref, &e);
        std::string big(300, 'b');
        StrRef bigRef(big.data(), static_cast<int>(big.size()));
        t.Send(&bigRef, &e);
        t.Flush(&e);
        EXPECT_FALSE(e.Test());
    }
    std::string wire = ReadAll(pair.fd[1]);
    // 300 is 2c 01: the check byte is 2c ^ 01 = 2d.
    EXPECT_EQ(std::string("\x12\x12\0\0\0", 5) + RpcVar("func", "protocol") +
                  std::string("\x2d\x2c\x01\0\0", 5) + std::string(300, 'b'),
              wire);
}

TEST(RpcTransport, RefusesToSendAnOversizedBody)
{
    SocketPair pair;
    {
        RpcTransport t(new NetTcpTransport(pair.Release(0)));
        Error e;
        // Never read: the length alone is refused.
        char byte = 'x';
        StrRef huge(&byte, RpcMaxBody + 1);
        t.Send(&huge, &e);
        EXPECT_EQ(MsgRpc::TooBig.code, FirstCode(e));
        EXPECT_EQ(E_FATAL, e.GetSeverity());
        Error flush;
        t.Flush(&flush);
    }
    EXPECT_EQ("", ReadAll(pair.fd[1]));
}

// What the peer sends, then end of stream: what Receive makes of it.
TEST(RpcTransport, ReceiveRefusesFramesNoSenderMakes)
{
    const std::string body = RpcVar("func", "x");
    struct Case
    {
        const char *what;
        std::string input;
        int result;
        int code; // first message recorded, 0 for none
    } cases[] = {
        {"one good frame", RpcFrame(body), 1, 0},
        {"end of stream before the header", "", 0, 0},
        {"end of stream inside the header", std::string("\x10\x10\0", 3), 0, 0},
        {"wrong check byte", std::string("\x11\x10\0\0\0", 5) + body, -1, MsgRpc::NotZQ.code},
        {"length above the largest body", std::string("\xe0\xff\xff\xff\x1f", 5), -1,
         MsgRpc::NotZQ.code},
        {"length near 2^32", std::string("\0\xff\xff\xff\xff", 5), -1, MsgRpc::NotZQ.code},
        {"empty body", std::string(5, '\0'), -1, MsgRpc::Read.code},
        {"end of stream inside the body", RpcFrame(body).substr(0, 9), -1, MsgRpc::Read.code},
    };
    for (const Case &c : cases)
    {
        SocketPair pair;
        ASSERT_TRUE(WriteAll(pair.fd[1], c.input));
        shutdown(pair.fd[1], SHUT_WR);

        RpcTransport t(new NetTcpTransport(pair.Release(0)));
        Error e;
        StrBuf got;
        EXPECT_EQ(c.result, t.Receive(&got, &e)) << c.what;
        EXPECT_EQ(c.code, FirstCode(e)) << c.what;
        if (c.result == 1)
        {
            EXPECT_EQ(body, std::string(got.Text(), got.Length())) << c.what;
            EXPECT_EQ('\0', got.Text()[got.Length()]) << c.what;
        }
        if (c.code == MsgRpc::NotZQ.code)
        {
            EXPECT_EQ(0, got.BufSize()) << c.what << ": allocated for a refused frame";
        }
    }
}

TEST(RpcTransport, ReceiveAppendsEachFrameToTheBody)
{
    SocketPair pair;
    ASSERT_TRUE(WriteAll(pair.fd[1], RpcFrame("first") + RpcFrame("second")));
    shutdown(pair.fd[1], SHUT_WR);
    RpcTransport t(new NetTcpTransport(pair.Release(0)));
    Error e;
    StrBuf got;
    EXPECT_EQ(1, t.Receive(&got, &e));
    EXPECT_EQ(1, t.Receive(&got, &e));
    EXPECT_EQ("firstsecond", std::string(got.Text(), got.Length()));
}

// The body's buffer grows as its bytes arrive: a peer that declares the
// largest body and sends a few bytes costs a piece, not the declared length,
// and the caller's buffer keeps what it held.  A body of several pieces
// arrives whole.
TEST(RpcTransport, BodyMemoryFollowsTheBytesThatArrive)
{
    std::string header("\xe1\xfe\xff\xff\x1f", 5); // RpcMaxBody
    RpcTransport cut(new FakeTransport(header + RpcVar("func", "release")));
    Error e;
    StrBuf got;
    got.Set("kept");
    EXPECT_EQ(-1, cut.Receive(&got, &e));
    EXPECT_EQ(MsgRpc::Read.code, FirstCode(e));
    ASSERT_LT(got.BufSize(), 2 << 20) << "allocated for bytes that never came";
    EXPECT_EQ("kept", std::string(got.Text(), got.Length()));
    EXPECT_EQ('\0', got.Text()[got.Length()]);

    std::string body = RpcVar("data", std::string(5 << 19, 'd') + "end") + RpcVar("func", "x");
    FakeTransport *fake = new FakeTransport(RpcFrame(body));
    fake->maxChunk = 1000;
    RpcTransport whole(fake);
    Error we;
    StrBuf all;
    EXPECT_EQ(1, whole.Receive(&all, &we));
    EXPECT_FALSE(we.Test());
    EXPECT_EQ(body, std::string(all.Text(), all.Length()));
    EXPECT_EQ('\0', all.Text()[all.Length()]);
}

// A body of many pieces costs about its own size at its peak, not twice
// that: the memory is measured in a child process that receives only this.
TEST(RpcTransport, ALargeBodyPeaksNearItsOwnSize)
{
    const int bodyBytes = 96 << 20;
    SocketPair pair;
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(report[0]);
        RpcTransport t(new NetTcpTransport(pair.Release(0)));
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        Error e;
        StrBuf body;
        int got = t.Receive(&body, &e);
        getrusage(RUSAGE_SELF, &after);
        long grown[2] = {got == 1 && body.Length() == bodyBytes ? 1L : 0L,
                         after.ru_maxrss - before.ru_maxrss};
        ssize_t ignored = write(report[1], grown, sizeof grown);
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    std::string frame = std::string("\0\0\0\0\0", 5) + std::string(bodyBytes, 'b');
    frame[4] = static_cast<char>(bodyBytes >> 24);
    frame[3] = static_cast<char>(bodyBytes >> 16);
    frame[0] = static_cast<char>(frame[1] ^ frame[2] ^ frame[3] ^ frame[4]);
    EXPECT_TRUE(WriteAll(pair.fd[1], frame));
    long grown[2] = {0, 0};
    EXPECT_EQ(static_cast<ssize_t>(sizeof grown), read(report[0], grown, sizeof grown));
    close(report[0]);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(1, grown[0]) << "the body did not arrive whole";
    long bodyKiB = bodyBytes / 1024;
    EXPECT_LT(grown[1], bodyKiB + bodyKiB / 4) << "peak grew by " << grown[1] << " KiB for a body of "
                                               << bodyKiB << " KiB";
}

// The raw dump of the stream shows a secret as its length, both ways, and
// the header and every other byte as they are.
TEST(RpcTransport, RawDumpHidesSecrets)
{
    const std::string body = RpcVar("token", "0123456789ABCDEF") + RpcVar("func", "dm-Login");
    const std::string dumped = "token<00><10><00><00><00><16 bytes><00>"
                               "func<00><08><00><00><00>dm-Login<00>";
    SocketPair pair;
    RpcTransport sender(new NetTcpTransport(pair.Release(0)));
    RpcTransport receiver(new NetTcpTransport(pair.Release(1)));

    zqdebug.SetLevel("net=4");
    StdoutCapture out;
    Error e;
    StrRef ref(body.data(), static_cast<int>(body.size()));
    sender.Send(&ref, &e);
    sender.Flush(&e);
    StrBuf got;
    EXPECT_EQ(receiver.Receive(&got, &e), 1);
    std::string text = out.Text();
    sender.Close(); // the receiver's close waits for it
    zqdebug.SetLevel("net=0");

    EXPECT_FALSE(e.Test());
    EXPECT_EQ(std::string(got.Text(), got.Length()), body);
    const std::string header = "5: --<00><00><00>\n", line = "45: " + dumped + "\n";
    EXPECT_EQ(text, "NetBuffer snd " + header + "NetBuffer snd " + line + "NetBuffer rcv " +
                        header + "NetBuffer rcv " + line);
}

// A peer that sends a frame in small pieces, each wait well within the
// timeout: slower than the slowest rate, the frame is dropped after about
// one timeout; faster, it arrives although it takes longer than the timeout.
TEST(RpcTransport, TricklingPeerIsBoundByTheWholeFrame)
{
    const std::string body = RpcVar("data", std::string(3000, 'd')) + RpcVar("func", "x");
    const std::string frame = RpcFrame(body);
    struct Case
    {
        size_t piece;
        int pauseMs;
        bool arrives;
    } cases[] = {
        {1, 50, false},    // 20 bytes a second: no end in sight
        {512, 250, true}, // 2 KiB a second: 1.5 seconds in all
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.piece);
        SocketPair pair;
        NetTcpTransport *tcp = new NetTcpTransport(pair.Release(0));
        tcp->SetTimeout(1, "trickler");
        RpcTransport t(tcp);
        int peer = pair.Release(1);
        std::thread trickler(
            [&]
            {
                for (size_t at = 0; at < frame.size(); at += c.piece)
                {
                    size_t n = std::min(c.piece, frame.size() - at);
                    if (send(peer, frame.data() + at, n, MSG_NOSIGNAL) != (ssize_t)n)
                        break; // dropped
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
                }
            });
        StrBuf got;
        Error e;
        int r = t.Receive(&got, &e);
        trickler.join();
        close(peer); // the transport's close waits for it
        if (c.arrives)
        {
            EXPECT_EQ(r, 1) << ErrorText(e);
            EXPECT_EQ(std::string(got.Text(), got.Length()), body);
        }
        else
        {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(ErrorText(e),
                      "No complete message from trickler within 1 seconds; connection dropped.");
        }
    }
}
