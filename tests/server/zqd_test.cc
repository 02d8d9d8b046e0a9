// zqd as its clients and its operator see it: the kit's own client talking
// to the built server over loopback TCP (the answers setmapstate does not
// show), and the command line.

#include "stdhdrs.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "clientapi.h"
#include "clientuser.h"
#include "zqdharness.h"

namespace
{

// Keeps every message, with its severity, and every tagged record.
class Recorder : public ClientUser
{
public:
    void Message(Error *err) override
    {
        StrBuf text;
        err->Fmt(text, EF_PLAIN);
        messages.push_back(std::to_string(err->GetSeverity()) + " " + text.Text());
    }
    void HandleError(Error *err) override { Message(err); }
    void OutputStat(StrDict *record) override
    {
        std::string line;
        StrRef name, value;
        for (int i = 0; record->GetVar(i, name, value); i++)
            if (name != "func")
                line += std::string(name.Text()) + "=" + value.Text() + ";";
        records.push_back(line);
    }

    std::vector<std::string> messages;
    std::vector<std::string> records;
};

const char Workspaces[] = "Client: ws1\n"
                          "Owner: jo\n"
                          "Update: 2026/01/02\n"
                          "Root: /home/jo/ws1\n"
                          "Description: the first\n"
                          "\n"
                          "Client: ws2\n"
                          "MapState: 0\n"
                          "\n"
                          "Client: ws0\n"
                          "Owner: al\n";

class Zqd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir.Write("ws.txt", Workspaces);
        ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
        ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db"), "--log", dir.File("log")},
                                 dir.File("err")));
    }

    void TearDown() override
    {
        server.Stop();
        EXPECT_EQ(dir.Read("err"), "");
    }

    // Runs one command on a fresh connection; the result of Final.
    int Command(const char *command, const std::vector<const char *> &args, bool tagged,
                Recorder &ui)
    {
        ClientApi client;
        Error e;
        client.SetPort(server.Address().c_str());
        client.SetUser("admin");
        client.SetClient("ws1");
        client.SetCwd("/some where");
        if (tagged)
            client.SetProtocol("tag", "");
        client.Init(&e);
        EXPECT_FALSE(e.Test());
        client.SetArgv((int)args.size(), const_cast<char *const *>(args.data()));
        client.Run(command, &ui);
        return client.Final(&e);
    }

    TempDir dir;
    ZqdServer server;
};

TEST_F(Zqd, ListsWorkspacesTaggedAndUntagged)
{
    Recorder tagged, plain;
    EXPECT_EQ(Command("clients", {}, true, tagged), 0);
    // In the server's order: by name, not the order of the file.
    EXPECT_EQ(tagged.records,
              (std::vector<std::string>{"client=ws0;Owner=al;", "client=ws1;Owner=jo;Update=2026/01/02;Root=/home/jo/ws1;"
                                        "Description=the first;",
                                        "client=ws2;MapState=0;"}));
    EXPECT_TRUE(tagged.messages.empty());

    EXPECT_EQ(Command("clients", {}, false, plain), 0);
    EXPECT_TRUE(plain.records.empty());
    EXPECT_EQ(plain.messages, (std::vector<std::string>{"1 Client ws0  root  ''",
                                                        "1 Client ws1 2026/01/02 root /home/jo/ws1 "
                                                        "'the first'",
                                                        "1 Client ws2  root  ''"}));
}

TEST_F(Zqd, AnswersFstat)
{
    struct Case
    {
        const char *name;
        const char *client;
        std::vector<const char *> args;
        int failed;
        std::vector<std::string> messages;
    } cases[] = {
        {"one file", "ws1", {"//depot/foo"}, 0, {"2 //depot/foo - no such file(s)."}},
        {"two files",
         "ws1",
         {"//a", "//b"},
         0,
         {"2 //a - no such file(s).", "2 //b - no such file(s)."}},
        {"no file", "ws1", {}, 1, {"3 Missing/wrong number of arguments."}},
        {"unknown workspace",
         "nope",
         {"//depot/foo"},
         1,
         {"3 Client 'nope' unknown - use 'client' command to create it."}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Recorder ui;
        ClientApi client;
        Error e;
        client.SetPort(server.Address().c_str());
        client.SetClient(c.client);
        client.Init(&e);
        client.SetArgv((int)c.args.size(), const_cast<char *const *>(c.args.data()));
        client.Run("fstat", &ui);
        EXPECT_EQ(client.Final(&e), c.failed);
        EXPECT_EQ(ui.messages, c.messages);
    }
    std::string after = Workspaces;
    after.insert(after.find("\n\n") + 1, "MapState: 1\n");
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), after);
}

TEST_F(Zqd, RefusesUnknownCommandsAndLogsWhatArrives)
{
    Recorder ui;
    EXPECT_EQ(Command("frob", {"x y"}, false, ui), 1);
    EXPECT_EQ(ui.messages, std::vector<std::string>{"3 Unknown command 'frob'."});

    // Stopping the server waits for its connections to end, so the log is
    // complete.
    EXPECT_EQ(server.Stop(), 0);
    std::vector<LogLine> log = ConnectionOf(ReadLog(dir.File("log")), "user-frob");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(*log[1].Var("cwd"), "/some where");
    EXPECT_EQ(log[1].args, std::vector<std::string>{"x y"});

    // Blanks and backslashes are escaped, so each line splits at blanks.
    std::string text = dir.Read("log");
    EXPECT_NE(text.find(" cwd=/some\\x20where "), std::string::npos) << text;
    EXPECT_NE(text.find(" #0=x\\x20y\n"), std::string::npos) << text;
}

