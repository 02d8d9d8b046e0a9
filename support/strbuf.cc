#include "stdhdrs.h"

#include <new>

#include "strbuf.h"

char StrPtr::nullStrBuf[1] = {0};

const StrRef StrRef::null;

// A first allocation gets one spare byte above the need, for the NUL that
// usually follows; past this size the need is taken exactly, since large
// first reservations (Alloc for a system call) are usually sized with care.
static const int kSpareLimit = 4095;

int StrPtr::Atoi() const
{
    return atoi(buffer);
}

// Orderings over counted bytes. fold maps a byte onto the form compared.
template <typename Fold> static int CompareBytes(const StrPtr &a, const StrPtr &b, Fold fold)
{
    const unsigned char *p = (const unsigned char *)a.Text();
    const unsigned char *q = (const unsigned char *)b.Text();
    int n = a.Length() < b.Length() ? a.Length() : b.Length();
    for (int i = 0; i < n; ++i)
    {
        int d = fold(p[i]) - fold(q[i]);
        if (d)
            return d;
    }
    return a.Length() - b.Length();
}

static int Exact(unsigned char c)
{
    return c;
}

static int FoldCase(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

int StrPtr::Compare(const StrPtr &s) const
{
    return CompareBytes(*this, s, Exact);
}

int StrPtr::CCompare(const StrPtr &s) const
{
    return CompareBytes(*this, s, FoldCase);
}

int StrPtr::XCompare(const StrPtr &s) const
{
    int d = CCompare(s);
    return d ? d : Compare(s);
}

int StrPtr::CompareC(const char *s) const
{
    return Compare(StrRef(s));
}

char *StrPtr::Contains(const StrPtr &s) const
{
    if (s.length > length)
        return nullptr;
    for (char *p = buffer, *last = buffer + (length - s.length); p <= last; ++p)
    {
        if (!memcmp(p, s.buffer, s.length))
            return p;
    }
    return nullptr;
}

void StrPtr::StrCpy(char *dst) const
{
    memcpy(dst, buffer, length);
    dst[length] = '\0';
}

void StrPtr::StrCat(char *dst) const
{
    StrCpy(dst + strlen(dst));
}

StrBuf::~StrBuf()
{
    if (buffer != nullStrBuf)
        delete[] buffer;
}

char *StrBuf::Grow(int keep)
{
    if (buffer == nullStrBuf)
    {
        size = length <= kSpareLimit ? length + 1 : length;
        buffer = new char[size];
        return nullptr;
    }

    // About one and a half times the need plus 45 bytes, so that building a
    // message by many small appends costs few reallocations. Worked out wide
    // so that a huge need cannot wrap the size negative.
    long long want = ((long long)length + 30) * 3 / 2;
    size = want > INT_MAX ? INT_MAX : (int)want;
    char *old = buffer;
    buffer = new char[size];
    memcpy(buffer, old, keep);
    return old;
}

char *StrBuf::Reserve(int extra, int spare)
{
    // A need past what a 32-bit length can count cannot be met; wrapping
    // negative it would look met and the copy would run past the storage.
    // It fails like any other allocation that cannot be had.
    int old = length;
    if ((long long)old + extra + spare > INT_MAX)
        throw std::bad_alloc();
    length = old + extra + spare;
    char *released = length > size ? Grow(old) : nullptr;
    length = old;
    return released;
}

void StrBuf::Put(const char *s, int len, bool terminate)
{
    if (len < 0)
        len = 0;
    char *old = Reserve(len, terminate ? 1 : 0);
    if (len)
        memmove(buffer + length, s, len);
    if (terminate)
        buffer[length + len] = '\0';
    length += len;
    delete[] old;
}

void StrBuf::Append(const char *s, int len)
{
    Put(s, len, true);
}

void StrBuf::Append(const char *s)
{
    Append(s, (int)strlen(s));
}

StrBuf &StrBuf::operator<<(int v)
{
    StrNum n(v);
    Append(&n);
    return *this;
}

char *StrBuf::Alloc(int len)
{
    if (len < 0)
        len = 0;
    delete[] Reserve(len, 0);
    char *p = buffer + length;
    length += len;
    return p;
}

void StrBuf::Extend(const char *s, int len)
{
    Put(s, len, false);
}

void StrNum::Set(int v)
{
    char *p = buf + sizeof(buf) - 1;
    *p = '\0';

    // Work on the magnitude as unsigned so that INT_MIN has one too.
    unsigned int u = v < 0 ? 0u - (unsigned int)v : (unsigned int)v;
    do
    {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--p = '-';

    buffer = p;
    length = (int)(buf + sizeof(buf) - 1 - p);
}
