// End to end: setmapstate against servers that stall, over loopback TCP and
// over "rsh:", with ZQTIMEOUT set: a server that never answers, one that
// stops in the middle of the listing, one that never accepts the connection.
// Each run ends by the timeout; nothing here sleeps. And without a timeout:
// a command-pipe server that does not exit when its input ends does not
// outlive the tool.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netfakes.h"
#include "zqdharness.h"

extern char **environ;

namespace
{

// A server that stops in the middle of its answer: this test program run
// with ZQRELAY_CUT set in its environment serves its standard input by
// relaying it to `zqd -i` (ZQRELAY_ZQD, serving the workspace database
// ZQRELAY_DB), passing on only the first ZQRELAY_CUT bytes of zqd's answer
// and then nothing more, while reading on until its input ends. It does so
// before the tests' main starts, and never returns to them.
[[noreturn]] void Relay(int cut, const char *zqd, const char *db)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        _exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    char *argv[] = {const_cast<char *>(zqd), const_cast<char *>("-i"), const_cast<char *>("-d"),
                    const_cast<char *>(db), nullptr};
    pid_t server;
    if (posix_spawn(&server, zqd, &actions, nullptr, argv, environ) != 0)
        _exit(2);
    close(pair[1]);

    char buf[4096];
    int passed = 0;
    for (;;)
    {
        pollfd fds[2] = {{0, POLLIN, 0}, {pair[0], (short)(passed < cut ? POLLIN : 0), 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents)
        {
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                break;
            if (write(pair[0], buf, n) != n)
                break;
        }
        if (fds[1].revents)
        {
            ssize_t n = read(pair[0], buf, std::min<size_t>(sizeof buf, cut - passed));
            if (n <= 0 || write(1, buf, n) != n)
                break;
            passed += (int)n;
        }
    }
    close(pair[0]);
    waitpid(server, nullptr, 0);
    _exit(0);
}

int RelayIfAsked()
{
    const char *cut = getenv("ZQRELAY_CUT");
    if (cut)
        Relay(atoi(cut), getenv("ZQRELAY_ZQD"), getenv("ZQRELAY_DB"));
    return 0;
}

const int relayMode = RelayIfAsked();

std::string ThisProgram()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? n : 0);
}

enum Transport
{
    OverTcp,
    OverRsh
};

// Serves one TCP connection with a command-pipe server script: the
// accepted socket becomes the script's standard input and output.
class ScriptOverTcp
{
public:
    ScriptOverTcp(const std::string &script, const std::vector<std::string> &env)
        : listener(5), worker([this, script, env] { Serve(script, env); })
    {
    }
    ~ScriptOverTcp()
    {
        // A run that never connected leaves the worker in accept.
        shutdown(listener.fd, SHUT_RDWR);
        worker.join();
    }
    std::string Address() const { return listener.Address(); }

private:
    void Serve(const std::string &script, std::vector<std::string> env)
    {
        std::vector<char *> envp;
        for (std::string &v : env)
            envp.push_back(&v[0]);
        envp.push_back(nullptr);
        int conn = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, conn, 0);
        posix_spawn_file_actions_adddup2(&actions, conn, 1);
        char *argv[] = {const_cast<char *>(script.c_str()), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) == 0)
            waitpid(pid, nullptr, 0);
        posix_spawn_file_actions_destroy(&actions);
        close(conn);
    }

    SilentListener listener;
    std::thread worker;
};

class Timeout : public ::testing::TestWithParam<Transport>
{
protected:
    // A server script in the scratch directory; its own standard error is
    // discarded, so that nothing it leaves running holds the tool's.
    std::string Script(const std::string &body)
    {
        dir.Write("server.sh", "#!/bin/sh\nexec 2>/dev/null\n" + body + "\n");
        chmod(dir.File("server.sh").c_str(), 0700);
        return dir.File("server.sh");
    }