ProgramResult Zqd(const TempDir &dir, const std::vector<std::string> &args,
                  const std::string &input = "")
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "printf %s \"$0\" | \"$@\"", input, ZQD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {"PATH=/usr/bin:/bin"}, dir.Path());
}

TEST(ZqdCommandLine, RefusesWhatItCannotServe)
{
    TempDir dir;
    dir.Write("bad.txt", "Client: a\nColour: red\n");
    dir.Write("ws.txt", "Client: a\n");
    struct Case
    {
        std::vector<std::string> args;
        std::string firstLine;
    } cases[] = {
        {{"-d", "ws.db"}, "zqd: give one of -i, -p, --import and --export\n"},
        {{"-i", "-p", "0", "-d", "ws.db"}, "zqd: give one of -i, -p, --import and --export\n"},
        {{"--export", "-d", "ws.db", "--import", "ws.txt"},
         "zqd: give one of -i, -p, --import and --export\n"},
        {{"-i"}, "zqd: -d names the workspace database\n"},
        {{"--export"}, "zqd: -d names the workspace database\n"},
        {{"-i", "-d", "ws.db", "extra"}, "zqd: unexpected arguments\n"},
        {{"-i", "-d", "ws.db", "--exit-after", "x"}, "zqd: --exit-after takes a count\n"},
        {{"-d", "ws.db", "--import", "bad.txt"}, "zqd: bad.txt, line 2: unknown field 'Colour'\n"},
        {{"-d", "ws.db", "--import", "none.txt"}, "zqd: Can't read none.txt.\n"},
        {{"-i", "-d", "bad.txt"}, "zqd: Database bad.txt: file is not a database.\n"},
        {{"--export", "-d", "no/ws.db"}, "zqd: Database no/ws.db: unable to open database file.\n"},
        {{"-i", "-d", "ws.db", "-u", "bad.txt"},
         "zqd: bad.txt, line 1: a password digest has 32 characters\n"},
        {{"-p", "nosuchservice", "-d", "ws.db"}, "zqd: nosuchservice: service unknown.\n"},
        {{"-p", "65536", "-d", "ws.db"}, "zqd: 65536: service unknown.\n"},
        {{"-p", "localhost:12ab", "-d", "ws.db"}, "zqd: 12ab: service unknown.\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ProgramResult r = Zqd(dir, c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.firstLine);
        EXPECT_EQ(r.status, 2);
    }
}

TEST(ZqdCommandLine, PrintsPasswordDigests)
{
    TempDir dir;
    ProgramResult r = Zqd(dir, {"--digest"}, "abc\n");
    EXPECT_EQ(r.out, "900150983CD24FB0D6963F7D28E17F72\n");
    EXPECT_EQ(r.status, 0);
}

TEST(ZqdCommandLine, StopsWhenTold)
{
    TempDir dir;
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("new.db")}, dir.File("err")));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(dir.Read("err"), "");
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("new.db")), "");
}

TEST(ZqdCommandLine, ImportsAndExports)
{
    TempDir dir;
    dir.Write("ws.txt", "# mine\nClient: b\nOwner: jo\n\n\nClient: a\nHost:\n");
    dir.Write("bad.txt", "Client: c\n\n# ...\nClient: c\n");
    ProgramResult r = Zqd(dir, {"-d", "ws.db", "--import", "ws.txt"});
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);

    // A file with a mistake is refused whole, as the server always has.
    r = Zqd(dir, {"-d", "ws.db", "--import", "bad.txt"});
    EXPECT_EQ(r.err, "zqd: bad.txt, line 4: workspace 'c' is defined twice\n");
    EXPECT_EQ(r.status, 2);

    r = Zqd(dir, {"--export", "-d", "ws.db"});
    EXPECT_EQ(r.out, "Client: b\nOwner: jo\n\nClient: a\nHost:\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = RunProgram({"/bin/sh", "-c", "exec \"$0\" -d ws.db --export >/dev/full", ZQD_PATH},
                   {"PATH=/usr/bin:/bin"}, dir.Path());
    EXPECT_EQ(r.err, "zqd: Can't write standard output.\n"
                     "write: standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);

    for (const char *option : {"--version", "-V"})
    {
        r = Zqd(dir, {option});
        EXPECT_EQ(r.out, "zqd 0.1.0\n");
        EXPECT_EQ(r.status, 0);
    }
}

// Clients in processes of their own, each with its connection (and so its
// server process), all recording map states at once.
TEST(ZqdConcurrency, ManyClientsLoseNoUpdate)
{
    const int clients = 6, each = 15;
    TempDir dir;
    std::string text;
    for (int i = 0; i < clients * each; i++)
        text += "Client: ws" + std::to_string(i) + "\nMapState: 0\n\n";
    dir.Write("ws.txt", text);
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db")}, dir.File("err")));

    std::vector<pid_t> pids;
    for (int c = 0; c < clients; c++)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            int failed = 0;
            for (int i = 0; i < each; i++)
            {
                Recorder ui;
                ClientApi client;
                Error e;
                const char *args[] = {"//depot/foo"};
                client.SetPort(server.Address().c_str());
                client.SetClient(("ws" + std::to_string(i * clients + c)).c_str());
                client.Init(&e);
                client.SetArgv(1, const_cast<char *const *>(args));
                client.Run("fstat", &ui);
                failed += client.Final(&e) != 0;
            }
            _exit(failed ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
    {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(dir.Read("err"), "");

    std::string expected;
    for (int i = 0; i < clients * each; i++)
        expected += std::string(i ? "\n" : "") + "Client: ws" + std::to_string(i) + "\nMapState: 1\n";
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), expected);
}

} // namespace
