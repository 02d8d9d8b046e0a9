// NetBuffer: a buffered byte stream over another transport, with optional
// raw-deflate compression switched on per direction in mid-stream.
//
// Send collects bytes in a 4096-byte buffer and writes them in pieces of
// that size; a send into an empty buffer passes whole 4096-byte pieces
// straight from the caller's memory. Nothing goes out before the buffer
// fills or Flush is called. Receive delivers exactly the `len` bytes asked
// for and returns `len`; it returns 0 at end of stream (bytes delivered
// before it are consumed), and 0 or a negative value on failure with the
// failure recorded in `e`: callers look at both.
//
// Receiving reads in large pieces: each read asks the inner transport for
// as much as a RecvBufSize buffer holds (or, for a request at least that
// large into an empty buffer, for the whole request straight into the
// caller's memory), so a busy stream costs one system call per 64 KiB
// rather than per message. Ready() shows what can be handed out without
// reading again, so that a caller can tell whether it is about to wait.
//
// SendCompression flushes, then compresses everything sent after it as one
// raw deflate stream (no header, no checksum) that every Flush cuts with a
// full flush point, so the peer can decompress all data sent so far without
// waiting for more. RecvCompression decompresses everything received from
// then on, starting with bytes already buffered. Neither switch can be
// undone; the stream is never finished.
//
// Compressed input is inflated into a RecvBufSize buffer of its own (or
// straight into the caller's memory for a large request), as much as the
// input at hand gives, so that inflate works on large pieces too.
//
// The raw dump (net level > 3) shows what each Send passes and what each
// Receive delivers in full, as the plain bytes before compression, through
// TraceView: a layer above that knows what the bytes mean (RpcTransport)
// overrides that one function to show them with their secrets hidden, and
// dumps units it assembles from several transfers itself, once whole.
//
// Ownership: the buffer owns the inner transport and deletes it. The send
// buffer lives inside the object; the receive buffer is allocated once with
// it, and the inflated-data buffer and the two zlib streams once each when
// their direction switches. Nothing is allocated per call. The destructor
// does not flush.
#pragma once

#include <memory>

#include "export.h"
#include "strbuf.h"
#include "netendpoint.h"

struct z_stream_s;

class KESTRANA_API NetBuffer : public NetTransport
{
public:
    explicit NetBuffer(NetTransport *t);
    ~NetBuffer() override;

    StrPtr *GetAddress(int flags) override { return transport->GetAddress(flags); }
    StrPtr *GetPeerAddress(int flags) override { return transport->GetPeerAddress(flags); }
    void Send(char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    void Close() override { transport->Close(); }
    void CloseQuietly() override { transport->CloseQuietly(); }

    // The inner transport's: bytes already buffered here (Ready()) do not
    // show on it.
    int GetDescriptor() override { return transport->GetDescriptor(); }
    int Buffered() override { return transport->Buffered(); }
    void BeginMessage() override { transport->BeginMessage(); }
    void EndMessage() override { transport->EndMessage(); }
    int WaitMillis() override { return transport->WaitMillis(); }
    void Expire(Error *e) override { transport->Expire(e); }

    void Flush(Error *e);
    void SendCompression(Error *e);
    void RecvCompression(Error *e);

    // The received (and, once compressed, inflated) bytes that Receive can
    // hand out without reading from the inner transport. The view is valid
    // until the next Receive or RecvCompression.
    StrRef Ready() const { return StrRef(readyPtr, (int)(readyEnd - readyPtr)); }

    // Adds to Ready() what can be had without waiting: once compressed,
    // what the input already read inflates to; otherwise one read of what
    // the inner transport's descriptor shows (none when it has none). The
    // bytes at hand move to the front of their buffer to make room, so
    // Ready() never grows beyond RecvBufSize. 1 when bytes were added or
    // input consumed, 0 when nothing could be had now (no bytes waiting,
    // no descriptor, or Ready() already full), -1 at the end of the stream
    // or on a failure, recorded in `e` as Receive would; a Receive then
    // meets the same end.
    int Fill(Error *e);

    // 1 while input read from the inner transport waits to be inflated, or
    // the inner transport holds bytes of its own (Buffered): Fill can add
    // to Ready() though the descriptor shows nothing.
    int Inflatable();

    // Size of the send buffer, and so of every piece written: small pieces
    // keep a slow peer's memory low and cost nothing on a fast one.
    static constexpr int BufSize = 4096;

    // Size of the receive buffer and of the inflated-data buffer: the most
    // one read asks for when it goes through the buffer. 64 KiB covers what
    // a loopback or LAN socket typically holds at once.
    static constexpr int RecvBufSize = 1 << 16;

protected:
    // The raw dump (net level > 3) of one unit of bytes passed in direction
    // `what` ("snd", "rcv"): their count, then what TraceView shows of them.
    // Send and Receive dump what each call passes as one unit.
    void Trace(const char *what, const StrPtr &bytes);

    // How the raw dump shows `bytes`: here, as they are. A layer that knows
    // what the bytes mean overrides it to hide what no trace may show; it
    // returns `bytes`, or `shown` once it has filled it.
    virtual const StrPtr &TraceView(const char *what, const StrPtr &bytes, StrBuf &shown) const;

    // Send and Receive without the dump, for a layer that makes one unit of
    // several transfers (a piece at a time as it arrives) and dumps the unit
    // whole, with Trace, once it is complete.
    void SendUntraced(char *buf, int len, Error *e);
    int ReceiveUntraced(char *buf, int len, Error *e);

private:
    void SendPlain(char *buf, int len, Error *e);
    void SendDeflated(char *buf, int len, Error *e);
    int ReceivePlain(char *buf, int len, Error *e);
    int ReceiveInflated(char *buf, int len, Error *e);
    int Inflate(char *out, int room, Error *e);
    void FlushDeflated(Error *e);

    NetTransport *transport;
    int sendPending; // plain: bytes in sendBuf; compressed: nonzero if unflushed
    char *readyPtr;  // next byte to hand out: in recvBuf (plain) or inflated
    char *readyEnd;  // end of the bytes ready to hand out
    char sendBuf[BufSize];
    std::unique_ptr<char[]> recvBuf;  // RecvBufSize bytes read from the transport
    std::unique_ptr<char[]> inflated; // RecvBufSize bytes, once compressed
    z_stream_s *zin;  // inflate stream, null until RecvCompression
    z_stream_s *zout; // deflate stream, null until SendCompression

    // A direction can be switched on and yet have no stream, when zlib could
    // not initialise it: every later transfer in that direction then fails.
    bool sendSwitched;
    bool recvSwitched;
    bool recvEnded; // the peer finished its deflate stream
};
