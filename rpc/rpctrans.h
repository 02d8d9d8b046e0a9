// RpcTransport: frames RPC message bodies onto the buffered stream.
//
// A frame is a 5-byte header -- a check byte, then the body length as four
// bytes, least significant first; the check byte is the exclusive-or of the
// four length bytes -- followed by the body.  Send may leave the frame in the
// stream's buffer until the next Flush.
//
// Receive reads one frame from a peer we do not trust.  A wrong check byte is
// refused (MsgRpc::NotZQ) before any body byte is read, and so is a declared
// length above RpcMaxBody, which no sender produces, before anything is
// allocated for it.  An empty body is refused as a partial read (MsgRpc::Read).
// The body is read in pieces, so that the memory a frame costs follows the
// bytes that arrived, never the length the peer declared: a body of B bytes
// peaks near B, never at a multiple of it.  On success the body is appended
// to the caller's buffer, followed by a zero byte that is not counted, so the
// last value of a message is always a proper C string; on failure the
// caller's buffer keeps what it held.  Once the first byte of a frame has
// arrived, the frame as a whole is bounded as well as each wait for it
// (BeginMessage and EndMessage, netendpoint.h).
//
// Traces show a message once it is complete, whole, so that what decides
// whether a value is secret (the message's "func", which comes last, and its
// "noecho") is known: the variables of a body sent (rpc level > 2, as
// "RpcSendBuffer" lines; received ones are traced by RpcRecvBuffer::Parse),
// and in the raw dump of the stream (net level > 3) a header as one unit
// and a body as another, as it is sent or once all of it has arrived. The
// dump's view of this stream (TraceView) shows every unit with each secret
// value replaced by its length (RpcHideSecrets), whatever sends it.
#pragma once

#include "export.h"
#include "netbuffer.h"

class StrPtr;
class StrBuf;
class Error;

// The largest body a sender may send: 2^29 - 2 bytes.  Anything longer is
// refused on both sides, so a hostile length can never make us allocate more.
const int RpcMaxBody = 536870910;

// Size of the frame header: check byte and 4-byte length.
const int RpcFrameHeader = 5;

class KESTRANA_API RpcTransport : public NetBuffer
{
public:
    explicit RpcTransport(NetTransport *t) : NetBuffer(t) {}

    // The stream's own byte-level Send and Receive stay visible.
    using NetBuffer::Receive;
    using NetBuffer::Send;

    // Frames and sends one body; a body over RpcMaxBody records
    // MsgRpc::TooBig and sends nothing.
    void Send(StrPtr *body, Error *e);

    // Receives one frame and appends its body to `body`.  Returns 1 on
    // success, 0 at a clean end of stream before the header (nothing
    // recorded unless the stream itself failed), -1 on failure.
    int Receive(StrBuf *body, Error *e);

    // 1 when a whole frame has arrived, so that Receive need not wait for
    // the peer.
    int HasFrame() const;

protected:
    // A unit of this stream is a frame's header or a message body: a body
    // is shown with its secrets hidden.
    const StrPtr &TraceView(const char *what, const StrPtr &bytes, StrBuf &shown) const override;

private:
    // Receive, once the header `header` is here: checks it and receives
    // the body it announces.
    int ReceiveBody(const char *header, StrBuf *body, Error *e);
};
