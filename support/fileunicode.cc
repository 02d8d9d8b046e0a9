// FileIOUnicode: text whose content passes through a character-set
// converter on its way through the buffer, and CheckType's verdict on text
// that could be in the file character set.
//
// Until a converter is set (Translator) the class is exactly FileIOBuffer.
// The converter belongs to the caller (the connection's content converters).

#include "stdhdrs.h"

#include "error.h"
#include "filesys.h"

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
}

void FileIOUnicode::Close(Error *e)
{
    // CHARSET CONVERTER: when writing through a converter, bytes of a
    // character split across the last FlushBuffer wait in `tbuf`; write or
    // report them (MsgSupp::PartialChar) here before closing.
    FileIOBuffer::Close(e);
    tsz = 0;
}

void FileIOUnicode::FillBuffer(Error *e)
{
    // CHARSET CONVERTER: with `cvt` set, read raw bytes into `tbuf` (after
    // the `tsz` bytes of a partial character left from the previous fill),
    // convert them into bufData, set bufAvail, keep any incomplete tail in
    // `tbuf`, and record MsgSupp::NoTrans (no mapping) or
    // MsgSupp::PartialChar (no complete character) on failure.
    FileIOBuffer::FillBuffer(e);
}

void FileIOUnicode::FlushBuffer(Error *e)
{
    // CHARSET CONVERTER: with `cvt` set, convert bufData[0, bufPending) into
    // `tbuf` and write that, keeping an incomplete tail for the next flush.
    FileIOBuffer::FlushBuffer(e);
}

FileSysType FileSys::CheckUnicode(const char *sample, int len)
{
    // CHARSET CONVERTER: find a converter from GetCharSet() to UTF-8
    // (CharSetCvt::FindCvt); if there is one, convert the sample and answer
    // FST_TEXT when it reports error 1 (a character with no mapping), else
    // FST_UNICODE; delete the converter. Without one the content is text.
    (void)sample;
    (void)len;
    return FST_TEXT;
}
