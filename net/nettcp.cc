// TCP endpoint and transport over IPv4 and IPv6 stream sockets.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <climits>
#include <vector>

#include "strbuf.h"
#include "error.h"
#include "msgrpc.h"
#include "debug.h"
#include "nettcp.h"
#include "netwait.h"

using Clock = std::chrono::steady_clock;

// Backlog of the listening socket: a client kit serves few connections.
static const int ListenBacklog = 10;

// Every socket is made close-on-exec, so that a child started by the command
// pipe or the file-handling side does not keep a connection open behind the
// process's back.
static int NewSocket(int family)
{
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

static void SetOption(int fd, int option)
{
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, option, &one, sizeof(one));
}

// Every connected socket: keepalive finds a peer that vanished; no delay,
// because the protocol's small messages are answered one by one and
// holding one back for the peer's acknowledgement costs a round trip.
static void SetConnectedOptions(int fd)
{
    SetOption(fd, SO_KEEPALIVE);
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The display text of the local or the peer address of `fd`, or "unknown"
// when the system cannot tell or the descriptor is not a TCP socket.
static StrPtr *SocketAddress(int fd, bool peer, int flags, StrBuf *out)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int r = peer ? getpeername(fd, (sockaddr *)&ss, &len) : getsockname(fd, (sockaddr *)&ss, &len);

    bool known = r == 0 && ((ss.ss_family == AF_INET && len == sizeof(sockaddr_in)) ||
                            (ss.ss_family == AF_INET6 && len == sizeof(sockaddr_in6)));
    if (known)
        NetTcpFmtAddr((sockaddr *)&ss, flags, out);
    else
        out->Set("unknown");
    return out;
}

// Waits for `events` on `fd` until `deadline`, or without a bound when
// `bounded` is false. As NetWaitReady; with a wait hook on this thread
// (netwait.h), in its slices, and -1 with errno EINTR when it stops the
// wait.
static int WaitUntil(int fd, short events, bool bounded, Clock::time_point deadline)
{
    const NetWaitHook *hook = NetWaitHook::Current();
    for (;;)
    {
        if (hook && hook->Stop())
        {
            errno = EINTR;
            return -1;
        }
        int ms = -1;
        if (bounded)
        {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            ms = (int)std::min<long long>(std::max<long long>(left.count(), 0), INT_MAX);
        }
        bool slice = hook && (ms < 0 || ms > hook->SliceMs());
        if (slice)
            ms = hook->SliceMs();

        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r > 0)
            return 1;
        if (r == 0 && !slice)
            return 0;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

int NetWaitReady(int fd, short events, int seconds)
{
    return WaitUntil(fd, events, seconds > 0, Clock::now() + std::chrono::seconds(seconds));
}

void NetDrain(int fd, int milliseconds, long long maxBytes)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    char scrap[4096];
    for (long long total = 0; total < maxBytes;)
    {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd ready = {fd, POLLIN, 0};
        int r = poll(&ready, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = read(fd, scrap, sizeof scrap);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
    }
}

// The latest that a transfer begun at `start`, which has moved `bytes` since,
// may go on: the timeout, and a second more for every NetSlowestRate bytes.
static Clock::time_point MovingDeadline(Clock::time_point start, int timeout, long long bytes)
{
    return start + std::chrono::seconds(timeout) +
           std::chrono::milliseconds(bytes * 1000 / NetSlowestRate);
}

// The same in whole seconds, as an error text shows it.
static int AllowedSeconds(int timeout, long long bytes)
{
    return timeout + (int)(bytes / NetSlowestRate);
}

// Waits for `events` on `fd` for `timeout` seconds, and no later than
// `limit`: 1 when ready, 0 when the timeout ran out, 2 when the limit did,
// -1 on failure with errno set.
static int WaitWithin(int fd, short events, int timeout, Clock::time_point limit)
{
    Clock::time_point each = Clock::now() + std::chrono::seconds(timeout);
    bool byLimit = limit < each;
    int r = WaitUntil(fd, events, true, byLimit ? limit : each);
    return r == 0 && byLimit ? 2 : r;
}

// Connects `fd` to `sa`, giving up at `deadline` when `bounded`. 0 on
// success; -1 with errno set otherwise, ETIMEDOUT when the time ran out.
static int ConnectUntil(int fd, const NetSockAddr &sa, bool bounded, Clock::time_point deadline)
{
    // A hook's slices need a connect that does not block.
    if (!bounded && !NetWaitHook::Current())
        return connect(fd, sa.Get(), sa.len);

    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;

    int r = connect(fd, sa.Get(), sa.len);
    if (r < 0 && errno == EINPROGRESS)
    {
        int ready = WaitUntil(fd, POLLOUT, bounded, deadline);
        int err = 0;
        socklen_t errLen = sizeof(err);
        if (ready == 0)
            err = ETIMEDOUT;
        else if (ready < 0)
            err = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0)
            err = errno;
        r = err ? -1 : 0;
        errno = err;
    }

    // The transport reads and writes blocking, bounded by poll.
    int saved = errno;
    (void)fcntl(fd, F_SETFL, flags);
    errno = saved;
    return r;
}

