// Parsing and formatting of TCP address texts, IPv4 and IPv6.

#include "stdhdrs.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include "strbuf.h"
#include "error.h"
#include "msgrpc.h"
#include "netaddr.h"

// The largest port number.
static const unsigned MaxPort = 65535;

void NetErrorName(const char *text, StrBuf *out)
{
    size_t len = strlen(text);
    if (len <= (size_t)NetNameShown)
    {
        out->Set(text);
        return;
    }

    // Back off to the start of a character: the cut must not leave half of
    // one for a terminal to choke on.
    size_t cut = NetNameShown;
    while (cut > 0 && ((unsigned char)text[cut] & 0xC0) == 0x80)
        --cut;
    out->Set(text, (int)cut);
    out->Append("...");
}

static void SetNamed(Error *e, const ErrorId &id, const std::string &name)
{
    StrBuf shown;
    NetErrorName(name.c_str(), &shown);
    e->Set(id) << shown;
}

// The port in network byte order. A number is all digits within range; a
// cut-off or padded number would quietly reach some other port.
static bool ParsePort(const std::string &port, AddrType type, in_port_t *out, Error *e)
{
    unsigned lowest = type == ADDR_CONNECT ? 1 : 0;
    // A colon in the port is no service name either: most likely an IPv6
    // address written without its brackets.
    bool numeric =
        port.empty() || (port[0] >= '0' && port[0] <= '9') || port.find(':') != std::string::npos;

    if (!numeric)
    {
        servent *sv = getservbyname(port.c_str(), "tcp");
        if (!sv)
        {
            SetNamed(e, MsgRpc::TcpService, port);
            return false;
        }
        *out = (in_port_t)sv->s_port; // already in network order
        return true;
    }

    // Leading zeros are allowed ("000080" is port 80); the value is
    // checked digit by digit, so that no count of digits can overflow it.
    unsigned value = 0;
    bool ok = port.find_first_not_of("0123456789") == std::string::npos;
    for (size_t i = 0; ok && i < port.size(); i++)
    {
        value = value * 10 + (unsigned)(port[i] - '0');
        ok = value <= MaxPort;
    }
    ok = ok && value >= lowest;
    if (!ok)
    {
        StrBuf shown;
        NetErrorName(port.c_str(), &shown);
        e->Set(MsgRpc::TcpPort) << shown << (int)lowest;
        return false;
    }
    *out = htons((unsigned short)value);
    return true;
}

static void Add(std::vector<NetSockAddr> *out, const sockaddr *sa, socklen_t len)
{
    for (const NetSockAddr &a : *out)
        if (a.len == len && memcmp(&a.ss, sa, len) == 0)
            return; // a resolver may list one address several times
    NetSockAddr a = {};
    memcpy(&a.ss, sa, len);
    a.len = len;
    out->push_back(a);
}

static void AddIPv4(std::vector<NetSockAddr> *out, in_addr addr)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    Add(out, (sockaddr *)&sin, sizeof sin);
}

// Every address of `host` the resolver gives for `family`; `hints` flags
// as for getaddrinfo.
static bool Resolve(const std::string &host, int family, int flags, std::vector<NetSockAddr> *out)
{
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *res = nullptr;

    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return false;

    for (addrinfo *ai = res; ai; ai = ai->ai_next)
    {
        bool v4 = ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in);
        bool v6 = ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6);
        if (v4 || v6)
            Add(out, ai->ai_addr, v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    freeaddrinfo(res);
    return !out->empty();
}

static bool ParseHost(const std::string &host, bool bracketed, int family,
                      std::vector<NetSockAddr> *out, Error *e)
{
    if (bracketed)
    {
        // Only a numeric IPv6 address goes in brackets.
        bool v6 = Resolve(host, AF_INET6, AI_NUMERICHOST, out);
        if (v6 && family != AF_INET)
            return true;
        out->clear();
        SetNamed(e, v6 ? MsgRpc::TcpNotIPv4 : MsgRpc::TcpHost, "[" + host + "]");
        return false;
    }

    if (host.empty())
    {
        if (family == AF_INET6)
        {
            sockaddr_in6 any = {};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            Add(out, (sockaddr *)&any, sizeof any);
        }
        else
        {
            AddIPv4(out, in_addr{htonl(INADDR_ANY)});
        }
        return true;
    }

    // A text that starts with a digit is meant as a dotted address, all four
    // parts in decimal and nothing after them; one that does not convert
    // names no host we could reach.
    if (host[0] >= '0' && host[0] <= '9')
    {
        in_addr addr;
        bool v4 = inet_pton(AF_INET, host.c_str(), &addr) == 1;
        if (v4 && family != AF_INET6)
        {
            AddIPv4(out, addr);
            return true;
        }
        SetNamed(e, v4 ? MsgRpc::TcpNotIPv6 : MsgRpc::TcpHost, host);
        return false;
    }

    if (Resolve(host, family, 0, out))
        return true;
    SetNamed(e, MsgRpc::TcpHost, host);
    return false;
}

