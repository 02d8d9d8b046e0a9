// Buffered byte stream with optional raw-deflate compression per direction.

#include "stdhdrs.h"

#include <zlib.h>

#include <algorithm>

#include "strbuf.h"
#include "strops.h"
#include "error.h"
#include "msgsupp.h"
#include "debug.h"
#include "netbuffer.h"

// Deflate parameters: negative window bits make a raw stream (no zlib
// header, no checksum) with a 32 KiB window; the peer inflates with the same.
static const int DeflateWindowBits = -15;
static const int DeflateMemLevel = 8;

NetBuffer::NetBuffer(NetTransport *t)
    : transport(t), sendPending(0), readyPtr(nullptr), readyEnd(nullptr),
      recvBuf(new char[RecvBufSize]), zin(nullptr), zout(nullptr), sendSwitched(false),
      recvSwitched(false), recvEnded(false)
{
    readyPtr = readyEnd = recvBuf.get();
}

NetBuffer::~NetBuffer()
{
    if (zout)
    {
        deflateEnd(zout);
        delete zout;
    }
    if (zin)
    {
        inflateEnd(zin);
        delete zin;
    }
    delete transport;
}

void NetBuffer::Trace(const char *what, const StrPtr &bytes)
{
    if (zqdebug.Level(DT_NET) > 3)
    {
        StrBuf scratch;
        const StrPtr &shown = TraceView(what, bytes, scratch);
        Debug::Printf("NetBuffer %s %d: ", what, bytes.Length());
        StrOps::Dump(shown);
    }
}

const StrPtr &NetBuffer::TraceView(const char *, const StrPtr &bytes, StrBuf &) const
{
    return bytes;
}

void NetBuffer::Send(char *buf, int len, Error *e)
{
    if (len < 0)
        len = 0;
    Trace("snd", StrRef(buf, len));
    SendUntraced(buf, len, e);
}

void NetBuffer::SendUntraced(char *buf, int len, Error *e)
{
    if (len < 0)
        len = 0;
    if (sendSwitched)
        SendDeflated(buf, len, e);
    else
        SendPlain(buf, len, e);
}

void NetBuffer::SendPlain(char *buf, int len, Error *e)
{
    while (len > 0)
    {
        if (sendPending == BufSize)
        {
            transport->Send(sendBuf, BufSize, e);
            sendPending = 0;
            if (e->Test())
                return;
        }
        else if (sendPending == 0 && len >= BufSize)
        {
            // Whole pieces go out from the caller's memory, uncopied.
            transport->Send(buf, BufSize, e);
            if (e->Test())
                return;
            buf += BufSize;
            len -= BufSize;
        }
        else
        {
            int n = std::min(len, BufSize - sendPending);
            memcpy(sendBuf + sendPending, buf, n);
            sendPending += n;
            buf += n;
            len -= n;
        }
    }
}

void NetBuffer::SendDeflated(char *buf, int len, Error *e)
{
    if (!zout)
    {
        e->Set(MsgSupp::Deflate);
        return;
    }

    zout->next_in = (Bytef *)buf;
    zout->avail_in = len;

    while (zout->avail_in && !e->Test())
    {
        if (!zout->avail_out)
        {
            transport->Send(sendBuf, BufSize, e);
            zout->next_out = (Bytef *)sendBuf;
            zout->avail_out = BufSize;
            if (e->Test())
                break;
        }
        if (deflate(zout, Z_NO_FLUSH) != Z_OK)
            e->Set(MsgSupp::Deflate);
    }

    // The caller's memory is not ours past this call.
    zout->next_in = nullptr;
    zout->avail_in = 0;
    sendPending = 1;
}

void NetBuffer::Flush(Error *e)
{
    if (!sendPending)
        return;

    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetBuffer flush\n");

    if (sendSwitched)
        FlushDeflated(e);
    else
        transport->Send(sendBuf, sendPending, e);

    sendPending = 0;
}

