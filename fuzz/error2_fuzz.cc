// The binary error encoding, decoded and formatted: the error itself, a
// copy formatted after the encoded text is gone, and the error encoded
// again in each of the other forms.

#include "stdhdrs.h"

#include <memory>

#include "error.h"
#include "strbuf.h"
#include "strdict.h"
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size]);
    memcpy(text.get(), data, size);

    Error e;
    e.UnMarshall2(StrRef(text.get(), (int)size));
    FuzzFormatAll(e);
    Error copy;
    copy = e;
    text.reset();
    FuzzFormatAll(copy);
    FuzzFormatAll(e);

    StrBuf zero;
    e.Marshall0(zero);
    Error decoded;
    decoded.UnMarshall0(zero);
    FuzzFormatAll(decoded);

    StrBufDict dict;
    e.Marshall1(dict);
    decoded.UnMarshall1(dict);
    FuzzFormatAll(decoded);
    return 0;
}
