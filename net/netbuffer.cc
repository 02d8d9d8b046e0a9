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
    : transport(t), sendPending(0), recvPtr(recvBuf), recvEnd(recvBuf), zin(nullptr), zout(nullptr),
      sendSwitched(false), recvSwitched(false), recvEnded(false)
{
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

void NetBuffer::Trace(const char *what, const char *buf, int len)
{
    if (zqdebug.Level(DT_NET) > 3)
    {
        printf("NetBuffer %s %d: ", what, len);
        StrOps::Dump(StrRef(buf, len));
    }
}

void NetBuffer::Send(char *buf, int len, Error *e)
{
    if (len < 0)
        len = 0;

    Trace("snd", buf, len);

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
        printf("NetBuffer flush\n");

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
    int n = recvSwitched ? ReceiveInflated(buf, len, e) : ReceivePlain(buf, len, e);
    if (n == len)
        Trace("rcv", buf, n);
    return n;
}

int NetBuffer::ReceivePlain(char *buf, int len, Error *e)
{
    char *out = buf;
    int want = len;

    while (want > 0)
    {
        if (recvPtr == recvEnd && want >= BufSize)
        {
            // Whole pieces come in straight to the caller's memory.
            int n = transport->Receive(out, BufSize, e);
            if (n <= 0)
                return n;
            out += n;
            want -= n;
            continue;
        }

        if (recvPtr == recvEnd)
        {
            int n = transport->Receive(recvBuf, BufSize, e);
            if (n <= 0)
                return n;
            recvPtr = recvBuf;
            recvEnd = recvBuf + n;
        }

        int n = std::min(want, (int)(recvEnd - recvPtr));
        memcpy(out, recvPtr, n);
        recvPtr += n;
        out += n;
        want -= n;
    }

    return len;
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

    // Once the peer has finished its stream there is no more data, only
    // whatever junk might follow it.
    if (recvEnded)
        return 0;

    zin->next_out = (Bytef *)buf;
    zin->avail_out = len;

    for (;;)
    {
        if (!zin->avail_in)
        {
            int n = transport->Receive(recvBuf, BufSize, e);
            if (n <= 0)
                return 0;
            // Keep what came even when giving up, so that no byte is lost.
            zin->next_in = (Bytef *)recvBuf;
            zin->avail_in = n;
            if (e->Test())
                return 0;
        }

        int r = inflate(zin, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
        {
            recvEnded = true;
            if (zin->avail_out)
                return 0;
            break;
        }
        if (r != Z_OK)
        {
            e->Set(MsgSupp::Inflate);
            return 0;
        }
        if (!zin->avail_out)
            break;
    }

    zin->next_out = nullptr;
    return len;
}

void NetBuffer::SendCompression(Error *e)
{
    if (sendSwitched)
        return;

    if (zqdebug.Level(DT_NET) > 4)
        printf("NetBuffer send compressing\n");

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
        printf("NetBuffer recv compressing\n");

    recvSwitched = true;
    zin = new z_stream();
    if (inflateInit2(zin, DeflateWindowBits) != Z_OK)
    {
        delete zin;
        zin = nullptr;
        e->Set(MsgSupp::InflateInit);
        return;
    }

    // Bytes that arrived behind the message that switched compression on
    // are the start of the deflate stream.
    zin->next_in = (Bytef *)recvPtr;
    zin->avail_in = (uInt)(recvEnd - recvPtr);
    recvPtr = recvEnd = recvBuf;
}
