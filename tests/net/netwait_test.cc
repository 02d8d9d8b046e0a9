// The wait hook: a host's say in the transports' waits on its thread.

#include "stdhdrs.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "nettcp.h"
#include "netwait.h"
#include "netfakes.h"

namespace
{

// Stops the wait at its `stopAt`th question.
struct Counter
{
    int asked = 0;
    int stopAt = 0;

    static bool Stop(void *ctx)
    {
        Counter &c = *static_cast<Counter *>(ctx);
        return ++c.asked >= c.stopAt;
    }
};

TEST(NetWaitHook, StopsAReceiveThatWouldWaitForEver)
{
    for (int timeout : {0, 60})
    {
        SCOPED_TRACE(timeout);
        TcpPair p;
        ASSERT_TRUE(p.client && p.server);
        static_cast<NetTcpTransport *>(p.client.get())->SetTimeout(timeout);
        Counter c;
        c.stopAt = 3;
        Error e;
        char buf[8];
        {
            NetWaitHook hook(Counter::Stop, &c, 1);
            EXPECT_EQ(p.client->Receive(buf, sizeof buf, &e), -1);
        }
        EXPECT_EQ(c.asked, 3); // before the wait, then after each slice
        EXPECT_TRUE(e.Test());
        EXPECT_EQ(NetWaitHook::Current(), nullptr);
    }
}

TEST(NetWaitHook, ReadyBytesAreReadAndTheHookIsAskedOnce)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    Error e;
    char hello[] = "abc";
    p.server->Send(hello, 3, &e);
    Counter c;
    c.stopAt = 1000;
    char buf[8];
    NetWaitHook hook(Counter::Stop, &c, 1000);
    EXPECT_EQ(p.client->Receive(buf, sizeof buf, &e), 3);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(c.asked, 1);
}

TEST(NetWaitHook, StopsASendThatFindsNoRoomAndTheCloseAfterAReceive)
{
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    Error e;
    char one[] = "x";
    p.server->Send(one, 1, &e);
    char buf[1];
    ASSERT_EQ(p.client->Receive(buf, 1, &e), 1);
    // The close after a receive waits for the peer, which says nothing.
    Counter c;
    c.stopAt = 2;
    {
        NetWaitHook hook(Counter::Stop, &c, 1);
        p.client->Close();
    }
    EXPECT_GE(c.asked, 1);

    TcpPair q;
    ASSERT_TRUE(q.client && q.server);
    std::vector<char> big(64 << 20, 'b'); // more than both socket buffers hold
    Counter d;
    d.stopAt = 2;
    Error f;
    {
        NetWaitHook hook(Counter::Stop, &d, 1);
        q.client->Send(big.data(), (int)big.size(), &f);
    }
    EXPECT_TRUE(f.Test());
    EXPECT_EQ(d.asked, 2);
}

TEST(NetWaitHook, HooksNest)
{
    Counter outer, inner;
    NetWaitHook a(Counter::Stop, &outer, 5);
    {
        NetWaitHook b(Counter::Stop, &inner, 7);
        EXPECT_EQ(NetWaitHook::Current(), &b);
        EXPECT_EQ(NetWaitHook::Current()->SliceMs(), 7);
    }
    EXPECT_EQ(NetWaitHook::Current(), &a);
}

} // namespace
