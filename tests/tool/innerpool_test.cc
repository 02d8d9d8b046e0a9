// The pool's rules after a lost connection, alone, against fake
// connections whose commands end, fail or lose their connection after so
// many turns of the loop. Once a connection is lost no command is sent any
// more: the lost one reports the loss with its command's block, commands
// already sent elsewhere run to their end and are reported as they went,
// and commands still queued are given up, printed nowhere and counted as
// skipped. A connection found lost only as it closes is reported only when
// no loss came before it. Each case checks what was sent on which
// connection, what Submit answered, everything written (standard output and
// standard error share one file here) and the summary's counts.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgrpc.h"

#include "clientuserio.h"

#include "console.h"
#include "innerpool.h"

namespace
{

// What the command of one workspace does: it ends after `turns` advances
// past the first, printing `info`, then fails or loses its connection when
// told to.
struct Command
{
    const char *workspace;
    int turns;
    bool fails;
    bool loses;
};

struct World
{
    std::map<std::string, Command> commands;
    std::vector<std::string> sent; // "workspace@connection"
};

class FakeLink : public InnerLink, public PollStep
{
public:
    FakeLink(World &w, int i, bool lostAtClose) : world(w), index(i), lostAtClose(lostAtClose)
    {
        port.Set("fake:1666");
    }

    void Init(Error *) override {}
    void Send(const Job &job, const char *func, char *arg, ClientUser *u, bool stepped) override
    {
        EXPECT_STREQ(func, "fstat");
        EXPECT_STREQ(arg, "//depot/foo");
        EXPECT_EQ(stepped, !stepsAtOnce);
        EXPECT_FALSE(busy) << "a command sent on a busy connection";
        EXPECT_FALSE(dropped) << "a command sent on a lost connection";
        world.sent.push_back(std::string(job.client.Text()) + "@" + std::to_string(index));
        command = world.commands.at(job.client.Text());
        ui = u;
        busy = 1;
    }
    void WaitTag(ClientUser *) override
    {
        while (!Advance())
            ;
    }
    int Dropped() override { return dropped; }
    const StrPtr &GetPort() const override { return port; }
    int Final(Error *e) override
    {
        EXPECT_FALSE(closed) << "closed twice";
        closed = true;
        if (lostAtClose)
            dropped = 1;
        if (dropped)
            e->Set(MsgRpc::Closed);
        // As the kit's: 1 also when a command reported an error.
        return dropped || errors ? 1 : 0;
    }

    PollStep &Step() override { return *this; }
    int Busy() const override { return busy; }
    int Descriptor() override { return -1; }
    short Events() const override { return 0; }
    int WaitMillis() override { return -1; }
    int Ready() override { return 1; }
    int Advance() override
    {
        if (!busy)
            return 1;
        if (command.turns-- > 0)
            return 0;
        busy = 0;
        std::string info = std::string("info ") + command.workspace;
        ui->OutputInfo('0', &info[0]);
        if (command.fails)
        {
            std::string text = std::string("no such thing in ") + command.workspace;
            ui->OutputError(&text[0]);
            errors++;
        }
        if (command.loses)
            dropped = 1;
        return 1;
    }

