// An answer the server asked for (to a password challenge, an
// acknowledgement request or a prompt) leaves before the next callback
// runs, even when the server's next message is already at hand: that
// callback may wait for as long as it likes, on another connection say, and
// the server may be waiting for the answer meanwhile.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "clientapi.h"
#include "clientuser.h"
#include "hostilepeer.h"

namespace
{

// Set by the peer's thread when the answer has arrived.
struct Arrival
{
    std::mutex mutex;
    std::condition_variable arrived;
    bool answered = false;

    void Answered()
    {
        std::lock_guard<std::mutex> hold(mutex);
        answered = true;
        arrived.notify_all();
    }
};

// Its information callback waits, bounded, for the peer to hold the answer.
class WaitingUser : public ClientUser
{
public:
    explicit WaitingUser(Arrival &a) : arrival(a) {}

    void OutputInfo(char, char *) override
    {
        std::unique_lock<std::mutex> hold(arrival.mutex);
        answeredFirst = arrival.arrived.wait_for(hold, std::chrono::seconds(5),
                                                 [this] { return arrival.answered; });
    }
    void Prompt(const StrPtr &, StrBuf &rsp, int, Error *) override { rsp.Set("yes"); }

    Arrival &arrival;
    bool answeredFirst = false;
};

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
    {
        SCOPED_TRACE(c.func);
        Arrival arrival;
        HostilePeer peer;
        ASSERT_TRUE(peer.Listening());
        const std::string burst = WireMessageBytes(c.vars, c.func) +
                                  WireMessageBytes({{"data", "after"}}, "client-OutputInfo") +
                                  WireMessageBytes({}, "release");
        peer.Start([&](HostileConn &conn) {
            if (!conn.ReadUntil("user-info"))
                return;
            conn.Send(burst);
            if (conn.ReadUntil("dm-answer"))
                arrival.Answered();
            conn.ReadUntil("release2");
        });

        WaitingUser ui(arrival);
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        api.SetClient("ws1");
        api.SetUser("bob");
        api.SetHost("box");
        Error e;
        api.Init(&e);
        api.Run("info", &ui);
        EXPECT_EQ(api.Final(&e), 0);
        peer.Join();
        EXPECT_TRUE(ui.answeredFirst);
    }
}

} // namespace
