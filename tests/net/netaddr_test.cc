// Address texts: choosing the endpoint kind, parsing TCP addresses, and
// formatting socket addresses.

#include "stdhdrs.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strbuf.h"
#include "error.h"
#include "netendpoint.h"
#include "nettcp.h"
#include "netstdio.h"
#include "netfakes.h"

namespace
{

// One row pairs an endpoint text with what Create must make of it: the kind of endpoint, and the
// address left once a recognised prefix is gone.
struct KindCase
{
    const char *text;
    bool pipe; // a command-pipe endpoint, else TCP
    // Must not be null, because the test takes its strlen. An empty string means that nothing
    // followed the prefix.
    const char *address;
};

// A prefix counts only when it is complete with its colon. "tcp4:server:1666" loses its first five
// characters and becomes "server:1666", while "tcp6x:1" matches no prefix and is kept whole. Only
// one prefix is taken off, so the later colons in "rsh:a:b" stay in the address.
const KindCase kindCases[] = {
    {"1666", false, "1666"},
    {"server:1666", false, "server:1666"},
    {"tcp:server:1666", false, "server:1666"},
    {"tcpserver:1666", false, "tcpserver:1666"}, // first ':' is not the fourth character
    {"tcp", false, "tcp"},
    {"tcp:", false, ""},
    {"tcp4:server:1666", false, "server:1666"},
    {"tcp6:[::1]:1666", false, "[::1]:1666"},
    {"tcp6x:1", false, "tcp6x:1"},
    {"rsh:serverd -i", true, "serverd -i"},
    // Only "rsh:" starts a command: a host may be called rshbox.
    {"rshd", false, "rshd"},
    {"rshbox:1666", false, "rshbox:1666"},
    {"rsh", false, "rsh"},
    {"rsh:", true, ""},
    {"rsh:a:b", true, "a:b"},
    {"rshx:1", false, "rshx:1"},
    {"RSH:x", false, "RSH:x"}, // the prefixes are case-sensitive
    {"TCP:x:1", false, "TCP:x:1"},
    {"", false, ""},
};

// The two kinds are told apart by the cast to NetStdioEndPoint alone. The cast to NetTcpEndPoint
// must succeed for both, since a command-pipe endpoint is expected to be a NetTcpEndPoint too.
TEST(NetEndPointCreate, PrefixChoosesKindAndStripsIt)
{
    for (const KindCase &c : kindCases)
    {
        SCOPED_TRACE(c.text);
        // A fresh Error for each row keeps a failure in one row from showing up in the next.
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(c.text, &e));
        // An assertion rather than an expectation, because the lines below dereference the
        // endpoint. It ends the whole test, so later rows are not tried.
        ASSERT_NE(ep, nullptr);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(dynamic_cast<NetStdioEndPoint *>(ep.get()) != nullptr, c.pipe);
        EXPECT_NE(dynamic_cast<NetTcpEndPoint *>(ep.get()), nullptr);
        EXPECT_EQ(ep->IsSingle(), c.pipe ? 1 : 0);
        EXPECT_STREQ(ep->GetAddress()->Text(), c.address);
        // The text comparison stops at the first NUL, so the stored length needs its own check; a
        // length that still counted the prefix would pass the line above.
        EXPECT_EQ(ep->GetAddress()->Length(), (int)strlen(c.address));
    }
}

// Neither endpoint has been told to listen, so there is no socket to ask for an address. The
// answer must be the fixed word, not the text that the endpoint was created from.
TEST(NetEndPointCreate, NoListeningSocketGivesUnknownListenAddress)
{
    Error e;
    std::unique_ptr<NetEndPoint> tcp(NetEndPoint::Create("127.0.0.1:0", &e));
    std::unique_ptr<NetEndPoint> pipe(NetEndPoint::Create("rsh:cat", &e));
    EXPECT_STREQ(tcp->GetListenAddress(NAF_PORT)->Text(), "unknown");
    EXPECT_STREQ(pipe->GetListenAddress(NAF_PORT)->Text(), "unknown");
}

