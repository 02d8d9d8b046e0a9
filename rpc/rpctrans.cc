// Framing of RPC bodies onto the buffered stream.

#include "stdhdrs.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <vector>

#include "rpctrans.h"
#include "rpcbuffer.h"
#include "rpcwire.h"

#include "debug.h"
#include "error.h"
#include "msgrpc.h"

// A body is read in pieces of at most this many bytes, each allocated only
// when the one before it has arrived.
static const int RpcReceivePiece = 1 << 20;

// The pieces of a body longer than one piece, while they arrive.  They are
// mapped straight from the system, not taken from the heap, so that each one
// is back with the system the moment it has been copied into the body: the
// body and its pieces together never hold more than the bytes that arrived
// and one piece.  Growing the body itself as the pieces came would copy it
// at each step and so hold it twice.
class BodyPieces
{
public:
    BodyPieces() = default;
    BodyPieces(const BodyPieces &) = delete;
    BodyPieces &operator=(const BodyPieces &) = delete;
    ~BodyPieces()
    {
        for (const Piece &p : pieces)
            munmap(p.bytes, p.length);
    }

    char *Add(size_t length)
    {
        void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        pieces.push_back({static_cast<char *>(p), length});
        return pieces.back().bytes;
    }

    // Copies every piece to `to` in order, releasing each once copied.
    void MoveTo(char *to)
    {
        for (Piece &p : pieces)
        {
            memcpy(to, p.bytes, p.length);
            to += p.length;
            munmap(p.bytes, p.length);
        }
        pieces.clear();
    }

private:
    struct Piece
    {
        char *bytes;
        size_t length;
    };
    std::vector<Piece> pieces;
};

static char CheckByte(const char *length)
{
    return static_cast<char>(length[0] ^ length[1] ^ length[2] ^ length[3]);
}

const StrPtr &RpcTransport::TraceView(const char *, const StrPtr &bytes, StrBuf &shown) const
{
    // A header is too short to parse as a variable, and so shows as it is.
    return RpcHideSecrets(bytes, &shown) ? shown : bytes;
}

void RpcTransport::Send(StrPtr *body, Error *e)
{
    if (body->Length() > RpcMaxBody)
    {
        e->Set(MsgRpc::TooBig);
        return;
    }

    if (zqdebug.Level(DT_RPC) > 2)
        RpcTraceMessage("RpcSendBuffer", *body, body->Length());

    char header[RpcFrameHeader];
    RpcPutLength(header + 1, static_cast<unsigned int>(body->Length()));
    header[0] = CheckByte(header + 1);

    NetBuffer::Send(header, RpcFrameHeader, e);
    if (!e->Test())
        NetBuffer::Send(body->Text(), body->Length(), e);
}

int RpcTransport::Receive(StrBuf *body, Error *e)
{
    // The wait for a message is bounded wait by wait; once its first byte
    // is here, the message as a whole is bounded too, so that a peer that
    // trickles it cannot hold on for ever.
    char header[RpcFrameHeader];
    int n = ReceiveUntraced(header, 1, e);
    if (n == 1 && !e->Test())
    {
        BeginMessage();
        n = ReceiveUntraced(header + 1, RpcFrameHeader - 1, e);
        n = n > 0 ? RpcFrameHeader : n;
    }
    int r = n == 0 ? 0 : n < 0 || e->Test() ? -1 : ReceiveBody(header, body, e);
    EndMessage();
    return r;
}

int RpcTransport::ReceiveBody(const char *header, StrBuf *body, Error *e)
{
    Trace("rcv", StrRef(header, RpcFrameHeader));

    if (header[0] != CheckByte(header + 1))
    {
        e->Set(MsgRpc::NotZQ);
        return -1;
    }

    // A length no sender may produce means the partner does not speak the
    // protocol; refuse it before allocating anything for it.
    unsigned int len = RpcGetLength(header + 1);
    if (len > static_cast<unsigned int>(RpcMaxBody))
    {
        e->Set(MsgRpc::NotZQ);
        return -1;
    }

    // An empty body cannot be told apart from end of stream below us, and
    // no sender makes one (every message carries "func").
    if (len == 0)
    {
        e->Set(MsgRpc::Read);
        return -1;
    }

    // Reads exactly `length` body bytes; the stream ending first is a read
    // error, since the header promised them. The body is dumped once it is
    // all here, whole, since a piece of it would show a secret that the
    // rest of the message marks as one.
    auto receiveAll = [this, e](char *to, int length) {
        int got = ReceiveUntraced(to, length, e);
        if (got == 0)
            e->Set(MsgRpc::Read);
        return got > 0 && !e->Test();
    };

    // What a frame costs follows what the peer sent, not what it declared.
    // The body, with room for a zero byte after it (the last value of the
    // message is then a C string that ends inside the buffer), is taken in
    // one step once its bytes are here; a body of one piece goes straight
    // into it.
    if (len <= static_cast<unsigned int>(RpcReceivePiece))
    {
        int old = body->Length();
        char *p = body->Alloc(static_cast<int>(len) + 1);
        body->SetLength(body->Length() - 1);
        p[len] = '\0';
        if (!receiveAll(p, static_cast<int>(len)))
        {
            body->SetLength(old);
            body->Terminate();
            return -1;
        }
        Trace("rcv", StrRef(p, static_cast<int>(len)));
        return 1;
    }

    BodyPieces pieces;
    for (int left = static_cast<int>(len); left > 0;)
    {
        int piece = std::min(left, RpcReceivePiece);
        if (!receiveAll(pieces.Add(piece), piece))
            return -1;
        left -= piece;
    }

    char *p = body->Alloc(static_cast<int>(len) + 1);
    body->SetLength(body->Length() - 1);
    pieces.MoveTo(p);
    p[len] = '\0';
    Trace("rcv", StrRef(p, static_cast<int>(len)));
    return 1;
}

int RpcTransport::HasFrame() const
{
    StrRef ready = Ready();
    if (ready.Length() < RpcFrameHeader)
        return 0;
    unsigned int len = RpcGetLength(ready.Text() + 1);
    return len <= static_cast<unsigned int>(ready.Length() - RpcFrameHeader);
}
