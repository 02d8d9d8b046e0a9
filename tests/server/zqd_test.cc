// zqd as its clients and its operator see it: the kit's own client talking
// to the built server over loopback TCP (the answers setmapstate does not
// show), and the command line.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "clientapi.h"
#include "clientuser.h"
#include "tlscerts.h"
#include "../../server/zqdlisten.h"
#include "zqdharness.h"
#include "netfakes.h"

namespace
{

// Keeps every message, with its severity, and every tagged record.
class Recorder : public ClientUser
{
public:
    // Severity and text go into one string, so a test can check both with a single comparison:
    // severity 3 with the text "Password invalid." is kept as "3 Password invalid.".
    void Message(Error *err) override
    {
        StrBuf text;
        err->Fmt(text, EF_PLAIN);
        messages.push_back(std::to_string(err->GetSeverity()) + " " + text.Text());
    }
    // Errors join the same list as ordinary messages, so `messages` holds both in order of
    // arrival.
    void HandleError(Error *err) override { Message(err); }
    void OutputStat(StrDict *record) override
    {
        // Variables are read by index until GetVar reports no more. "func" is left out, and the
        // rest become name=value pairs, each closed by a semicolon, as in "client=ws0;Owner=al;".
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

// The order matters: ws0 stands last so that a listing sorted by name differs from the file.
// AnswersFstat relies on the first blank line being the one that ends ws1, and on ws1 having no
// MapState while ws2 has 0.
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

// Each test gets a directory, a database filled from Workspaces and a running server of its own,
// so changes made by one test do not reach another.
class Zqd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir.Write("ws.txt", Workspaces);
        ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
        // A fatal failure here makes googletest skip the test body, though TearDown still runs.
        ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db"), "--log", dir.File("log")},
                                 dir.File("err")));
    }

    void TearDown() override
    {
        // The server is stopped before its error output is read, so what it writes while ending is
        // seen too. A test may already have stopped it, as the log test does, so Stop has to
        // accept a second call.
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
        // The blank in the directory is deliberate: the log test checks how it is escaped.
        client.SetCwd("/some where");
        // Tagged output is asked for before Init. With it the listing arrives through OutputStat
        // as records, without it through Message as text.
        if (tagged)
            client.SetProtocol("tag", "");
        client.Init(&e);
        EXPECT_FALSE(e.Test());
        client.SetArgv((int)args.size(), const_cast<char *const *>(args.data()));
        client.Run(command, &ui);
        return client.Final(&e);
    }

    // Members are destroyed in reverse order, so `server` goes before the directory that holds its
    // database and log.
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
    // A listing uses one form or the other: tagged it leaves no messages, untagged no records.
    EXPECT_TRUE(plain.records.empty());
    // Fields a workspace lacks print as nothing, which is why ws2, with neither Update nor Root,
    // has two blanks on each side of "root" and an empty description.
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
        // The expected result of Final. Severity 2, a file that does not exist, leaves it at 0,
        // while severity 3 makes it 1.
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
        // The connection is set up here instead of through Command because the workspace differs
        // from case to case.
        client.SetPort(server.Address().c_str());
        client.SetClient(c.client);
        client.Init(&e);
        client.SetArgv((int)c.args.size(), const_cast<char *const *>(c.args.data()));
        client.Run("fstat", &ui);
        EXPECT_EQ(client.Final(&e), c.failed);
        EXPECT_EQ(ui.messages, c.messages);
    }
    std::string after = Workspaces;
    // The first "\n\n" ends the last field of ws1. Adding 1 keeps that newline, so the new line
    // lands before the blank one: "Description: the first", "MapState: 1", blank, "Client: ws2".
    // The rest of the export must equal the import, so ws2 keeps its 0 and "nope" has not been
    // created.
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
    // This must be fatal, because log[1] is used below. The second of the three lines carries the
    // command's variables and arguments.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(*log[1].Var("cwd"), "/some where");
    EXPECT_EQ(log[1].args, std::vector<std::string>{"x y"});

    // Blanks and backslashes are escaped, so each line splits at blanks.
    std::string text = dir.Read("log");
    // The blanks around the searched text make it match a whole field, and in the next check the
    // newline shows that the argument ends its line.
    EXPECT_NE(text.find(" cwd=/some\\x20where "), std::string::npos) << text;
    EXPECT_NE(text.find(" #0=x\\x20y\n"), std::string::npos) << text;
}

