// The flow-control counts, and a sender whose peer says its farewell while
// the window is full.

#include "stdhdrs.h"

#include <poll.h>
#include <sys/socket.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "msgrpc.h"
#include "netfakes.h"
#include "rpc.h"
#include "rpcpeer.h"
#include "rpcservice.h"
#include "rpctrans.h"
#include "rpcwindow.h"

namespace
{

// Counts pass 2^31 exactly, stop at the top, and an acknowledgement takes
// off only what is outstanding.
TEST(RpcWindow, CountsNeitherWrapNorGoBelowZero)
{
    RpcWindow w;
    for (int i = 0; i < 5; ++i)
        w.Count(RpcMaxBody, 0);
    EXPECT_EQ(5LL * RpcMaxBody, w.unacked);
    EXPECT_EQ(5LL * RpcMaxBody, w.unflushed);
    EXPECT_EQ(0, w.revUnacked);

    // A request names what fits a message's number; the next names the rest.
    int first = RpcWindow::Named(w.unflushed);
    EXPECT_EQ(INT_MAX, first);
    w.Requested(first, 0);
    EXPECT_EQ(5LL * RpcMaxBody - INT_MAX, w.unflushed);

    w.unacked = RpcWindowCountMax - 1;
    w.Count(RpcMaxBody, RpcMaxBody);
    EXPECT_EQ(RpcWindowCountMax, w.unacked);
    EXPECT_EQ(RpcMaxBody, w.revUnacked);
    w.Count(-5, -5); // no negative count ever shrinks the window
    EXPECT_EQ(RpcWindowCountMax, w.unacked);

    struct Case
    {
        const char *ack;
        long long left;
    } acks[] = {{nullptr, 1000}, {"-2147483648", 1000}, {"400", 600}, {"99999", 0}};
    for (const Case &c : acks)
    {
        RpcWindow a;
        a.Count(1000, 1000);
        StrRef ack(c.ack ? c.ack : "");
        a.Acknowledge(c.ack ? &ack : nullptr, c.ack ? &ack : nullptr);
        EXPECT_EQ(c.left, a.unacked) << (c.ack ? c.ack : "(none)");
        EXPECT_EQ(c.left, a.revUnacked) << (c.ack ? c.ack : "(none)");
    }
}

// A body of exactly `bytes` bytes once "func" = "sink" is added.
void PadTo(Rpc *rpc, int bytes)
{
    rpc->SetVar("pad", StrRef(std::string(bytes - 23, 'p').c_str()));
}

std::string Sink(int bytes)
{
    return RpcFrame(RpcVar("pad", std::string(bytes - 23, 'p')) + RpcVar("func", "sink"));
}

std::string Request(int fseq)
{
    return RpcFrame(RpcVar("fseq", std::to_string(fseq)) + RpcVar("func", "flush1"));
}

// What the peer can read now, without waiting.
std::string ReadNow(int fd)
{
    std::string got;
    pollfd ready = {fd, POLLIN, 0};
    char buf[4096];
    while (poll(&ready, 1, 0) == 1)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    return got;
}

// The peer's "release2" comes while the sender waits for an
// acknowledgement (as a client's farewell reaches a server in the middle of
// a listing), or before the sender's next flow-controlled message: the
// sender stops there, sends nothing more, and the connection is dropped
// with the error, whatever the caller goes on invoking.
TEST(RpcDuplex, APeerThatSaidFarewellGetsNothingMore)
{
    const std::string release2 = RpcFrame(RpcVar("func", "release2"));
    for (bool inTheWait : {true, false})
    {
        SCOPED_TRACE(inTheWait ? "in the wait" : "before the next message");
        SocketPair pair;
        RpcService service;
        service.SetEndpoint(new PairEndPoint(pair.Release(0)));
        Rpc rpc(&service);
        Error e;
        rpc.Connect(&e);
        ASSERT_FALSE(e.Test());
        std::string expect = RpcFrame(RpcVar("func", "protocol"));

        if (!inTheWait)
        {
            ASSERT_TRUE(WriteAll(pair.fd[1], release2));
            rpc.Dispatch();
            ASSERT_FALSE(rpc.Dropped());
        }
        else
        {
            // The farewell is at hand when the third message's wait starts.
            ASSERT_TRUE(WriteAll(pair.fd[1], release2));
            for (int i = 0; i < 3; ++i)
            {
                PadTo(&rpc, 800);
                rpc.InvokeDuplex("sink");
                expect += Sink(800) + Request(800);
            }
        }
        // A sender that goes on regardless (a listing that never ends)
        // neither waits nor sends.
        for (int i = 0; i < 1000; ++i)
        {
            PadTo(&rpc, 800);
            rpc.InvokeDuplex("sink");
            rpc.InvokeDuplexRev("sink");
        }
        rpc.Invoke("after");
        EXPECT_TRUE(rpc.Dropped());
        EXPECT_EQ(MsgRpc::Closed.code, rpc.IoError()->GetId(0)->code);
        EXPECT_EQ(expect, ReadNow(pair.fd[1]));
        shutdown(pair.fd[1], SHUT_WR);
    }
}

} // namespace
