// Command-pipe endpoint and transport: a child process over a socket pair on
// the connecting side, standard input on the serving side.

#include "stdhdrs.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "strbuf.h"
#include "strops.h"
#include "error.h"
#include "debug.h"
#include "netstdio.h"

// How long Close waits for a child to exit after its input has ended, and
// the longest pause between two looks. A server behind a remote shell exits
// within moments of end of input; one that takes longer is reaped later
// rather than holding up the close.
static const long ReapGraceMs = 1000;
static const long ReapMaxPauseMs = 50;

// How long a child asked to end (SIGTERM) has before it is killed: enough
// to close its files, short enough not to hold up the caller.
static const long EndGraceMs = 500;

// Children that had not exited when their transport closed. Each Connect and
// Close looks at them again, so they are reaped soon after they exit; those
// still there when the process exits are ended then.
static std::vector<pid_t> lingeringChildren;

// True when `pid` has been reaped or can no longer be waited for (it is not
// our child, or the application reaps children itself).
static bool Reaped(pid_t pid)
{
    int status;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR)
    {
    }
    return r != 0;
}

static void ReapLingering()
{
    auto done = std::remove_if(lingeringChildren.begin(), lingeringChildren.end(), Reaped);
    lingeringChildren.erase(done, lingeringChildren.end());
}

static void PauseMs(long ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits up to `graceMs` for `pid` to exit; true once it is reaped.
static bool ReapWithin(pid_t pid, long graceMs)
{
    long waited = 0;
    long pause = 1;

    while (!Reaped(pid))
    {
        if (waited >= graceMs)
            return false;
        PauseMs(pause);
        waited += pause;
        pause = std::min(pause * 2, ReapMaxPauseMs);
    }
    return true;
}

// Asks `pid` to end, kills it if it has not after a short grace, and reaps
// it.
static void EndChild(pid_t pid)
{
    if (kill(pid, SIGTERM) < 0 || ReapWithin(pid, EndGraceMs))
    {
        (void)Reaped(pid);
        return;
    }
    (void)kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}

// No child started here outlives a process that exits normally.
static void EndLingering()
{
    ReapLingering();
    for (pid_t pid : lingeringChildren)
        EndChild(pid);
    lingeringChildren.clear();
}

// Waits a bounded time for `pid` to exit; leaves it to a later look if not.
static void ReapChild(pid_t pid)
{
    if (ReapWithin(pid, ReapGraceMs))
        return;

    static bool endAtExit = false;
    if (!endAtExit)
        endAtExit = atexit(EndLingering) == 0;
    lingeringChildren.push_back(pid);
}

NetStdioEndPoint::NetStdioEndPoint(Error *e) : NetTcpEndPoint(e) {}

NetStdioEndPoint::~NetStdioEndPoint() = default;

void NetStdioEndPoint::Listen(Error *)
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);

    // Standard output is the connection: send stray output to standard error.
    dup2(2, 1);
}

void NetStdioEndPoint::ListenCheck(Error *) {}

void NetStdioEndPoint::Unlisten() {}

NetTransport *NetStdioEndPoint::Accept(Error *)
{
    return new NetStdioTransport(0, 0);
}

// Runs in the child: only calls that are safe between fork and exec.
[[noreturn]] static void RunChild(int end, char **argv)
{
    if (dup2(end, 0) < 0 || dup2(end, 1) < 0)
        _exit(255);

    // dup2 onto itself keeps close-on-exec; the two standard descriptors
    // must survive the exec in every case.
    (void)fcntl(0, F_SETFD, 0);
    (void)fcntl(1, F_SETFD, 0);

    if (argv[0])
        execvp(argv[0], argv);

    // Not exit(): the parent's exit handlers and buffered output belong to
    // the parent.
    _exit(255);
}

NetTransport *NetStdioEndPoint::Connect(Error *e)
{
    ReapLingering();

    // Split before forking, so that the child only has to exec.
    StrBuf command;
    command.Set(addr);
    char *argv[StdioMaxArgs];
    int argc = StrOps::Words(command, argv, StdioMaxArgs - 1);
    argv[argc] = nullptr;

    // Both ends close on exec: the parent end must not leak into this or any
    // later child, or the child would never see end of input.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
    {
        e->Sys("socketpair", "");
        return nullptr;
    }

    pid_t pid = fork();
    if (pid < 0)
    {
        e->Sys("fork", "");
        close(ends[0]);
        close(ends[1]);
        return nullptr;
    }

    if (pid == 0)
        RunChild(ends[1], argv);

    close(ends[1]);
    NetStdioTransport *t = new NetStdioTransport(ends[0], ends[0]);
    t->SetChild(pid);
    HandTimeout(t);
    return t;
}

NetStdioTransport::NetStdioTransport(int r, int s) : NetTcpTransport(r), r(r), s(s), child(-1) {}

NetStdioTransport::~NetStdioTransport()
{
    Close();
}

void NetStdioTransport::Send(char *buf, int len, Error *e)
{
    if (zqdebug.Level(DT_NET) > 4)
        printf("NetStdioTransport send %d bytes\n", len);

    if (timeout > 0)
    {
        SendWithin(s, buf, len, e);
        return;
    }

    // A child that has gone away makes this a send failure instead of
    // ending the process, without touching the process's SIGPIPE setting;
    // descriptors that are not sockets get a plain write.
    errno = 0;
    ssize_t n = -1;
    if (len >= 0)
    {
        n = send(s, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(s, buf, len);
    }

    if (n != len)
        SendFailed(e);
}

int NetStdioTransport::Receive(char *buf, int len, Error *e)
{
    int n = ReadOnce(r, buf, len, e);
    if (zqdebug.Level(DT_NET) > 4)
        printf("NetStdioTransport recv %d bytes\n", n);
    return n;
}

void NetStdioTransport::Drop()
{
    dropped = true;
    if (s >= 0)
        (void)shutdown(s, SHUT_RDWR);
    if (r >= 0 && r != s)
        (void)shutdown(r, SHUT_RDWR);

    // A server that stopped answering is not left running.
    if (child > 0)
    {
        EndChild(child);
        child = -1;
    }
}

void NetStdioTransport::Close()
{
    if (r >= 0)
        close(r);
    if (s != r && s >= 0)
        close(s);
    r = s = t = -1;

    // The child sees end of input now; reap it so connections leave no
    // zombies behind.
    if (child > 0)
    {
        ReapLingering();
        ReapChild(child);
        child = -1;
    }
}