std::string LowerCase(std::string text)
{
    // tolower is defined only for EOF and the values of unsigned char, so a char that may be
    // negative is converted first.
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

// Runs the program to its end with `input` on standard input. After sh -c and the script, the next
// word is $0 and the rest are $@, so `input` goes to printf and ZQD_PATH with `args` goes to
// timeout. printf %s adds no newline and leaves escapes alone, and the pipeline's status is that
// of timeout. From here on this function hides the fixture class of the same name, so the
// fixture's tests stand above it.
ProgramResult Zqd(const TempDir &dir, const std::vector<std::string> &args,
                  const std::string &input = "")
{
    // A server that waits for ever fails the test (status 124) instead of
    // hanging it.
    std::vector<std::string> argv = {"/bin/sh", "-c", "printf %s \"$0\" | timeout 60 \"$@\"",
                                     input, ZQD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The program runs in the test's directory, so the cases can use short relative names, and its
    // messages repeat them as given.
    return RunProgram(argv, {"PATH=/usr/bin:/bin"}, dir.Path());
}

TEST(ZqdCommandLine, RefusesWhatItCannotServe)
{
    TempDir dir;
    dir.Write("bad.txt", "Client: a\nColour: red\n");
    dir.Write("ws.txt", "Client: a\n");
    dir.Write("users", "# a digest in lower case is one\njo " + LowerCase(Digest("x")) + "\nal " +
                           Digest("x") + "\nbo " + std::string(31, 'A') + "G\n");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // program that simply opened it would run into the timeout.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    struct Case
    {
        std::vector<std::string> args;
        // Just the first line of the error output is compared, so further lines may follow it.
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
         "zqd: bad.txt, line 1: a password digest is 32 hexadecimal digits\n"},
        {{"-i", "-d", "ws.db", "-u", "users"},
         "zqd: users, line 4: a password digest is 32 hexadecimal digits\n"},
        {{"-p", "nosuchservice", "-d", "ws.db"}, "zqd: nosuchservice: service unknown.\n"},
        {{"-p", "99999", "-d", "ws.db"}, "zqd: Port '99999' is not a number from 0 to 65535.\n"},
        {{"-p", "localhost:12ab", "-d", "ws.db"},
         "zqd: Port '12ab' is not a number from 0 to 65535.\n"},
        // The option parser's own messages name the program as the server's do.
        {{"--bogus", "-d", "ws.db"}, "zqd: unrecognized option '--bogus'\n"},
        {{"-i", "-d"}, "zqd: option requires an argument -- 'd'\n"},
        // What is not a regular file is refused at once, not waited on or read for ever.
        {{"-d", "ws.db", "--import", "fifo"}, "zqd: fifo is not a regular file.\n"},
        {{"-i", "-d", "ws.db", "-u", "fifo"}, "zqd: fifo is not a regular file.\n"},
        {{"-i", "-d", "ws.db", "-u", "/dev/zero"}, "zqd: /dev/zero is not a regular file.\n"},
        {{"-d", "ws.db", "--import", "."}, "zqd: . is not a regular file.\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args.back() + " " + c.firstLine);
        ProgramResult r = Zqd(dir, c.args);
        EXPECT_EQ(r.out, "");
        // Adding 1 keeps the newline in the comparison. If there is none, npos + 1 wraps to 0, the
        // substring is empty and the check fails as it should.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.firstLine);
        // A refused command line or input file gives 2. Output that cannot be written gives 1, as
        // the tests below show.
        EXPECT_EQ(r.status, 2);
    }
}

TEST(ZqdCommandLine, PrintsPasswordDigests)
{
    TempDir dir;
    ProgramResult r = Zqd(dir, {"--digest"}, "abc\n");
    // This is the MD5 digest of the three letters alone, so the newline that ends the input is not
    // part of the password.
    EXPECT_EQ(r.out, "900150983CD24FB0D6963F7D28E17F72\n");
    EXPECT_EQ(r.status, 0);
}

TEST(ZqdCommandLine, StopsWhenTold)
{
    TempDir dir;
    ZqdServer server;
    // No import comes first: the server itself has to create the missing database, which the
    // export below then finds empty.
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
    dir.Write("empty.txt", "");
    ProgramResult r = Zqd(dir, {"-d", "ws.db", "--import", "ws.txt"});
    EXPECT_EQ(r.out + r.err, "Imported 2 workspace(s) from ws.txt, replacing 0.\n");
    EXPECT_EQ(r.status, 0);
    // A file with no workspace removes them all only when asked to.
    dir.Write("comments.txt", "# nothing yet\n\n");
    for (const char *name : {"empty.txt", "comments.txt"})
    {
        r = Zqd(dir, {"-d", "ws.db", "--import", name});
        EXPECT_EQ(r.err, std::string("zqd: ") + name +
                             " holds no workspace; give --allow-empty to remove every workspace.\n");
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), "Client: b\nOwner: jo\n\nClient: a\nHost:\n");
    r = Zqd(dir, {"-d", "ws.db", "--export", "--allow-empty"});
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "zqd: --allow-empty goes with --import");
    // Every import says what it did.
    r = Zqd(dir, {"-d", "ws.db", "--import", "empty.txt", "--allow-empty"});
    EXPECT_EQ(r.out + r.err, "Imported 0 workspace(s) from empty.txt, replacing 2.\n");
    r = Zqd(dir, {"-d", "ws.db", "--import", "ws.txt"});
    EXPECT_EQ(r.out + r.err, "Imported 2 workspace(s) from ws.txt, replacing 0.\n");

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

// Writes that the system refuses are reported, whatever the reason: a file
// size limit (which by default would kill the server without a word), and a
// full disk when the database is opened.
TEST(ZqdCommandLine, ReportsWritesTheSystemRefuses)
{
    TempDir dir;
    // The export has to exceed the limit set below. Counting 512 or 1024 bytes a block, as shells
    // differ, 100 blocks are 51,200 or 102,400 bytes, both under these 200,000 characters. The
    // import is run without the limit.
    dir.Write("big.txt", "Client: a\nDescription: " + std::string(200000, 'x') + "\n");
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("big.txt"));
    ProgramResult r =
        RunProgram({"/bin/sh", "-c", "ulimit -f 100; exec \"$0\" -d ws.db --export >out", ZQD_PATH},
                   {"PATH=/usr/bin:/bin"}, dir.Path());
    // This text belongs to the error EFBIG, which the program gets to see only if the signal
    // SIGXFSZ does not end it first.
    EXPECT_EQ(r.err, "zqd: Can't write standard output.\n"
                     "write: standard output: File too large\n");
    EXPECT_EQ(r.status, 1);

    // A small file system of its own, filled up once the database is on it.
    dir.Write("ws.txt", "Client: a\n");
    // Status 99 marks a failed mkdir or mount. The import runs while there is room, then cat fills
    // the file system until a write fails. Because cat itself ends with an error, a semicolon and
    // not && leads on to the export.
    const char *script = "mkdir small && mount -t tmpfs -o size=256k none small || exit 99; "
                         "\"$0\" -d small/ws.db --import ws.txt >/dev/null && "
                         "{ cat /dev/zero >small/fill; \"$0\" -d small/ws.db --export; }";
    // unshare gives the script user and mount namespaces of its own, in which it is root and may
    // mount. The outer shell gets ZQD_PATH as $0 and the script as $1, and hands the path on as
    // the inner $0. Standard error is merged into standard output.
    r = RunProgram({"/bin/sh", "-c", "exec unshare -Urm /bin/sh -c \"$1\" \"$0\" 2>&1", ZQD_PATH,
                    script},
                   {"PATH=/usr/bin:/bin"}, dir.Path());
    // 99 comes from the script, 127 means the shell found no unshare, and 1 is what unshare
    // returns when it may not create the namespaces.
    if (r.status == 99 || r.status == 127 || r.status == 1)
        GTEST_SKIP() << "no private file system to fill: " << r.err;
    // The complaint of cat comes first in the merged output, so the comparison starts at "zqd:".
    // Without that text find gives npos, and min turns it into the size, so substr returns an
    // empty string instead of throwing.
    EXPECT_EQ(r.out.substr(std::min(r.out.find("zqd:"), r.out.size())),
              "zqd: Database small/ws.db: disk I/O error (No space left on device).\n");
    EXPECT_EQ(r.status, 2);
}

