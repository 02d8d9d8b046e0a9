#include "stdhdrs.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "strbuf.h"
#include "error.h"
#include "netaddr.h"
#include "zqdconn.h"
#include "zqdlisten.h"

// Connections the kernel queues while the server forks for earlier ones.
static const int ListenBacklog = 64;

// Children that may be refusing connections at once, each for no longer
// than RefusalSeconds: enough to tell a burst of clients why, few enough
// that a flood costs next to nothing.
static const int MaxRefusing = 16;
static const int RefusalSeconds = 5;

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
    int status = 0;
    for (;;)
    {
        children.Reap();
        if (stopRequested)
            break;
        pollfd ready = {listener, POLLIN, 0};
        if (ppoll(&ready, 1, nullptr, &waitMask) <= 0)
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
            set = &children.refusing;
        }
        if (set == &children.refusing && (int)children.refusing.size() >= MaxRefusing)
        {
            close(connection);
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