// The first address of a parse as NetTcpFmtAddr shows it, and its port.
std::string Shown(const NetSockAddr &a)
{
    StrBuf out;
    // Flags of 0 leave out the port and ask for no name lookup, so the result is a numeric host,
    // with brackets when it is IPv6.
    NetTcpFmtAddr(a.Get(), 0, &out);
    return out.Text();
}

// Expects an IPv4 or IPv6 address: whatever is not AF_INET is read as a sockaddr_in6.
int PortOf(const NetSockAddr &a)
{
    // Both structures hold the port in network byte order. 1666 is 0x0682, which a little-endian
    // machine would read as 0x8206, or 33286, without ntohs.
    return a.Family() == AF_INET ? ntohs(((const sockaddr_in *)a.Get())->sin_port)
                                 : ntohs(((const sockaddr_in6 *)a.Get())->sin6_port);
}

// One row is a call of NetTcpAddr and its outcome. A row describes either a success, through host
// and port, or a failure, through error.
struct ParseCase
{
    const char *text;
    AddrType type;
    int family;
    // Null also selects the failure branch of the test, where port is ignored and error has to be
    // set.
    const char *host; // the first address as shown, or null for a failure
    int port;
    const char *error; // expected error text on failure
};

// Short names keep the table rows readable. ANY leaves the family open, while the other two
// restrict the parse to one family.
const int ANY = AF_UNSPEC;
const int V4 = AF_INET;
const int V6 = AF_INET6;

