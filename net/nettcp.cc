// TCP endpoint and transport over IPv4 stream sockets.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "strbuf.h"
#include "error.h"
#include "msgrpc.h"
#include "debug.h"
#include "nettcp.h"

// Backlog of the listening socket: a client kit serves few connections.
static const int ListenBacklog = 10;

// Every socket is made close-on-exec, so that a child started by the command
// pipe or the file-handling side does not keep a connection open behind the
// process's back.
static int NewSocket()
{
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

static void SetOption(int fd, int option)
{
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, option, &one, sizeof(one));
}

// The display text of the local or the peer address of `fd`, or "unknown"
// when the system cannot tell or the descriptor is not an IPv4 socket.
static StrPtr *SocketAddress(int fd, bool peer, int flags, StrBuf *out)
{
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    int r =
        peer ? getpeername(fd, (sockaddr *)&sin, &len) : getsockname(fd, (sockaddr *)&sin, &len);

    if (r < 0 || len != sizeof(sin) || sin.sin_family != AF_INET)
        out->Set("unknown");
    else
        NetTcpFmtAddr(&sin, flags, out);
    return out;
}

int NetWaitReady(int fd, short events, int seconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);

    for (;;)
    {
        int ms = -1;
        if (seconds > 0)
        {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            ms = (int)std::min<long long>(std::max<long long>(left.count(), 0), INT_MAX);
        }

        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Connects `fd` to `sa`, giving up after `seconds` (0: as long as the system
// takes). 0 on success; -1 with errno set otherwise, ETIMEDOUT when the time
// ran out.
static int ConnectWithin(int fd, const sockaddr *sa, socklen_t len, int seconds)
{
    if (seconds <= 0)
        return connect(fd, sa, len);

    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;

    int r = connect(fd, sa, len);
    if (r < 0 && errno == EINPROGRESS)
    {
        int ready = NetWaitReady(fd, POLLOUT, seconds);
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

NetTcpEndPoint::NetTcpEndPoint(Error *) : s(-1) {}

NetTcpEndPoint::~NetTcpEndPoint()
{
    Unlisten();
}

StrPtr *NetTcpEndPoint::GetListenAddress(int flags)
{
    return SocketAddress(s, false, flags, &listenAddr);
}

NetTransport *NetTcpEndPoint::Connect(Error *e)
{
    sockaddr_in sin;
    if (NetTcpAddr(addr.Text(), ADDR_CONNECT, &sin, e))
    {
        int fd = NewSocket();
        if (fd < 0)
        {
            e->Net("socket", addr.Text());
        }
        else
        {
            if (zqdebug.Level(DT_NET) > 4)
                printf("NetTcpEndpoint connect on %d\n", fd);

            if (ConnectWithin(fd, (sockaddr *)&sin, sizeof(sin), timeout) == 0)
            {
                SetOption(fd, SO_KEEPALIVE);
                signal(SIGPIPE, SIG_IGN);
                NetTcpTransport *t = new NetTcpTransport(fd);
                HandTimeout(t);
                return t;
            }
            if (errno == ETIMEDOUT && timeout > 0)
                e->Set(MsgRpc::ConnectTimeout) << addr << timeout;
            else
                e->Net("connect", addr.Text());
            close(fd);
        }
    }

    e->Set(MsgRpc::TcpConnect) << addr;
    return nullptr;
}

void NetTcpEndPoint::Listen(Error *e)
{
    // A socket left from an earlier Listen or ListenCheck would leak.
    Unlisten();

    sockaddr_in sin;
    if (NetTcpAddr(addr.Text(), ADDR_LISTEN, &sin, e))
    {
        s = NewSocket();
        if (s < 0)
        {
            e->Net("socket", addr.Text());
        }
        else
        {
            SetOption(s, SO_REUSEADDR);
            if (bind(s, (sockaddr *)&sin, sizeof(sin)) < 0)
            {
                e->Net("bind", addr.Text());
            }
            else
            {
                (void)listen(s, ListenBacklog);
                signal(SIGPIPE, SIG_IGN);
                if (zqdebug.Level(DT_NET) > 0)
                    printf("NetTcpEndPoint %s listening\n", GetListenAddress(NAF_PORT)->Text());
                return;
            }
        }
    }

    e->Set(MsgRpc::TcpListen) << addr;
}

void NetTcpEndPoint::ListenCheck(Error *e)
{
    Unlisten();

    sockaddr_in sin;
    if (!NetTcpAddr(addr.Text(), ADDR_CHECK, &sin, e))
        return;

    s = NewSocket();
    if (s < 0)
        e->Net("socket", addr.Text());
    else if (bind(s, (sockaddr *)&sin, sizeof(sin)) < 0)
        e->Net("bind", addr.Text());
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
        printf("NetTcpEndpoint accept on %d\n", s);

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

    SetOption(fd, SO_KEEPALIVE);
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
        printf("NetTcpTransport %s connected to %s\n", GetAddress(NAF_PORT)->Text(),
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
    peerName.Set(peer ? peer : "");
}

void NetTcpTransport::TimedOut(const ErrorId &id, Error *e)
{
    if (!peerName.Length())
        peerName.Set(GetPeerAddress(NAF_PORT));
    e->Set(id) << peerName << timeout;
    Drop();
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
        printf("NetTcpTransport send %d bytes\n", len);

    if (timeout > 0)
    {
        SendWithin(t, buf, len, e);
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

void NetTcpTransport::SendWithin(int fd, char *buf, int len, Error *e)
{
    if (len < 0)
    {
        errno = 0;
        SendFailed(e);
        return;
    }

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
            n = 0;
            errno = EAGAIN;
        }
        if (n > 0)
        {
            buf += n;
            len -= (int)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
            SendFailed(e);
            return;
        }

        int ready = NetWaitReady(fd, POLLOUT, timeout);
        if (ready == 0)
        {
            TimedOut(MsgRpc::SendTimeout, e);
            return;
        }
        if (ready < 0)
        {
            SendFailed(e);
            return;
        }
    }
}

int NetTcpTransport::ReadOnce(int fd, char *buf, int len, Error *e)
{
    if (timeout > 0 && !dropped)
    {
        int ready = NetWaitReady(fd, POLLIN, timeout);
        if (ready == 0)
        {
            TimedOut(MsgRpc::RecvTimeout, e);
            return -1;
        }
        // A failed poll leaves the read to report the descriptor's state.
    }

    int n = (int)read(fd, buf, len > 0 ? len : 0);
    if (n < 0)
    {
        e->Net("read", "socket");
        e->Set(MsgRpc::TcpRecv);
    }
    return n;
}

int NetTcpTransport::Receive(char *buf, int len, Error *e)
{
    lastRead = 1;

    int n = ReadOnce(t, buf, len, e);
    if (zqdebug.Level(DT_NET) > 4)
        printf("NetTcpTransport recv %d bytes\n", n);
    return n;
}

void NetTcpTransport::Close()
{
    if (t < 0)
    {
        t = -1;
        return;
    }

    if (zqdebug.Level(DT_NET) > 0)
        printf("NetTcpTransport %s closing %s\n", GetAddress(NAF_PORT)->Text(),
               GetPeerAddress(NAF_PORT)->Text());
    if (zqdebug.Level(DT_NET) > 4)
        printf("NetTcpTransport lastRead=%d\n", lastRead);

    // The serving side, having read the last message, lets its peer close
    // first: wait for one byte or end of stream.
    if (lastRead && !dropped && (timeout <= 0 || NetWaitReady(t, POLLIN, timeout) != 0))
    {
        char c;
        (void)!read(t, &c, 1);
    }

    close(t);
    t = -1;
}
