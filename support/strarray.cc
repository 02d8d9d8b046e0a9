/*
 * Keeps each string in its own heap StrBuf and only pointers in the VarArray, so sorting moves
 * pointers and a buffer from Put keeps its address.
 */
#include "stdhdrs.h"

#include <strings.h>

#include "strarray.h"
#include "vararray.h"

StrArray::StrArray() : array(new VarArray) {}

StrArray::~StrArray()
{
    for (int i = 0; i < array->Count(); ++i)
        delete Get(i);
    delete array;
}

StrBuf *StrArray::Put()
{
    StrBuf *s = new StrBuf;
    *array->New() = s;
    return s;
}

StrBuf *StrArray::Get(int i) const
{
    return static_cast<StrBuf *>(array->Get(i));
}

int StrArray::Count() const
{
    return array->Count();
}

// qsort hands over pointers to the slots, each holding a StrBuf pointer.
static int cmpCaseExact(const void *a, const void *b)
{
    // Stops at the first NUL, ignoring Length(), so text built with Extend needs Terminate before
    // a sort.
    return strcmp((*(StrBuf *const *)a)->Text(), (*(StrBuf *const *)b)->Text());
}

static int cmpCaseFold(const void *a, const void *b)
{
    return strcasecmp((*(StrBuf *const *)a)->Text(), (*(StrBuf *const *)b)->Text());
}

void StrArray::Sort(int caseFold)
{
    // With caseFold, "A" and "a" tie, and qsort leaves ties in unspecified order.
    if (array->count > 1)
        qsort(array->elements, array->count, sizeof(void *), caseFold ? cmpCaseFold : cmpCaseExact);
}
