#include "stdhdrs.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "netaddr.h"
#include "rpcbuffer.h"
#include "rpcwire.h"
#include "zqtags.h"
#include "msgserver.h"
#include "zqdconn.h"
#include "zqdlisten.h"

// Connections the kernel queues while the server forks for earlier ones.
static const int ListenBacklog = 64;

// Children that may be refusing connections at once, each for no longer
// than RefusalSeconds: enough to tell a burst of clients why, few enough
// that a flood costs next to nothing.
static const int MaxRefusing = 16;
static const int RefusalSeconds = 5;

// Connections refused by the listening process itself once MaxRefusing
// children are busy: each gets the refusal written at once and is read
// until the client closes, RefusalSeconds at most, so that closing never
// resets it with the message unread. Past this many, new connections wait
// in the kernel's queue until one ends.
static const int MaxRefusedHere = 256;

// The refusal of every command, as the listening process writes it: the
// busy error as a "client-Message", then "release", the two messages a
// refusing child answers a command with. A client reads them as the answer
// to its first command.
static std::string RefusalBytes(int maxConnections)
{
    Error busy;
    busy.Set(MsgServer::Busy) << maxConnections;
    StrBufDict vars;
    busy.Marshall1(vars);

    std::string out;
    auto frame = [&out](RpcSendBuffer &message) {
        message.CloseVar();
        const StrPtr *body = message.GetBody();
        char head[5];
        RpcPutLength(head + 1, (unsigned)body->Length());
        head[0] = (char)(head[1] ^ head[2] ^ head[3] ^ head[4]);
        out.append(head, sizeof head);
        out.append(body->Text(), (size_t)body->Length());
    };
    RpcSendBuffer message;
    StrRef name, value;
    for (int i = 0; vars.GetVar(i, name, value); i++)
        message.SetVar(name, value);
    message.SetVar(StrRef(ZQTag::v_func), StrRef(ZQTag::c_Message));
    frame(message);
    RpcSendBuffer release;
    release.SetVar(StrRef(ZQTag::v_func), StrRef(ZQTag::p_release));
    frame(release);
    return out;
}

// The connections the listening process refuses itself.
struct RefusedHere
{
    struct Connection
    {
        int fd;
        time_t until;
    };
    std::vector<Connection> open;

    // Writes the refusal (it fits a fresh socket's buffer; what does not is
    // lost) and ends the sending side, so the client sees the end after it.
    void Add(int fd, const std::string &refusal)
    {
        ssize_t ignored = send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
        shutdown(fd, SHUT_WR);
        open.push_back({fd, time(nullptr) + RefusalSeconds});
    }

    // Reads what the ready ones sent; closes those at their end or past
    // their time.
    void Serve(const std::vector<pollfd> &ready)
    {
        time_t now = time(nullptr);
        std::vector<Connection> kept;
        for (const Connection &c : open)
        {
            bool done = now >= c.until;
            for (const pollfd &p : ready)
            {
                if (p.fd != c.fd || !p.revents || done)
                    continue;
                char drop[4096];
                ssize_t n = recv(c.fd, drop, sizeof drop, MSG_DONTWAIT);
                done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (done)
                close(c.fd);
            else
                kept.push_back(c);
        }
        open.swap(kept);
    }

    // Milliseconds until the first of them is due; -1 with none.
    int NextDueMs() const
    {
        if (open.empty())
            return -1;
        time_t first = open[0].until;
        for (const Connection &c : open)
            first = std::min(first, c.until);
        long left = (long)(first - time(nullptr));
        return left <= 0 ? 0 : (int)(left * 1000);
    }

    ~RefusedHere()
    {
        for (const Connection &c : open)
            close(c.fd);
    }
};

static int ListenOn(const std::string &address, Error *e)
{
    // "tcp:", "tcp4:" and "tcp6:" choose the address family as for a client.
    std::string text = address;
    int family = AF_UNSPEC;
    for (const auto &[prefix, f] :
         {std::pair<std::string, int>{"tcp:", AF_UNSPEC}, {"tcp4:", AF_INET}, {"tcp6:", AF_INET6}})
    {
        if (text.compare(0, prefix.size(), prefix) == 0)
        {
            text.erase(0, prefix.size());
            family = f;
            break;
        }
    }

    // No host means loopback, not every interface.
    const std::string loopback = family == AF_INET6 ? "[::1]" : "127.0.0.1";
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        text = loopback + ":" + text;
    else if (colon == 0)
        text = loopback + text;

    // A name is listened on at its first address.
    std::vector<NetSockAddr> addrs;
    if (!NetTcpAddr(text.c_str(), ADDR_LISTEN, family, &addrs, e))
        return -1;
    const NetSockAddr &sa = addrs[0];

    // Non-blocking, so that a client that gives up between the poll and the
    // accept cannot stop the server in accept.
    int fd = socket(sa.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        e->Sys("socket", text.c_str());
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const char *failed = nullptr;
    if (bind(fd, sa.Get(), sa.len) < 0)
        failed = "bind";
    else if (listen(fd, ListenBacklog) < 0)
        failed = "listen";
    if (failed)
    {
        e->Sys(failed, text.c_str());
        close(fd);
        return -1;
    }

    sockaddr_storage bound = {};
    socklen_t len = sizeof bound;
    getsockname(fd, (sockaddr *)&bound, &len);
    StrBuf shown;
    NetTcpFmtAddr((sockaddr *)&bound, NAF_PORT, &shown);
    printf("zqd listening on %s\n", shown.Text());
    fflush(stdout);
    return fd;
}

// Set by SIGTERM and SIGINT; SIGCHLD only interrupts the wait.
static volatile sig_atomic_t stopRequested = 0;

static void OnSignal(int sig)
{
    if (sig != SIGCHLD)
        stopRequested = 1;
}

// The children alive: those serving a connection and those refusing one.
struct Children
{
    std::set<pid_t> serving, refusing;

    size_t Count() const { return serving.size() + refusing.size(); }

    // Forgets the children that have ended.
    void Reap()
    {
        pid_t pid;
        while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0 || (pid < 0 && errno == EINTR))
            if (pid > 0 && !serving.erase(pid))
                refusing.erase(pid);
    }

    void Signal(int sig) const
    {
        for (const std::set<pid_t> *set : {&serving, &refusing})
            for (pid_t pid : *set)
                kill(pid, sig);
    }
};

// Ends the children: the signal to stop, the grace for those busy, then
// SIGKILL. `waitMask` is the mask under which signals are taken.
static void StopChildren(Children &children, const sigset_t &waitMask)
{
    children.Signal(SIGTERM);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ShutdownGraceSeconds;
    for (children.Reap(); children.Count(); children.Reap())
    {
        timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = deadline.tv_sec - now.tv_sec;
        left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0)
        {
            left.tv_sec--;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0)
            break;
        // Woken by SIGCHLD as each child ends.
        ppoll(nullptr, 0, &left, &waitMask);
    }
    children.Signal(SIGKILL);
    for (const std::set<pid_t> *set : {&children.serving, &children.refusing})
        for (pid_t pid : *set)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
                ;
}

