// FileIOUnicode: text whose content passes through a character-set
// converter on its way through the buffer, and CheckType's verdict on text
// that could be in the file character set.
//
// Until a converter is set (Translator) the class is exactly FileIOBuffer.
// The converter belongs to the caller (the connection's content converters)
// and points the way the content goes: from the file to the reader when
// reading, from the writer to the file when writing.
//
// Reading: raw bytes gather in `tbuf` and are converted into the buffer the
// line-ending translation reads; the bytes of a character that a read cut
// wait in `tbuf` (`tsz` of them) for the next one. Writing: the buffer,
// already line-translated, is converted into `tbuf` and written from there;
// the bytes of a character that the buffer cut wait at its front.
//
// A character with no mapping fails the read or write with MsgSupp::NoTrans.
// A character cut by the end of the file, or by the close of a write, cannot
// be converted and is dropped with MsgSupp::PartialChar.

#include "stdhdrs.h"

#include "charcvt.h"
#include "error.h"
#include "filesys.h"
#include "msgsupp.h"

FileIOUnicode::FileIOUnicode(LineType lt) : FileIOBuffer(lt), cvt(nullptr), tsz(0) {}

FileIOUnicode::~FileIOUnicode() {}

void FileIOUnicode::Translator(CharSetCvt *c)
{
    cvt = c;
}

void FileIOUnicode::Open(FileOpenMode m, Error *e)
{
    FileIOBuffer::Open(m, e);
    tsz = 0;
    if (cvt)
        cvt->ResetErr();
}

void FileIOUnicode::Close(Error *e)
{
    if (cvt && mode == FOM_WRITE && bufPending && !e->Test())
    {
        FlushBuffer(e);
        // What is left is the start of a character the writer never ended.
        if (bufPending && !e->Test())
            e->Set(MsgSupp::PartialChar);
        bufPending = 0;
    }
    FileIOBuffer::Close(e);
    tsz = 0;
}

void FileIOUnicode::FillBuffer(Error *e)
{
    if (!cvt)
    {
        FileIOBuffer::FillBuffer(e);
        return;
    }

    bufAvail = 0;
    for (;;)
    {
        int n = FileIOBinary::Read(tbuf + tsz, FileBufferSize - tsz, e);
        if (n < 0)
            return;
        bool atEnd = n == 0;
        tsz += n;
        if (!tsz)
            return;

        cvt->ResetErr();
        const char *s = tbuf;
        char *d = bufData;
        cvt->Cvt(&s, tbuf + tsz, &d, bufData + FileBufferSize);
        int used = (int)(s - tbuf);
        bufAvail = (int)(d - bufData);
        tsz -= used;
        memmove(tbuf, s, tsz);

        if (cvt->LastErr() == CharSetCvt::NOMAPPING)
        {
            e->Set(MsgSupp::NoTrans);
            bufAvail = 0;
            tsz = 0;
            return;
        }
        if (bufAvail)
            return;
        // Nothing converted: the bytes left are an unfinished character.
        // More of it may come, unless the file ended or the area is full.
        if (atEnd || tsz == FileBufferSize)
        {
            e->Set(MsgSupp::PartialChar);
            tsz = 0;
            return;
        }
    }
}

void FileIOUnicode::FlushBuffer(Error *e)
{
    if (!cvt)
    {
        FileIOBuffer::FlushBuffer(e);
        return;
    }

    const char *s = bufData;
    const char *end = bufData + bufPending;
    while (s < end)
    {
        cvt->ResetErr();
        const char *from = s;
        char *d = tbuf;
        cvt->Cvt(&s, end, &d, tbuf + FileBufferSize);
        if (d > tbuf)
        {
            FileIOBinary::Write(tbuf, (int)(d - tbuf), e);
            if (e->Test())
            {
                bufPending = 0;
                return;
            }
        }
        if (cvt->LastErr() == CharSetCvt::NOMAPPING)
        {
            e->Set(MsgSupp::NoTrans);
            bufPending = 0;
            return;
        }
        // No progress with all of `tbuf` free: an unfinished character
        // ends the buffer, and waits for the rest of it.
        if (s == from)
            break;
    }

    bufPending = (int)(end - s);
    memmove(bufData, s, bufPending);
    if (bufPending == FileBufferSize)
    {
        // A full buffer that holds no whole character: nothing will
        // complete it.
        e->Set(MsgSupp::PartialChar);
        bufPending = 0;
    }
}

FileSysType FileSys::CheckUnicode(const char *sample, int len)
{
    CharSetCvt *c = CharSetCvt::FindCvt((CharSetCvt::CharSet)GetCharSet(), CharSetCvt::CS_UTF8);
    if (!c)
        return FST_TEXT;
    // A sample cut in the middle of a character still reads as the set.
    c->FastCvt(sample, len, nullptr);
    FileSysType t = c->LastErr() == CharSetCvt::NOMAPPING ? FST_TEXT : FST_UNICODE;
    delete c;
    return t;
}
