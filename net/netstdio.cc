// Command-pipe endpoint and transport: a child process over a socket pair on
// the connecting side, standard input on the serving side.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "strbuf.h"
#include "strops.h"
#include "error.h"
#include "debug.h"
#include "msgrpc.h"
#include "netstdio.h"
#include "signaler.h"
#include "threadsafety.h"

extern char **environ;

// How long Close waits for a child to exit after its input has ended, and
// the longest pause between two looks. A server behind a remote shell exits
// within moments of end of input; one that takes longer is reaped later
// rather than holding up the close.
static const long ReapGraceMs = 1000;
static const long ReapMaxPauseMs = 50;

// How long a child asked to end (SIGTERM) has before it is killed: enough
// to close its files, short enough not to hold up the caller.
static const long EndGraceMs = 500;

// The pause between two looks at a child being ended: short, as the caller
// (or, on an interrupt, the whole process) is waiting for it.
static const long EndPauseMs = 5;

// Children that had not exited when their transport closed. Each Connect and
// Close looks at them again, so they are reaped soon after they exit; those
// still there when the process exits are ended then. Connections of several
// threads share the list, hence the lock.
static Mutex lingeringLock;
static std::vector<pid_t> lingeringChildren GUARDED_BY(lingeringLock);

// Every child started here that has not been reaped has an interrupt action,
// whose key is the child's process id (no object of ours lives at such a
// small address): an interrupted process ends its children as a timeout
// does, rather than leaving them running.
static void *InterruptKey(pid_t pid)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(pid));
}

