// IPv4 TCP address texts: parsing "host:port" texts into socket addresses and
// turning socket addresses back into display text.
//
// An address text is "host:port", ":port", "host:" or a lone "port" (a lone
// word is a host only for the listen check). A port is a decimal number,
// truncated to 16 bits, or a service name looked up for "tcp"; a host is a
// dotted numeric address or a name resolved by the system. Empty parts mean
// port 0 and the all-zero address.
//
// NetTcpAddr fills `sin` or records MsgRpc::TcpService / MsgRpc::TcpHost on
// `e`; after a failure the content of `sin` is not to be used. Its result,
// not `e`, tells which: `e` may hold an earlier error of the caller's.
#pragma once

#include <netinet/in.h>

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

// Parses `text` (not modified) into `sin`, cleared to zero first. Returns 1
// on success, 0 after recording the failure on `e`.
int NetTcpAddr(char *text, AddrType type, sockaddr_in *sin, Error *e);

// Replaces the content of `out` with the display text of `sin`.
void NetTcpFmtAddr(sockaddr_in *sin, int flags, StrBuf *out);
