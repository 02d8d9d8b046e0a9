// Address texts: choosing the endpoint kind, parsing TCP addresses, and
// formatting socket addresses.

#include "stdhdrs.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "netendpoint.h"
#include "nettcp.h"
#include "netstdio.h"
#include "netfakes.h"

namespace
{

struct KindCase
{
    const char *text;
    bool pipe; // a command-pipe endpoint, else TCP
    const char *address;
};

const KindCase kindCases[] = {
    {"1666", false, "1666"},
    {"server:1666", false, "server:1666"},
    {"tcp:server:1666", false, "server:1666"},
    {"tcpserver:1666", false, "tcpserver:1666"}, // first ':' is not the fourth character
    {"tcp", false, "tcp"},
    {"tcp:", false, ""},
    {"rsh:serverd -i", true, "serverd -i"},
    {"rshd", true, "rshd"},
    {"rsh", true, "rsh"},
    {"rsh:", true, ""},
    {"rsh:a:b", true, "a:b"},
    {"rshx:1", false, "rshx:1"},
    {"RSH:x", false, "RSH:x"}, // the prefixes are case-sensitive
    {"TCP:x:1", false, "TCP:x:1"},
    {"", false, ""},
};

TEST(NetEndPointCreate, PrefixChoosesKindAndStripsIt)
{
    for (const KindCase &c : kindCases)
    {
        SCOPED_TRACE(c.text);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(c.text, &e));
        ASSERT_NE(ep, nullptr);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(dynamic_cast<NetStdioEndPoint *>(ep.get()) != nullptr, c.pipe);
        EXPECT_NE(dynamic_cast<NetTcpEndPoint *>(ep.get()), nullptr);
        EXPECT_EQ(ep->IsSingle(), c.pipe ? 1 : 0);
        EXPECT_STREQ(ep->GetAddress()->Text(), c.address);
        EXPECT_EQ(ep->GetAddress()->Length(), (int)strlen(c.address));
    }
}

TEST(NetEndPointCreate, NoListeningSocketGivesUnknownListenAddress)
{
    Error e;
    std::unique_ptr<NetEndPoint> tcp(NetEndPoint::Create("127.0.0.1:0", &e));
    std::unique_ptr<NetEndPoint> pipe(NetEndPoint::Create("rsh:cat", &e));
    EXPECT_STREQ(tcp->GetListenAddress(NAF_PORT)->Text(), "unknown");
    EXPECT_STREQ(pipe->GetListenAddress(NAF_PORT)->Text(), "unknown");
}

std::string Dotted(const sockaddr_in &sin)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf));
    return buf;
}

struct ParseCase
{
    const char *text;
    AddrType type;
    const char *host; // expected dotted address, or null for a failure
    int port;
    const char *error; // expected error text on failure
};

const ParseCase parseCases[] = {
    {"1666", ADDR_CONNECT, "0.0.0.0", 1666, nullptr},
    {"1666", ADDR_LISTEN, "0.0.0.0", 1666, nullptr},
    {":1666", ADDR_CONNECT, "0.0.0.0", 1666, nullptr},
    {"127.0.0.1:", ADDR_CONNECT, "127.0.0.1", 0, nullptr},
    {"", ADDR_CONNECT, "0.0.0.0", 0, nullptr},
    {"10.1.2.3:1666", ADDR_CONNECT, "10.1.2.3", 1666, nullptr},
    {"255.255.255.255:1", ADDR_CONNECT, "255.255.255.255", 1, nullptr},
    {"127.1:5", ADDR_CONNECT, "127.0.0.1", 5, nullptr},
    {"localhost:5", ADDR_CONNECT, "127.0.0.1", 5, nullptr},
    {"10.1.2.3:1666:99", ADDR_CONNECT, "10.1.2.3", 1666, nullptr}, // more colons stay in the port
    // Port numbers keep their low 16 bits; trailing non-digits are ignored.
    {"1.2.3.4:65535", ADDR_CONNECT, "1.2.3.4", 65535, nullptr},
    {"1.2.3.4:65536", ADDR_CONNECT, "1.2.3.4", 0, nullptr},
    {"1.2.3.4:65537", ADDR_CONNECT, "1.2.3.4", 1, nullptr},
    {"1.2.3.4:99999999999999999999", ADDR_CONNECT, "1.2.3.4", 65535, nullptr},
    {"1.2.3.4:12ab", ADDR_CONNECT, "1.2.3.4", 12, nullptr},
    // Without a colon the listen check reads a host, the others a port.
    {"localhost", ADDR_CHECK, "127.0.0.1", 0, nullptr},
    {"127.0.0.1", ADDR_CHECK, "127.0.0.1", 0, nullptr},
    {"localhost", ADDR_LISTEN, nullptr, 0, "localhost: service unknown."},
    {"localhost", ADDR_CONNECT, nullptr, 0, "localhost: service unknown."},
    {"1.2.3.4:nosuchservice", ADDR_CONNECT, nullptr, 0, "nosuchservice: service unknown."},
    {"nosuchhost.invalid:1", ADDR_CONNECT, nullptr, 0, "nosuchhost.invalid: host unknown."},
    {"nosuchhost.invalid", ADDR_CHECK, nullptr, 0, "nosuchhost.invalid: host unknown."},
    // A host that starts with a digit but is no dotted address.
    {"1.2.3.x:1", ADDR_CONNECT, nullptr, 0, "1.2.3.x: host unknown."},
    {"1.2.3.4.5:1", ADDR_CONNECT, nullptr, 0, "1.2.3.4.5: host unknown."},
    // The service is looked up first, so a bad service hides a bad host.
    {"nosuchhost.invalid:nosuchservice", ADDR_CONNECT, nullptr, 0,
     "nosuchservice: service unknown."},
};