const ParseCase parseCases[] = {
    {"1666", ADDR_CONNECT, ANY, "0.0.0.0", 1666, nullptr},
    {"1666", ADDR_LISTEN, ANY, "0.0.0.0", 1666, nullptr},
    {":1666", ADDR_CONNECT, ANY, "0.0.0.0", 1666, nullptr},
    {"127.0.0.1:", ADDR_LISTEN, ANY, "127.0.0.1", 0, nullptr},
    {"", ADDR_LISTEN, ANY, "0.0.0.0", 0, nullptr},
    {"", ADDR_LISTEN, V6, "[::]", 0, nullptr},
    {"10.1.2.3:1666", ADDR_CONNECT, ANY, "10.1.2.3", 1666, nullptr},
    {"10.1.2.3:1666", ADDR_CONNECT, V4, "10.1.2.3", 1666, nullptr},
    {"255.255.255.255:1", ADDR_CONNECT, ANY, "255.255.255.255", 1, nullptr},
    // Leading zeros in a port are no other number.
    {"1.2.3.4:000080", ADDR_CONNECT, ANY, "1.2.3.4", 80, nullptr},
    {"1.2.3.4:0000000000065535", ADDR_CONNECT, ANY, "1.2.3.4", 65535, nullptr},
    {"localhost:5", ADDR_CONNECT, V4, "127.0.0.1", 5, nullptr},
    {"1.2.3.4:65535", ADDR_CONNECT, ANY, "1.2.3.4", 65535, nullptr},
    {"1.2.3.4:0", ADDR_LISTEN, ANY, "1.2.3.4", 0, nullptr},
    // IPv6 goes in brackets, with or without a port.
    {"[::1]:1666", ADDR_CONNECT, ANY, "[::1]", 1666, nullptr},
    {"[2001:db8::1]:1666", ADDR_CONNECT, V6, "[2001:db8::1]", 1666, nullptr},
    {"[::]:0", ADDR_LISTEN, ANY, "[::]", 0, nullptr},
    {"[::1]", ADDR_CHECK, ANY, "[::1]", 0, nullptr},
    {"[::1]:", ADDR_LISTEN, ANY, "[::1]", 0, nullptr},
    // A port is all digits and in range; 0 only to listen.
    {"1.2.3.4:65536", ADDR_CONNECT, ANY, nullptr, 0,
     "Port '65536' is not a number from 1 to 65535."},
    {"1.2.3.4:82196", ADDR_LISTEN, ANY, nullptr, 0,
     "Port '82196' is not a number from 0 to 65535."},
    {"1.2.3.4:99999999999999999999", ADDR_CONNECT, ANY, nullptr, 0,
     "Port '99999999999999999999' is not a number from 1 to 65535."},
    {"127.0.0.1:16660xyz", ADDR_CONNECT, ANY, nullptr, 0,
     "Port '16660xyz' is not a number from 1 to 65535."},
    {"1.2.3.4:0", ADDR_CONNECT, ANY, nullptr, 0, "Port '0' is not a number from 1 to 65535."},
    {"127.0.0.1:", ADDR_CONNECT, ANY, nullptr, 0, "Port '' is not a number from 1 to 65535."},
    {"", ADDR_CONNECT, ANY, nullptr, 0, "Port '' is not a number from 1 to 65535."},
    {"10.1.2.3:1666:99", ADDR_CONNECT, ANY, nullptr, 0,
     "Port '1666:99' is not a number from 1 to 65535."},
    // An IPv6 address without brackets cannot be told from its port.
    {"::1:1666", ADDR_CONNECT, ANY, nullptr, 0, "Port ':1:1666' is not a number from 1 to 65535."},
    // Without a colon the listen check reads a host, the others a port.
    {"localhost", ADDR_CHECK, V4, "127.0.0.1", 0, nullptr},
    {"127.0.0.1", ADDR_CHECK, ANY, "127.0.0.1", 0, nullptr},
    {"localhost", ADDR_LISTEN, ANY, nullptr, 0, "localhost: service unknown."},
    {"localhost", ADDR_CONNECT, ANY, nullptr, 0, "localhost: service unknown."},
    {"1.2.3.4:nosuchservice", ADDR_CONNECT, ANY, nullptr, 0, "nosuchservice: service unknown."},
    {"nosuchhost.invalid:1", ADDR_CONNECT, ANY, nullptr, 0, "nosuchhost.invalid: host unknown."},
    {"nosuchhost.invalid", ADDR_CHECK, ANY, nullptr, 0, "nosuchhost.invalid: host unknown."},
    // A host that starts with a digit but is no dotted address.
    {"1.2.3.x:1", ADDR_CONNECT, ANY, nullptr, 0, "1.2.3.x: host unknown."},
    {"1.2.3.4.5:1", ADDR_CONNECT, ANY, nullptr, 0, "1.2.3.4.5: host unknown."},
    // Four decimal parts and nothing else: no shorthand, no octal or
    // hexadecimal parts, nothing after the address.
    {"127.0.0.1 junk:1666", ADDR_CONNECT, ANY, nullptr, 0, "127.0.0.1 junk: host unknown."},
    {"127.0.0.1\tx:1666", ADDR_LISTEN, ANY, nullptr, 0, "127.0.0.1\tx: host unknown."},
    {"127.1:5", ADDR_CONNECT, ANY, nullptr, 0, "127.1: host unknown."},
    {"010.0.0.1:5", ADDR_CONNECT, ANY, nullptr, 0, "010.0.0.1: host unknown."},
    {"0x7f.0.0.1:5", ADDR_CONNECT, ANY, nullptr, 0, "0x7f.0.0.1: host unknown."},
    {"1.2.3.4:0000065536", ADDR_CONNECT, ANY, nullptr, 0,
     "Port '0000065536' is not a number from 1 to 65535."},
    // A bracket must be closed, and only ":port" may follow it.
    {"[::1", ADDR_CONNECT, ANY, nullptr, 0, "[::1: the ']' that ends the IPv6 address is missing."},
    {"[::1:1666", ADDR_LISTEN, ANY, nullptr, 0,
     "[::1:1666: the ']' that ends the IPv6 address is missing."},
    {"[localhost]x.example.com:1666", ADDR_CONNECT, ANY, nullptr, 0,
     "[localhost]x.example.com:1666: only ':port' may follow the ']'."},
    {"[::1]]:1", ADDR_CHECK, ANY, nullptr, 0, "[::1]]:1: only ':port' may follow the ']'."},
    // Brackets hold IPv6 only; a family prefix excludes the other family.
    {"[1.2.3.4]:1", ADDR_CONNECT, ANY, nullptr, 0, "[1.2.3.4]: host unknown."},
    {"[::1]:1", ADDR_CONNECT, V4, nullptr, 0, "[::1]: not an IPv4 address."},
    {"1.2.3.4:1", ADDR_CONNECT, V6, nullptr, 0, "1.2.3.4: not an IPv6 address."},
    {"127.0.0.1:1666", ADDR_LISTEN, V6, nullptr, 0, "127.0.0.1: not an IPv6 address."},
    {"[]:1", ADDR_CONNECT, ANY, nullptr, 0, "[]: host unknown."},
    // The service is looked up first, so a bad service hides a bad host.
    {"nosuchhost.invalid:nosuchservice", ADDR_CONNECT, ANY, nullptr, 0,
     "nosuchservice: service unknown."},
};

