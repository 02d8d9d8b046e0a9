// ClientPoll against peers that give the least: the one-thread server that
// waits for every acknowledgement (singlethreadpeer.h), plain and
// compressed, and raw peers that trickle, challenge, stop answering or go
// away. Several connections are stepped from one poll loop, as a program
// built on the interface steps them.

#include "stdhdrs.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientapi.h"
#include "clientpoll.h"
#include "clientuser.h"
#include "error.h"
#include "msgrpc.h"

#include "hostilepeer.h"
#include "singlethreadpeer.h"

namespace
{

// Far above what any conversation here needs, and below the peers' own
// deadlines, so that a stall shows as the kit's error.
const int Timeout = 5;

// A guard against a loop that never ends: the test fails instead of hanging.
const auto LoopGuard = std::chrono::seconds(20);

// Steps every busy one of `steps` until none is, as an application's loop
// does: one poll over their descriptors, bounded by the nearest deadline.
// Counts the calls of Advance that returned with the command still running.
int Loop(const std::vector<ClientPoll *> &steps, const std::function<void()> &between = {})
{
    int unfinished = 0;
    auto guard = std::chrono::steady_clock::now() + LoopGuard;
    for (;;)
    {
        if (between)
            between();
        std::vector<pollfd> fds;
        std::vector<ClientPoll *> busy;
        int wait = -1;
        for (ClientPoll *s : steps)
            if (s->Busy())
            {
                fds.push_back({s->Descriptor(), s->Events(), 0});
                busy.push_back(s);
                int ms = s->Ready() ? 0 : s->WaitMillis();
                if (ms >= 0 && (wait < 0 || ms < wait))
                    wait = ms;
            }
        if (busy.empty())
            return unfinished;
        if (std::chrono::steady_clock::now() > guard)
        {
            ADD_FAILURE() << "the loop did not end";
            return unfinished;
        }
        poll(fds.data(), fds.size(), wait < 0 ? 1000 : wait);
        for (size_t i = 0; i < busy.size(); i++)
            if (fds[i].revents || busy[i]->Ready() || busy[i]->WaitMillis() == 0)
                unfinished += busy[i]->Advance() ? 0 : 1;
    }
}

void Open(ClientApi &api, const std::string &port, int timeout = Timeout)
{
    api.SetPort(port.c_str());
    api.SetUser("admin");
    api.SetHost("toolhost");
    api.SetTimeout(timeout);
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test());
}

std::string Text(Error &e)
{
    StrBuf text;
    e.Fmt(&text, EF_PLAIN);
    return text.Text();
}

// Queues the workspaces whose map state reads 0.
class Lister : public ClientUser
{
public:
    void OutputStat(StrDict *vars) override
    {
        ++records;
        StrPtr *state = vars->GetVar("MapState");
        if (state && *state == "0")
            todo.push_back(ListedWorkspace{vars->GetVar("client")->Text(),
                                           vars->GetVar("Owner")->Text(),
                                           vars->GetVar("Host")->Text(), "0"});
    }
    void Finished() override { ++finished; }

    int records = 0, finished = 0;
    std::deque<ListedWorkspace> todo;
};

struct Inner
{
    ClientApi api;
    ClientPoll step{api};
    HostileUser ui;
};

class ClientPollStrictPeer : public ::testing::TestWithParam<bool>
{
};

