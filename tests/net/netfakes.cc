#include "stdhdrs.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "msgrpc.h"
#include "nettcp.h"
#include "netfakes.h"

FakeTransport::~FakeTransport()
{
    if (destroyed)
        *destroyed = true;
}

StrPtr *FakeTransport::GetAddress(int)
{
    local.Set("fake-local");
    return &local;
}

StrPtr *FakeTransport::GetPeerAddress(int)
{
    peer.Set("fake-peer");
    return &peer;
}

void FakeTransport::Send(char *buf, int len, Error *e)
{
    // The counter advances on failing calls too, so failSendAt = 1 fails the second call only and
    // -1 matches none. A failed piece is not recorded, so later entries in sent sit one below
    // their call index.
    if (sendCalls++ == failSendAt)
    {
        errno = EPIPE;
        e->Net("write", "socket");
        e->Set(MsgRpc::TcpSend);
        return;
    }
    sent.emplace_back(buf, len);
    // Kept for comparing addresses only; the caller's buffer may be gone by the time a test looks.
    sentFrom.push_back(buf);
}

int FakeTransport::Receive(char *buf, int len, Error *e)
{
    if (recvCalls++ == failRecvAt)
    {
        errno = ECONNRESET;
        e->Net("read", "socket");
        e->Set(MsgRpc::TcpRecv);
        return -1;
    }

    // A negative len counts as 0 rather than turning into a huge size_t. With 10 bytes left, len 8
    // and maxChunk 3, the call hands out 3 and leaves 7.
    size_t n = std::min(input.size(), (size_t)std::max(len, 0));
    if (maxChunk > 0)
        n = std::min(n, (size_t)maxChunk);
    memcpy(buf, input.data(), n);
    input.erase(0, n);
    return (int)n;
}

std::string FakeTransport::SentBytes() const
{
    std::string all;
    for (const std::string &piece : sent)
        all += piece;
    return all;
}

SocketPair::SocketPair()
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0)
        ADD_FAILURE() << "socketpair: " << strerror(errno);
}

SocketPair::~SocketPair()
{
    for (int &f : fd)
        if (f >= 0)
            close(f);
}

int SocketPair::Release(int i)
{
    int f = fd[i];
    // The destructor skips negative entries, so the caller now has to close this end.
    fd[i] = -1;
    return f;
}

LoopbackListener::LoopbackListener()
{
    Error e;
    endpoint = NetEndPoint::Create("127.0.0.1:0", &e);
    endpoint->Listen(&e);
    if (e.Test())
    {
        ADD_FAILURE() << "listen: " << ErrorText(e);
        return;
    }

    // The listen address text ends in ":<port>".
    std::string text = endpoint->GetListenAddress(NAF_PORT)->Text();
    port = atoi(text.c_str() + text.rfind(':') + 1);
}

LoopbackListener::~LoopbackListener()
{
    delete endpoint;
}

std::string LoopbackListener::Address() const
{
    return "127.0.0.1:" + std::to_string(port);
}

SilentListener::SilentListener(int backlog)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // The port in sin is still 0, so bind lets the system choose one and getsockname then writes
    // it back into sin.
    if (fd < 0 || bind(fd, (sockaddr *)&sin, sizeof sin) < 0 || listen(fd, backlog) < 0 ||
        getsockname(fd, (sockaddr *)&sin, &len) < 0)
    {
        ADD_FAILURE() << "listener: " << strerror(errno);
        return;
    }
    port = ntohs(sin.sin_port);
}

SilentListener::~SilentListener()
{
    if (fd >= 0)
        close(fd);
}

std::string SilentListener::Address() const
{
    return "127.0.0.1:" + std::to_string(port);
}

namespace
{
struct TcpPeek : NetTcpTransport
{
    using NetTcpTransport::t;
};
} // namespace

int DescriptorOf(NetTransport *t)
{
    // Naming the member through TcpPeek gets past its access control, yet the pointer has the base
    // class's member type, so no TcpPeek object is needed.
    return static_cast<NetTcpTransport *>(t)->*(&TcpPeek::t);
}

std::string ErrorText(const Error &e)
{
    StrBuf buf;
    e.Fmt(buf, EF_PLAIN);
    return std::string(buf.Text(), buf.Length());
}

int CountOpenFds()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (dirent *de = readdir(d))
        if (de->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1; // the directory stream's own descriptor
}

bool WriteAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size())
    {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

std::string ReadAll(int fd, size_t max)
{
    std::string all;
    char buf[8192];
    while (all.size() < max)
    {
        // Capping the request keeps the result from exceeding max.
        ssize_t n = read(fd, buf, std::min(sizeof(buf), max - all.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(buf, n);
    }
    return all;
}

bool HaveIPv6Loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    // A socket can be created even where ::1 is not configured, so only the bind settles it.
    bool ok = bind(fd, (sockaddr *)&sin6, sizeof sin6) == 0;
    close(fd);
    return ok;
}

TcpPair::TcpPair()
{
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(listener.Address().c_str(), &e));
    if (ep)
        client.reset(ep->Connect(&e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    server.reset(listener.endpoint->Accept(&e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TcpPair::~TcpPair() = default;

int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr *)&sin, sizeof sin) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}
