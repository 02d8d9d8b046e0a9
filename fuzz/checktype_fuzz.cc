// CheckType's verdict on a file whose contents come from the input. The
// first byte chooses the process's file character set (which decides
// whether text with high bytes is Unicode) and whether the file is
// executable; the rest is the file.

#include "stdhdrs.h"

#include <memory>
#include <string>

#include "filesys.h"
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    int options = in.Byte();
    std::string path = FuzzScratch::Write("checked", in.Rest());
    chmod(path.c_str(), options & 0x80 ? 0755 : 0644);

    FileSys::SetCharSet(options & 0x07);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(StrRef(path.c_str()));
    FileSysType t = f->CheckType();
    FileSys::SetCharSet(0);

    // Only these verdicts fit a regular file that exists.
    switch (t & FST_MASK)
    {
    case FST_TEXT:
    case FST_BINARY:
    case FST_UNICODE:
    case FST_EMPTY:
        break;
    default:
        abort();
    }
    return 0;
}
