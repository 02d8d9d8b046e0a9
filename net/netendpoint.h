// NetEndPoint and NetTransport: the two abstract interfaces of the network
// layer.
//
// An endpoint is made from a server address text by NetEndPoint::Create and
// opens byte transports: Connect on the connecting side, Listen then Accept
// on the serving side. The kind is chosen by a prefix of the text: "rsh:"
// names a command run as a child process talking over its standard input and
// output (NetStdioEndPoint); anything else is a TCP address (NetTcpEndPoint),
// optionally behind "tcp:" (either address family), "tcp4:" (IPv4 only) or
// "tcp6:" (IPv6 only). "tls:" in front of any TCP address runs TLS over
// the connection (NetTlsEndPoint). Create never fails: an unusable address
// is reported by Connect or Listen.
//
// A transport moves bytes: Send writes all of `len` bytes or records an
// error; Receive returns the count read (possibly fewer than asked), 0 at end
// of stream, negative on failure. Close may be called any number of times.
// CloseQuietly is the close of a side that has said its last word (a
// client after its farewell): it ends the sending half, so that the peer
// reads end of stream at once, reads and discards what the peer still sends
// until the peer closes or NetFarewellMs pass, then closes. Closing with
// the peer's bytes unread would end a TCP connection with a reset rather
// than a FIN, which a server may log as a fault or, still writing, see as a
// failure. Against a peer that closes at once it costs one round trip; a
// transport without a sending half of its own to end simply closes.
//
// Timeouts: SetTimeout bounds, in seconds, the connect and every later wait
// of the transports the endpoint makes from then on (each wait for the
// peer's next bytes and each blocked send); when one runs out the transport
// drops the connection and records an error that names the peer and the
// seconds. 0, the default, waits as long as the system does. An endpoint
// that wraps another hands its timeout on before connecting through it.
//
// With a timeout, a peer must also keep sending: each message received
// between a transport's BeginMessage and EndMessage (the RPC layer marks
// each frame, from its first byte on; the TLS layer its handshake) must be
// complete within the timeout plus one second for every NetSlowestRate
// bytes received in it so far. A peer that trickles a byte a second thus
// ends in about one timeout, while a large message on a slow link, at more
// than NetSlowestRate bytes a second, never does. Without a timeout both
// calls do nothing.
//
// Ownership: Create returns an endpoint the caller owns; Connect and Accept
// return a transport the caller owns and deletes through the virtual
// destructor, or null with the failure recorded in `e`. The address texts
// returned by the address operations live in the object and are overwritten
// by the next call of the same operation.
#pragma once

#include "export.h"
#include "strbuf.h"
#include "netaddr.h"

class Error;
class NetTransport;

class KESTRANA_API NetEndPoint
{
public:
    // A NetTlsEndPoint for "tls:address", a NetStdioEndPoint for
    // "rsh:command", else a NetTcpEndPoint for the text with any "tcp:",
    // "tcp4:" or "tcp6:" prefix removed. `e` is not written.
    static NetEndPoint *Create(const char *addr, Error *e);

    virtual ~NetEndPoint();

    virtual StrPtr *GetListenAddress(int flags) = 0;
    virtual void Listen(Error *e) = 0;
    virtual void ListenCheck(Error *e) = 0;
    virtual void Unlisten() = 0;
    virtual NetTransport *Connect(Error *e) = 0;
    virtual NetTransport *Accept(Error *e) = 0;

    // 1 if the endpoint serves exactly one connection.
    virtual int IsSingle() = 0;

    // The address text after prefix removal.
    StrPtr *GetAddress() { return &addr; }

    // Seconds; a negative value counts as 0, waiting without a bound.
    void SetTimeout(int seconds) { timeout = seconds > 0 ? seconds : 0; }
    int GetTimeout() const { return timeout; }

protected:
    StrBuf addr;
    int timeout = 0;
};

// How long CloseQuietly waits for the peer to close: far longer than a peer
// that closes at once takes, even over a slow link, and short enough that a
// peer that never closes costs a run little.
const int NetFarewellMs = 1000;

// The slowest a peer may move bytes, in bytes a second, beyond the first
// timeout: a link slower than this is not worth waiting for, and one this
// fast carries the largest message in time.
const int NetSlowestRate = 1024;

class KESTRANA_API NetTransport
{
public:
    virtual ~NetTransport();

    // The start and the end of a message as a whole (see Timeouts above).
    // A transport that wraps another hands both on.
    virtual void BeginMessage() {}
    virtual void EndMessage() {}

    virtual StrPtr *GetAddress(int flags) = 0;
    virtual StrPtr *GetPeerAddress(int flags) = 0;
    virtual void Send(char *buf, int len, Error *e) = 0;
    virtual int Receive(char *buf, int len, Error *e) = 0;
    virtual void Close() = 0;
    virtual void CloseQuietly() { Close(); }

    // The descriptor the peer's bytes arrive on, for a caller to poll
    // before a Receive that must not wait; -1 when there is none to poll
    // (closed). Bytes the transport already holds, which a poll would not
    // show (TLS decrypts a record at a time), make Buffered() 1.
    virtual int GetDescriptor() { return -1; }
    virtual int Buffered() { return 0; }

    // One read of what has arrived, never waiting for more: the count, 0
    // when nothing waits (or there is no descriptor to tell), -1 at the end
    // of the stream or on a failure, recorded in `e` as Receive records
    // it. This one asks poll first; a socket asks the read itself.
    virtual int ReceiveNow(char *buf, int len, Error *e);

    // For a caller that waits for the peer in a poll loop of its own
    // rather than in Receive: WaitMillis is how long it may wait from now
    // before the timeout (and, inside a message, the slowest rate) runs
    // out, 0 once it has, -1 without a bound; Expire then records the
    // timeout that a wait in Receive would have met, and drops the
    // connection. The clock starts again at every byte sent or received.
    virtual int WaitMillis() { return -1; }
    virtual void Expire(Error *) {}
};
