// NetTcpEndPoint and NetTcpTransport: IPv4 and IPv6 TCP connections with plain
// blocking reads and writes and no buffering, each wait bounded by the
// endpoint's timeout when it has one.
//
// The endpoint's address text is parsed at each Connect, Listen or
// ListenCheck (see netaddr.h), for the address family the endpoint was made
// for ("tcp4:", "tcp6:", else either). Connect tries the addresses of a
// name in turn until one connects, all within one timeout, and reports the
// failure of the last; Listen and ListenCheck use the first. Every
// connected socket, made or accepted, has SO_KEEPALIVE and TCP_NODELAY.
// Listen and ListenCheck keep the socket they made, even after a failed
// bind, until Unlisten or destruction. A successful
// Connect or Listen makes the process ignore SIGPIPE, so that writing to a
// connection the peer has closed is a send failure, not the end of the
// process.
//
// A transport owns its connected descriptor. Close of a transport whose last
// operation was a Receive first waits for one byte or end of stream, so that
// the serving side lets its peer close first (no longer than the timeout,
// and not at all once the connection was dropped). CloseQuietly
// (netendpoint.h) ends the sending half with shutdown; once the connection
// was dropped it closes at once.
//
// With a timeout, Connect gives up after that many seconds, Receive waits
// that long for the first byte and Send that long for each piece the socket
// takes; a whole message, between BeginMessage and EndMessage, also ends
// within the timeout plus a second for each NetSlowestRate bytes received
// in it so far (netendpoint.h). A wait that runs out records
// MsgRpc::ConnectTimeout, RecvTimeout, SendTimeout or, for a message,
// MsgTimeout naming the peer and the seconds, and a transport then drops
// the connection: it shuts the socket down, so later calls fail at once.
//
// Failures record Error::Net for the system call, then the MsgRpc message of
// the operation on top (TcpConnect, TcpListen, TcpAccept, TcpSend, TcpRecv);
// the address text in them is cut as NetErrorName cuts it.
#pragma once

#include <chrono>
#include <vector>

#include "export.h"
#include "netendpoint.h"

struct ErrorId;
class NetTcpTransport;

class KESTRANA_API NetTcpEndPoint : public NetEndPoint
{
public:
    // `e` is not used; nothing here can fail.
    explicit NetTcpEndPoint(Error *e);
    ~NetTcpEndPoint() override;

    // "unknown" while there is no listening socket.
    StrPtr *GetListenAddress(int flags) override;
    void Listen(Error *e) override;
    void ListenCheck(Error *e) override;
    void Unlisten() override;
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(Error *e) override;
    int IsSingle() override { return 0; }

    // AF_INET or AF_INET6 to allow only that family, anything else for both.
    void SetFamily(int family);

protected:
    // Connects to the first of `addrs` that takes the connection, trying
    // them in order within the one timeout; null after recording the
    // failure of the last one tried (Error::Net or ConnectTimeout, naming
    // `shown`).
    NetTransport *ConnectFirst(const std::vector<NetSockAddr> &addrs, const StrPtr &shown,
                               Error *e);

    // Gives `t` this endpoint's timeout, naming the peer by the address text.
    void HandTimeout(NetTcpTransport *t);

    int s; // listening socket, -1 while there is none
    StrBuf listenAddr;
    int family; // AF_UNSPEC, AF_INET or AF_INET6
};

class KESTRANA_API NetTcpTransport : public NetTransport
{
public:
    // Takes ownership of the connected descriptor `t`.
    explicit NetTcpTransport(int t);
    ~NetTcpTransport() override;

    // "unknown" when the descriptor is not a TCP socket.
    StrPtr *GetAddress(int flags) override;
    StrPtr *GetPeerAddress(int flags) override;
    void Send(char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    void Close() override;
    void CloseQuietly() override;
    void BeginMessage() override;
    void EndMessage() override;
    int GetDescriptor() override { return t; }
    int WaitMillis() override;
    void Expire(Error *e) override;
    int ReceiveNow(char *buf, int len, Error *e) override;

    // Bounds every later wait (0: none). `peer` is how the timeout errors
    // name the other side; null or empty means its address.
    void SetTimeout(int seconds, const char *peer = nullptr);
    int GetTimeout() const { return timeout; }

protected:
    // One read of at most `len` bytes from `fd`, after waiting for it
    // within the timeout: the count, 0 at end of stream, -1 after a failed
    // read with errno set and nothing recorded, -2 after recording
    // RecvTimeout, or MsgTimeout inside a message (the connection is then
    // dropped).
    int ReadWithin(int fd, char *buf, int len, Error *e);

    // Writes all of `len` bytes to `fd` without blocking longer than the
    // timeout for any piece. 0 when all is written, -1 after a failed write
    // with errno set and nothing recorded, -2 after recording SendTimeout.
    // Only used with a timeout: without one each kind writes as it always
    // has.
    int SendWithin(int fd, char *buf, int len, Error *e);

    // Record a failed or short write (Error::Net, then TcpSend) or a failed
    // read (Error::Net, then TcpRecv) from errno.
    static void SendFailed(Error *e);
    static void RecvFailed(Error *e);

    // Records a timeout `id` for the peer, after `seconds` (0: the
    // timeout), and drops the connection.
    void TimedOut(const ErrorId &id, Error *e, int seconds = 0);

    // Ends the connection after a timeout, so that nothing waits on it again.
    virtual void Drop();

    // CloseQuietly's wait: ends the sending half of `writeFd` (closes it,
    // when it is a pipe apart from `readFd`), then reads `readFd` until end
    // of stream, a failure or NetFarewellMs. True when it closed `writeFd`.
    static bool AwaitPeerClose(int readFd, int writeFd);

    int t; // connected socket, -1 after Close
    StrBuf myAddr;
    StrBuf peerAddr;
    int lastRead; // 1 when the last operation was a Receive
    int timeout;  // seconds, 0 for no bound
    bool dropped; // a wait ran out and the connection was shut down
    StrBuf peerName;

    // The message being received, between BeginMessage and EndMessage.
    bool inMessage = false;
    std::chrono::steady_clock::time_point messageStart;
    std::chrono::steady_clock::time_point messageLast; // its last byte so far
    long long messageBytes = 0;

    // The last byte sent or received, from which a caller's own wait for
    // the peer is bounded (WaitMillis); read only with a timeout.
    std::chrono::steady_clock::time_point heard;
};

// Waits until `fd` is ready for the poll `events` or `seconds` have passed
// (0: no bound), retrying after signals. 1 when ready, 0 when the time ran
// out, -1 on failure with errno set.
KESTRANA_API int NetWaitReady(int fd, short events, int seconds);

// Reads and drops what arrives on `fd` until end of stream, a failure,
// `maxBytes` or `milliseconds` in all (however the peer spaces its bytes),
// retrying after signals: the last look at a connection that is ending.
KESTRANA_API void NetDrain(int fd, int milliseconds, long long maxBytes);