TEST(NetTcpAddr, ParsesTheTable)
{
    for (const ParseCase &c : parseCases)
    {
        SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.type) + " family " +
                     std::to_string(c.family));
        // The vector starts with one entry already in it. A parse that appended instead of
        // replacing would leave that entry in front, and the checks on addrs[0] would fail.
        std::vector<NetSockAddr> addrs(1);
        Error e;
        EXPECT_EQ(NetTcpAddr(c.text, c.type, c.family, &addrs, &e), c.host ? 1 : 0);

        if (!c.host)
        {
            ASSERT_TRUE(e.Test());
            EXPECT_TRUE(e.IsFatal());
            EXPECT_EQ(ErrorText(e), c.error);
            // What a failed parse leaves in the vector is not checked.
            continue;
        }

        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Guards the uses of addrs[0] below, which would be undefined on an empty vector.
        ASSERT_FALSE(addrs.empty());
        EXPECT_EQ(Shown(addrs[0]), c.host);
        EXPECT_EQ(PortOf(addrs[0]), c.port);
        // The length has to fit the family, as socket calls take it together with the address.
        EXPECT_EQ(addrs[0].len,
                  addrs[0].Family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        if (addrs[0].Family() == AF_INET)
        {
            // sockaddr_in ends in eight bytes of padding, which must come out as zeros and not as
            // leftover memory. sockaddr_in6 has no such field, hence the test on the family.
            const unsigned char zero[8] = {};
            EXPECT_EQ(memcmp(((const sockaddr_in *)addrs[0].Get())->sin_zero, zero, 8), 0);
        }
    }
}