// A users file may give a digest in lower case, as digest tools print it.
TEST(ZqdPasswords, TakeDigestsInEitherCase)
{
    TempDir dir;
    dir.Write("ws.txt", "Client: ws1\n");
    dir.Write("users", "jo " + LowerCase(Digest("s3cret")) + "\n");
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db"), "-u", dir.File("users")},
                             dir.File("err")));
    struct Case
    {
        // What the client is given: the password itself or its digest in either case, which the
        // server takes alike, or a wrong one.
        std::string password;
        int failed;
        std::vector<std::string> messages;
    } cases[] = {
        {"s3cret", 0, {"1 Client ws1  root  ''"}},
        {LowerCase(Digest("s3cret")), 0, {"1 Client ws1  root  ''"}},
        {Digest("s3cret"), 0, {"1 Client ws1  root  ''"}},
        {"wrong", 1, {"3 Password invalid."}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.password);
        Recorder ui;
        ClientApi client;
        Error e;
        client.SetPort(server.Address().c_str());
        client.SetUser("jo");
        client.SetPassword(c.password.c_str());
        client.Init(&e);
        client.Run("clients", &ui);
        EXPECT_EQ(client.Final(&e), c.failed);
        EXPECT_EQ(ui.messages, c.messages);
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(dir.Read("err"), "");
}

