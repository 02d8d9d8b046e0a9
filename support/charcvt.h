// CharSetCvt: converters between UTF-8, the server's encoding, and the
// local character sets a connection may declare for its terminal, file
// content, file names and edited forms.
//
// Each converter works in one direction: from UTF-8 to one other set, or
// from that set to UTF-8. `FindCvt` makes the converter for a pair of
// character-set codes; the caller owns it and deletes it. The base class is
// itself the identity converter: it copies bytes and never fails.
//
// Errors: `Cvt` converts as much as it can and records why it stopped in
// `LastErr()`: 0 for nothing wrong (the input ended, or the output was full
// between two characters), 1 for a character that has no mapping in the
// target set (or is not valid in the source set), 2 for a partial character
// (the input ended, or the output had no room, in the middle of one). The
// error persists until `ResetErr`. `FastCvt` and `CvtBuffer` reset it before
// each attempt and leave the reason for a null result there.
//
// Buffers: `FastCvt` returns text in the converter's own buffer, valid until
// its next `FastCvt` on the same converter (copy it before that); the
// buffer grows by doubling and is reused, so converting many short values
// allocates nothing after the first. `CvtBuffer` returns a new array that
// the caller releases with `delete[]`. Both end the output with two NUL
// bytes, enough to end UTF-16 text too.
//
// A converter is not to be shared between two users that convert at the
// same time: it holds the conversion state and the `FastCvt` buffer.
#pragma once

#include <iconv.h>

#include "export.h"

class KESTRANA_API CharSetCvt
{
public:
    // Character-set codes. -2 is not a set: as an argument of
    // Client::SetTrans it stands for another argument's code.
    enum CharSet
    {
        CS_NOTFOUND = -1, // a name Lookup does not know
        CS_NONE = 0,      // no conversion
        CS_UTF8 = 1,
        CS_ISO8859_1 = 2,
        CS_UTF16 = 3, // 16-bit units in host byte order, no byte-order mark
        CS_SHIFTJIS = 4,
        CS_EUCJP = 5,
        CS_WINANSI = 6, // Windows code page 1252
        CS_WINOEM = 7   // code page 437
    };

    // Values of LastErr().
    enum
    {
        NONE = 0,
        NOMAPPING = 1,
        PARTIALCHAR = 2
    };

    CharSetCvt() : lastErr(0), fastBuf(nullptr), fastSize(0) {}
    virtual ~CharSetCvt();
    CharSetCvt(const CharSetCvt &) = delete;
    CharSetCvt &operator=(const CharSetCvt &) = delete;

    // A new converter of the same kind with fresh state.
    virtual CharSetCvt *Clone();
    // A new converter for the opposite direction; the identity's is a clone.
    virtual CharSetCvt *ReverseCvt();

    // Converts from *src towards srcEnd into *dst up to dstEnd, advancing
    // both past what was converted; stops at the end of the input, when the
    // output is full, or at an error (recorded in LastErr). Returns 0.
    virtual int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd);

    virtual int LastErr() { return lastErr; }
    virtual void ResetErr() { lastErr = 0; }

    // The whole text converted, in a new array (delete[]), its length in
    // *outLength when that is not null; null when it cannot be converted.
    virtual char *CvtBuffer(const char *text, int length, int *outLength);

    // The same in the converter's own buffer, valid until the next FastCvt.
    virtual char *FastCvt(const char *text, int length, int *outLength);

    // Debugging aids: print what one character, or a range of them, maps to.
    virtual void printmap(unsigned short ch);
    virtual void printmap(unsigned short from, unsigned short to);

    // A new converter from one set to another, or null when there is none
    // (two different sets neither of which is UTF-8, or an unknown code).
    static CharSetCvt *FindCvt(CharSet from, CharSet to);

    // The code for a name of the table ("none", "utf8", "iso8859-1",
    // "utf16", "shiftjis", "eucjp", "winansi", "winoem"), compared exactly;
    // CS_NOTFOUND for any other text or a null pointer.
    static CharSet Lookup(const char *name);

protected:
    int lastErr;
    char *fastBuf;
    int fastSize;

private:
    // Grows the FastCvt buffer to hold `size` bytes; false when too large.
    bool FastReserve(long size);
};

// The one conversion core under every converter of a real encoding: the C
// library's iconv between the names of the two sets. The classes below only
// name their pair and their opposite.
class KESTRANA_API CharSetCvtIconv : public CharSetCvt
{
public:
    // `codePage`, when not 0, names the non-UTF-8 side as that code page
    // instead of by its set.
    CharSetCvtIconv(CharSet from, CharSet to, int codePage = 0);
    ~CharSetCvtIconv() override;

    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    void ResetErr() override;