TEST(NetTcpAddr, ParsesTheTable)
{
    for (const ParseCase &c : parseCases)
    {
        SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.type));
        std::string text = c.text;
        sockaddr_in sin;
        memset(&sin, 0xAB, sizeof(sin));
        Error e;
        EXPECT_EQ(NetTcpAddr(&text[0], c.type, &sin, &e), c.host ? 1 : 0);
        EXPECT_EQ(text, c.text); // the text is left alone

        if (!c.host)
        {
            ASSERT_TRUE(e.Test());
            EXPECT_TRUE(e.IsFatal());
            EXPECT_EQ(ErrorText(e), c.error);
            continue;
        }

        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(Dotted(sin), c.host);
        EXPECT_EQ(ntohs(sin.sin_port), c.port);
        const unsigned char zero[sizeof(sin.sin_zero)] = {};
        EXPECT_EQ(memcmp(sin.sin_zero, zero, sizeof(zero)), 0);
    }
}

TEST(NetTcpAddr, ServiceNameGivesItsPort)
{
    servent *ftp = getservbyname("ftp", "tcp");
    if (!ftp)
        GTEST_SKIP() << "no services database entry for ftp";

    char text[] = "127.0.0.1:ftp";
    sockaddr_in sin;
    Error e;
    NetTcpAddr(text, ADDR_CONNECT, &sin, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(sin.sin_port, ftp->s_port);
    EXPECT_EQ(Dotted(sin), "127.0.0.1");
}

TEST(NetTcpFmtAddr, FlagsChooseNameAndPort)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(1666);
    inet_pton(AF_INET, "10.1.2.3", &sin.sin_addr);

    struct
    {
        int flags;
        const char *text;
    } cases[] = {
        {0, "10.1.2.3"},
        {NAF_PORT, "10.1.2.3:1666"},
    };

    StrBuf out;
    out.Set("old text is replaced");
    for (const auto &c : cases)
    {
        NetTcpFmtAddr(&sin, c.flags, &out);
        EXPECT_STREQ(out.Text(), c.text);
        EXPECT_EQ(out.Length(), (int)strlen(c.text));
    }

    sin.sin_port = htons(65535);
    inet_pton(AF_INET, "255.0.0.200", &sin.sin_addr);
    NetTcpFmtAddr(&sin, NAF_PORT, &out);
    EXPECT_STREQ(out.Text(), "255.0.0.200:65535"); // bytes and port unsigned
}

TEST(NetTcpFmtAddr, NameLookupFallsBackToNumbers)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(7);
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);

    // What the system's own lookup yields is the expected name.
    char name[NI_MAXHOST];
    std::string expect = "127.0.0.1";
    if (getnameinfo((sockaddr *)&sin, sizeof(sin), name, sizeof(name), nullptr, 0, NI_NAMEREQD) ==
        0)
        expect = name;

    StrBuf out;
    NetTcpFmtAddr(&sin, NAF_HOSTNAME | NAF_PORT, &out);
    EXPECT_EQ(std::string(out.Text()), expect + ":7");
    NetTcpFmtAddr(&sin, NAF_HOSTNAME, &out);
    EXPECT_EQ(std::string(out.Text()), expect);

    // An address of the documentation range has no name.
    inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
    NetTcpFmtAddr(&sin, NAF_HOSTNAME | NAF_PORT, &out);
    EXPECT_STREQ(out.Text(), "192.0.2.1:7");
}

} // namespace