NetTcpEndPoint::NetTcpEndPoint(Error *) : s(-1), family(AF_UNSPEC) {}

NetTcpEndPoint::~NetTcpEndPoint()
{
    Unlisten();
}

void NetTcpEndPoint::SetFamily(int f)
{
    family = f == AF_INET || f == AF_INET6 ? f : AF_UNSPEC;
}

StrPtr *NetTcpEndPoint::GetListenAddress(int flags)
{
    return SocketAddress(s, false, flags, &listenAddr);
}

NetTransport *NetTcpEndPoint::Connect(Error *e)
{
    // The whole address, port and all: the message sits on top of one that
    // names the host alone, and its own placeholder keeps the two apart. An
    // empty address ("tcp:" or "tls:" with nothing after it) shows as such.
    StrBuf shown;
    NetErrorName(addr.Text(), &shown);
    if (!shown.Length())
        shown.Set("''");

    std::vector<NetSockAddr> addrs;
    if (NetTcpAddr(addr.Text(), ADDR_CONNECT, family, &addrs, e))
    {
        if (NetTransport *t = ConnectFirst(addrs, shown, e))
            return t;
    }

    e->Set(MsgRpc::TcpConnect) << shown;
    return nullptr;
}

NetTransport *NetTcpEndPoint::ConnectFirst(const std::vector<NetSockAddr> &addrs,
                                           const StrPtr &shown, Error *e)
{
    // A name may stand for several addresses: each is tried in turn, all of
    // them within the one timeout.
    const bool bounded = timeout > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);

    // What went wrong with the last address tried is what is reported.
    const char *failedCall = "connect";
    int failure = ETIMEDOUT;

    for (const NetSockAddr &a : addrs)
    {
        if (bounded && Clock::now() >= deadline)
        {
            failedCall = "connect";
            failure = ETIMEDOUT;
            break;
        }

        int fd = NewSocket(a.Family());
        if (fd < 0)
        {
            failedCall = "socket";
            failure = errno;
            continue;
        }

        if (zqdebug.Level(DT_NET) > 4)
            Debug::Printf("NetTcpEndpoint connect on %d\n", fd);

        if (ConnectUntil(fd, a, bounded, deadline) == 0)
        {
            SetConnectedOptions(fd);
            signal(SIGPIPE, SIG_IGN);
            NetTcpTransport *t = new NetTcpTransport(fd);
            HandTimeout(t);
            return t;
        }

        failedCall = "connect";
        failure = errno;
        close(fd);
    }

    if (bounded && failure == ETIMEDOUT)
    {
        e->Set(MsgRpc::ConnectTimeout) << shown << timeout;
    }
    else
    {
        errno = failure;
        e->Net(failedCall, shown.Text());
    }
    return nullptr;
}