void NetBuffer::FlushDeflated(Error *e)
{
    if (!zout)
    {
        e->Set(MsgSupp::Deflate);
        return;
    }

    // Deflate with a full flush until a call leaves output space over: then
    // everything, the flush point included, is in the send buffer.
    bool complete = false;
    while (!e->Test())
    {
        if (!zout->avail_out || complete)
        {
            int filled = BufSize - (int)zout->avail_out;
            if (filled)
                transport->Send(sendBuf, filled, e);
            zout->next_out = (Bytef *)sendBuf;
            zout->avail_out = BufSize;
            if (complete)
                break;
            continue;
        }

        // Z_BUF_ERROR means there was nothing left to flush: a sent piece
        // of no bytes adds nothing after the last flush point.
        int r = deflate(zout, Z_FULL_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR)
            e->Set(MsgSupp::Deflate);
        complete = zout->avail_out != 0;
    }
}

int NetBuffer::Receive(char *buf, int len, Error *e)
{
    if (len < 0)
        len = 0;
    // Only a request met in full is traced; one of 0 bytes is met at once.
    int n = ReceiveUntraced(buf, len, e);
    if (n == len)
        Trace("rcv", StrRef(buf, n));
    return n;
}

int NetBuffer::ReceiveUntraced(char *buf, int len, Error *e)
{
    if (len < 0)
        len = 0;

    // A request the bytes at hand meet, as most are (a frame's header, then
    // its body), is one copy, whichever way the stream came.
    if (len <= readyEnd - readyPtr)
    {
        memcpy(buf, readyPtr, len);
        readyPtr += len;
        return len;
    }
    return recvSwitched ? ReceiveInflated(buf, len, e) : ReceivePlain(buf, len, e);
}

int NetBuffer::ReceivePlain(char *buf, int len, Error *e)
{
    char *out = buf;
    int want = len;

    while (want > 0)
    {
        if (readyPtr == readyEnd && want >= RecvBufSize)
        {
            // A large request is read straight into the caller's memory.
            int n = transport->Receive(out, want, e);
            if (n <= 0)
                return n;
            out += n;
            want -= n;
            continue;
        }

        if (readyPtr == readyEnd)
        {
            int n = transport->Receive(recvBuf.get(), RecvBufSize, e);
            if (n <= 0)
                return n;
            readyPtr = recvBuf.get();
            readyEnd = readyPtr + n;
        }

        int n = std::min(want, (int)(readyEnd - readyPtr));
        memcpy(out, readyPtr, n);
        readyPtr += n;
        out += n;
        want -= n;
    }

    return len;
}

