// Framing of RPC bodies onto the buffered stream.

#include "stdhdrs.h"

#include "rpctrans.h"
#include "rpcwire.h"

#include "error.h"
#include "msgrpc.h"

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

    // Room for the body and a zero byte after it, so that the last value of
    // the message is a C string that ends inside the buffer.
    int old = body->Length();
    char *p = body->Alloc(static_cast<int>(len) + 1);
    body->SetLength(old + static_cast<int>(len));
    p[len] = '\0';

    n = NetBuffer::Receive(p, static_cast<int>(len), e);
    if (n == 0)
        e->Set(MsgRpc::Read);
    if (n <= 0 || e->Test())
        return -1;
    return 1;
}
