// End to end: the built setmapstate against the built zqd, over loopback
// TCP and over "rsh:" (a server process per connection, started by the
// tool). Each case checks standard output byte for byte, standard error,
// the exit status, what the server logged and what it stored.
//
// Test labels: threads

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "listingpeer.h"
#include "zqdharness.h"

namespace
{

enum Transport
{
    OverTcp,
    OverRsh
};

const char Fstat[] = "user-fstat";
const char Clients[] = "user-clients";

std::string Line(const std::string &client, const std::string &owner, const std::string &host = "")
{
    std::string line = "Executing zq -c " + client + " -u " + owner + " ";
    if (!host.empty())
        line += "-H " + host + " ";
    return line + "fstat //depot/foo\n";
}

class SetMapState : public ::testing::TestWithParam<Transport>
{
protected:
    // The server's files and options; the server itself starts (for TCP) at
    // the first run.
    void Serve(const std::string &workspaces, const std::vector<std::string> &options = {})
    {
        dir.Write("ws.txt", workspaces);
        ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
        zqdArgs = {"-d", dir.File("ws.db"), "--log", dir.File("zqd.log")};
        zqdArgs.insert(zqdArgs.end(), options.begin(), options.end());
    }

    std::string Port()
    {
        if (GetParam() == OverRsh)
        {
            std::string port = std::string("rsh:") + ZQD_PATH + " -i";
            for (const std::string &a : zqdArgs)
                port += " " + a;
            return port;
        }
        if (!server.Running())
        {
            EXPECT_TRUE(server.Start(ZQD_PATH, zqdArgs, dir.File("zqd.err")));
        }
        return server.Address();
    }

    ProgramResult Run(const std::vector<std::string> &extraEnv = {},
                      const std::vector<std::string> &argv = {SETMAPSTATE_PATH},
                      bool onTerminal = false)
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(),
                                        "PWD=" + dir.Path(),  "ZQUSER=admin",
                                        "ZQHOST=toolhost",    "ZQPORT=" + Port()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return onTerminal ? RunProgramOnTerminal(argv, env, dir.Path())
                          : RunProgram(argv, env, dir.Path());
    }

    // The tool with options.
    ProgramResult Tool(std::vector<std::string> args, const std::vector<std::string> &env = {},
                       bool onTerminal = false)
    {
        args.insert(args.begin(), SETMAPSTATE_PATH);
        return Run(env, args, onTerminal);
    }

    // The log once every connection so far has ended: a TCP server is
    // stopped for it (the next run starts it again); the servers of "rsh:"
    // connections are gone once the run's outputs have ended.
    // A TCP server reports its own troubles on its standard error; it has
    // none to report.
    void TearDown() override
    {
        if (server.Running())
        {
            EXPECT_EQ(server.Stop(), 0);
        }
        EXPECT_EQ(dir.Read("zqd.err"), "");
    }

    std::vector<LogLine> Log()
    {
        if (server.Running())
        {
            EXPECT_EQ(server.Stop(), 0);
        }
        return ReadLog(dir.File("zqd.log"));
    }

    TempDir dir;
    ZqdServer server;
    std::vector<std::string> zqdArgs;
};

TEST_P(SetMapState, EmptyServerPrintsNothing)
{
    Serve("# no workspaces yet\n");
    ProgramResult r = Run();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    std::vector<LogLine> outer = ConnectionOf(Log(), Clients);
    ASSERT_EQ(outer.size(), 3u);
    EXPECT_EQ(outer[0].func, "protocol");
    EXPECT_NE(outer[0].Var("tag"), nullptr);
    EXPECT_EQ(outer[2].func, "release2");
}

