// Counted text: the four string classes every layer of the kit passes around.
//
// A text is a pointer and a length, so it may hold NUL bytes inside its counted
// part (RPC values and file contents do).
//
//   StrPtr  a view: copying it copies the pointer, never the text.
//   StrRef  a view that can be re-pointed in place (Set, +=).
//   StrBuf  an owning, growable buffer. After Append and Terminate a NUL sits
//           just past the counted text, so Text() is then also a C string.
//           Empty buffers share the one static byte StrPtr::nullStrBuf and
//           allocate nothing until the first non-empty reservation.
//   StrNum  the decimal text of an int, held inside the object itself.
//
// A buffer's own text may be appended to it: growing keeps the old storage
// until the copy is done.
//
// Ownership and lifetime: a view never owns what it points at; it is valid only
// while the owner leaves the text alone. Any Append, Alloc, Extend, Terminate or
// Set on a StrBuf may move its storage and so invalidates views of it. None of
// these operations can fail or report an error.
#pragma once

#include <cstring>

#include "export.h"

class KESTRANA_API StrPtr
{
public:
    char *Text() const { return buffer; }
    char *Value() const { return buffer; }
    int Length() const { return length; }
    char *End() const { return buffer + length; }
    char operator[](int i) const { return buffer[i]; }

    // The C library's atoi of the text: it reads from buffer up to the
    // first non-digit, so the text must be NUL-terminated somewhere.
    int Atoi() const;

    void SetLength() { length = (int)strlen(buffer); }
    void SetLength(int len) { length = len; }
    void SetEnd(char *end) { length = (int)(end - buffer); }

    // Orderings over the counted bytes, negative, 0 or positive like strcmp.
    // Compare is exact (bytes as unsigned char, a shorter prefix first);
    // CCompare folds A-Z onto a-z; XCompare folds case first and breaks ties
    // among case variants by Compare, so it is a total order that keeps
    // names differing only in case next to each other.
    int Compare(const StrPtr &s) const;
    int CCompare(const StrPtr &s) const;
    int XCompare(const StrPtr &s) const;

    // The first occurrence of s inside the counted text, or null.
    char *Contains(const StrPtr &s) const;

    bool operator==(const char *s) const { return CompareC(s) == 0; }
    bool operator!=(const char *s) const { return CompareC(s) != 0; }
    bool operator<(const char *s) const { return CompareC(s) < 0; }
    bool operator<=(const char *s) const { return CompareC(s) <= 0; }
    bool operator>(const char *s) const { return CompareC(s) > 0; }
    bool operator>=(const char *s) const { return CompareC(s) >= 0; }

    // Equality is the one name comparison of the kit: same length, same
    // bytes, case-sensitive; no NUL is needed after either text.
    bool operator==(const StrPtr &s) const
    {
        return length == s.length && (length <= 0 || !memcmp(buffer, s.buffer, length));
    }
    bool operator!=(const StrPtr &s) const { return !(*this == s); }
    bool operator<(const StrPtr &s) const { return Compare(s) < 0; }
    bool operator<=(const StrPtr &s) const { return Compare(s) <= 0; }
    bool operator>(const StrPtr &s) const { return Compare(s) > 0; }
    bool operator>=(const StrPtr &s) const { return Compare(s) >= 0; }

    // Copy the counted text with a NUL after it into the caller's array, or
    // append it to the C string already there. The array must be big enough.
    void StrCpy(char *dst) const;
    void StrCat(char *dst) const;

    // The shared text of every empty buffer: one NUL byte, never written.
    static char nullStrBuf[1];

    // A view of the empty text.
    constexpr StrPtr() : buffer(nullStrBuf), length(0) {}

protected:
    char *buffer;
    int length;

private:
    int CompareC(const char *s) const;
};

class KESTRANA_API StrRef : public StrPtr
{
public:
    // Left viewing the empty text until a Set: callers that receive a view
    // through an out-parameter declare it this way.
    constexpr StrRef() {}
    StrRef(const StrPtr &s) { Set(s); }
    StrRef(const char *s) { Set(s); }
    StrRef(const char *s, int len) { Set(s, len); }

    StrRef &operator=(const StrPtr &s)
    {
        Set(s);
        return *this;
    }
    StrRef &operator=(const char *s)
    {
        Set(s);
        return *this;
    }