    ProgramResult Run(const std::string &port, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(),
                                        "PWD=" + dir.Path(),  "ZQUSER=admin",
                                        "ZQHOST=toolhost",    "ZQPORT=" + port};
        env.insert(env.end(), extra.begin(), extra.end());
        return RunProgram({SETMAPSTATE_PATH}, env, dir.Path());
    }

    // Runs the tool against the server program `server` with `env` in its
    // environment, over the transport of the case; `name` is what the errors
    // call the server.
    ProgramResult RunAgainst(const std::string &server, const std::vector<std::string> &env,
                             std::string *name)
    {
        std::vector<std::string> extra = env;
        extra.push_back("ZQTIMEOUT=1");
        if (GetParam() == OverRsh)
        {
            *name = server;
            return Run("rsh:" + server, extra);
        }
        ScriptOverTcp tcp(server, env);
        *name = tcp.Address();
        return Run(tcp.Address(), extra);
    }

    TempDir dir;
};

TEST_P(Timeout, ServerThatNeverAnswers)
{
    std::string name;
    ProgramResult r = RunAgainst(Script("exec cat >/dev/null"), {}, &name);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No answer from " + name + " within 1 seconds; connection dropped.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Timeout, ServerThatStopsInTheMiddleOfTheListing)
{
    // Far more listing than passes: none of these needs an update, so the
    // listing is the only conversation.
    std::string workspaces;
    for (int i = 0; i < 500; ++i)
        workspaces += "Client: ws" + std::to_string(i) + "\nOwner: ann\nMapState: 1\n\n";
    dir.Write("ws.txt", workspaces);
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));

    // The server's answer is cut after its first 3000 bytes; then the
    // connection stays open and silent.
    std::string name;
    ProgramResult r = RunAgainst(ThisProgram(),
                                 {"ZQRELAY_CUT=3000", std::string("ZQRELAY_ZQD=") + ZQD_PATH,
                                  "ZQRELAY_DB=" + dir.File("ws.db")},
                                 &name);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No answer from " + name + " within 1 seconds; connection dropped.\n");
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, Timeout, ::testing::Values(OverTcp, OverRsh),
                         [](const ::testing::TestParamInfo<Transport> &info)
                         { return info.param == OverTcp ? "Tcp" : "Rsh"; });

TEST(TimeoutTcp, ServerThatNeverAcceptsTheConnection)
{
    TempDir dir;
    SilentListener full(0);
    int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(full.port);
    ASSERT_EQ(connect(first, (sockaddr *)&sin, sizeof sin), 0); // the one free place

    ProgramResult r = RunProgram({SETMAPSTATE_PATH},
                                 {"PATH=/usr/bin:/bin", "PWD=" + dir.Path(), "ZQUSER=admin",
                                  "ZQPORT=" + full.Address(), "ZQTIMEOUT=1"},
                                 dir.Path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Connect to server failed; check $ZQPORT.\nTCP connect to " + full.Address() +
                         " failed.\nConnect to " + full.Address() +
                         " timed out after 1 seconds.\n");
    EXPECT_EQ(r.status, 1);
    close(first);
}

TEST(TimeoutRsh, ServerThatOutstaysItsInputDoesNotOutliveTheTool)
{
    TempDir dir;
    dir.Write("ws.txt", "Client: ws1\nOwner: ann\nMapState: 1\n\n");
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
    std::string script = dir.File("server.sh");
    dir.Write("server.sh", "#!/bin/sh\nexec 2>/dev/null\necho $$ >>'" + dir.File("pids") + "'\n'" +
                               ZQD_PATH + "' -i -d '" + dir.File("ws.db") + "'\nexec sleep 1000\n");
    chmod(script.c_str(), 0700);

    ProgramResult r = RunProgram(
        {SETMAPSTATE_PATH},
        {"PATH=/usr/bin:/bin", "PWD=" + dir.Path(), "ZQUSER=admin", "ZQPORT=rsh:" + script},
        dir.Path());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // One server for the listing, one for the updates.
    std::istringstream pids(dir.Read("pids"));
    int servers = 0;
    for (pid_t pid; pids >> pid; ++servers)
    {
        bool alive = kill(pid, 0) == 0;
        if (alive)
            kill(pid, SIGKILL);
        EXPECT_FALSE(alive) << "server " << pid << " outlived the tool";
    }
    EXPECT_EQ(servers, 2);
}

} // namespace