static void PauseMs(long ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Whether the child `pid` has exited (1), is running (0), or cannot be
// waited for (-1: not our child, or the application reaps children itself),
// without reaping it. Until it is reaped its id is not given to another
// process, and so still names its process group.
static int Exited(pid_t pid)
{
    siginfo_t info;
    info.si_pid = 0;
    int r;
    while ((r = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR)
    {
    }
    if (r < 0)
        return -1;
    return info.si_pid == pid ? 1 : 0;
}

// Ends the child `pid` and whatever it started in its process group:
// SIGTERM to the group, a short grace for the child to exit, SIGKILL to
// what is left of the group, and the child reaped. Only waitid, kill,
// waitpid and nanosleep: it also runs in the signal handler.
static void EndGroup(pid_t pid)
{
    if (Exited(pid) < 0)
        return;
    (void)kill(-pid, SIGTERM);
    for (long waited = 0; waited < EndGraceMs && Exited(pid) == 0; waited += EndPauseMs)
        PauseMs(EndPauseMs);
    (void)kill(-pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}

// The interrupt action.
static void EndChildOnIntr(void *key)
{
    pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(key));
    signaler.DeleteOnIntr(key);
    EndGroup(pid);
}

// True when `pid` has been reaped or can no longer be waited for. `*status`
// is the wait status when it was reaped here, else left alone. A child that
// has exited takes its process group with it: what it left running there
// is asked to end (SIGTERM) before it is reaped.
static bool Reaped(pid_t pid, int *status)
{
    int exited = Exited(pid);
    if (exited == 0)
        return false;
    if (exited > 0)
    {
        (void)kill(-pid, SIGTERM);
        int raw;
        pid_t r;
        while ((r = waitpid(pid, &raw, 0)) < 0 && errno == EINTR)
        {
        }
        if (r == pid && status)
            *status = raw;
    }
    signaler.DeleteOnIntr(InterruptKey(pid));
    return true;
}

static bool Reaped(pid_t pid)
{
    return Reaped(pid, nullptr);
}

static void ReapLingering()
{
    MutexLock hold(lingeringLock);
    auto done = std::remove_if(lingeringChildren.begin(), lingeringChildren.end(),
                               [](pid_t pid) { return Reaped(pid); });
    lingeringChildren.erase(done, lingeringChildren.end());
}

// Waits up to `graceMs` for `pid` to exit; true once it is reaped, with its
// wait status in `*status` when that is known.
static bool ReapWithin(pid_t pid, long graceMs, int *status = nullptr)
{
    long waited = 0;
    long pause = 1;

    while (!Reaped(pid, status))
    {
        if (waited >= graceMs)
            return false;
        PauseMs(pause);
        waited += pause;
        pause = std::min(pause * 2, ReapMaxPauseMs);
    }
    return true;
}

// Ends `pid` and its process group (EndGroup), and forgets its interrupt
// action.
static void EndChild(pid_t pid)
{
    EndGroup(pid);
    signaler.DeleteOnIntr(InterruptKey(pid));
}

// No child started here outlives a process that exits normally.
static void EndLingering()
{
    ReapLingering();
    MutexLock hold(lingeringLock);
    for (pid_t pid : lingeringChildren)
        EndChild(pid);
    lingeringChildren.clear();
}

// Waits a bounded time for `pid` to exit; leaves it to a later look if not.
static void ReapChild(pid_t pid)
{
    if (ReapWithin(pid, ReapGraceMs))
        return;

    MutexLock hold(lingeringLock);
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
    // Standard input may be a TCP connection a server accepted for us; it
    // gets no delay like every other (a socket pair or a pipe refuses it).
    int one = 1;
    (void)setsockopt(0, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    NetStdioTransport *t = new NetStdioTransport(0, 0);
    t->SetTimeout(timeout);
    return t;
}

NetTransport *NetStdioEndPoint::Connect(Error *e)
{
    ReapLingering();

    StrBuf command;
    command.Set(addr);
    char *argv[StdioMaxArgs];
    int argc = StrOps::Words(command, argv, StdioMaxArgs - 1);
    argv[argc] = nullptr;

    if (!argc)
    {
        e->Set(MsgRpc::NoCommand);
        return nullptr;
    }

    // Both ends close on exec: the parent end must not leak into this or any
    // later child, or the child would never see end of input. The child's
    // copies on 0 and 1 are made by dup2 and so stay open across the exec.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
    {
        e->Sys("socketpair", "");
        return nullptr;
    }

    // posix_spawnp reports a failed exec to the parent, so a command that
    // cannot run is named before anything is sent to it. The child and its
    // interrupt action come into being as one step (an interrupt on any
    // thread waits for both); the child starts with the signal mask this
    // thread had.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int r = posix_spawn_file_actions_init(&actions);
    if (r == 0 && (r = posix_spawnattr_init(&attributes)) != 0)
        posix_spawn_file_actions_destroy(&actions);
    if (r == 0)
    {
        r = posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        if (r == 0)
            r = posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        if (r == 0)
            r = posix_spawnattr_setsigmask(&attributes, &mask);
        // A process group of its own, which names everything the command
        // starts, so that ending the command ends that too.
        if (r == 0)
            r = posix_spawnattr_setpgroup(&attributes, 0);
        if (r == 0)
            r = posix_spawnattr_setflags(&attributes,
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        pid_t pid = -1;
        if (r == 0)
        {
            SignalerHold hold;
            r = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
            if (r == 0)
                signaler.OnIntr(EndChildOnIntr, InterruptKey(pid));
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);

        if (r == 0)
        {
            close(ends[1]);
            NetStdioTransport *t = new NetStdioTransport(ends[0], ends[0]);
            t->SetChild(pid);
            HandTimeout(t);
            return t;
        }
    }

    close(ends[0]);
    close(ends[1]);
    StrBuf program;
    NetErrorName(argv[0], &program);
    e->Set(MsgRpc::CantRun) << program << strerror(r);
    return nullptr;
}

NetStdioTransport::NetStdioTransport(int r, int s)
    : NetTcpTransport(r), r(r), s(s), child(-1), answered(false)
{
}

bool NetStdioTransport::ExitedEarly(Error *e)
{
    // Bytes waiting unread are an answer too: a send can find the child gone
    // after it has written all it had to say.
    char c;
    if (!answered && r >= 0 && recv(r, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        answered = true;

    if (child <= 0 || answered)
        return false;

    int status = 0;
    if (!ReapWithin(child, ReapGraceMs, &status))
        return false;
    child = -1;

    if (WIFSIGNALED(status))
        e->Set(MsgRpc::CmdKilled) << peerName << WTERMSIG(status);
    else
        e->Set(MsgRpc::CmdExited) << peerName << WEXITSTATUS(status);
    return true;
}

NetStdioTransport::~NetStdioTransport()
{
    Close();
}

// A connection lost to a command is no TCP connection: the failure names the
// command, which is all the user wrote.
void NetStdioTransport::SendFailed(Error *e)
{
    if (!peerName.Length())
        return NetTcpTransport::SendFailed(e);
    e->Net("write", "socket");
    e->Set(MsgRpc::CmdSend) << peerName;
}

void NetStdioTransport::RecvFailed(Error *e)
{
    if (!peerName.Length())
        return NetTcpTransport::RecvFailed(e);
    e->Net("read", "socket");
    e->Set(MsgRpc::CmdRecv) << peerName;
}

void NetStdioTransport::Send(char *buf, int len, Error *e)
{
    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetStdioTransport send %d bytes\n", len);

    bool failed;
    if (timeout > 0)
    {
        int r = SendWithin(s, buf, len, e);
        if (r == -2)
            return;
        failed = r < 0;
    }
    else
    {
        // A child that has gone away makes this a send failure instead of
        // ending the process, without touching the process's SIGPIPE
        // setting; descriptors that are not sockets get a plain write.
        errno = 0;
        ssize_t n = -1;
        if (len >= 0)
        {
            n = send(s, buf, len, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK)
                n = write(s, buf, len);
        }
        failed = n != len;
    }

    // A command that ended before it answered is what went wrong, not the
    // write that found it gone.
    if (failed)
    {
        int saved = errno;
        if (!ExitedEarly(e))
        {
            errno = saved;
            SendFailed(e);
        }
    }
}

int NetStdioTransport::Receive(char *buf, int len, Error *e)
{
    int n = ReadWithin(r, buf, len, e);
    if (n > 0)
    {
        answered = true;
    }
    else if (n != -2)
    {
        int saved = errno;
        if (ExitedEarly(e))
        {
            n = -1;
        }
        else if (n < 0)
        {
            errno = saved;
            RecvFailed(e);
        }
    }
    n = n < 0 ? -1 : n;
    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetStdioTransport recv %d bytes\n", n);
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

void NetStdioTransport::CloseQuietly()
{
    if (r >= 0 && s >= 0 && !dropped && AwaitPeerClose(r, s))
        s = -1;
    Close();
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