    // Consume n bytes from the front of the view.
    void operator+=(int n)
    {
        buffer += n;
        length -= n;
    }

    void Set(const char *s) { Set(s, (int)strlen(s)); }
    void Set(const char *s, int len)
    {
        buffer = const_cast<char *>(s);
        length = len;
    }
    void Set(const StrPtr *s) { Set(s->Text(), s->Length()); }
    void Set(const StrPtr &s) { Set(s.Text(), s.Length()); }

    // The empty text, viewing nullStrBuf with length 0.
    static const StrRef &Null() { return null; }

private:
    static const StrRef null;
};

class KESTRANA_API StrBuf : public StrPtr
{
public:
    StrBuf() { StringInit(); }
    StrBuf(const StrBuf &s)
    {
        StringInit();
        Set(s);
    }
    ~StrBuf();

    void StringInit()
    {
        buffer = nullStrBuf;
        length = 0;
        size = 0;
    }

    StrBuf &operator=(const StrBuf &s)
    {
        if (this != &s)
            Set(s);
        return *this;
    }
    StrBuf &operator=(const StrRef &s)
    {
        Set(s);
        return *this;
    }
    StrBuf &operator=(const StrPtr &s)
    {
        Set(s);
        return *this;
    }
    StrBuf &operator=(const char *s)
    {
        Set(s);
        return *this;
    }

    // Forget the text; the storage stays for reuse and no NUL is written.
    void Clear() { length = 0; }

    void Set(const char *s)
    {
        Clear();
        Append(s);
    }
    void Set(const char *s, int len)
    {
        Clear();
        Append(s, len);
    }
    void Set(const StrPtr *s)
    {
        Clear();
        Append(s);
    }
    void Set(const StrPtr &s)
    {
        Clear();
        Append(&s);
    }

    // Add bytes after the text and keep a NUL after them.
    void Append(const char *s);
    void Append(const char *s, int len);
    void Append(const StrPtr *s) { Append(s->Text(), s->Length()); }
    void Append(const StrPtr &s) { Append(s.Text(), s.Length()); }

    StrBuf &operator<<(const char *s)
    {
        Append(s);
        return *this;
    }
    StrBuf &operator<<(const StrPtr *s)
    {
        Append(s);
        return *this;
    }
    StrBuf &operator<<(const StrPtr &s)
    {
        Append(&s);
        return *this;
    }
    StrBuf &operator<<(int v);

    // Reserve len bytes at the end of the text, counted in Length(), for the
    // caller to fill. No NUL is written.
    char *Alloc(int len);

    // Copy bytes (or one byte) to the end of the text; no NUL is written.
    void Extend(const char *s, int len);
    void Extend(char c) { *Alloc(1) = c; }

    // Put a NUL just after the text without counting it.
    void Terminate()
    {
        Extend('\0');
        --length;
    }

    // Bytes allocated at Text(); 0 while the buffer is on the shared empty
    // byte. Lets callers and tests see the growth rule at work.
    int BufSize() const { return size; }

private:
    // Reserve room for the length already stored in `length`, keeping the
    // first `keep` bytes of the text. Returns the storage it replaced (null
    // when there was none), which the caller releases once any copy out of
    // it is done; so appending a buffer's own text to itself is safe.
    char *Grow(int keep);

    // Make room for `extra` more bytes after the text (plus `spare`, the NUL
    // that Append writes), growing when needed. Returns the old storage to
    // release, as Grow does.
    char *Reserve(int extra, int spare);

    // Copy len bytes after the text (Append and Extend), with a NUL after
    // them when `terminate`.
    void Put(const char *s, int len, bool terminate);

    int size;
};

class KESTRANA_API StrNum : public StrPtr
{
public:
    StrNum() { Clear(); }
    StrNum(int v) { Set(v); }

    // A StrNum views its own array, so a copy must view the copy's array.
    StrNum(const StrNum &n) { *this = n; }
    StrNum &operator=(const StrNum &n)
    {
        memcpy(buf, n.buf, sizeof(buf));
        buffer = buf + (n.buffer - n.buf);
        length = n.length;
        return *this;
    }

    void Set(int v);

private:
    void Clear()
    {
        buf[sizeof(buf) - 1] = '\0';
        buffer = buf + sizeof(buf) - 1;
        length = 0;
    }

    // Wide enough for the eleven characters of any 32-bit value and a NUL.
    char buf[24];
};
