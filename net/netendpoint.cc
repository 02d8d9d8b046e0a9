// Choosing the endpoint kind from the prefix of an address text.

#include "stdhdrs.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "error.h"
#include "netendpoint.h"
#include "nettcp.h"
#include "netstdio.h"
#include "nettls.h"

// The prefixes that choose the kind of endpoint, and for TCP the address
// family. Only "rsh:" with its colon starts a command: a host may well be
// called "rshbox".
struct KindPrefix
{
    const char *prefix;
    bool command;
    int family;
};

static const KindPrefix kindPrefixes[] = {
    {"rsh:", true, AF_UNSPEC},
    {"tcp:", false, AF_UNSPEC},
    {"tcp4:", false, AF_INET},
    {"tcp6:", false, AF_INET6},
};

NetEndPoint *NetEndPoint::Create(const char *addr, Error *e)
{
    if (!addr)
        addr = "";
    if (strncmp(addr, "tls:", 4) == 0)
        return new NetTlsEndPoint(addr + 4, e);

    const KindPrefix *kind = nullptr;
    for (const KindPrefix &k : kindPrefixes)
        if (strncmp(addr, k.prefix, strlen(k.prefix)) == 0)
            kind = &k;

    NetTcpEndPoint *ep;
    if (kind && kind->command)
        ep = new NetStdioEndPoint(e);
    else
        ep = new NetTcpEndPoint(e);
    if (kind)
        ep->SetFamily(kind->family);

    ep->addr.Set(kind ? addr + strlen(kind->prefix) : addr);
    return ep;
}

NetEndPoint::~NetEndPoint() = default;

NetTransport::~NetTransport() = default;

int NetTransport::ReceiveNow(char *buf, int len, Error *e)
{
    int fd = GetDescriptor();
    if (fd < 0)
        return 0;
    pollfd p = {fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR)
        ;
    if (r <= 0)
        return 0;
    int n = Receive(buf, len, e);
    return n > 0 && !e->Test() ? n : -1;
}
