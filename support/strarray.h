// StrArray: a growable array of strings that the array owns, such as the
// names a directory scan returns. Put() hands out a new empty buffer at the
// end; the destructor releases every buffer.
#pragma once

#include "export.h"
#include "strbuf.h"

class VarArray;

class KESTRANA_API StrArray
{
public:
    StrArray();
    ~StrArray();
    StrArray(const StrArray &) = delete;
    StrArray &operator=(const StrArray &) = delete;

    StrBuf *Put();
    StrBuf *Get(int i) const;
    int Count() const;

    // Sort with qsort: by strcasecmp when caseFold is non-zero, else strcmp.
    void Sort(int caseFold);

private:
    VarArray *array;
};
