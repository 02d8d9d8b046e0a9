// End to end: the address forms of ZQPORT and of zqd -p. IPv6 over the
// loopback (skipped where it has no IPv6 address), and addresses and
// settings that are wrong, each failing with a text that says what is wrong.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netfakes.h"
#include "zqdharness.h"

namespace
{

// zqd -p ADDRESS in the background; the first line it prints is kept.
class Listening
{
public:
    Listening(const std::string &address, const std::string &database)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            int in = open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0)
                _exit(126);
            execl(ZQD_PATH, ZQD_PATH, "-p", address.c_str(), "-d", database.c_str(),
                  (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        char c;
        while (pid > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
    }
    ~Listening()
    {
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // The port of "zqd listening on ADDRESS:PORT".
    std::string Port() const { return line.substr(line.rfind(':') + 1); }

    std::string line;
    pid_t pid = -1;
};

ProgramResult RunTool(const TempDir &dir, const std::vector<std::string> &settings)
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "PWD=" + dir.Path(), "ZQUSER=admin",
                                    "ZQHOST=toolhost"};
    env.insert(env.end(), settings.begin(), settings.end());
    return RunProgram({SETMAPSTATE_PATH}, env, dir.Path());
}

TEST(Address, ZqdListensAndTheToolConnectsOverIPv6)
{
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "the loopback interface has no IPv6 address";

    TempDir dir;
    struct
    {
        const char *listen;
        const char *shown;  // the listening line without its port
        const char *prefix; // what the tool's ZQPORT puts before the port
    } cases[] = {
        {"[::1]:0", "zqd listening on [::1]", "[::1]"},
        {"tcp6::0", "zqd listening on [::1]", "tcp6:[::1]"}, // no host: loopback
        {"[::]:0", "zqd listening on [::]", "tcp:[::1]"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.listen);
        dir.Write("ws.txt", "Client: ws1\nOwner: ann\nMapState: 0\n\n"); // each run updates it
        ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
        Listening zqd(c.listen, dir.File("ws.db"));
        ASSERT_EQ(zqd.line, std::string(c.shown) + ":" + zqd.Port());

        ProgramResult r = RunTool(dir, {"ZQPORT=" + std::string(c.prefix) + ":" + zqd.Port()});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Executing zq -c ws1 -u ann fstat //depot/foo\n");
    }
}

TEST(Address, WrongAddressesAndSettingsSayWhatIsWrong)
{
    TempDir dir;
    const std::string failed = "Connect to server failed; check $ZQPORT.\n";
    const std::string longHost(131000, 'h');
    const std::string cutHost = std::string(256, 'h') + "...";
    struct
    {
        std::vector<std::string> settings;
        // after `failed`, unless it starts with '!' (the line, once or
        // twice) or '=' (the whole text)
        std::string err;
    } cases[] = {
        {{"ZQPORT=127.0.0.1:82196"},
         "TCP connect to 127.0.0.1:82196 failed.\nPort '82196' is not a number from 1 to 65535."},
        {{"ZQPORT=127.0.0.1:16660xyz"},
         "TCP connect to 127.0.0.1:16660xyz failed.\nPort "
         "'16660xyz' is not a number from 1 to 65535."},
        // A host whose name starts with "rsh" is a host.
        {{"ZQPORT=rshbox.invalid:1666"},
         "TCP connect to rshbox.invalid:1666 failed.\nrshbox.invalid: host unknown."},
        // Nothing after the prefix: an empty address, named as one.
        {{"ZQPORT=tls:"}, "TCP connect to '' failed.\nPort '' is not a number from 1 to 65535."},
        {{"ZQPORT=tcp6:127.0.0.1:1"},
         "TCP connect to 127.0.0.1:1 failed.\n127.0.0.1: not an IPv6 address."},
        {{"ZQPORT=" + longHost + ":1666"},
         "TCP connect to " + cutHost + " failed.\n" + cutHost + ": host unknown."},
        {{"ZQPORT=rsh:"}, "No command after 'rsh:'."},
        {{"ZQPORT=rsh:/nonexistent/zqd"},
         "can't run '/nonexistent/zqd': No such file or directory"},
        // A command that starts is connected to; it fails at the first answer.
        // (The connection for the updates may find the same when it closes.)
        {{"ZQPORT=rsh:/bin/false"}, "!'/bin/false' exited with status 1 before answering."},
        {{"ZQPORT=rsh:/bin/false", "ZQCHARSET=latin1"},
         "=Connect to server failed; check $ZQCHARSET.\nCharacter set 'latin1' is unknown; use one of: none, utf8, iso8859-1, utf16, shiftjis, "
         "eucjp, winansi, winoem."},
        {{"ZQPORT=rsh:/bin/false", "ZQTIMEOUT=5s"},
         "=Connect to server failed; check $ZQTIMEOUT.\nTimeout '5s' is not a whole number of seconds from 0 to 1000000."},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.settings.back().substr(0, 40));
        ProgramResult r = RunTool(dir, c.settings);
        EXPECT_EQ(r.out, "");
        if (c.err[0] == '!')
        {
            std::string line = c.err.substr(1) + "\n";
            EXPECT_TRUE(r.err == line || r.err == line + line) << r.err;
        }
        else if (c.err[0] == '=')
        {
            EXPECT_EQ(r.err, c.err.substr(1) + "\n");
        }
        else
        {
            EXPECT_EQ(r.err, failed + c.err + "\n");
        }
        EXPECT_EQ(r.status, 1);
    }
}

} // namespace

namespace
{

TEST(Address, ConfigurationFileFoundNowhereIsNoComplaint)
{
    TempDir dir;
    dir.Write("ws.txt", "Client: ws1\nOwner: ann\nMapState: 1\n\n");
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
    ProgramResult r =
        RunTool(dir, {"ZQCONFIG=no-such-file.cfg",
                      std::string("ZQPORT=rsh:") + ZQD_PATH + " -i -d " + dir.File("ws.db")});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace
