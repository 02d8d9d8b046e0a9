// Command-pipe endpoint and transport with real child processes. This
// program makes no TCP connection, so SIGPIPE keeps its default setting and
// the tests can see that the pipe leaves it alone.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "netstdio.h"
#include "netfakes.h"
#include "tempdir.h"

namespace
{

NetStdioTransport *ConnectPipe(const std::string &addr, Error *e)
{
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(addr.c_str(), e));
    return dynamic_cast<NetStdioTransport *>(ep->Connect(e));
}

// Reads from `t` until `len` bytes or end of stream.
std::string ReceiveAll(NetTransport *t, size_t len, Error *e)
{
    std::string out;
    char buf[4096];
    while (out.size() < len)
    {
        int n = t->Receive(buf, (int)std::min(sizeof(buf), len - out.size()), e);
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

// True once `pid` is no child of ours left to wait for.
bool IsReaped(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(NetStdio, EchoThroughAChildAndReapItOnClose)
{
    Error e;
    std::unique_ptr<NetStdioTransport> t(ConnectPipe("rsh:cat", &e));
    ASSERT_NE(t, nullptr);
    ASSERT_FALSE(e.Test());
    pid_t child = t->GetChild();
    ASSERT_GT(child, 0);

    std::string big(20000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (char)('a' + i % 26);
    t->Send(&big[0], (int)big.size(), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(ReceiveAll(t.get(), big.size(), &e), big);

    // A socket pair is no IPv4 socket.
    EXPECT_STREQ(t->GetAddress(NAF_PORT)->Text(), "unknown");
    EXPECT_STREQ(t->GetPeerAddress(NAF_PORT)->Text(), "unknown");

    t->Close();
    EXPECT_TRUE(IsReaped(child));
    t->Close();
    EXPECT_FALSE(e.Test());
}

TEST(NetStdio, CommandIsSplitAtWhiteSpaceWithoutQuoting)
{
    Error e;
    std::unique_ptr<NetStdioTransport> t(
        ConnectPipe("rsh:printf  [%s]\t\t\"two words\"   end ", &e));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ReceiveAll(t.get(), 100, &e), "[\"two][words\"][end]");
    EXPECT_FALSE(e.Test());
}

TEST(NetStdio, LongCommandIsCutAt1023Words)
{
    // printf with its format and 1030 arguments: only 1021 of them survive.
    std::string addr = "rsh:printf %s";
    for (int i = 0; i < 1030; ++i)
        addr += " x";
    Error e;
    std::unique_ptr<NetStdioTransport> t(ConnectPipe(addr, &e));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ReceiveAll(t.get(), 5000, &e), std::string(1021, 'x'));
}

TEST(NetStdio, CommandThatCannotStartIsNamedBeforeAnythingIsSent)
{
    std::string longName = "/nonexistent/" + std::string(300, 'z');
    struct
    {
        std::string addr;
        std::string text;
    } cases[] = {
        {"rsh:/nonexistent/serverd -i",
         "can't run '/nonexistent/serverd': No such file or directory"},
        {"rsh:nosuchcommand-anywhere",
         "can't run 'nosuchcommand-anywhere': No such file or directory"},
        {"rsh:/dev/null", "can't run '/dev/null': Permission denied"},
        {"rsh:" + longName,
         "can't run '" + longName.substr(0, 256) + "...': No such file or directory"},
        {"rsh:", "No command after 'rsh:'."},
        {"rsh:  \t ", "No command after 'rsh:'."},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.addr);
        Error e;
        int before = CountOpenFds();
        EXPECT_EQ(ConnectPipe(c.addr.c_str(), &e), nullptr);
        EXPECT_EQ(CountOpenFds(), before);
        EXPECT_TRUE(e.IsFatal());
        EXPECT_EQ(ErrorText(e), c.text);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child was left
    }
}

TEST(NetStdio, CommandThatEndsBeforeAnsweringIsReportedWithItsStatus)
{
    struct
    {
        const char *addr;
        bool sendFirst;
        std::string text;
    } cases[] = {
        {"rsh:false", false, "'false' exited with status 1 before answering."},
        {"rsh:false", true, "'false' exited with status 1 before answering."},
        {"rsh:sh -c exit${IFS}3", false,
         "'sh -c exit${IFS}3' exited with status 3 before answering."},
        {"rsh:sh -c kill${IFS}-KILL${IFS}$$", false,
         "'sh -c kill${IFS}-KILL${IFS}$$' was ended by signal 9 before answering."},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::string(c.addr) + (c.sendFirst ? " send" : " receive"));
        Error e;
        std::unique_ptr<NetStdioTransport> t(ConnectPipe(c.addr, &e));
        ASSERT_NE(t, nullptr) << ErrorText(e);
        pid_t child = t->GetChild();

        // A send may still be taken before the child is gone; the receive
        // after it finds out.
        char data[] = "hello";
        char buf[8];
        if (c.sendFirst)
            t->Send(data, 5, &e);
        if (!e.Test())
        {
            EXPECT_EQ(t->Receive(buf, sizeof buf, &e), -1);
        }
        EXPECT_EQ(ErrorText(e), c.text);

        // Reaped on the way.
        EXPECT_EQ(t->GetChild(), -1);
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    }
}

TEST(NetStdio, CommandThatAnsweredBeforeItLeftDidNotEndEarly)
{
    Error e;
    std::unique_ptr<NetStdioTransport> t(ConnectPipe("rsh:head -c 100000 /dev/zero", &e));
    ASSERT_NE(t, nullptr) << ErrorText(e);

    // Gone, not yet reaped, its answer unread: the send that finds it gone
    // is a failed send, not a command that never answered.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, t->GetChild(), &info, WEXITED | WNOWAIT), 0);
    std::string request(1 << 20, 'r');
    t->Send(&request[0], (int)request.size(), &e);
    EXPECT_EQ(ErrorText(e).substr(0, ErrorText(e).find('\n')),
              "Send to the command 'head -c 100000 /dev/zero' failed.");
}

int helperPipe = -1;

void WriteFromExitHandler()
{
    (void)!write(helperPipe, "exit-handler", 12);
}

TEST(NetStdio, FailedExecRunsNoExitHandlerAndFlushesNothing)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);

    // A helper process with buffered output and an exit handler of its own
    // connects to a command that cannot run. Only the helper's own flush may
    // reach the pipe.
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0)
    {
        close(out[0]);
        helperPipe = out[1];
        FILE *f = fdopen(out[1], "w");
        setvbuf(f, nullptr, _IOFBF, 1024);
        fputs("buffered", f);
        atexit(WriteFromExitHandler);

        Error e;
        if (ConnectPipe("rsh:/nonexistent/command", &e) || !e.Test())
            _exit(1);
        fflush(f);
        _exit(0);
    }

    close(out[1]);
    EXPECT_EQ(ReadAll(out[0]), "buffered");
    close(out[0]);
    int status;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_EQ(status, 0);
}

TEST(NetStdio, RepeatedConnectionsLeaveNoZombies)
{
    for (int i = 0; i < 5; ++i)
    {
        Error e;
        std::unique_ptr<NetStdioTransport> t(ConnectPipe("rsh:cat", &e));
        ASSERT_NE(t, nullptr);
        pid_t child = t->GetChild();
        t.reset(); // the destructor closes, and so reaps
        EXPECT_TRUE(IsReaped(child)) << "connection " << i;
    }
}

TEST(NetStdio, ChildOfOneConnectionDoesNotHoldAnother)
{
    // Were the first connection's end inherited by the second child, the
    // first child would never see end of input when it is closed.
    Error e;
    std::unique_ptr<NetStdioTransport> first(ConnectPipe("rsh:cat", &e));
    std::unique_ptr<NetStdioTransport> second(ConnectPipe("rsh:cat", &e));
    ASSERT_TRUE(first && second);
    pid_t firstChild = first->GetChild();
    pid_t secondChild = second->GetChild();

    first->Close();
    EXPECT_TRUE(IsReaped(firstChild));
    second->Close();
    EXPECT_TRUE(IsReaped(secondChild));
}

// Kills a child on every way out of a test, so that a failed check leaves
// no process behind holding the test's output open.
struct KillOnExit
{
    explicit KillOnExit(pid_t pid) : pid(pid) {}
    ~KillOnExit()
    {
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid;
};

// True while `pid` is running (it has not exited, reaped or not).
bool IsRunning(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

TEST(NetStdio, ChildThatDoesNotExitNeitherBlocksCloseNorStaysAZombie)
{
    Error e;
    // sleep ignores its input, so end of input does not end it.
    std::unique_ptr<NetStdioTransport> t(ConnectPipe("rsh:sleep 1000", &e));
    ASSERT_NE(t, nullptr);
    KillOnExit guard(t->GetChild());
    pid_t child = t->GetChild();

    t->Close(); // returns after a bounded wait
    ASSERT_TRUE(IsRunning(child));

    // Once it has ended, the next connection's close reaps it.
    kill(child, SIGKILL);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(IsReaped(child));

    std::unique_ptr<NetStdioTransport> next(ConnectPipe("rsh:cat", &e));
    ASSERT_NE(next, nullptr);
    next->Close();
    EXPECT_TRUE(IsReaped(child));
    guard.pid = -1;
}

// An interrupt ends every child not yet reaped, the one of an open
// connection and one left lingering by a close, before the process exits.
TEST(NetStdio, InterruptEndsTheChildren)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        Error e;
        NetStdioTransport *open = ConnectPipe("rsh:sleep 1000", &e);
        NetStdioTransport *lingering = ConnectPipe("rsh:sleep 1000", &e);
        if (!open || !lingering)
            _exit(3);
        pid_t children[2] = {open->GetChild(), lingering->GetChild()};
        lingering->Close();
        if (write(fds[1], children, sizeof children) != (ssize_t)sizeof children)
            _exit(4);
        raise(SIGINT);
        _exit(5);
    }
    close(fds[1]);
    pid_t children[2] = {-1, -1};
    ASSERT_EQ(read(fds[0], children, sizeof children), (ssize_t)sizeof children);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    for (pid_t child : children)
    {
        bool gone = kill(child, 0) < 0 && errno == ESRCH;
        if (!gone)
            kill(child, SIGKILL);
        EXPECT_TRUE(gone) << "child " << child << " left running";
    }
}

TEST(NetStdio, SendToAChildThatHasGoneFailsAndLeavesSigpipeAlone)
{
    struct sigaction before;
    sigaction(SIGPIPE, nullptr, &before);
    ASSERT_EQ(before.sa_handler, SIG_DFL);

    Error e;
    std::unique_ptr<NetStdioTransport> t(ConnectPipe("rsh:true", &e));
    ASSERT_NE(t, nullptr);
    char c;
    ASSERT_EQ(t->Receive(&c, 1, &e), -1); // the child has closed its ends and exited
    EXPECT_EQ(ErrorText(e), "'true' exited with status 0 before answering.");
    e.Clear();

    char data[] = "late";
    t->Send(data, 4, &e);
    EXPECT_EQ(ErrorText(e), "Send to the command 'true' failed.\nwrite: socket: Broken pipe");

    struct sigaction after;
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST(NetStdio, TransportClosesEachDescriptorOnce)
{
    // One descriptor for both directions.
    {
        SocketPair sp;
        NetStdioTransport t(sp.fd[0], sp.fd[0]);
        sp.Release(0);
        t.Close();
        SocketPair reuse; // takes the freed number
        t.Close();
        EXPECT_NE(fcntl(reuse.fd[0], F_GETFD), -1);
        EXPECT_NE(fcntl(reuse.fd[1], F_GETFD), -1);
    }

    // Separate read and write descriptors are both closed, by the destructor.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int before = CountOpenFds();
    {
        NetStdioTransport t(p[0], p[1]);
        Error e;
        char data[] = "hi";
        t.Send(data, 2, &e); // a pipe is no socket: a plain write
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        char got[2];
        EXPECT_EQ(t.Receive(got, 2, &e), 2);
        EXPECT_EQ(std::string(got, 2), "hi");
    }
    EXPECT_EQ(CountOpenFds(), before - 2);
}

// Serving, the peer has no name; connecting, the failure names the command.
TEST(NetStdio, ReadFailureReadsAsTheTableSays)
{
    for (const char *command : {"", "zqd -i"})
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        NetStdioTransport t(p[1], p[1]); // reading a pipe's write end fails
        t.SetTimeout(0, command);
        close(p[0]);
        Error e;
        char c;
        EXPECT_LT(t.Receive(&c, 1, &e), 0);
        EXPECT_EQ(ErrorText(e),
                  (*command ? "Receive from the command 'zqd -i' failed." : "TCP receive failed.") +
                      std::string("\nread: socket: Bad file descriptor"));
    }
}

TEST(NetStdio, ServingSideUsesStandardInputAndMovesStandardOutput)
{
    SocketPair conn;
    int err[2];
    ASSERT_EQ(pipe(err), 0);

    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0)
    {
        // The serving process: its standard input is the connection.
        dup2(conn.fd[1], 0);
        dup2(conn.fd[1], 1);
        dup2(err[1], 2);
        close(conn.fd[0]);
        close(conn.fd[1]);
        close(err[0]);
        close(err[1]);

        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("rsh:", &e));
        ep->ListenCheck(&e);
        ep->Listen(&e);
        printf("stray output\n");
        fflush(stdout);

        struct sigaction pipeAct, intAct;
        sigaction(SIGPIPE, nullptr, &pipeAct);
        sigaction(SIGINT, nullptr, &intAct);
        if (pipeAct.sa_handler != SIG_IGN || intAct.sa_handler != SIG_IGN)
            _exit(2);

        std::unique_ptr<NetTransport> t(ep->Accept(&e));
        char buf[4];
        if (!t || t->Receive(buf, 4, &e) != 4 || memcmp(buf, "ping", 4) != 0)
            _exit(3);
        char reply[] = "pong";
        t->Send(reply, 4, &e);
        t->Close();
        ep->Unlisten();
        _exit(e.Test() || ep->IsSingle() != 1 ? 4 : 0);
    }

    close(conn.fd[1]);
    conn.fd[1] = -1;
    close(err[1]);
    ASSERT_TRUE(WriteAll(conn.fd[0], "ping"));
    EXPECT_EQ(ReadAll(conn.fd[0]), "pong");
    EXPECT_EQ(ReadAll(err[0]), "stray output\n");
    close(err[0]);

    int status;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

namespace
{

// The descriptor inside a TCP transport.
struct StdioPeek : NetTcpTransport
{
    using NetTcpTransport::t;
};

TEST(NetStdio, ServingSideOverAnInheritedTcpSocketSetsNoDelay)
{
    LoopbackListener listener;
    Error e;
    std::unique_ptr<NetEndPoint> client(NetEndPoint::Create(listener.Address().c_str(), &e));
    std::unique_ptr<NetTransport> out(client->Connect(&e));
    std::unique_ptr<NetTransport> in(listener.endpoint->Accept(&e));
    ASSERT_TRUE(out && in) << ErrorText(e);
    int accepted = static_cast<NetTcpTransport *>(in.get())->*(&StdioPeek::t);

    // A server process whose standard input is that connection, as a TCP
    // server that forks one per connection hands it over.
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0)
    {
        dup2(accepted, 0);
        int off = 0;
        setsockopt(0, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
        Error se;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("rsh:", &se));
        std::unique_ptr<NetTransport> t(ep->Accept(&se));
        int on = 0;
        socklen_t len = sizeof on;
        getsockopt(0, IPPROTO_TCP, TCP_NODELAY, &on, &len);
        _exit(on ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The command "rsh:" starts leaves a process running under it, as a remote
// shell's session would, and says which one it is.
std::string CommandWithAChildOfItsOwn(const TempDir &dir)
{
    return dir.Write("session",
                     "#!/bin/sh\n"
                     "sleep 600 &\n"
                     "echo $!\n"
                     "exec cat\n",
                     0755);
}

// Reads the process id the command prints, and opens a descriptor that
// tells when that process has ended.
int WatchItsChild(NetTransport *t, pid_t *pid, Error *e)
{
    std::string line;
    char c;
    while (t->Receive(&c, 1, e) == 1 && c != '\n')
        line += c;
    *pid = atoi(line.c_str());
    return *pid > 0 ? (int)syscall(SYS_pidfd_open, *pid, 0) : -1;
}

// Whether the process watched by `pidfd` ends within a few seconds; it is
// ended here when it does not, so that no test leaves it behind.
bool EndsSoon(int pidfd, pid_t pid)
{
    struct pollfd p = {pidfd, POLLIN, 0};
    bool ended = poll(&p, 1, 5000) == 1;
    if (!ended)
        kill(pid, SIGKILL);
    close(pidfd);
    return ended;
}

// What the command started goes with it, on a close and on an interrupt:
// the command runs in a process group of its own, which is ended with it.
TEST(NetStdio, WhatTheCommandStartedEndsWithIt)
{
    TempDir dir;
    std::string command = "rsh:" + CommandWithAChildOfItsOwn(dir);
    {
        SCOPED_TRACE("close");
        Error e;
        std::unique_ptr<NetStdioTransport> t(ConnectPipe(command, &e));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(getpgid(t->GetChild()), t->GetChild());
        pid_t grandchild;
        int watch = WatchItsChild(t.get(), &grandchild, &e);
        ASSERT_GE(watch, 0) << ErrorText(e);
        t->Close();
        EXPECT_TRUE(EndsSoon(watch, grandchild));
    }

    SCOPED_TRACE("interrupt");
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0)
    {
        close(report[0]);
        close(go[1]);
        AllowInterrupts();
        Error e;
        NetStdioTransport *open = ConnectPipe(command, &e);
        std::string line;
        char c;
        while (open && open->Receive(&c, 1, &e) == 1)
        {
            line += c;
            if (c == '\n')
                break;
        }
        if (write(report[1], line.data(), line.size()) != (ssize_t)line.size() ||
            read(go[0], &c, 1) != 1)
            _exit(4);
        raise(SIGINT);
        _exit(5);
    }
    close(report[1]);
    close(go[0]);
    char buf[32] = {};
    ASSERT_GT(read(report[0], buf, sizeof buf - 1), 0);
    close(report[0]);
    pid_t grandchild = atoi(buf);
    ASSERT_GT(grandchild, 0);
    int watch = (int)syscall(SYS_pidfd_open, grandchild, 0);
    ASSERT_GE(watch, 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_TRUE(EndsSoon(watch, grandchild));
}

} // namespace
