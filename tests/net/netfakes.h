// Test fixtures for code that talks through a NetTransport: a scripted
// transport that records what is sent and fails on demand, an owned socket
// pair, loopback TCP listeners on a port the system picks (one that never
// accepts), and small helpers to read errors, reach a TCP transport's
// descriptor and count open descriptors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "netendpoint.h"

class Error;

// A transport that serves receives from a script and records every Send as
// one piece. Receives hand out at most `maxChunk` bytes each (all that is
// asked for when 0) and return 0, end of stream, once the script is used up.
// Failures are recorded the way the TCP transport records them.
class FakeTransport : public NetTransport
{
public:
    FakeTransport() = default;
    explicit FakeTransport(const std::string &script) : input(script) {}
    ~FakeTransport() override;

    StrPtr *GetAddress(int flags) override;
    StrPtr *GetPeerAddress(int flags) override;
    void Send(char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    void Close() override { ++closeCalls; }

    // All bytes sent so far, in order.
    std::string SentBytes() const;

    // Knobs, set by the test.
    std::string input;         // bytes still to be received
    int maxChunk = 0;          // most bytes one Receive hands out; 0: no limit
    int failSendAt = -1;       // index of the Send call that fails, -1: none
    int failRecvAt = -1;       // index of the Receive call that fails, -1: none
    bool *destroyed = nullptr; // set to true by the destructor

    // What happened.
    std::vector<std::string> sent;      // one entry per successful Send
    std::vector<const char *> sentFrom; // the memory each of them came from
    int sendCalls = 0;
    int recvCalls = 0;
    int closeCalls = 0;

private:
    StrBuf local;
    StrBuf peer;
};

// A connected pair of stream sockets, closed on destruction unless released.
struct SocketPair
{
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    // Gives up ownership of end i (0 or 1) and returns its descriptor.
    int Release(int i);

    int fd[2] = {-1, -1};
};

// A TCP endpoint listening on 127.0.0.1 at a port the system chose.
struct LoopbackListener
{
    LoopbackListener();
    ~LoopbackListener();

    // "127.0.0.1:<port>", ready for NetEndPoint::Create.
    std::string Address() const;

    NetEndPoint *endpoint = nullptr;
    int port = 0;
};

// A connected pair of TCP transports over loopback; a failure to connect
// or accept fails the test that made it, and leaves the transport null.
struct TcpPair
{
    TcpPair();
    ~TcpPair();

    LoopbackListener listener;
    std::unique_ptr<NetTransport> client;
    std::unique_ptr<NetTransport> server;
};

// A bare socket connected to 127.0.0.1:`port`, close-on-exec; -1 when the
// connect failed. The caller closes it.
int ConnectTo(int port);

// A bare TCP socket listening on 127.0.0.1 at a port the system chose that
// never accepts: the system completes connections into its backlog and
// nothing ever answers them. `backlog` 0 leaves room for one connection.
struct SilentListener
{
    explicit SilentListener(int backlog);
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    // "127.0.0.1:<port>", ready for NetEndPoint::Create.
    std::string Address() const;

    int fd = -1;
    int port = 0;
};

// The descriptor inside a TCP transport (`t` must be one), for tests that
// look at or set its socket options.
int DescriptorOf(NetTransport *t);

// The error's messages, newest first, one per line, no final newline.
std::string ErrorText(const Error &e);

// Descriptors open in this process right now.
int CountOpenFds();

// Writes all of `data` to `fd`, retrying short writes; false on failure.
bool WriteAll(int fd, const std::string &data);

// Reads from `fd` until end of stream or `max` bytes.
std::string ReadAll(int fd, size_t max = (size_t)-1);

// Whether this machine's loopback has an IPv6 address to bind: tests of
// IPv6 addresses skip, saying so, where it has none.
bool HaveIPv6Loopback();