// Clients in processes of their own, each with its connection (and so its
// server process), all recording map states at once.
TEST(ZqdConcurrency, ManyClientsLoseNoUpdate)
{
    // Six processes with 15 commands each make 90 workspaces.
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
            // The child counts failures and reports them through its exit status, since googletest
            // checks made in it would not reach the parent.
            int failed = 0;
            for (int i = 0; i < each; i++)
            {
                Recorder ui;
                ClientApi client;
                Error e;
                const char *args[] = {"//depot/foo"};
                client.SetPort(server.Address().c_str());
                // Process c takes every sixth workspace starting at c, so process 2 takes ws2, ws8
                // and so on up to ws86. No two processes share one, and each of the 90 has to end
                // up changed.
                client.SetClient(("ws" + std::to_string(i * clients + c)).c_str());
                client.Init(&e);
                client.SetArgv(1, const_cast<char *const *>(args));
                client.Run("fstat", &ui);
                failed += client.Final(&e) != 0;
            }
            // _exit leaves without running destructors or exit handlers. A plain return would let
            // the child go on with the test and clean up the directory and the server that belong
            // to the parent.
            _exit(failed ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
    {
        int status;
        // This is fatal because `status` has no value unless waitpid succeeded.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(dir.Read("err"), "");

    std::string expected;
    // The export separates workspaces with a blank line and puts none after the last, so the
    // newline goes in front of each but the first. One lost update would leave a "MapState: 0"
    // here.
    for (int i = 0; i < clients * each; i++)
        expected += std::string(i ? "\n" : "") + "Client: ws" + std::to_string(i) + "\nMapState: 1\n";
    EXPECT_EQ(ExportWorkspaces(ZQD_PATH, dir.File("ws.db")), expected);
}

// Reads what the peer of `fd` sends; true when the peer ends the
// connection within `seconds`. Sends nothing, or with `trickle` the start of
// a TLS handshake record of 512 bytes, then a byte of it every 300 ms.
bool EndedWithin(int fd, int seconds, bool trickle = false)
{
    // The last two bytes, 02 00, are the length 512. At 300 ms a byte the record would take over
    // 150 seconds, longer than the test waits, so it is never completed. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE, and a failed send counts as ended.
    if (trickle && send(fd, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL) != 5)
        return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p = {fd, POLLIN, 0};
        // When trickling, the poll timeout is also the pause between two bytes. Otherwise one poll
        // may cover the whole wait.
        int r = poll(&p, 1, trickle ? 300 : seconds * 1000);
        if (r < 0 && errno == EINTR)
            continue;
        char chunk[4096];
        // Both an orderly close (0) and a reset (-1) count as the end. Data that arrives is thrown
        // away and the loop goes on.
        if (r > 0 && read(fd, chunk, sizeof chunk) <= 0)
            return true;
        if (r == 0 && trickle && send(fd, "x", 1, MSG_NOSIGNAL) != 1)
            return true;
    }
    return false;
}

// Waits for the process `pid` to have no children left; false when some
// remain after `seconds`.
bool ChildrenGone(pid_t pid, int seconds)
{
    // Linux lists the children of a thread in this file, and the main thread has the number of its
    // process.
    std::string task = std::to_string(pid);
    std::string path = "/proc/" + task + "/task/" + task + "/children";
    // Each round sleeps 10 ms, so 30 seconds are 3000 rounds.
    for (int waited = 0; waited < seconds * 100; waited++)
    {
        std::ifstream children(path);
        std::string first;
        // An empty list yields no word. A child that has ended stays listed until its parent has
        // collected it.
        if (!(children >> first))
            return true;
        poll(nullptr, 0, 10);
    }
    return false;
}

// A connection that sends nothing is ended after the idle timeout, in the
// TLS handshake as well, and a handshake must be over within it however the
// bytes trickle in.
TEST(ZqdBounds, EndsIdleConnections)
{
    TempDir dir;
    TlsCerts certs(dir.Path());
    const std::vector<std::string> tls = {"--tls-cert", certs.server, "--tls-key", certs.serverKey};
    struct Case
    {
        const char *name;
        std::vector<std::string> args;
        bool trickle;
    } cases[] = {
        {"plain", {}, false},
        {"tls", tls, false},
        {"tls, trickling", tls, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ZqdServer server;
        // The timeout of one second is far below the 30 seconds the test waits, which leaves room
        // for a slow machine.
        std::vector<std::string> args = {"-d", dir.File("ws.db"), "--idle-timeout", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(server.Start(ZQD_PATH, args, dir.File("err")));
        int fd = ConnectTo(server.Port());
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(EndedWithin(fd, 30, c.trickle));
        close(fd);
        EXPECT_EQ(server.Stop(30), 0);
    }
}

// Runs `command` on a fresh connection to `server`; the result of Final.
int RunCommand(const ZqdServer &server, const char *command, Recorder &ui)
{
    // Errors from Init are not checked here: a refusal has to show in the messages and in the
    // result of Final.
    ClientApi client;
    Error e;
    client.SetPort(server.Address().c_str());
    client.Init(&e);
    client.Run(command, &ui);
    return client.Final(&e);
}

// Connections beyond the bound are told why they are not served; once a
// connection has ended, its place is free again.
TEST(ZqdBounds, RefusesConnectionsBeyondItsBound)
{
    TempDir dir;
    dir.Write("ws.txt", "Client: ws1\n");
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db"), "--max-connections", "1"},
                             dir.File("err")));
    const std::vector<std::string> served = {"1 Client ws1  root  ''"};

    ClientApi held;
    Error e;
    held.SetPort(server.Address().c_str());
    // Init alone opens the connection and takes up the only place, before any command is run.
    held.Init(&e);
    ASSERT_FALSE(e.Test());
    Recorder refused;
    EXPECT_EQ(RunCommand(server, "clients", refused), 1);
    EXPECT_EQ(refused.messages,
              std::vector<std::string>{"3 The server is already serving as many connections as it "
                                       "may (1); try again later."});
    Recorder first;
    // The refusal of the other client has not disturbed the connection that was already served.
    held.Run("clients", &first);
    EXPECT_EQ(held.Final(&e), 0);
    EXPECT_EQ(first.messages, served);

    // Final can return before the server has noted that the connection's process ended. Without
    // this wait the next client might still be refused.
    ASSERT_TRUE(ChildrenGone(server.Pid(), 30));
    Recorder next;
    EXPECT_EQ(RunCommand(server, "clients", next), 0);
    EXPECT_EQ(next.messages, served);
    EXPECT_EQ(server.Stop(30), 0);
    EXPECT_EQ(dir.Read("err"), "");
}

// Stops in the middle of a listing, at its first record, until let go.
class PausingRecorder : public Recorder
{
public:
    PausingRecorder()
    {
        // One pipe for each direction: `paused` tells the test that the listing has stopped,
        // `resume` lets it go on. Index 0 is the end to read, 1 the end to write.
        EXPECT_EQ(pipe(paused), 0);
        EXPECT_EQ(pipe(resume), 0);
    }
    ~PausingRecorder() override
    {
        for (int fd : {paused[0], paused[1], resume[0], resume[1]})
            close(fd);
    }
    void OutputStat(StrDict *record) override
    {
        // The base class adds the record only after the pause, so this holds for the first record
        // alone. While the callback blocks, the client reads nothing more and the server's output
        // backs up.
        if (records.empty())
        {
            char c = 1;
            EXPECT_EQ(write(paused[1], &c, 1), 1);
            EXPECT_EQ(read(resume[0], &c, 1), 1);
        }
        Recorder::OutputStat(record);
    }
    void WaitPaused()
    {
        char c;
        EXPECT_EQ(read(paused[0], &c, 1), 1);
    }
    void Resume()
    {
        // The byte waits in the pipe, so Resume does not depend on the listing being at its read
        // already.
        char c = 1;
        EXPECT_EQ(write(resume[1], &c, 1), 1);
    }

private:
    int paused[2], resume[2];
};

// On SIGTERM the server ends its idle connections at once and exits 0; a
// connection in the middle of a command gets to finish it, and one that
// does not within the grace is ended.
TEST(ZqdBounds, StopsIdleConnectionsAtOnceAndBusyOnesAfterAGrace)
{
    TempDir dir;
    const int records = 3000; // many windows of flow control
    std::string text;
    for (int i = 0; i < records; i++)
        text += "Client: ws" + std::to_string(i) + "\n\n";
    dir.Write("ws.txt", text);
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
    std::vector<std::string> args = {"-d", dir.File("ws.db"), "--idle-timeout", "300"};

    {
        SCOPED_TRACE("idle");
        ZqdServer server;
        ASSERT_TRUE(server.Start(ZQD_PATH, args, dir.File("err")));
        ClientApi idle;
        Error e;
        idle.SetPort(server.Address().c_str());
        idle.Init(&e);
        int raw = ConnectTo(server.Port());
        ASSERT_GE(raw, 0);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(server.Stop(ShutdownGraceSeconds - 1), 0);
        EXPECT_TRUE(EndedWithin(raw, 1));
        close(raw);
    }

    for (bool resumes : {true, false})
    {
        SCOPED_TRACE(resumes ? "busy, finishing" : "busy, stalled");
        ZqdServer server;
        ASSERT_TRUE(server.Start(ZQD_PATH, args, dir.File("err")));
        PausingRecorder ui;
        int failed = -1;
        ClientApi client;
        Error e;
        client.SetPort(server.Address().c_str());
        client.SetProtocol("tag", "");
        client.Init(&e);
        client.HandOver();
        std::thread listing([&] {
            client.Run("clients", &ui);
            failed = client.Final(&e);
        });
        ui.WaitPaused();
        kill(server.Pid(), SIGTERM);
        // Once it refuses new connections the server has begun to stop.
        for (int fd; (fd = ConnectTo(server.Port())) >= 0;)
        {
            close(fd);
            poll(nullptr, 0, 10);
        }
        if (resumes)
        {
            ui.Resume();
            listing.join();
            EXPECT_EQ(failed, 0);
            EXPECT_EQ((int)ui.records.size(), records);
            EXPECT_EQ(server.Stop(30), 0);
        }
        else
        {
            EXPECT_EQ(server.Stop(ShutdownGraceSeconds + 20), 0);
            ui.Resume();
            listing.join();
            EXPECT_NE(failed, 0);
        }
    }
}

} // namespace
