// Parsing and formatting of IPv4 TCP address texts.

#include "stdhdrs.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "strbuf.h"
#include "error.h"
#include "msgrpc.h"
#include "netaddr.h"

// Leading decimal digits of `p`, kept to their low 16 bits as they are read,
// so that any number of digits is safe and the result is the number's value
// modulo 65536.
static unsigned short PortNumber(const char *p)
{
    unsigned port = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        port = (port * 10 + (*p - '0')) & 0xffff;
    return (unsigned short)port;
}

static bool SetPort(const std::string &port, sockaddr_in *sin, Error *e)
{
    if (port.empty())
        return true;

    if (port[0] >= '0' && port[0] <= '9')
    {
        sin->sin_port = htons(PortNumber(port.c_str()));
        return true;
    }

    servent *sv = getservbyname(port.c_str(), "tcp");
    if (!sv)
    {
        e->Set(MsgRpc::TcpService) << port.c_str();
        return false;
    }
    sin->sin_port = (in_port_t)sv->s_port; // already in network order
    return true;
}

static bool SetHost(const std::string &host, sockaddr_in *sin, Error *e)
{
    if (host.empty())
        return true;

    // A text that starts with a digit is meant as a dotted address; one that
    // does not convert names no host we could reach.
    if (host[0] >= '0' && host[0] <= '9')
    {
        if (inet_aton(host.c_str(), &sin->sin_addr))
            return true;
        e->Set(MsgRpc::TcpHost) << host.c_str();
        return false;
    }

    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;

    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
    {
        e->Set(MsgRpc::TcpHost) << host.c_str();
        return false;
    }

    for (addrinfo *ai = res; ai; ai = ai->ai_next)
    {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in))
        {
            sin->sin_addr = ((sockaddr_in *)ai->ai_addr)->sin_addr;
            freeaddrinfo(res);
            return true;
        }
    }

    freeaddrinfo(res);
    e->Set(MsgRpc::TcpHost) << host.c_str();
    return false;
}

int NetTcpAddr(char *text, AddrType type, sockaddr_in *sin, Error *e)
{
    std::string all(text);
    std::string host;
    std::string port;

    std::string::size_type colon = all.find(':');
    if (colon != std::string::npos)
    {
        host = all.substr(0, colon);
        port = all.substr(colon + 1);
    }
    else if (type == ADDR_CHECK)
    {
        host = all;
        port = "0";
    }
    else
    {
        port = all;
    }

    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;

    return SetPort(port, sin, e) && SetHost(host, sin, e);
}

void NetTcpFmtAddr(sockaddr_in *sin, int flags, StrBuf *out)
{
    out->Clear();
    out->Terminate();

    if (flags & NAF_HOSTNAME)
    {
        char name[NI_MAXHOST];
        if (getnameinfo((sockaddr *)sin, sizeof(*sin), name, sizeof(name), nullptr, 0,
                        NI_NAMEREQD) == 0)
            out->Append(name);
    }

    if (!out->Length())
    {
        const unsigned char *a = (const unsigned char *)&sin->sin_addr;
        *out << (int)a[0] << "." << (int)a[1] << "." << (int)a[2] << "." << (int)a[3];
    }

    if (flags & NAF_PORT)
        *out << ":" << (int)ntohs(sin->sin_port);
}