// Binds a new socket for `a` to be the listening socket `*s`; records the
// failure. The socket stays in `*s` even when the bind fails.
static bool Bind(int *s, const NetSockAddr &a, bool reuse, const StrPtr &shown, Error *e)
{
    *s = NewSocket(a.Family());
    if (*s < 0)
    {
        e->Net("socket", shown.Text());
        return false;
    }
    if (reuse)
        SetOption(*s, SO_REUSEADDR);
    if (bind(*s, a.Get(), a.len) < 0)
    {
        e->Net("bind", shown.Text());
        return false;
    }
    return true;
}

void NetTcpEndPoint::Listen(Error *e)
{
    // A socket left from an earlier Listen or ListenCheck would leak.
    Unlisten();

    StrBuf shown;
    NetErrorName(addr.Text(), &shown);

    // A name is listened on at its first address.
    std::vector<NetSockAddr> addrs;
    if (NetTcpAddr(addr.Text(), ADDR_LISTEN, family, &addrs, e) &&
        Bind(&s, addrs[0], true, shown, e))
    {
        (void)listen(s, ListenBacklog);
        signal(SIGPIPE, SIG_IGN);
        if (zqdebug.Level(DT_NET) > 0)
            Debug::Printf("NetTcpEndPoint %s listening\n", GetListenAddress(NAF_PORT)->Text());
        return;
    }

    e->Set(MsgRpc::TcpListen) << shown;
}

void NetTcpEndPoint::ListenCheck(Error *e)
{
    Unlisten();

    StrBuf shown;
    NetErrorName(addr.Text(), &shown);
    std::vector<NetSockAddr> addrs;
    if (NetTcpAddr(addr.Text(), ADDR_CHECK, family, &addrs, e))
        (void)Bind(&s, addrs[0], false, shown, e);
}

void NetTcpEndPoint::Unlisten()
{
    if (s >= 0)
    {
        close(s);
        s = -1;
    }
}

