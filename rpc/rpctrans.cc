// Framing of RPC bodies onto the buffered stream.

#include "stdhdrs.h"

#include <algorithm>

#include "rpctrans.h"
#include "rpcwire.h"

#include "error.h"
#include "msgrpc.h"

// A body is read in pieces of at most this many bytes, each allocated only
// when the one before it has arrived.
static const int RpcReceivePiece = 1 << 20;

static char CheckByte(const char *length)
{
    return static_cast<char>(length[0] ^ length[1] ^ length[2] ^ length[3]);
}

void RpcTransport::Send(StrPtr *body, Error *e)
{
    if (body->Length() > RpcMaxBody)
    {
        e->Set(MsgRpc::TooBig);
        return;
    }

    char header[RpcFrameHeader];
    RpcPutLength(header + 1, static_cast<unsigned int>(body->Length()));
    header[0] = CheckByte(header + 1);

    NetBuffer::Send(header, RpcFrameHeader, e);
    if (!e->Test())
        NetBuffer::Send(body->Text(), body->Length(), e);
}

int RpcTransport::Receive(StrBuf *body, Error *e)
{
    char header[RpcFrameHeader];
    int n = NetBuffer::Receive(header, RpcFrameHeader, e);
    if (n == 0)
        return 0;
    if (n < 0 || e->Test())
        return -1;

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

    // The body grows by the piece as its bytes arrive, so that what a
    // frame costs follows what the peer sent, not what it declared.  Each
    // piece has room for a zero byte after it: the last value of the
    // message is then a C string that ends inside the buffer.
    int old = body->Length();
    for (int left = static_cast<int>(len); left > 0;)
    {
        int piece = std::min(left, RpcReceivePiece);
        char *p = body->Alloc(piece + 1);
        body->SetLength(body->Length() - 1);
        p[piece] = '\0';

        n = NetBuffer::Receive(p, piece, e);
        if (n == 0)
            e->Set(MsgRpc::Read);
        if (n <= 0 || e->Test())
        {
            body->SetLength(old);
            body->Terminate();
            return -1;
        }
        left -= piece;
    }
    return 1;
}