// The main job: which records are processed, the progress lines, what each
// inner command carries, what the server stored, and that a second run has
// nothing left to do.
TEST_P(SetMapState, SetsTheMapStateOfEveryWorkspaceThatReadsZero)
{
    const std::string before = "Client: ws-empty\n"
                               "Owner: bob\n"
                               "MapState:\n"
                               "\n"
                               "Client: ws0\n"
                               "Owner: ann\n"
                               "Host: hostA\n"
                               "MapState: 0\n"
                               "Root: /home/ann/ws0\n"
                               "\n"
                               "Client: wsAbc\n"
                               "Owner: cy\n"
                               "Host: hostC\n"
                               "MapState: abc\n"
                               "\n"
                               "Client: wsOne\n"
                               "Owner: dee\n"
                               "Host: hostD\n"
                               "MapState: 1\n"
                               "\n"
                               "Client: ws2x\n"
                               "Owner: eve\n"
                               "MapState: 2x\n"
                               "\n"
                               "Client: wsNoHost\n"
                               "Owner: fay\n"
                               "Host:\n"
                               "MapState: 0\n";
    Serve(before);

    ProgramResult r = Run();
    EXPECT_EQ(r.out, Line("ws-empty", "bob") + Line("ws0", "ann", "hostA") +
                         Line("wsAbc", "cy", "hostC") + Line("wsNoHost", "fay"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // A record without a host keeps the host of the last one that had one;
    // before any had, the tool's own (ZQHOST).
    struct Expected
    {
        const char *client, *user, *host;
    } expected[] = {
        {"ws-empty", "bob", "toolhost"},
        {"ws0", "ann", "hostA"},
        {"wsAbc", "cy", "hostC"},
        {"wsNoHost", "fay", "hostC"},
    };
    std::vector<LogLine> log = Log();
    std::vector<LogLine> inner = ConnectionOf(log, Fstat);
    ASSERT_EQ(inner.size(), 6u);
    EXPECT_EQ(inner[0].func, "protocol");
    EXPECT_EQ(inner[0].Var("tag"), nullptr);
    for (int i = 0; i < 4; i++)
    {
        const LogLine &cmd = inner[i + 1];
        SCOPED_TRACE(expected[i].client);
        EXPECT_EQ(cmd.func, Fstat);
        ASSERT_NE(cmd.Var("client"), nullptr);
        EXPECT_EQ(*cmd.Var("client"), expected[i].client);
        EXPECT_EQ(*cmd.Var("user"), expected[i].user);
        EXPECT_EQ(*cmd.Var("host"), expected[i].host);
        EXPECT_EQ(cmd.args, std::vector<std::string>{"//depot/foo"});
    }
    EXPECT_EQ(inner[5].func, "release2");

    std::vector<LogLine> outer = ConnectionOf(log, Clients);
    ASSERT_GE(outer.size(), 2u);
    EXPECT_NE(outer[0].Var("tag"), nullptr);
    EXPECT_EQ(*outer[1].Var("user"), "admin");

    // Only the map states changed, everything else as it was.
    std::string after = before;
    for (const char *from : {"MapState:\n", "MapState: 0\n", "MapState: abc\n"})
        for (size_t at; (at = after.find(from)) != std::string::npos;)
            after.replace(at, strlen(from), "MapState: 1\n");
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), after);

    size_t logged = Log().size();
    ProgramResult again = Run();
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);
    std::vector<LogLine> later = Log();
    EXPECT_GT(later.size(), logged);
    for (size_t i = logged; i < later.size(); i++)
        EXPECT_NE(later[i].func, Fstat);
}

TEST_P(SetMapState, RecordsLackingFieldsAreSkipped)
{
    Serve("Client: wsNoState\nOwner: ann\n\n"
          "Owner: bob\nMapState: 0\n\n"
          "Client: wsNoOwner\nMapState: 0\n\n"
          "Client: wsEmptyOwner\nOwner:\nMapState: 0\n\n"
          "Client: wsNoHost\nOwner: cy\nMapState: 0\n");
    ProgramResult r = Run();
    EXPECT_EQ(r.out, Line("wsNoHost", "cy"));
    EXPECT_EQ(r.err, "setmapstate: skipping a workspace record: the record has no client name\n"
                     "setmapstate: skipping workspace wsEmptyOwner: the record has no owner\n"
                     "setmapstate: skipping workspace wsNoOwner: the record has no owner\n");
    EXPECT_EQ(r.status, 0);

    std::vector<LogLine> inner = ConnectionOf(Log(), Fstat);
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_EQ(*inner[1].Var("client"), "wsNoHost");
}

TEST_P(SetMapState, AnswersPasswordChallenges)
{
    dir.Write("users", "admin " + Digest("s3cret") + "\njo " + Digest("s3cret") + "\n");
    Serve("Client: ws1\nOwner: jo\nMapState: 0\n", {"-u", dir.File("users")});

    struct Case
    {
        const char *name;
        std::string password;
    } cases[] = {{"clear", "s3cret"}, {"digest", Digest("s3cret")}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        dir.Write("ws.txt", "Client: ws1\nOwner: jo\nMapState: 0\n");
        ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
        ProgramResult r = Run({"ZQPASSWD=" + c.password});
        EXPECT_EQ(r.out, Line("ws1", "jo"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), "Client: ws1\nOwner: jo\nMapState: 1\n");
    }

    // The answer reaches the log only as a stand-in.
    std::vector<LogLine> inner = ConnectionOf(Log(), Fstat);
    ASSERT_GE(inner.size(), 3u);
    EXPECT_EQ(inner[2].func, "dm-Login");
    EXPECT_EQ(*inner[2].Var("token"), "(hidden)");
}

TEST_P(SetMapState, WrongPasswordOfTheListingFails)
{
    dir.Write("users", "admin " + Digest("s3cret") + "\n");
    Serve("Client: ws1\nOwner: jo\nMapState: 0\n", {"-u", dir.File("users")});
    ProgramResult r = Run({"ZQPASSWD=wrong"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Password invalid.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), "Client: ws1\nOwner: jo\nMapState: 0\n");
}

TEST_P(SetMapState, WrongPasswordOfAnOwnerFailsThatWorkspace)
{
    dir.Write("users", "jo " + Digest("other") + "\n");
    Serve("Client: ws1\nOwner: jo\nMapState: 0\n\nClient: ws2\nOwner: al\nMapState: 0\n",
          {"-u", dir.File("users")});
    ProgramResult r = Run({"ZQPASSWD=s3cret"});
    EXPECT_EQ(r.out, Line("ws1", "jo") + Line("ws2", "al"));
    EXPECT_EQ(r.err, "Workspace ws1: Password invalid.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")),
              "Client: ws1\nOwner: jo\nMapState: 0\n\nClient: ws2\nOwner: al\nMapState: 1\n");
}

TEST_P(SetMapState, ServerInitiatedCompression)
{
    Serve("Client: ws1\nOwner: jo\nHost: h1\nMapState: 0\n\nClient: ws2\nOwner: al\nMapState: 0\n",
          {"-z"});
    ProgramResult r = Run();
    EXPECT_EQ(r.out, Line("ws1", "jo", "h1") + Line("ws2", "al"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // Each connection answered the switch-over, and the commands after it
    // arrived intact.
    for (const char *func : {Clients, Fstat})
    {
        std::vector<LogLine> conn = ConnectionOf(Log(), func);
        bool switched = false;
        for (const LogLine &line : conn)
            switched = switched || line.func == "compress2";
        EXPECT_TRUE(switched) << func;
    }
    EXPECT_EQ(ConnectionOf(Log(), Fstat).size(), 5u);
}

TEST_P(SetMapState, LongListingIsFlowControlled)
{
    std::string text;
    const int records = 400;
    for (int i = 0; i < records; i++)
        text += "Client: ws" + std::to_string(1000 + i) +
                "\nOwner: o\nHost: h\nMapState: " + (i % 100 == 99 ? "0" : "1") +
                "\nDescription: workspace number " + std::to_string(i) + "\n\n";
    Serve(text);
    ProgramResult r = Run();
    std::string lines;
    for (int i = 99; i < records; i += 100)
        lines += Line("ws" + std::to_string(1000 + i), "o", "h");
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    int acks = 0;
    for (const LogLine &line : ConnectionOf(Log(), Clients))
        acks += line.func == "flush2";
    EXPECT_GT(acks, 10);
}

// The listing's connection is lost; the commands of the records that came
// before are done and reported first, with one job or several.
TEST_P(SetMapState, ServerThatDiesInTheListing)
{
    const std::string text =
        "Client: ws1\nOwner: a\nMapState: 0\n\nClient: ws2\nOwner: b\nMapState: 0\n\n"
        "Client: ws3\nOwner: c\nMapState: 0\n";
    for (const char *jobs : {"1", "4"})
    {
        SCOPED_TRACE(jobs);
        Serve(text, {"--exit-after", "2"});
        ProgramResult r = Tool({"--jobs", jobs});
        EXPECT_EQ(r.out, Line("ws1", "a") + Line("ws2", "b"));
        EXPECT_EQ(r.err, "setmapstate: lost the connection to " + Port() +
                             " in the listing: Partner exited unexpectedly.\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")),
                  "Client: ws1\nOwner: a\nMapState: 1\n\n"
                  "Client: ws2\nOwner: b\nMapState: 1\n\n"
                  "Client: ws3\nOwner: c\nMapState: 0\n");
        Log();
    }
}