int NetTcpSplit(const char *text, AddrType type, NetAddrParts *out, Error *e)
{
    std::string all(text ? text : "");
    out->host.clear();
    out->port.clear();
    out->bracketed = false;

    if (!all.empty() && all[0] == '[')
    {
        // What is in brackets is the host, and the brackets end it: any
        // other reading would connect to one host and verify another.
        std::string::size_type close = all.find(']');
        if (close == std::string::npos)
        {
            SetNamed(e, MsgRpc::TcpNoBracket, all);
            return 0;
        }
        if (close + 1 < all.size() && all[close + 1] != ':')
        {
            SetNamed(e, MsgRpc::TcpAfterBracket, all);
            return 0;
        }
        out->bracketed = true;
        out->host = all.substr(1, close - 1);
        if (close + 1 < all.size())
            out->port = all.substr(close + 2);
        else if (type == ADDR_CHECK)
            out->port = "0";
    }
    else if (std::string::size_type colon = all.find(':'); colon != std::string::npos)
    {
        out->host = all.substr(0, colon);
        out->port = all.substr(colon + 1);
    }
    else if (type == ADDR_CHECK)
    {
        out->host = all;
        out->port = "0";
    }
    else
    {
        out->port = all;
    }
    return 1;
}

int NetTcpAddr(const char *text, AddrType type, int family, std::vector<NetSockAddr> *out, Error *e)
{
    out->clear();
    NetAddrParts parts;
    if (!NetTcpSplit(text, type, &parts, e))
        return 0;

    in_port_t portNumber = 0;
    if (!ParsePort(parts.port, type, &portNumber, e) ||
        !ParseHost(parts.host, parts.bracketed, family, out, e))
    {
        out->clear();
        return 0;
    }

    // A name is listened on at its first address; one that has IPv4
    // addresses listens where it always has, on the first of those.
    if (type != ADDR_CONNECT)
        std::stable_partition(out->begin(), out->end(),
                              [](const NetSockAddr &a) { return a.Family() == AF_INET; });

    for (NetSockAddr &a : *out)
    {
        if (a.Family() == AF_INET)
            reinterpret_cast<sockaddr_in *>(&a.ss)->sin_port = portNumber;
        else
            reinterpret_cast<sockaddr_in6 *>(&a.ss)->sin6_port = portNumber;
    }
    return 1;
}

static void FmtIPv4(const sockaddr_in *sin, int flags, StrBuf *out)
{
    if (flags & NAF_HOSTNAME)
    {
        char name[NI_MAXHOST];
        if (getnameinfo((const sockaddr *)sin, sizeof(*sin), name, sizeof(name), nullptr, 0,
                        NI_NAMEREQD) == 0)
            out->Append(name);
    }

    if (!out->Length())
    {
        const unsigned char *a = (const unsigned char *)&sin->sin_addr;
        *out << (int)a[0] << "." << (int)a[1] << "." << (int)a[2] << "." << (int)a[3];
    }
}

void NetTcpFmtAddr(const sockaddr *sa, int flags, StrBuf *out)
{
    out->Clear();
    out->Terminate();

    int port;
    if (sa->sa_family == AF_INET)
    {
        const sockaddr_in *sin = (const sockaddr_in *)sa;
        FmtIPv4(sin, flags, out);
        port = ntohs(sin->sin_port);
    }
    else if (sa->sa_family == AF_INET6)
    {
        const sockaddr_in6 *sin6 = (const sockaddr_in6 *)sa;
        port = ntohs(sin6->sin6_port);

        // An IPv4 peer of a socket listening on both families is shown as
        // the IPv4 address it is.
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr))
        {
            sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            memcpy(&sin.sin_addr, &sin6->sin6_addr.s6_addr[12], 4);
            FmtIPv4(&sin, flags, out);
        }
        else
        {
            char name[NI_MAXHOST];
            if ((flags & NAF_HOSTNAME) &&
                getnameinfo(sa, sizeof(*sin6), name, sizeof(name), nullptr, 0, NI_NAMEREQD) == 0)
                out->Append(name);
            else if (getnameinfo(sa, sizeof(*sin6), name, sizeof(name), nullptr, 0,
                                 NI_NUMERICHOST) == 0)
                *out << "[" << name << "]";
            else
                out->Set("unknown");
        }
    }
    else
    {
        out->Set("unknown");
        return;
    }

    if (flags & NAF_PORT)
        *out << ":" << port;
}