// The listing and two commands at a time, all from one loop, while the
// peer reads only the listing whenever its window is full: the loop must
// acknowledge the listing while the commands wait.
TEST_P(ClientPollStrictPeer, ListsAndRunsCommandsFromOneLoop)
{
    SingleThreadPeer peer({2, GetParam(), 0});
    peer.Start();

    ClientApi listing;
    listing.SetProtocol("tag", "");
    Open(listing, peer.Address());
    std::vector<std::unique_ptr<Inner>> inners;
    for (int i = 0; i < 2; i++)
    {
        inners.push_back(std::make_unique<Inner>());
        Open(inners.back()->api, peer.Address());
    }

    Lister lister;
    ClientPoll list(listing);
    list.Start("clients", &lister);
    std::vector<ClientPoll *> steps = {&list};
    for (auto &in : inners)
        steps.push_back(&in->step);

    // Hands the next queued workspace to each free connection.
    char file[] = "//depot/foo";
    char *argv[] = {file};
    std::vector<std::string> sent;
    Loop(steps, [&] {
        for (auto &in : inners)
            if (!in->step.Busy() && !lister.todo.empty())
            {
                ListedWorkspace w = lister.todo.front();
                lister.todo.pop_front();
                in->api.SetClient(w.client.c_str());
                in->api.SetUser(w.owner.c_str());
                in->api.SetHost(w.host.c_str());
                in->api.SetArgv(1, argv);
                in->step.Start("fstat", &in->ui);
                sent.push_back(w.client + " " + w.owner + " " + w.host);
            }
    });

    Error e;
    EXPECT_EQ(listing.Final(&e), 0) << Text(e);
    for (auto &in : inners)
    {
        Error ie;
        EXPECT_EQ(in->api.Final(&ie), 0) << Text(ie);
    }
    peer.Join();

    EXPECT_EQ(lister.records, (int)SingleThreadPeer::Listing().size());
    EXPECT_EQ(lister.finished, 1);
    EXPECT_TRUE(lister.todo.empty());
    std::vector<std::string> expected;
    for (const ListedWorkspace &w : SingleThreadPeer::Listing())
        if (w.mapState == "0")
            expected.push_back(w.client + " " + w.owner + " " + w.host);
    std::sort(sent.begin(), sent.end());
    std::sort(peer.updated.begin(), peer.updated.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(peer.updated, expected);
    EXPECT_EQ(peer.problems, std::vector<std::string>());
    int finished = 0;
    for (auto &in : inners)
        finished += in->ui.finished;
    EXPECT_EQ(finished, (int)expected.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, ClientPollStrictPeer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Compressed" : "Plain");
                         });

// A record that trickles in a byte at a time comes back to the loop
// between its bytes, and is run whole once it is all there; a second
// connection answered meanwhile finishes without waiting for it.
TEST(ClientPollRawPeer, ATricklingAnswerNeverHoldsTheLoop)
{
    std::string record = WireMessageBytes({{"code", "stat"}, {"depotFile", "//depot/foo"}},
                                          "client-FstatInfo");
    HostilePeer slow, quick;
    slow.Start([&](HostileConn &c) {
        c.ReadUntil("user-fstat");
        for (char byte : record)
        {
            c.Send(std::string(1, byte));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        c.SendMessage({}, "release");
        c.ReadUntil("release2");
    });
    quick.Start([](HostileConn &c) {
        c.ReadUntil("user-info");
        c.SendMessage({{"data", "hello"}}, "client-Message");
        c.SendMessage({}, "release");
        c.ReadUntil("release2");
    });

    Inner a, b;
    Open(a.api, slow.Address());
    Open(b.api, quick.Address());
    a.step.Start("fstat", &a.ui);
    b.step.Start("info", &b.ui);
    int unfinished = Loop({&a.step, &b.step});
    // A loop that waited inside Advance would have seen it return once.
    EXPECT_GT(unfinished, 10);
    EXPECT_EQ(b.ui.finished, 1);
    EXPECT_EQ(a.ui.finished, 1);
    EXPECT_TRUE(a.ui.Saw("stat ")) << a.ui.All();

    Error e;
    EXPECT_EQ(a.api.Final(&e), 0) << Text(e);
    EXPECT_EQ(b.api.Final(&e), 0) << Text(e);
    slow.Join();
    quick.Join();
}

// A message longer than the receive buffer, compressed or not, arrives
// whole, and the message behind it too.
TEST(ClientPollRawPeer, AMessageLongerThanTheBufferComesWhole)
{
    for (bool compress : {false, true})
    {
        std::string big(200000, 'x');
        HostilePeer peer;
        peer.Start([&](HostileConn &c) {
            if (compress)
            {
                c.SendMessage({}, "compress1");
                c.StartSendDeflate();
            }
            c.ReadUntil("user-info");
            c.SendMessage({{"data", big}}, "client-OutputInfo");
            c.SendMessage({{"data", "after"}}, "client-OutputInfo");
            c.SendMessage({}, "release");
            c.ReadUntil("release2");
        });
        Inner in;
        Open(in.api, peer.Address());
        in.step.Start("info", &in.ui);
        Loop({&in.step});
        EXPECT_TRUE(in.ui.Saw(big)) << compress;
        EXPECT_TRUE(in.ui.Saw("after")) << compress;
        Error e;
        EXPECT_EQ(in.api.Final(&e), 0) << Text(e);
        peer.Join();
    }
}

// The password challenge is answered from Advance as from Run.
TEST(ClientPollRawPeer, AnswersThePasswordChallenge)
{
    HostilePeer peer;
    std::string token;
    peer.Start([&](HostileConn &c) {
        c.ReadUntil("user-login");
        c.SendMessage({{"token", "8F2A01C3"}, {"confirm", "dm-Login"}}, "client-Crypto");
        WireMessage m;
        if (c.ReadUntil("dm-Login", &m) && m.Get("token"))
            token = *m.Get("token");
        c.SendMessage({}, "release");
        c.ReadUntil("release2");
    });

    Inner in;
    unsetenv("ZQPASSWD");
    in.api.SetPassword("secret");
    Open(in.api, peer.Address());
    in.step.Start("login", &in.ui);
    Loop({&in.step});
    Error e;
    EXPECT_EQ(in.api.Final(&e), 0) << Text(e);
    peer.Join();
    EXPECT_EQ(token, "16053658027C2D9B94D3FC092CB3F21E");
}

// A server that goes away, one that stops answering, one that trickles a
// message slower than the slowest rate, and a command given up by the
// program: each ends its command (Finished once), leaves the connection
// dropped and has Final report why.
struct EndCase
{
    const char *name;
    int timeout;
    bool drop; // the program gives the command up at once
    std::function<void(HostileConn &)> script;
    const char *error;
};

class ClientPollEnds : public ::testing::TestWithParam<EndCase>
{
};

TEST_P(ClientPollEnds, TheCommandEndsAndFinalSaysWhy)
{
    const EndCase &c = GetParam();
    HostilePeer peer;
    peer.Start(c.script);

    Inner in;
    Open(in.api, peer.Address(), c.timeout);
    in.step.Start("fstat", &in.ui);
    if (c.drop)
    {
        in.step.Drop();
        EXPECT_FALSE(in.step.Busy());
    }
    Loop({&in.step});
    EXPECT_EQ(in.ui.finished, 1);
    EXPECT_TRUE(in.api.Dropped());
    Error e;
    EXPECT_EQ(in.api.Final(&e), 1);
    EXPECT_NE(Text(e).find(c.error), std::string::npos) << Text(e);
    peer.Join();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ClientPollEnds,
    ::testing::Values(
        EndCase{"Lost", Timeout, false, [](HostileConn &c) { c.ReadUntil("user-fstat"); },
                "Partner exited unexpectedly"},
        EndCase{"Silent", 1, false,
                [](HostileConn &c) {
                    c.ReadUntil("user-fstat");
                    c.ReadWithin(4000); // until the client gives up
                },
                "No answer from"},
        EndCase{"Trickling", 1, false,
                [](HostileConn &c) {
                    c.ReadUntil("user-fstat");
                    std::string frame = WireMessageBytes(
                        {{"data", std::string(3000, 'x')}}, "client-Message");
                    for (size_t i = 0; i < 20; i++)
                    {
                        c.Send(frame.substr(i, 1));
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                },
                "No complete message from"},
        EndCase{"GivenUp", Timeout, true,
                [](HostileConn &c) { c.ReadUntil("release2"); },
                "was given up"}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

} // namespace