// What localhost resolves to differs between machines, so the expected results come from asking
// the resolver directly instead of from a table.
TEST(NetTcpAddr, NameGivesEveryAddressOfTheAllowedFamilies)
{
    // What the system's resolver says localhost is, family by family.
    auto count = [](int family)
    {
        addrinfo hints = {}, *res = nullptr;
        hints.ai_family = family;
        // Without a socket type getaddrinfo may list the same address once for each type, which
        // would inflate the count and weaken the upper bound below.
        hints.ai_socktype = SOCK_STREAM;
        int n = 0;
        if (getaddrinfo("localhost", nullptr, &hints, &res) == 0)
            for (addrinfo *ai = res; ai; ai = ai->ai_next)
                ++n;
        // After a failed lookup res is still null, the list is not freed and the count stays 0.
        if (res)
            freeaddrinfo(res);
        return n;
    };

    for (int family : {AF_UNSPEC, AF_INET, AF_INET6})
    {
        SCOPED_TRACE(family);
        std::vector<NetSockAddr> addrs;
        Error e;
        int ok = NetTcpAddr("localhost:7", ADDR_CONNECT, family, &addrs, &e);
        // A machine may have no address for localhost in this family. The parse must then fail,
        // and there is nothing further to compare.
        if (!count(family))
        {
            EXPECT_EQ(ok, 0);
            continue;
        }
        ASSERT_EQ(ok, 1) << ErrorText(e);
        EXPECT_GE(addrs.size(), 1u);
        // An upper bound, not an equality: the parse may return fewer addresses than the resolver
        // lists, but not more.
        EXPECT_LE((int)addrs.size(), count(family));
        for (const NetSockAddr &a : addrs)
        {
            EXPECT_TRUE(family == AF_UNSPEC || a.Family() == family);
            EXPECT_EQ(PortOf(a), 7);
        }

        // Listening takes the first address: an IPv4 one where there is one.
        ASSERT_EQ(NetTcpAddr("localhost:7", ADDR_LISTEN, family, &addrs, &e), 1);
        // With AF_INET6 an IPv4 address is ruled out, and without an IPv4 entry for localhost
        // there is none to prefer. The vector still held the connect results before the listen
        // call, so this also depends on their being replaced.
        if (family != AF_INET6 && count(AF_INET))
        {
            EXPECT_EQ(addrs[0].Family(), AF_INET);
        }
    }
}

TEST(NetTcpAddr, ServiceNameGivesItsPort)
{
    servent *ftp = getservbyname("ftp", "tcp");
    // The services database belongs to the machine, so a missing entry skips the test instead of
    // failing it.
    if (!ftp)
        GTEST_SKIP() << "no services database entry for ftp";

    std::vector<NetSockAddr> addrs;
    Error e;
    NetTcpAddr("127.0.0.1:ftp", ADDR_CONNECT, AF_UNSPEC, &addrs, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // A numeric host stands for exactly one address, however the port was written.
    ASSERT_EQ(addrs.size(), 1u);
    // s_port is in network byte order, like the port in a socket address.
    EXPECT_EQ(PortOf(addrs[0]), ntohs(ftp->s_port));
    EXPECT_EQ(Shown(addrs[0]), "127.0.0.1");
}

// The limit is 256 bytes, not counting the "..." that marks a cut. 256 bytes pass unchanged and
// 257 are cut. With 254 letters and the three-byte character the text has 257 bytes; a plain cut
// would keep two bytes of the character, so the result falls back to the 254 letters. With 253
// letters the total is 256 and the character stays.
TEST(NetErrorName, LongNamesAreCutOnACharacterBoundary)
{
    std::string a256(256, 'a');
    std::string euro = "\xe2\x82\xac"; // three bytes
    struct
    {
        std::string text, shown;
    } cases[] = {
        {"", ""},
        {a256, a256},
        {a256 + "b", a256 + "..."},
        {std::string(131000, 'h'), std::string(256, 'h') + "..."},
        // A character that would straddle the cut is left out whole.
        {std::string(255, 'a') + euro, std::string(255, 'a') + "..."},
        {std::string(254, 'a') + euro, std::string(254, 'a') + "..."},
        {std::string(253, 'a') + euro, std::string(253, 'a') + euro},
    };
    for (const auto &c : cases)
    {
        // The size labels the row, since the text itself can be 131000 bytes long.
        SCOPED_TRACE(c.text.size());
        StrBuf out;
        // Old contents show that the result replaces the buffer and is not added to it.
        out.Set("old");
        NetErrorName(c.text.c_str(), &out);
        // Building the string from Text and Length together checks the stored length as well as
        // the bytes.
        EXPECT_EQ(std::string(out.Text(), out.Length()), c.shown);
    }

    // And so in the errors that name a host or an address.
    std::string host(131000, 'h');
    std::vector<NetSockAddr> addrs;
    Error e;
    NetTcpAddr((host + ":1").c_str(), ADDR_CONNECT, AF_UNSPEC, &addrs, &e);
    EXPECT_EQ(ErrorText(e), std::string(256, 'h') + "...: host unknown.");
    // The Error is used again, so the first failure has to be cleared before the exact comparison
    // below.
    e.Clear();
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create((host + ":1").c_str(), &e));
    // Create accepts the long name, and the host is looked up only on Connect. The error then has
    // two lines, each with its name cut separately; the first names the whole address, but its
    // ":1" lies beyond the cut and does not show.
    EXPECT_EQ(ep->Connect(&e), nullptr);
    EXPECT_EQ(ErrorText(e), "TCP connect to " + std::string(256, 'h') + "... failed.\n" +
                                std::string(256, 'h') + "...: host unknown.");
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
    // The same buffer serves all the calls in this test, so each result must fully replace the one
    // before.
    out.Set("old text is replaced");
    for (const auto &c : cases)
    {
        NetTcpFmtAddr((sockaddr *)&sin, c.flags, &out);
        EXPECT_STREQ(out.Text(), c.text);
        EXPECT_EQ(out.Length(), (int)strlen(c.text));
    }

    sin.sin_port = htons(65535);
    inet_pton(AF_INET, "255.0.0.200", &sin.sin_addr);
    // Read as signed values, 255 and 200 would print as -1 and -56, and port 65535 as -1.
    NetTcpFmtAddr((sockaddr *)&sin, NAF_PORT, &out);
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
    // The numeric form stands unless the lookup below succeeds, which makes the test valid on
    // machines with and without a name for loopback.
    std::string expect = "127.0.0.1";
    // NI_NAMEREQD makes getnameinfo fail when there is no name, instead of returning the number as
    // if it were one.
    if (getnameinfo((sockaddr *)&sin, sizeof(sin), name, sizeof(name), nullptr, 0, NI_NAMEREQD) ==
        0)
        expect = name;

    StrBuf out;
    NetTcpFmtAddr((sockaddr *)&sin, NAF_HOSTNAME | NAF_PORT, &out);
    EXPECT_EQ(std::string(out.Text()), expect + ":7");
    NetTcpFmtAddr((sockaddr *)&sin, NAF_HOSTNAME, &out);
    EXPECT_EQ(std::string(out.Text()), expect);

    // An address of the documentation range has no name.
    inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
    NetTcpFmtAddr((sockaddr *)&sin, NAF_HOSTNAME | NAF_PORT, &out);
    EXPECT_STREQ(out.Text(), "192.0.2.1:7");
}

} // namespace