TEST_P(SetMapState, UnwritableOutputFails)
{
    Serve("Client: ws1\nOwner: a\nMapState: 0\n");
    ProgramResult r = Run({}, {"/bin/sh", "-c", "exec \"$0\" >/dev/full", SETMAPSTATE_PATH});
    EXPECT_EQ(r.err, "setmapstate: can't write standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// The inner connection is lost at the second workspace: that workspace's
// line was printed before its command went out, but nothing is printed for
// work that can no longer reach the server. A server that goes away loses
// both connections; the loss is reported once, at the first.
TEST_P(SetMapState, InnerConnectionLost)
{
    const std::string text = "Client: ws1\nOwner: a\nMapState: 0\n\n"
                             "Client: ws2\nOwner: b\nMapState: 0\n\n"
                             "Client: ws3\nOwner: c\nMapState: 0\n";
    struct Case
    {
        std::vector<std::string> options;
        std::string out, lostIn, after;
    } cases[] = {
        {{"--exit-after-fstat", "1"}, Line("ws1", "a") + Line("ws2", "b"), "ws2",
         "Client: ws1\nOwner: a\nMapState: 1\n\n"
         "Client: ws2\nOwner: b\nMapState: 0\n\n"
         "Client: ws3\nOwner: c\nMapState: 0\n"},
        {{"--exit-after-fstat", "0", "--exit-after", "2"}, Line("ws1", "a"), "ws1", text},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.options[1]);
        Serve(text, c.options);
        ProgramResult r = Run();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "setmapstate: lost the connection to " + Port() +
                             " in the command of workspace " + c.lostIn +
                             ": Partner exited unexpectedly.\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), c.after);
        Log();
    }
}

TEST_P(SetMapState, DebugLevelsComeFromZqdebugWithoutShowingThePassword)
{
    dir.Write("users", "admin " + Digest("s3cret") + "\n");
    Serve("Client: ws1\nOwner: jo\nMapState: 1\n", {"-u", dir.File("users")});

    ProgramResult r = Run({"ZQPASSWD=s3cret", "ZQDEBUG=rpc=5"});
    EXPECT_NE(r.out.find("Rpc invoking user-clients\n"), std::string::npos);
    EXPECT_NE(r.out.find("RpcRecvBuffer token = "), std::string::npos);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.status, 0);

    // Every category at its highest, byte dumps included.
    ProgramResult all = Run({"ZQPASSWD=s3cret", "ZQDEBUG=9"});
    EXPECT_NE(all.out.find("NetBuffer snd "), std::string::npos);
    EXPECT_EQ(all.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(all.status, 0);

    // The configuration file is a source of settings like the environment.
    dir.Write("zq.cfg", "ZQDEBUG=net=1,rpc=1\n");
    ProgramResult fromFile = Run({"ZQPASSWD=s3cret", "ZQCONFIG=zq.cfg"});
    EXPECT_NE(fromFile.out.find("Rpc invoking user-clients\n"), std::string::npos);
    EXPECT_EQ(fromFile.status, 0);
}

// --trace sends the traces to a file, leaving standard output to the
// progress lines; zqd --trace does the same for the server's side, at the
// levels of its ZQDEBUG. A trace file that cannot be opened is a mistake of
// the command line.
TEST_P(SetMapState, TracesGoToTheFileOfTrace)
{
    Serve("Client: ws1\nOwner: jo\nMapState: 0\n", {"--trace", dir.File("zqd.trace")});
    ScopedEnv serverLevels("ZQDEBUG", "rpc=1"); // what a TCP server inherits
    ProgramResult r = Run({"ZQDEBUG=rpc=1"}, {SETMAPSTATE_PATH, "--trace", dir.File("tool.trace")});
    EXPECT_EQ(r.out, Line("ws1", "jo"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(dir.Read("tool.trace").find("Rpc invoking user-clients\n"), std::string::npos);
    Log(); // every connection has ended, its traces written
    std::string served = dir.Read("zqd.trace");
    EXPECT_NE(served.find("Rpc dispatch user-clients\n"), std::string::npos) << served;
    EXPECT_NE(served.find("Rpc dispatch user-fstat\n"), std::string::npos) << served;

    std::string nowhere = dir.File("no/such/folder/trace");
    ProgramResult bad = Tool({"--trace", nowhere});
    EXPECT_EQ(bad.err, "setmapstate: can't write the traces: open: " + nowhere +
                           ": No such file or directory\n");
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.status, 2);
    ProgramResult badServer =
        RunProgram({ZQD_PATH, "-i", "-d", dir.File("ws.db"), "--trace", nowhere}, {}, dir.Path());
    EXPECT_EQ(badServer.err, "zqd: open: " + nowhere + ": No such file or directory\n");
    EXPECT_EQ(badServer.status, 2);
}

// Only the digits of the leading number decide, whatever its size.
TEST_P(SetMapState, MapStateReadsAsZeroOnlyWhenItsLeadingNumberIsZero)
{
    struct Case
    {
        const char *mapstate;
        bool processed;
    } cases[] = {
        {"0", true},           {"", true},         {"abc", true},
        {"00", true},          {"-0", true},       {"+0", true},
        {"0x1f", true},        {"+", true},        {"-", true},
        {"4294967296", false}, {"-4294967296", false}, {"18446744073709551616", false},
        {"2147483648", false}, {"0000000000000000000001", false}, {"-1", false},
        {"1e5", false},        {"7 days", false},
    };
    std::string text, lines;
    char name[16];
    int i = 0;
    for (const Case &c : cases)
    {
        snprintf(name, sizeof name, "ws%02d", i++);
        text += std::string("Client: ") + name + "\nOwner: o\nMapState: " + c.mapstate + "\n\n";
        if (c.processed)
            lines += Line(name, "o");
    }
    Serve(text);
    ProgramResult r = Run();
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The fstat commands the server received after the first `from` lines of
// its log, as "client user host", sorted; and how many connections other
// than the listing's it served.
struct InnerWork
{
    std::vector<std::string> commands;
    size_t connections = 0;
};

InnerWork InnerWorkOf(const std::vector<LogLine> &log, size_t from)
{
    InnerWork work;
    std::set<long> inner, outer;
    for (size_t i = from; i < log.size(); i++)
    {
        const LogLine &line = log[i];
        if (line.func == Clients)
            outer.insert(line.pid);
        if (line.func == "protocol")
            inner.insert(line.pid);
        if (line.func == Fstat)
            work.commands.push_back(*line.Var("client") + " " + *line.Var("user") + " " +
                                    *line.Var("host"));
    }
    for (long pid : outer)
        inner.erase(pid);
    work.connections = inner.size();
    std::sort(work.commands.begin(), work.commands.end());
    return work;
}

// Several jobs: the same lines, the same reports in the same order, the
// same exit status and the same commands (hosts carried over from record to
// record included) as one job, spread over that many connections.
TEST_P(SetMapState, JobsDoWhatOneJobDoes)
{
    dir.Write("users", "admin " + Digest("s3cret") + "\no0 " + Digest("s3cret") + "\no1 " +
                           Digest("s3cret") + "\no2 " + Digest("s3cret") + "\no3 " +
                           Digest("other") + "\n");
    // Names sort in the order of the records, as a server may list them.
    std::string text;
    for (int i = 0; i < 30; i++)
    {
        char name[16];
        snprintf(name, sizeof name, "ws%02d", i);
        text += std::string("Client: ") + name + "\n";
        if (i != 7)
            text += "Owner: o" + std::to_string(i % 4) + "\n";
        if (i % 5 == 2)
            text += "Host: h" + std::to_string(i) + "\n";
        text += std::string("MapState: ") + (i == 11 ? "1" : "0") + "\n\n";
    }

    // The same with compression, which zqd switches on for every connection.
    size_t logged = 0;
    for (bool compressed : {false, true})
    {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        ProgramResult runs[2];
        InnerWork work[2];
        const char *jobs[2] = {"1", "4"};
        for (int k = 0; k < 2; k++)
        {
            std::vector<std::string> options = {"-u", dir.File("users")};
            if (compressed)
                options.push_back("-z");
            Serve(text, options);
            runs[k] = Tool({"--jobs", jobs[k]}, {"ZQPASSWD=s3cret"});
            std::vector<LogLine> log = Log();
            work[k] = InnerWorkOf(log, logged);
            logged = log.size();
        }

        EXPECT_EQ(std::count(runs[0].out.begin(), runs[0].out.end(), '\n'), 28);
        std::string reports = "setmapstate: skipping workspace ws07: the record has no owner\n";
        EXPECT_NE(runs[0].err.find("Workspace ws03: Password invalid.\n" + reports +
                                   "Workspace ws15: Password invalid.\n"),
                  std::string::npos);
        EXPECT_EQ(runs[0].status, 1);
        EXPECT_EQ(work[0].connections, 1u);
        EXPECT_EQ(work[0].commands.size(), 28u);

        EXPECT_EQ(runs[1].out, runs[0].out);
        EXPECT_EQ(runs[1].err, runs[0].err);
        EXPECT_EQ(runs[1].status, runs[0].status);
        EXPECT_EQ(work[1].commands, work[0].commands);
        EXPECT_EQ(work[1].connections, 4u);
    }
}

// Several jobs against a server that answers each workspace's command as
// the test says: information that belongs after its own line, failures,
// records skipped, and an inner connection dropped. The listing holds what
// follows the drop until the tool has closed that connection, so that the
// records after it (a wrong password among them) come once the tool knows
// of the loss: no job may take them. Standard output, standard error and
// the exit status are those of one job, byte for byte.
TEST(SetMapStateJobs, SameBytesAsOneJobWithInformationFailuresAndALoss)
{
    ListingPeer peer;
    auto record = [&](const std::string &client, const std::string &owner)
    {
        WireVars fields = {{"client", client}, {"MapState", "0"}};
        if (!owner.empty())
            fields.push_back({"Owner", owner});
        peer.Record(fields);
    };
    for (int i = 1; i <= 15; i++)
    {
        char name[16];
        snprintf(name, sizeof name, "ws%02d", i);
        record(name, i == 6 || i == 14 ? "" : "o" + std::to_string(i % 3));
        if (i % 3 == 1)
            peer.Answer(name, ListingPeer::Info, std::string("Compressed note for ") + name + ".");
        if (i == 9)
            peer.Hold();
    }
    peer.Answer("ws05", ListingPeer::Fail, "Password invalid.");
    peer.Answer("ws09", ListingPeer::Drop);
    peer.Answer("ws13", ListingPeer::Fail, "Password invalid.");

    TempDir dir;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
                                    "ZQHOST=toolhost", "ZQPORT=" + peer.Address()};
    ProgramResult runs[2];
    std::vector<std::string> commands[2];
    const int jobs[2] = {1, 4};
    for (int k = 0; k < 2; k++)
    {
        peer.Start(1 + jobs[k]);
        runs[k] = RunProgram({SETMAPSTATE_PATH, "--jobs", std::to_string(jobs[k])}, env, dir.Path());
        peer.Join();
        commands[k] = peer.Commands();
        std::sort(commands[k].begin(), commands[k].end());
    }

    std::string out;
    for (int i = 1; i <= 9; i++)
    {
        if (i == 6)
            continue;
        char name[16];
        snprintf(name, sizeof name, "ws%02d", i);
        out += Line(name, "o" + std::to_string(i % 3));
        if (i % 3 == 1)
            out += std::string("... Compressed note for ") + name + ".\n";
    }
    EXPECT_EQ(runs[0].out, out);
    EXPECT_EQ(runs[0].err, "Workspace ws05: Password invalid.\n"
                           "setmapstate: skipping workspace ws06: the record has no owner\n"
                           "setmapstate: lost the connection to " +
                               peer.Address() +
                               " in the command of workspace ws09: Partner exited unexpectedly.\n"
                               "setmapstate: skipping workspace ws14: the record has no owner\n");
    EXPECT_EQ(runs[0].status, 1);
    EXPECT_EQ(commands[0].size(), 8u);

    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(runs[1].status, runs[0].status);
    EXPECT_EQ(commands[1], commands[0]);
}

// Blanks before the number do not hide it: the stored files and zqd drop
// them, so the scripted server sends the values exactly as they are here.
TEST(SetMapStatePeer, MapStateWithLeadingBlanksReadsAsItsNumber)
{
    struct Case
    {
        const char *mapstate;
        bool processed;
    } cases[] = {{" 1", false}, {"\t 7", false}, {" 0", true}, {"  ", true}};
    ListingPeer peer;
    std::string lines;
    int i = 0;
    for (const Case &c : cases)
    {
        std::string name = "ws" + std::to_string(i++);
        peer.Record({{"client", name}, {"Owner", "o"}, {"MapState", c.mapstate}});
        if (c.processed)
            lines += Line(name, "o");
    }
    TempDir dir;
    peer.Start(1);
    ProgramResult r = RunProgram({SETMAPSTATE_PATH, "--dry-run"},
                                 {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
                                  "ZQPORT=" + peer.Address()},
                                 dir.Path());
    peer.Join();
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Control characters in the server's names and messages (C1 controls in
// UTF-8 among them) would act on a terminal; there they are shown as \xHH,
// while a pipe gets the bytes as they are. The names come in the listing,
// the message with the command.
TEST(SetMapStatePeer, ControlCharactersAreShownOnATerminalOnly)
{
    ListingPeer peer;
    const std::string client = "ws1\x1b[2J", owner = "o\r\x7f\xc2\x9b", host = "h\tx\ny";
    peer.Record({{"client", client}, {"Owner", owner}, {"Host", host}, {"MapState", "0"}});
    peer.Record({{"client", "ws2\x1b]0;title\x07"}, {"MapState", "0"}});
    peer.Answer(client, ListingPeer::Fail, "bad\x08\x08news");
    const std::string line = Line(client, owner, host);
    const std::string err = "Workspace " + client + ": bad\x08\x08news\n"
                            "setmapstate: skipping workspace ws2\x1b]0;title\x07: the record has "
                            "no owner\n";
    const std::string shownLine =
        "Executing zq -c ws1\\x1b[2J -u o\\x0d\\x7f\\xc2\\x9b -H h\tx\\x0ay "
        "fstat //depot/foo\n";
    const std::string shownErr = "Workspace ws1\\x1b[2J: bad\\x08\\x08news\n"
                                 "setmapstate: skipping workspace ws2\\x1b]0;title\\x07: the "
                                 "record has no owner\n";

    TempDir dir;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
                                    "ZQPORT=" + peer.Address()};
    struct Case
    {
        const char *what;
        std::vector<std::string> argv;
        bool onTerminal;
        std::string out, err;
    } cases[] = {
        {"pipes", {SETMAPSTATE_PATH}, false, line, err},
        {"stderr on a terminal", {SETMAPSTATE_PATH, "--no-progress"}, true, line, shownErr},
        // Standard output joins standard error on the terminal.
        {"both on a terminal",
         {"/bin/sh", "-c", "exec \"$0\" --no-progress 1>&2", SETMAPSTATE_PATH},
         true,
         "",
         shownLine + shownErr},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        peer.Start(2);
        ProgramResult r = c.onTerminal ? RunProgramOnTerminal(c.argv, env, dir.Path())
                                       : RunProgram(c.argv, env, dir.Path());
        peer.Join();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

// The summary counts every record once and says why records were skipped,
// whatever the number of jobs.
TEST_P(SetMapState, SummaryCountsEveryRecord)
{
    dir.Write("users", "admin " + Digest("s3cret") + "\njo " + Digest("s3cret") + "\nal " +
                           Digest("other") + "\n");
    const std::string text = "Client: ws1\nOwner: jo\nMapState: 0\n\n"
                             "Client: ws2\nOwner: jo\nMapState: 1\n\n"
                             "Client: ws3\nOwner: jo\n\n"
                             "Owner: jo\nMapState: 0\n\n"
                             "Client: ws5\nMapState: 0\n\n"
                             "Client: ws6\nOwner: al\nMapState: 0\n\n"
                             "Client: ws7\nOwner: jo\nMapState:\n";
    for (const char *jobs : {"1", "3"})
    {
        SCOPED_TRACE(jobs);
        Serve(text, {"-u", dir.File("users")});
        ProgramResult r = Tool({"-v", "-j", jobs}, {"ZQPASSWD=s3cret"});
        EXPECT_EQ(r.out, Line("ws1", "jo") + Line("ws6", "al") + Line("ws7", "jo"));
        const std::string reports =
            "setmapstate: skipping a workspace record: the record has no client name\n"
            "setmapstate: skipping workspace ws5: the record has no owner\n";
        ASSERT_EQ(r.err.substr(0, reports.size()), reports);
        EXPECT_TRUE(std::regex_match(
            r.err.substr(reports.size()),
            std::regex("Workspace ws6: Password invalid.\n"
                       "setmapstate: 7 listed, 2 updated, 4 skipped \\(1 already set, 1 no "
                       "MapState field, 1 no client name, 1 no owner\\), 1 failed, "
                       "[0-9]+\\.[0-9][0-9] s\n")))
            << r.err;
        EXPECT_EQ(r.status, 1);
        Log();
    }
}

// A dry run prints the lines and the counts, opens no second connection and
// sends no command: the work is still there to do afterwards.
TEST_P(SetMapState, DryRunSendsNoCommand)
{
    Serve("Client: ws1\nOwner: jo\nHost: hA\nMapState: 0\n\n"
          "Client: ws2\nOwner: al\nMapState: 1\n\n"
          "Client: ws3\nMapState: 0\n");
    const std::string skip = "setmapstate: skipping workspace ws3: the record has no owner\n";
    ProgramResult dry = Tool({"--dry-run", "--summary", "--jobs", "4"});
    EXPECT_EQ(dry.out, Line("ws1", "jo", "hA"));
    EXPECT_EQ(dry.err.substr(0, skip.size()), skip);
    EXPECT_TRUE(std::regex_match(dry.err.substr(skip.size()),
                                 std::regex("setmapstate: 3 listed, 1 to update, 2 skipped \\(1 "
                                            "already set, 1 no owner\\), 0 failed, [0-9.]+ s\n")))
        << dry.err;
    EXPECT_EQ(dry.status, 0);

    InnerWork work = InnerWorkOf(Log(), 0);
    EXPECT_EQ(work.connections, 0u);
    EXPECT_TRUE(work.commands.empty());

    ProgramResult real = Tool({"-n"});
    EXPECT_EQ(real.out, dry.out);
    EXPECT_EQ(real.err, skip);
}

// What a terminal shows after the run: the lines written, with the status
// line drawn over and cleared in place.
std::string Screen(const std::string &bytes)
{
    std::string screen, line;
    size_t column = 0;
    for (char c : bytes)
    {
        if (c == '\r')
            column = 0;
        else if (c == '\n')
        {
            screen += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
            line.clear();
            column = 0;
        }
        else
        {
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            column++;
        }
    }
    return screen + line.substr(0, line.find_last_not_of(' ') + 1);
}

TEST_P(SetMapState, StatusLineOnTheTerminalOnly)
{
    const std::string text = "Client: ws1\nOwner: jo\nMapState: 0\n\n"
                             "Client: ws2\nMapState: 0\n\n"
                             "Client: ws3\nOwner: jo\nMapState: 0\n";
    const std::string lines = Line("ws1", "jo") + Line("ws3", "jo");
    const std::string skip = "setmapstate: skipping workspace ws2: the record has no owner\n";
    const std::string first = "\rsetmapstate: 1 listed, 0 updated, 0 skipped, 0 failed, ";

    for (const char *jobs : {"1", "2"})
    {
        SCOPED_TRACE(jobs);
        Serve(text);
        ProgramResult shown = Tool({"-j", jobs}, {}, true);
        EXPECT_EQ(shown.out, lines);
        EXPECT_EQ(shown.err.substr(0, first.size()), first);
        EXPECT_EQ(Screen(shown.err), skip);
        EXPECT_EQ(shown.status, 0);
        Log();
    }

    Serve(text);
    ProgramResult off = Tool({"--no-progress"}, {}, true);
    EXPECT_EQ(off.out, lines);
    EXPECT_EQ(off.err, skip);

    Serve(text);
    ProgramResult forced = Tool({"--progress"});
    EXPECT_EQ(forced.out, lines);
    EXPECT_EQ(forced.err.substr(0, first.size()), first);
    EXPECT_EQ(Screen(forced.err), skip);
}

// A reader of standard output that has gone away ends the run quietly at
// the first write that fails, as SIGPIPE ends other tools: here the write
// before the skip message, which is never printed.
TEST(SetMapStatePeer, ClosedOutputEndsTheRunQuietly)
{
    ListingPeer peer;
    peer.Record({{"client", "ws1"}, {"Owner", "o"}, {"MapState", "0"}});
    peer.Record({{"client", "ws2"}, {"MapState", "0"}});
    TempDir dir;
    for (const char *jobs : {"1", "2"})
    {
        SCOPED_TRACE(jobs);
        peer.Start(1 + atoi(jobs));
        ProgramResult r = RunProgramWithClosedOutput(
            {SETMAPSTATE_PATH, "--jobs", jobs},
            {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin", "ZQPORT=" + peer.Address()},
            dir.Path());
        peer.Join();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 128 + SIGPIPE);
    }
}

// An interrupt or SIGTERM while the listing waits clears the status line:
// the terminal shows nothing of it afterwards. The exit statuses are those
// the manual page gives.
TEST(SetMapStatePeer, SignalsClearTheStatusLine)
{
    ListingPeer peer;
    peer.Record({{"client", "ws1"}, {"Owner", "o"}, {"MapState", "1"}});
    peer.Stall();
    TempDir dir;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
                                    "ZQPORT=" + peer.Address()};
    struct Case
    {
        int sig;
        std::vector<std::string> options;
        int connections, status;
    } cases[] = {
        {SIGINT, {"-n"}, 1, 255},
        {SIGTERM, {"-n"}, 1, 128 + SIGTERM},
        {SIGINT, {"-j", "4"}, 5, 255},
        {SIGTERM, {"-j", "4"}, 5, 128 + SIGTERM},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " " + c.options[0]);
        std::vector<std::string> argv = {SETMAPSTATE_PATH};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        peer.Start(c.connections);
        ProgramResult r = RunProgramOnTerminalAndSignal(argv, env, dir.Path(), "/s", c.sig);
        peer.Join();
        EXPECT_NE(r.err.find("\rsetmapstate: 1 listed, "), std::string::npos) << r.err;
        EXPECT_EQ(Screen(r.err), "") << r.err;
        EXPECT_EQ(r.status, c.status);
    }
}

// Settings the kit would misread are left out, each shown once; the others
// still take effect (rpc=abc would have put rpc back to 0).
TEST_P(SetMapState, UnreadableDebugSettingsAreWarnedAboutOnce)
{
    Serve("Client: ws1\nOwner: jo\nMapState: 1\n");
    ProgramResult r = Run({"ZQDEBUG=rpc=1,nosuch=3 rpc=abc,nosuch=3,rpc=abc"});
    EXPECT_EQ(r.err, "setmapstate: warning: ignoring ZQDEBUG setting 'nosuch=3': no debug "
                     "category has that name\n"
                     "setmapstate: warning: ignoring ZQDEBUG setting 'rpc=abc': its level is not "
                     "a number\n");
    EXPECT_NE(r.out.find("Rpc invoking user-clients\n"), std::string::npos);
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, SetMapState, ::testing::Values(OverTcp, OverRsh),
                         [](const ::testing::TestParamInfo<Transport> &info)
                         { return info.param == OverTcp ? "Tcp" : "Rsh"; });

ProgramResult RunWithPort(const TempDir &dir, const std::string &port)
{
    return RunProgram(
        {SETMAPSTATE_PATH},
        {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin", "ZQPORT=" + port}, dir.Path());
}

TEST(SetMapStateUnreachable, NoServerListening)
{
    TempDir dir;
    ClosedPort closed;
    std::string address = "127.0.0.1:" + std::to_string(closed.Port());
    ProgramResult r = RunWithPort(dir, address);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Connect to server failed; check $ZQPORT.\n"
                     "TCP connect to " +
                         address +
                         " failed.\n"
                         "connect: " +
                         address + ": Connection refused\n");
    EXPECT_EQ(r.status, 1);
}

// The command line is read before anything else: help, version and
// mistakes never reach for the server.
TEST(SetMapStateCommandLine, HelpVersionAndMistakes)
{
    TempDir dir;
    ClosedPort closed;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
                                    "ZQPORT=127.0.0.1:" + std::to_string(closed.Port())};
    auto run = [&](std::vector<std::string> args)
    {
        args.insert(args.begin(), SETMAPSTATE_PATH);
        return RunProgram(args, env, dir.Path());
    };

    ProgramResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: setmapstate ", 0), 0u);
    for (const char *word : {"--jobs", "--dry-run", "--summary", "--progress", "--no-progress",
                             "--version", "ZQPORT", "ZQUSER", "ZQPASSWD", "ZQHOST", "ZQDEBUG",
                             "ZQCONFIG", "localhost:1666", "exit status", "  2 "})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    EXPECT_EQ(run({"-h"}).out, help.out);

    for (const char *version : {"--version", "-V"})
    {
        ProgramResult r = run({version});
        EXPECT_EQ(r.out, "setmapstate 0.1.0\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }

    struct Mistake
    {
        std::vector<std::string> args;
        const char *message;
    } mistakes[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-n", "-x"}, "unknown option '-x'"},
        {{"-nx"}, "unknown option '-x'"},
        {{"--summary=yes"}, "unknown option '--summary=yes'"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"-v", "--", "-n"}, "unexpected argument '-n'"},
        {{"--help", "extra"}, "unexpected argument 'extra'"},
        {{"-j"}, "missing value for option '-j'"},
        {{"--jobs"}, "missing value for option '--jobs'"},
        {{"-j", "0"}, "--jobs takes a number from 1 to 64, not '0'"},
        {{"--jobs=65"}, "--jobs takes a number from 1 to 64, not '65'"},
        {{"-j", "2x"}, "--jobs takes a number from 1 to 64, not '2x'"},
        {{"-j", ""}, "--jobs takes a number from 1 to 64, not ''"},
    };
    for (const Mistake &m : mistakes)
    {
        SCOPED_TRACE(m.args[0]);
        ProgramResult r = run(m.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("setmapstate: ") + m.message + "\n" + help.out);
    }
}

TEST(SetMapStateUnreachable, ServerCommandThatDoesNotRun)
{
    TempDir dir;
    ProgramResult r = RunWithPort(dir, "rsh:" + dir.File("no-such-server") + " -i");
    // Which of the tool's reads and writes notices first depends on how soon
    // the child gives up, and so does the message; but it is reported.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.status, 1);
}

} // namespace