int ServeTcp(const ZqdOptions &options, const std::function<int(const ZqdOptions &)> &serve,
             Error *e)
{
    // The signals are taken only while the server waits, so that none of
    // them lands between a check and the wait; set before the address line
    // tells anyone to send them.
    signal(SIGPIPE, SIG_IGN);
    sigset_t handled, waitMask;
    sigemptyset(&handled);
    for (int sig : {SIGTERM, SIGINT, SIGCHLD})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &waitMask);
    struct sigaction take = {};
    take.sa_handler = OnSignal;
    for (int sig : {SIGTERM, SIGINT, SIGCHLD})
        sigaction(sig, &take, nullptr);

    int listener = ListenOn(options.listen, e);
    if (listener < 0)
        return -1;

    Children children;
    RefusedHere refusedHere;
    const std::string refusal = RefusalBytes(options.maxConnections);
    // Over TLS the refusal must come through a handshake, which only a
    // child makes: past the refusing children, a connection waits in the
    // queue for one of them to end (within RefusalSeconds).
    const bool refuseHere = options.tlsCert.empty();
    int status = 0;
    for (;;)
    {
        children.Reap();
        if (stopRequested)
            break;
        bool refusersFull = (int)children.serving.size() >= options.maxConnections &&
                            (int)children.refusing.size() >= MaxRefusing;
        bool accepting = !refusersFull ||
                         (refuseHere && (int)refusedHere.open.size() < MaxRefusedHere);
        std::vector<pollfd> ready;
        if (accepting)
            ready.push_back({listener, POLLIN, 0});
        for (const RefusedHere::Connection &c : refusedHere.open)
            ready.push_back({c.fd, POLLIN, 0});
        int dueMs = refusedHere.NextDueMs();
        timespec due = {dueMs / 1000, (dueMs % 1000) * 1000000L};
        int r = ppoll(ready.data(), ready.size(), dueMs < 0 ? nullptr : &due, &waitMask);
        refusedHere.Serve(ready);
        if (r <= 0 || !accepting || !ready[0].revents)
            continue;
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
        {
            // A client that gave up before it was accepted is no concern;
            // anything else (out of descriptors, say) would repeat at once.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == ECONNABORTED || errno == EPROTO)
                continue;
            perror("zqd: accept");
            status = 1;
            break;
        }

        ZqdOptions child = options;
        std::set<pid_t> *set = &children.serving;
        if ((int)children.serving.size() >= options.maxConnections)
        {
            child.busyWith = options.maxConnections;
            if (child.idleTimeout == 0 || child.idleTimeout > RefusalSeconds)
                child.idleTimeout = RefusalSeconds;
            // However the client sends, the refusal is over in its time.
            child.lifetime = RefusalSeconds;
            set = &children.refusing;
        }
        if (set == &children.refusing && (int)children.refusing.size() >= MaxRefusing)
        {
            refusedHere.Add(connection, refusal);
            continue;
        }

        pid_t pid = fork();
        if (pid == 0)
        {
            // Stopped by default until its connection is open (zqdconn.h).
            for (int sig : {SIGTERM, SIGINT, SIGCHLD})
                signal(sig, SIG_DFL);
            sigprocmask(SIG_SETMASK, &waitMask, nullptr);
            close(listener);
            dup2(connection, 0);
            close(connection);
            int served = serve(child);
            fflush(nullptr);
            _exit(served);
        }
        if (pid < 0)
            perror("zqd: fork");
        else
            set->insert(pid);
        close(connection);
    }

    close(listener);
    StopChildren(children, waitMask);
    return status;
}
