// An answer the server asked for (to a password challenge, an
// acknowledgement request or a prompt) leaves before the next callback
// runs, even when the server's next message is already at hand, and before
// Run returns when the server released the command behind it: the callback
// or the application may then wait for as long as it likes, on another
// connection say, and the server may be waiting for the answer meanwhile.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <string>

#include "clientapi.h"
#include "clientuser.h"
#include "hostilepeer.h"
#include "threadsafety.h"

namespace
{

// Set by the peer's thread when the answer has arrived.
struct Arrival
{
    Mutex mutex;
    std::condition_variable arrived;
    bool answered GUARDED_BY(mutex) = false;

    void Answered()
    {
        MutexLock hold(mutex);
        answered = true;
        arrived.notify_all();
    }

    // Whether the answer arrives, waiting a bounded time for it.
    bool Wait()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        MutexLock hold(mutex);
        while (!answered)
            if (!hold.WaitUntil(arrived, deadline))
                return answered;
        return true;
    }
};

// Its information callback waits, bounded, for the peer to hold the answer.
class WaitingUser : public ClientUser
{
public:
    explicit WaitingUser(Arrival &a) : arrival(a) {}

    void OutputInfo(char, char *) override { answeredFirst = arrival.Wait(); }
    void Prompt(const StrPtr &, StrBuf &rsp, int, Error *) override { rsp.Set("yes"); }

    Arrival &arrival;
    bool answeredFirst = false;
};

void Connect(ClientApi &api, const HostilePeer &peer, Error *e)
{
    api.SetPort(peer.Address().c_str());
    api.SetClient("ws1");
    api.SetUser("bob");
    api.SetHost("box");
    api.Init(e);
}

TEST(HeldAnswer, AnAnswerLeavesBeforeTheNextCallback)
{
    const struct
    {
        const char *func;
        WireVars vars;
    } cases[] = {
        {"client-Crypto", {{"token", "0123456789"}, {"confirm", "dm-answer"}}},
        {"client-Ack", {{"confirm", "dm-answer"}}},
        {"client-Prompt", {{"data", "Proceed?"}, {"confirm", "dm-answer"}}},
    };
    for (const auto &c : cases)
        for (bool infoBehind : {true, false})
        {
            SCOPED_TRACE(std::string(c.func) +
                         (infoBehind ? ", information behind" : ", release behind"));
            Arrival arrival;
            HostilePeer peer;
            ASSERT_TRUE(peer.Listening());
            std::string burst = WireMessageBytes(c.vars, c.func);
            if (infoBehind)
                burst += WireMessageBytes({{"data", "after"}}, "client-OutputInfo");
            burst += WireMessageBytes({}, "release");
            peer.Start(
                [&](HostileConn &conn)
                {
                    if (!conn.ReadUntil("user-info"))
                        return;
                    conn.Send(burst);
                    if (conn.ReadUntil("dm-answer"))
                        arrival.Answered();
                    conn.ReadUntil("release2");
                });

            WaitingUser ui(arrival);
            ClientApi api;
            Error e;
            Connect(api, peer, &e);
            api.Run("info", &ui);
            if (!infoBehind)
                ui.answeredFirst = arrival.Wait();
            EXPECT_EQ(api.Final(&e), 0);
            peer.Join();
            EXPECT_TRUE(ui.answeredFirst);
        }
}

// The acknowledgements of a command's last messages may wait for the next
// command, but not while commands already sent are still to be answered:
// the server may need them before it answers those.
TEST(HeldAnswer, AnAcknowledgementLeavesWhileCommandsAreOutstanding)
{
    Arrival arrival;
    HostilePeer peer;
    ASSERT_TRUE(peer.Listening());
    const std::string release = WireMessageBytes({}, "release");
    peer.Start(
        [&](HostileConn &conn)
        {
            if (!conn.ReadUntil("user-first"))
                return;
            conn.Send(release);
            if (!conn.ReadUntil("user-b"))
                return;
            conn.Send(WireMessageBytes({{"fseq", "900"}}, "flush1") + release);
            if (conn.ReadUntil("flush2"))
                arrival.Answered();
            conn.Send(release);
            conn.ReadUntil("release2");
        });

    ClientUser first, a, b;
    ClientApi api;
    Error e;
    Connect(api, peer, &e);
    api.RunTag("first", &first); // the first command is never pipelined
    api.RunTag("a", &a);
    api.RunTag("b", &b);
    api.WaitTag(&a);
    EXPECT_TRUE(arrival.Wait());
    api.WaitTag();
    EXPECT_EQ(api.Final(&e), 0);
    peer.Join();
}

// Acknowledgements still held when the connection ends, and the farewell
// behind them, are owed to nobody once the server has answered its last
// command and gone (reset, as one that stops may be): no failure of the run.
TEST(HeldAnswer, AcknowledgementsHeldAtTheEndReachNoOneAndFailNothing)
{
    HostilePeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Start(
        [&](HostileConn &conn)
        {
            if (!conn.ReadUntil("user-info"))
                return;
            conn.Send(WireMessageBytes({{"fseq", "900"}}, "flush1") +
                      WireMessageBytes({}, "release"));
            // Gone at once, with a reset, before the client ends: its
            // next write fails. The socket is closed under the descriptor,
            // which then reads as an empty file for the peer's own end.
            struct linger now = {1, 0};
            setsockopt(conn.Fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            int empty = open("/dev/null", O_RDONLY);
            dup2(empty, conn.Fd());
            close(empty);
        });

    ClientUser ui;
    ClientApi api;
    Error e;
    Connect(api, peer, &e);
    api.Run("info", &ui);
    peer.Join();
    EXPECT_EQ(api.Final(&e), 0);
    EXPECT_FALSE(e.Test());
}

} // namespace