    // The range form is the base class's, one character at a time.
    using CharSetCvt::printmap;
    void printmap(unsigned short ch) override;

    CharSet From() const { return from; }
    CharSet To() const { return to; }
    int CodePage() const { return codePage; }

    // Whether the C library could open this conversion; a converter that
    // could not reports error 1 for any input.
    bool Available() const { return cd != (iconv_t)-1; }

private:
    // Shift_JIS keeps the bytes below 0x80 as ASCII in both directions
    // (see charcvt.cc); these apply that rule to one conversion.
    const char *AsciiLimit(const char *src, const char *srcEnd) const;
    char *AsciiRestore(char *start, char *end) const;

    CharSet from;
    CharSet to;
    int codePage;
    iconv_t cd;
    int illegalErr; // what input iconv calls illegal counts as
    bool sjisAscii; // the Shift_JIS ASCII rule applies
};

// UTF-8 and ISO 8859-1.
class KESTRANA_API CharSetCvtUTF8to8859_1 : public CharSetCvtIconv
{
public:
    CharSetCvtUTF8to8859_1() : CharSetCvtIconv(CS_UTF8, CS_ISO8859_1) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

class KESTRANA_API CharSetCvt8859_1toUTF8 : public CharSetCvtIconv
{
public:
    CharSetCvt8859_1toUTF8() : CharSetCvtIconv(CS_ISO8859_1, CS_UTF8) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

// UTF-8 and UTF-16 in host byte order. Every failure that leaves input
// unconverted counts as a partial character (error 2), invalid input too.
class KESTRANA_API CharSetCvtUTF816 : public CharSetCvtIconv
{
public:
    CharSetCvtUTF816() : CharSetCvtIconv(CS_UTF8, CS_UTF16) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

class KESTRANA_API CharSetCvtUTF168 : public CharSetCvtIconv
{
public:
    CharSetCvtUTF168() : CharSetCvtIconv(CS_UTF16, CS_UTF8) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

// UTF-8 and Shift_JIS. The bytes below 0x80 are ASCII both ways (the
// published table reads 0x5C and 0x7E as the yen sign and the overline),
// so the yen sign U+00A5 and the overline U+203E have no mapping.
class KESTRANA_API CharSetCvtUTF8toShiftJis : public CharSetCvtIconv
{
public:
    CharSetCvtUTF8toShiftJis() : CharSetCvtIconv(CS_UTF8, CS_SHIFTJIS) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

class KESTRANA_API CharSetCvtShiftJistoUTF8 : public CharSetCvtIconv
{
public:
    CharSetCvtShiftJistoUTF8() : CharSetCvtIconv(CS_SHIFTJIS, CS_UTF8) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

// UTF-8 and EUC-JP.
class KESTRANA_API CharSetCvtUTF8toEUCJP : public CharSetCvtIconv
{
public:
    CharSetCvtUTF8toEUCJP() : CharSetCvtIconv(CS_UTF8, CS_EUCJP) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

class KESTRANA_API CharSetCvtEUCJPtoUTF8 : public CharSetCvtIconv
{
public:
    CharSetCvtEUCJPtoUTF8() : CharSetCvtIconv(CS_EUCJP, CS_UTF8) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

// UTF-8 and Windows code page 1252.
class KESTRANA_API CharSetCvtUTF8toWINANSI : public CharSetCvtIconv
{
public:
    CharSetCvtUTF8toWINANSI() : CharSetCvtIconv(CS_UTF8, CS_WINANSI) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

class KESTRANA_API CharSetCvtWINANSItoUTF8 : public CharSetCvtIconv
{
public:
    CharSetCvtWINANSItoUTF8() : CharSetCvtIconv(CS_WINANSI, CS_UTF8) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

// UTF-8 and a code page given by its number ("CP<number>" to the C
// library); FindCvt makes them for 437. A code page the C library does not
// offer converts nothing: any input reports error 1.
class KESTRANA_API CharSetCvtUTF8toWINCP : public CharSetCvtIconv
{
public:
    explicit CharSetCvtUTF8toWINCP(int cp) : CharSetCvtIconv(CS_UTF8, CS_WINOEM, cp) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

class KESTRANA_API CharSetCvtWINCPtoUTF8 : public CharSetCvtIconv
{
public:
    explicit CharSetCvtWINCPtoUTF8(int cp) : CharSetCvtIconv(CS_WINOEM, CS_UTF8, cp) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};
