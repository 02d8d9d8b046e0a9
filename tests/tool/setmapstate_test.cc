// End to end: the built setmapstate against the built zqd, over loopback
// TCP and over "rsh:" (a server process per connection, started by the
// tool). Each case checks standard output byte for byte, standard error,
// the exit status, what the server logged and what it stored.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strbuf.h"
#include "md5.h"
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

// What the users file holds for a password: its digest, as a client
// derives it before answering a challenge.
std::string Digest(const char *password)
{
    StrBuf digest;
    MD5 md5;
    md5.Update(StrRef(password));
    md5.Final(digest);
    return digest.Text();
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
                      const std::vector<std::string> &argv = {SETMAPSTATE_PATH})
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(),
                                        "PWD=" + dir.Path(),  "ZQUSER=admin",
                                        "ZQHOST=toolhost",    "ZQPORT=" + Port()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return RunProgram(argv, env, dir.Path());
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

TEST_P(SetMapState, ServerThatDiesInTheListing)
{
    Serve("Client: ws1\nOwner: a\nMapState: 0\n\nClient: ws2\nOwner: b\nMapState: 0\n\n"
          "Client: ws3\nOwner: c\nMapState: 0\n",
          {"--exit-after", "2"});
    ProgramResult r = Run();
    EXPECT_EQ(r.out, Line("ws1", "a") + Line("ws2", "b"));
    EXPECT_EQ(r.err, "Partner exited unexpectedly.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), "Client: ws1\nOwner: a\nMapState: 1\n\n"
                                  "Client: ws2\nOwner: b\nMapState: 1\n\n"
                                  "Client: ws3\nOwner: c\nMapState: 0\n");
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
// work that can no longer reach the server.
TEST_P(SetMapState, InnerConnectionLost)
{
    Serve("Client: ws1\nOwner: a\nMapState: 0\n\nClient: ws2\nOwner: b\nMapState: 0\n\n"
          "Client: ws3\nOwner: c\nMapState: 0\n",
          {"--exit-after-fstat", "1"});
    ProgramResult r = Run();
    EXPECT_EQ(r.out, Line("ws1", "a") + Line("ws2", "b"));
    EXPECT_EQ(r.err, "Partner exited unexpectedly.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), "Client: ws1\nOwner: a\nMapState: 1\n\n"
                                  "Client: ws2\nOwner: b\nMapState: 0\n\n"
                                  "Client: ws3\nOwner: c\nMapState: 0\n");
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