NetTransport *NetTcpEndPoint::Accept(Error *e)
{
    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetTcpEndpoint accept on %d\n", s);

    int fd;
    while ((fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR)
    {
    }

    if (fd < 0)
    {
        e->Net("accept", "socket");
        e->Set(MsgRpc::TcpAccept);
        return nullptr;
    }

    SetConnectedOptions(fd);
    NetTcpTransport *t = new NetTcpTransport(fd);
    t->SetTimeout(timeout);
    return t;
}

void NetTcpEndPoint::HandTimeout(NetTcpTransport *t)
{
    t->SetTimeout(timeout, addr.Text());
}

NetTcpTransport::NetTcpTransport(int t) : t(t), lastRead(0), timeout(0), dropped(false)
{
    if (zqdebug.Level(DT_NET) > 0)
        Debug::Printf("NetTcpTransport %s connected to %s\n", GetAddress(NAF_PORT)->Text(),
               GetPeerAddress(NAF_PORT)->Text());
}

NetTcpTransport::~NetTcpTransport()
{
    Close();
}

StrPtr *NetTcpTransport::GetAddress(int flags)
{
    return SocketAddress(t, false, flags, &myAddr);
}

StrPtr *NetTcpTransport::GetPeerAddress(int flags)
{
    return SocketAddress(t, true, flags, &peerAddr);
}

void NetTcpTransport::SetTimeout(int seconds, const char *peer)
{
    timeout = seconds > 0 ? seconds : 0;
    NetErrorName(peer ? peer : "", &peerName);
    heard = Clock::now();
}

int NetTcpTransport::WaitMillis()
{
    if (timeout <= 0)
        return -1;
    if (dropped)
        return 0;
    Clock::time_point limit = heard + std::chrono::seconds(timeout);
    if (inMessage)
        limit = std::min(limit, MovingDeadline(messageStart, timeout, messageBytes));
    long long ms = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
    return (int)std::max(0LL, std::min(ms, (long long)INT_MAX));
}

// The same verdict as ReadWithin's when its wait runs out.
void NetTcpTransport::Expire(Error *e)
{
    if (dropped || timeout <= 0)
        return;
    if (inMessage)
    {
        Clock::time_point limit = MovingDeadline(messageStart, timeout, messageBytes);
        if (Clock::now() >= limit && limit - messageLast < std::chrono::seconds(timeout))
        {
            TimedOut(MsgRpc::MsgTimeout, e, AllowedSeconds(timeout, messageBytes));
            return;
        }
    }
    TimedOut(MsgRpc::RecvTimeout, e);
}

void NetTcpTransport::TimedOut(const ErrorId &id, Error *e, int seconds)
{
    if (!peerName.Length())
        peerName.Set(GetPeerAddress(NAF_PORT));
    e->Set(id) << peerName << (seconds ? seconds : timeout);
    Drop();
}

void NetTcpTransport::BeginMessage()
{
    // Without a timeout nothing is bounded, and the clock is not read.
    if (timeout <= 0)
        return;
    inMessage = true;
    messageStart = messageLast = Clock::now();
    messageBytes = 0;
}

void NetTcpTransport::EndMessage()
{
    inMessage = false;
}

void NetTcpTransport::Drop()
{
    dropped = true;
    if (t >= 0)
        (void)shutdown(t, SHUT_RDWR);
}

void NetTcpTransport::Send(char *buf, int len, Error *e)
{
    lastRead = 0;

    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetTcpTransport send %d bytes\n", len);

    // A send that may wait is bounded by poll, which a wait hook slices.
    if (timeout > 0 || NetWaitHook::Current())
    {
        heard = Clock::now();
        if (SendWithin(t, buf, len, e) == -1)
            SendFailed(e);
        return;
    }

    // A short write leaves errno alone; clear it so that no stale value is
    // reported as its cause.
    errno = 0;
    if (len < 0 || write(t, buf, len) != len)
        SendFailed(e);
}

void NetTcpTransport::SendFailed(Error *e)
{
    e->Net("write", "socket");
    e->Set(MsgRpc::TcpSend);
}

void NetTcpTransport::RecvFailed(Error *e)
{
    e->Net("read", "socket");
    e->Set(MsgRpc::TcpRecv);
}

int NetTcpTransport::SendWithin(int fd, char *buf, int len, Error *e)
{
    errno = 0;
    if (len < 0)
        return -1;

    // Never block in the write itself: a socket takes what fits and poll
    // bounds the wait for room. A descriptor that is no socket cannot be
    // asked not to block; after poll it takes at least one byte.
    bool socket = true;
    while (len > 0)
    {
        ssize_t n = socket ? send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, buf, len);
        if (n < 0 && errno == ENOTSOCK && socket)
        {
            socket = false;
            errno = EAGAIN; // wait for room before the first plain write
        }
        if (n > 0)
        {
            buf += n;
            len -= (int)n;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -1;

        int ready = NetWaitReady(fd, POLLOUT, timeout);
        if (ready == 0)
        {
            TimedOut(MsgRpc::SendTimeout, e);
            return -2;
        }
        if (ready < 0)
            return -1;
    }
    return 0;
}

int NetTcpTransport::ReadWithin(int fd, char *buf, int len, Error *e)
{
    if (timeout > 0 && !dropped)
    {
        // Inside a message the peer must also keep up the slowest rate. A
        // peer that has sent nothing for the whole timeout by then has
        // simply not answered.
        int ready;
        if (inMessage)
        {
            Clock::time_point limit = MovingDeadline(messageStart, timeout, messageBytes);
            ready = WaitWithin(fd, POLLIN, timeout, limit);
            if (ready == 2 && limit - messageLast >= std::chrono::seconds(timeout))
                ready = 0;
        }
        else
        {
            ready = NetWaitReady(fd, POLLIN, timeout);
        }
        if (ready == 0)
        {
            TimedOut(MsgRpc::RecvTimeout, e);
            return -2;
        }
        if (ready == 2)
        {
            TimedOut(MsgRpc::MsgTimeout, e, AllowedSeconds(timeout, messageBytes));
            return -2;
        }
        // A failed poll leaves the read to report the descriptor's state,
        // unless the host stopped the wait.
        if (ready < 0 && errno == EINTR)
            return -1;
    }
    else if (NetWaitHook::Current() && !dropped &&
             WaitUntil(fd, POLLIN, false, Clock::time_point()) < 0 && errno == EINTR)
    {
        return -1;
    }
    int n = (int)read(fd, buf, len > 0 ? len : 0);
    if (n > 0 && timeout > 0)
        heard = Clock::now();
    if (n > 0 && inMessage)
    {
        messageBytes += n;
        messageLast = heard;
    }
    return n;
}

int NetTcpTransport::Receive(char *buf, int len, Error *e)
{
    lastRead = 1;

    int n = ReadWithin(t, buf, len, e);
    if (n == -1)
        RecvFailed(e);
    n = n < 0 ? -1 : n;
    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetTcpTransport recv %d bytes\n", n);
    return n;
}

int NetTcpTransport::ReceiveNow(char *buf, int len, Error *e)
{
    int fd = GetDescriptor();
    if (fd < 0 || dropped)
        return NetTransport::ReceiveNow(buf, len, e);
    lastRead = 1;
    ssize_t n;
    while ((n = recv(fd, buf, len > 0 ? len : 0, MSG_DONTWAIT)) < 0 && errno == EINTR)
        ;
    if (n < 0 && errno == ENOTSOCK)
        return NetTransport::ReceiveNow(buf, len, e); // a pipe, say: ask poll
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetTcpTransport recv %d bytes\n", (int)n);
    if (n < 0)
    {
        RecvFailed(e);
        return -1;
    }
    if (n == 0)
        return -1;
    if (timeout > 0)
        heard = Clock::now();
    if (inMessage)
    {
        messageBytes += n;
        messageLast = heard;
    }
    return (int)n;
}

void NetTcpTransport::Close()
{
    if (t < 0)
    {
        t = -1;
        return;
    }

    if (zqdebug.Level(DT_NET) > 0)
        Debug::Printf("NetTcpTransport %s closing %s\n", GetAddress(NAF_PORT)->Text(),
               GetPeerAddress(NAF_PORT)->Text());
    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetTcpTransport lastRead=%d\n", lastRead);

    // The serving side, having read the last message, lets its peer close
    // first: wait for one byte or end of stream.
    // Under a wait hook the wait is the host's to end.
    if (lastRead && !dropped &&
        (NetWaitHook::Current()
             ? WaitUntil(t, POLLIN, timeout > 0, Clock::now() + std::chrono::seconds(timeout)) > 0
             : timeout <= 0 || NetWaitReady(t, POLLIN, timeout) != 0))
    {
        char c;
        (void)!read(t, &c, 1);
    }

    close(t);
    t = -1;
}

void NetTcpTransport::CloseQuietly()
{
    if (t >= 0 && !dropped)
    {
        AwaitPeerClose(t, t);
        lastRead = 0; // the peer has had its chance: Close reads no more
    }
    Close();
}

bool NetTcpTransport::AwaitPeerClose(int readFd, int writeFd)
{
    // A pipe has no half to end: closing it is what the peer reads as the end.
    bool closedWrite = false;
    if (shutdown(writeFd, SHUT_WR) != 0 && errno == ENOTSOCK && writeFd != readFd)
    {
        close(writeFd);
        closedWrite = true;
    }
    // Bounded by time alone: a peer that floods us meanwhile only costs the
    // bound.
    NetDrain(readFd, NetFarewellMs, LLONG_MAX);
    return closedWrite;
}
