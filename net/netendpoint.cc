// Choosing the endpoint kind from the prefix of an address text.

#include "stdhdrs.h"

#include <sys/socket.h>

#include "error.h"
#include "netendpoint.h"
#include "nettcp.h"
#include "netstdio.h"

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