namespace
{

TEST(NetTcpFmtAddr, IPv6InBracketsAndMappedIPv4AsIPv4)
{
    struct
    {
        const char *addr;
        int flags;
        const char *text;
    } cases[] = {
        {"::1", NAF_PORT, "[::1]:1666"},
        {"::1", 0, "[::1]"},
        {"2001:db8::1", NAF_PORT, "[2001:db8::1]:1666"},
        {"2001:db8::1", NAF_HOSTNAME | NAF_PORT, "[2001:db8::1]:1666"}, // no name for it
        {"::ffff:10.1.2.3", NAF_PORT, "10.1.2.3:1666"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.addr);
        sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(1666);
        // inet_pton returns 1 only for a valid address, so a mistyped row stops here and is not
        // formatted as "[::]".
        ASSERT_EQ(inet_pton(AF_INET6, c.addr, &sin6.sin6_addr), 1);
        StrBuf out;
        NetTcpFmtAddr((sockaddr *)&sin6, c.flags, &out);
        EXPECT_STREQ(out.Text(), c.text);
    }

    sockaddr other = {};
    // A family that is neither IPv4 nor IPv6 must give the fixed word, even though a port was
    // asked for.
    other.sa_family = AF_UNIX;
    StrBuf out;
    NetTcpFmtAddr(&other, NAF_PORT, &out);
    EXPECT_STREQ(out.Text(), "unknown");
}

} // namespace