// Inflates into `out` (room > 0 bytes) as much as the input at hand gives,
// reading from the inner transport only while nothing has come out yet.
// Returns the bytes produced; 0 at the end of the peer's stream, at end of
// the inner stream, or on failure (recorded in `e`).
int NetBuffer::Inflate(char *out, int room, Error *e)
{
    zin->next_out = (Bytef *)out;
    zin->avail_out = room;

    for (;;)
    {
        if (!zin->avail_in)
        {
            int n = transport->Receive(recvBuf.get(), RecvBufSize, e);
            if (n <= 0)
                break;
            // Keep what came even when giving up, so that no byte is lost.
            zin->next_in = (Bytef *)recvBuf.get();
            zin->avail_in = n;
            if (e->Test())
                break;
        }

        int r = inflate(zin, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
        {
            recvEnded = true;
            break;
        }
        if (r != Z_OK)
        {
            e->Set(MsgSupp::Inflate);
            zin->next_out = nullptr;
            return 0;
        }
        if (zin->avail_out < (uInt)room)
            break;
    }

    int produced = room - (int)zin->avail_out;
    zin->next_out = nullptr;
    zin->avail_out = 0;
    return e->Test() ? 0 : produced;
}

int NetBuffer::ReceiveInflated(char *buf, int len, Error *e)
{
    if (!len)
        return 0;

    if (!zin)
    {
        e->Set(MsgSupp::Inflate);
        return 0;
    }

    char *out = buf;
    int want = len;

    while (want > 0)
    {
        if (readyPtr != readyEnd)
        {
            int n = std::min(want, (int)(readyEnd - readyPtr));
            memcpy(out, readyPtr, n);
            readyPtr += n;
            out += n;
            want -= n;
            continue;
        }

        // Once the peer has finished its stream there is no more data, only
        // whatever junk might follow it.
        if (recvEnded)
            return 0;

        if (want >= RecvBufSize)
        {
            int n = Inflate(out, want, e);
            if (n <= 0)
                return 0;
            out += n;
            want -= n;
            continue;
        }

        int n = Inflate(inflated.get(), RecvBufSize, e);
        if (n <= 0 && !recvEnded)
            return 0;
        readyPtr = inflated.get();
        readyEnd = readyPtr + std::max(n, 0);
    }

    return len;
}

int NetBuffer::Inflatable()
{
    return (zin && zin->avail_in > 0 && !recvEnded) || transport->Buffered();
}

int NetBuffer::Fill(Error *e)
{
    if (recvSwitched && (!zin || recvEnded))
        return -1;

    char *base = recvSwitched ? inflated.get() : recvBuf.get();
    int have = (int)(readyEnd - readyPtr);
    if (readyPtr != base)
    {
        memmove(base, readyPtr, have);
        readyPtr = base;
        readyEnd = base + have;
    }
    int room = RecvBufSize - have;
    if (!room)
        return 0;

    if (!recvSwitched)
    {
        int n = transport->ReceiveNow(readyEnd, room, e);
        if (n <= 0)
            return n;
        readyEnd += n;
        return 1;
    }

    if (!zin->avail_in)
    {
        int n = transport->ReceiveNow(recvBuf.get(), RecvBufSize, e);
        if (n <= 0)
            return n;
        zin->next_in = (Bytef *)recvBuf.get();
        zin->avail_in = n;
    }
    zin->next_out = (Bytef *)readyEnd;
    zin->avail_out = room;
    int r = inflate(zin, Z_NO_FLUSH);
    readyEnd += room - (int)zin->avail_out;
    zin->next_out = nullptr;
    zin->avail_out = 0;
    if (r == Z_STREAM_END)
        recvEnded = true;
    else if (r != Z_OK && r != Z_BUF_ERROR)
    {
        e->Set(MsgSupp::Inflate);
        return -1;
    }
    return 1;
}

void NetBuffer::SendCompression(Error *e)
{
    if (sendSwitched)
        return;

    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetBuffer send compressing\n");

    // What was sent so far goes out as it is.
    Flush(e);

    sendSwitched = true;
    zout = new z_stream();
    if (deflateInit2(zout, Z_DEFAULT_COMPRESSION, Z_DEFLATED, DeflateWindowBits, DeflateMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
    {
        delete zout;
        zout = nullptr;
        e->Set(MsgSupp::DeflateInit);
        return;
    }

    zout->next_out = (Bytef *)sendBuf;
    zout->avail_out = BufSize;
}

void NetBuffer::RecvCompression(Error *e)
{
    if (recvSwitched)
        return;

    if (zqdebug.Level(DT_NET) > 4)
        Debug::Printf("NetBuffer recv compressing\n");

    recvSwitched = true;
    zin = new z_stream();
    if (inflateInit2(zin, DeflateWindowBits) != Z_OK)
    {
        // What is buffered is compressed and can never be read: nothing is
        // at hand any more.
        delete zin;
        zin = nullptr;
        readyPtr = readyEnd;
        e->Set(MsgSupp::InflateInit);
        return;
    }

    // Bytes that arrived behind the message that switched compression on
    // are the start of the deflate stream.
    zin->next_in = (Bytef *)readyPtr;
    zin->avail_in = (uInt)(readyEnd - readyPtr);
    inflated.reset(new char[RecvBufSize]);
    readyPtr = readyEnd = inflated.get();
}