    bool stepsAtOnce = false; // the pool of one, which sends and waits

private:
    World &world;
    const int index;
    const bool lostAtClose;
    StrBuf port;
    Command command = {};
    ClientUser *ui = nullptr;
    int busy = 0;
    int dropped = 0;
    int errors = 0;
    bool closed = false;
};

struct Case
{
    const char *what;
    int connections;
    std::vector<bool> lostAtClose; // by connection
    std::vector<Command> commands; // submitted in this order
    std::vector<bool> submitted;   // what Submit answered
    std::vector<std::string> sent;
    // Everything written, lines joined by blanks, the summary's time left out.
    std::string written;
    int final;
};

const char Loss[] = "setmapstate: lost the connection to fake:1666 in ";

std::string Line(const char *ws)
{
    return std::string("Executing zq -c ") + ws + " -u o" + ws + " fstat //depot/foo";
}

const std::string Closed = [] {
    Error e;
    e.Set(MsgRpc::Closed);
    StrBuf text;
    e.Fmt(text, EF_NEWLINE);
    std::string s = text.Text();
    s.pop_back();
    return s;
}();

const Case Cases[] = {
    {"one connection: every command in turn, none after the loss",
     1,
     {false},
     {{"a", 0, false, false}, {"b", 0, true, false}, {"c", 0, false, true}, {"d", 0, false, false}},
     {true, true, true, false},
     {"a@0", "b@0", "c@0"},
     Line("a") + " info a " + Line("b") + " info b Workspace b: no such thing in b " + Line("c") +
         " info c " + Loss + "the command of workspace c: " + Closed +
         " setmapstate: 0 listed, 1 updated, 0 skipped, 2 failed",
     1},
    {"the lost connection reports with its block, the other runs its command to the end, the "
     "queued are given up",
     2,
     {false, false},
     {{"a", 0, false, true}, {"b", 2, false, false}, {"c", 0, false, false}, {"d", 0, false, false}},
     {true, true, true, true},
     {"a@0", "b@1"},
     Line("a") + " info a " + Loss + "the command of workspace a: " + Closed + " " + Line("b") +
         " info b setmapstate: 0 listed, 1 updated, 2 skipped (2 connection lost), 1 failed",
     1},
    {"a free connection takes queued work until the loss, and none after it",
     2,
     {false, false},
     {{"a", 0, false, false}, {"b", 1, false, true}, {"c", 2, false, false}, {"d", 0, false, false}},
     {true, true, true, true},
     {"a@0", "b@1", "c@0"},
     Line("a") + " info a " + Line("b") + " info b " + Loss + "the command of workspace b: " +
         Closed + " " + Line("c") +
         " info c setmapstate: 0 listed, 2 updated, 1 skipped (1 connection lost), 1 failed",
     1},
    {"a connection found lost as it closes is reported when it is the first loss",
     2,
     {false, true},
     {{"a", 0, false, false}},
     {true},
     {"a@0"},
     Line("a") + " info a " + Loss + "closing: " + Closed +
         " setmapstate: 0 listed, 1 updated, 0 skipped, 0 failed",
     1},
    {"a connection found lost as it closes after a loss is not reported again",
     2,
     {false, true},
     {{"a", 0, false, true}, {"b", 0, false, false}},
     {true, true},
     {"a@0", "b@1"},
     Line("a") + " info a " + Loss + "the command of workspace a: " + Closed + " " + Line("b") +
         " info b setmapstate: 0 listed, 1 updated, 0 skipped, 1 failed",
     1},
    {"a failure that is no loss sends on",
     2,
     {false, false},
     {{"a", 0, true, false}, {"b", 0, false, false}, {"c", 0, false, false}},
     {true, true, true},
     {"a@0", "b@1", "c@0"},
     Line("a") + " info a Workspace a: no such thing in a " + Line("b") + " info b " + Line("c") +
         " info c setmapstate: 0 listed, 2 updated, 0 skipped, 1 failed",
     1},
};

TEST(InnerPoolLoss, WhatIsSentGivenUpAndWritten)
{
    for (const Case &c : Cases)
    {
        World world;
        for (const Command &command : c.commands)
            world.commands[command.workspace] = command;
        std::vector<bool> submitted;
        int final;
        std::string written;
        {
            CapturedStdio output(CapturedStdio::BOTH);
            Options options;
            options.progress = 0;
            options.summary = true;
            Console console(options);
            {
                std::vector<std::unique_ptr<InnerLink>> links;
                for (int i = 0; i < c.connections; i++)
                {
                    auto link = std::make_unique<FakeLink>(world, i, c.lostAtClose[i]);
                    link->stepsAtOnce = c.connections == 1;
                    links.push_back(std::move(link));
                }
                InnerPool pool(console, std::move(links));
                ASSERT_EQ(pool.Init(), 1);
                for (const Command &command : c.commands)
                {
                    auto job = std::make_unique<Job>();
                    job->client.Set(command.workspace);
                    job->owner.Set((std::string("o") + command.workspace).c_str());
                    console.Describe(job->line, job->client, job->owner, nullptr);
                    submitted.push_back(pool.Submit(std::move(job)));
                }
                final = pool.Final();
            }
            console.Finish(0);
            written = output.Finish();
        }
        std::replace(written.begin(), written.end(), '\n', ' ');
        written = written.substr(0, written.rfind(", "));
        EXPECT_EQ(submitted, c.submitted) << c.what;
        EXPECT_EQ(world.sent, c.sent) << c.what;
        EXPECT_EQ(written, c.written) << c.what;
        EXPECT_EQ(final, c.final) << c.what;
    }
}

} // namespace
