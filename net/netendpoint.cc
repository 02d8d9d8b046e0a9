// Choosing the endpoint kind from the prefix of an address text.

#include "stdhdrs.h"

#include "error.h"
#include "netendpoint.h"
#include "nettcp.h"
#include "netstdio.h"
#include "nettls.h"

// True when `text` starts with the three-letter `prefix` and its first ':',
// if it has one, comes right after it. Sets `rest` to what follows the ':'
// (the whole text when there is none).
static bool HasKindPrefix(const char *text, const char *prefix, const char **rest)
{
    if (strncmp(text, prefix, 3) != 0)
        return false;

    const char *colon = strchr(text, ':');
    if (colon && colon != text + 3)
        return false;

    *rest = colon ? colon + 1 : text;
    return true;
}

NetEndPoint *NetEndPoint::Create(const char *addr, Error *e)
{
    if (!addr)
        addr = "";

    const char *rest = addr;
    NetEndPoint *ep;

    if (strncmp(addr, "tls:", 4) == 0)
        ep = new NetTlsEndPoint(rest = addr + 4, e);
    else if (HasKindPrefix(addr, "rsh", &rest))
        ep = new NetStdioEndPoint(e);
    else if (HasKindPrefix(addr, "tcp", &rest))
        ep = new NetTcpEndPoint(e);
    else
        ep = new NetTcpEndPoint(e);

    ep->addr.Set(rest);
    return ep;
}

NetEndPoint::~NetEndPoint() = default;

NetTransport::~NetTransport() = default;
