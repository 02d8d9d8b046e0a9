// FileIOBuffer: buffered text with line-ending translation.
//
// Reading turns the disk's line endings into LF: LT_CR makes every CR an LF;
// LT_CRLF and LT_LFCRLF make each CR LF pair one LF, looking past the end of
// the buffer (refilling it) when a CR is its last byte, so that a pair is
// never split. Writing turns LF into the disk's ending: CR for LT_CR, CR LF
// for LT_CRLF; LT_RAW and LT_LFCRLF write bytes as they are.

#include "stdhdrs.h"

#include <algorithm>

#include "error.h"
#include "filesys.h"

void FileIOBuffer::Open(FileOpenMode m, Error *e)
{
    FileIOBinary::Open(m, e);
    bufPtr = bufData;
    bufAvail = 0;
    bufPending = 0;
}

void FileIOBuffer::FillBuffer(Error *e)
{
    int n = FileIOBinary::Read(bufData, FileBufferSize, e);
    bufAvail = n > 0 ? n : 0;
}

void FileIOBuffer::FlushBuffer(Error *e)
{
    FileIOBinary::Write(bufData, bufPending, e);
    bufPending = 0;
}

bool FileIOBuffer::Refill(Error *e)
{
    if (bufAvail > 0)
        return true;
    bufPtr = bufData;
    FillBuffer(e);
    return bufAvail > 0;
}

int FileIOBuffer::Read(char *buf, int len, Error *e)
{
    int done = 0;
    while (done < len)
    {
        if (!Refill(e))
        {
            if (e->Test())
                return -1;
            break;
        }

        if (lineType == LT_RAW || lineType == LT_CR)
        {
            int n = std::min(len - done, bufAvail);
            memcpy(buf + done, bufPtr, n);
            if (lineType == LT_CR)
                std::replace(buf + done, buf + done + n, '\r', '\n');
            bufPtr += n;
            bufAvail -= n;
            done += n;
            continue;
        }

        char c = *bufPtr++;
        --bufAvail;
        if (c == '\r')
        {
            // The LF of the pair may be the first byte of the next refill.
            if (!Refill(e) && e->Test())
                return -1;
            if (bufAvail > 0 && *bufPtr == '\n')
            {
                c = '\n';
                ++bufPtr;
                --bufAvail;
            }
        }
        buf[done++] = c;
    }
    return done;
}

bool FileIOBuffer::PutByte(char c, Error *e)
{
    bufData[bufPending++] = c;
    if (bufPending < FileBufferSize)
        return true;
    FlushBuffer(e);
    return !e->Test();
}

void FileIOBuffer::Write(const char *buf, int len, Error *e)
{
    if (lineType == LT_RAW || lineType == LT_LFCRLF)
    {
        while (len > 0)
        {
            int n = std::min(len, FileBufferSize - bufPending);
            memcpy(bufData + bufPending, buf, n);
            bufPending += n;
            buf += n;
            len -= n;
            if (bufPending == FileBufferSize)
            {
                FlushBuffer(e);
                if (e->Test())
                    return;
            }
        }
        return;
    }

    for (int i = 0; i < len; i++)
    {
        char c = buf[i];
        if (c == '\n')
        {
            if (lineType == LT_CR)
                c = '\r';
            else if (!PutByte('\r', e)) // LT_CRLF; the LF follows the flush
                return;
        }
        if (!PutByte(c, e))
            return;
    }
}

void FileIOBuffer::Close(Error *e)
{
    if (bufPending && !e->Test())
        FlushBuffer(e);
    bufPending = 0;
    FileIOBinary::Close(e);
}
