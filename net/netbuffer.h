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
// SendCompression flushes, then compresses everything sent after it as one
// raw deflate stream (no header, no checksum) that every Flush cuts with a
// full flush point, so the peer can decompress all data sent so far without
// waiting for more. RecvCompression decompresses everything received from
// then on, starting with bytes already buffered. Neither switch can be
// undone; the stream is never finished.
//
// Ownership: the buffer owns the inner transport and deletes it. Both
// buffers live inside the object; only the two zlib streams are allocated,
// once each. The destructor does not flush.
#pragma once

#include "netendpoint.h"

struct z_stream_s;

class NetBuffer : public NetTransport
{
public:
    explicit NetBuffer(NetTransport *t);
    ~NetBuffer() override;

    StrPtr *GetAddress(int flags) override { return transport->GetAddress(flags); }
    StrPtr *GetPeerAddress(int flags) override { return transport->GetPeerAddress(flags); }
    void Send(char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    void Close() override { transport->Close(); }

    void Flush(Error *e);
    void SendCompression(Error *e);
    void RecvCompression(Error *e);

    // Size of each of the two buffers, and so of every piece written.
    static constexpr int BufSize = 4096;

private:
    void SendPlain(char *buf, int len, Error *e);
    void SendDeflated(char *buf, int len, Error *e);
    int ReceivePlain(char *buf, int len, Error *e);
    int ReceiveInflated(char *buf, int len, Error *e);
    void FlushDeflated(Error *e);
    void Trace(const char *what, const char *buf, int len);

    NetTransport *transport;
    int sendPending; // plain: bytes in sendBuf; compressed: nonzero if unflushed
    char *recvPtr;   // next unconsumed byte of recvBuf (plain only)
    char *recvEnd;   // end of the received bytes of recvBuf (plain only)
    char sendBuf[BufSize];
    char recvBuf[BufSize];
    z_stream_s *zin;  // inflate stream, null until RecvCompression
    z_stream_s *zout; // deflate stream, null until SendCompression

    // A direction can be switched on and yet have no stream, when zlib could
    // not initialise it: every later transfer in that direction then fails.
    bool sendSwitched;
    bool recvSwitched;
    bool recvEnded; // the peer finished its deflate stream
};
