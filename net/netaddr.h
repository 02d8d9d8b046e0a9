// TCP address texts: parsing "host:port" texts into the socket addresses
// they name, and turning socket addresses back into display text.
//
// An address text is "host:port", ":port", "host:" or a lone "port" (a lone
// word is a host only for the listen check); an IPv6 host is written in
// brackets, "[::1]:1666", and nothing but ":port" follows the bracket. A
// port is all decimal digits, leading zeros allowed, 1 to 65535 (0 too when
// listening or checking), or a service name looked up for "tcp". A host is
// a dotted IPv4 address (four decimal parts, nothing after them), a
// bracketed IPv6 address, or a name resolved by the system to every address
// it has, in the system's order; a host that starts with a digit is taken
// for a dotted address. An empty host is the all-zero IPv4 address ("::"
// when only IPv6 is allowed); an empty port is port 0.
//
// NetTcpAddr fills `out` or records one of MsgRpc::TcpService, TcpPort,
// TcpHost, TcpNoBracket, TcpAfterBracket, and TcpNotIPv4 or TcpNotIPv6 (an
// address of the family that a "tcp4:" or "tcp6:" prefix excludes) on `e`;
// after a failure the content of `out` is not to be used. Its result, not
// `e`, tells which: `e` may hold an earlier error of the caller's. Names in
// error texts are cut to NetNameShown bytes.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "export.h"

class Error;
class StrBuf;

// Bits of the `flags` argument of every address operation (GetAddress,
// GetPeerAddress, GetListenAddress, NetTcpFmtAddr).
enum NetAddrFlags
{
    NAF_HOSTNAME = 0x01, // show the host name found by address, if any
    NAF_PORT = 0x02      // append ":" and the port number
};

// What a parsed address is for; decides the meaning of a text without ':'.
enum AddrType
{
    ADDR_LISTEN = 0, // binding a socket to listen on
    ADDR_CHECK = 1,  // the listen check: a lone word is a host
    ADDR_CONNECT = 2 // connecting
};

// One socket address of either family, as the system's calls take it.
struct KESTRANA_API NetSockAddr
{
    sockaddr_storage ss;
    socklen_t len;

    const sockaddr *Get() const { return reinterpret_cast<const sockaddr *>(&ss); }
    int Family() const { return ss.ss_family; }
};

// The two parts of an address text, as NetTcpAddr reads them: the host
// (without its brackets, `bracketed` then set) and the port. Connecting and
// verifying the peer's name both read a text through this one parser.
struct KESTRANA_API NetAddrParts
{
    std::string host;
    std::string port;
    bool bracketed = false;
};

// Splits `text` into its parts. A text that opens a bracket must close it
// (MsgRpc::TcpNoBracket), and nothing but ":port" may follow the closing
// bracket (MsgRpc::TcpAfterBracket). Returns 1 on success, 0 after
// recording the failure on `e`.
KESTRANA_API int NetTcpSplit(const char *text, AddrType type, NetAddrParts *out, Error *e);

// Parses `text` into the addresses it names, in the order to try them: the
// resolver's for connecting; for listening and the check, those of IPv4
// first, since a name is listened on at its first address. `family` is
// AF_UNSPEC for either family, AF_INET or AF_INET6 for one ("tcp4:",
// "tcp6:"). Returns 1 on success, 0 after recording the failure
// on `e`.
KESTRANA_API int NetTcpAddr(const char *text, AddrType type, int family,
                            std::vector<NetSockAddr> *out, Error *e);

// Replaces the content of `out` with the display text of `sa`: dotted IPv4,
// bracketed IPv6 ("[::1]:1666"), an IPv4 address mapped into IPv6 as the
// IPv4 address it is, "unknown" for any other family.
KESTRANA_API void NetTcpFmtAddr(const sockaddr *sa, int flags, StrBuf *out);

// The most bytes of a name (host, address, command) an error text shows:
// a name can come from anywhere, and pages of it help nobody.
const int NetNameShown = 256;

// Replaces the content of `out` with `text` as an error text shows it: cut
// after NetNameShown bytes, never inside a UTF-8 character, and then
// followed by "...".
KESTRANA_API void NetErrorName(const char *text, StrBuf *out);
