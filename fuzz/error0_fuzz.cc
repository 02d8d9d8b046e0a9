// The decimal error encoding a server uses for client-HandleError, decoded
// and then formatted the ways a client shows it: the error itself, a copy
// formatted after the encoded text is gone, and the error encoded again.

#include "stdhdrs.h"

#include <memory>

#include "error.h"
#include "strbuf.h"
#include "strdict.h"
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of its own, so that the sanitizers see any read past its end
    // and any use after it is gone.
    std::unique_ptr<char[]> text(new char[size]);
    memcpy(text.get(), data, size);

    Error e;
    e.UnMarshall0(StrRef(text.get(), (int)size));
    FuzzFormatAll(e);
    Error copy(e);
    text.reset();
    FuzzFormatAll(copy);
    FuzzFormatAll(e);

    StrBuf again;
    e.Marshall0(again);
    Error decoded;
    decoded.UnMarshall0(again);
    FuzzFormatAll(decoded);
    StrBuf two;
    e.Marshall2(two);
    decoded.UnMarshall2(two);
    FuzzFormatAll(decoded);
    return 0;
}
