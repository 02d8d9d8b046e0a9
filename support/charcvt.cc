// Character-set converters: the identity converter with the buffer rules
// shared by all, and one conversion core over the C library's iconv that
// every real encoding uses.
//
// The C library's names: "UTF-8"; "UTF-16LE" or "UTF-16BE", whichever is
// the host's byte order (plain "UTF-16" would write a byte-order mark);
// "ISO-8859-1"; "CP1252"; "CP437" (and "CP<n>" for other code pages);
// "SHIFT_JIS"; "EUC-JP".

#include "stdhdrs.h"

#include <algorithm>

#include "charcvt.h"

// Output room FastCvt leaves for the two NULs that end its text.
static const int kTerminator = 2;

// A stop with error 2 and more output room left than this cannot be a
// character that did not fit (none needs that many bytes), so the input
// itself ends in the middle of a character.
static const int kMaxCharBytes = 10;

// The largest buffer FastCvt and CvtBuffer grow to. No conversion here
// more than triples its input, so only a text near INT_MAX could reach it.
static const long kMaxBuffer = INT_MAX / 2;

CharSetCvt::~CharSetCvt()
{
    delete[] fastBuf;
}

CharSetCvt *CharSetCvt::Clone()
{
    return new CharSetCvt;
}

CharSetCvt *CharSetCvt::ReverseCvt()
{
    return Clone();
}

int CharSetCvt::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    long n = std::min<long>(srcEnd - *src, dstEnd - *dst);
    if (n > 0)
    {
        memcpy(*dst, *src, n);
        *src += n;
        *dst += n;
    }
    return 0;
}

bool CharSetCvt::FastReserve(long size)
{
    if (size > kMaxBuffer)
        return false;
    if (fastSize >= size)
        return true;
    delete[] fastBuf;
    fastSize = (int)size;
    fastBuf = new char[fastSize];
    return true;
}

// Whether another, larger attempt is worth making after one that stopped at
// `reached` with output room `room` left: error 1 never is, error 2 with
// much room left is a partial character at the end of the input, and an
// attempt that got no further than the one before would not either.
static bool WorthRetry(int err, long room, const char *reached, const char *previous)
{
    if (err == CharSetCvt::NOMAPPING)
        return false;
    if (err == CharSetCvt::PARTIALCHAR && room > kMaxCharBytes)
        return false;
    return reached != previous;
}

char *CharSetCvt::FastCvt(const char *text, int length, int *outLength)
{
    if (length < 0 || !FastReserve((long)length + kTerminator))
        return nullptr;

    const char *previous = nullptr;
    const char *end = text + length;
    for (;;)
    {
        ResetErr();
        const char *s = text;
        char *d = fastBuf;
        char *limit = fastBuf + fastSize - kTerminator;
        Cvt(&s, end, &d, limit);
        if (s == end)
        {
            if (outLength)
                *outLength = (int)(d - fastBuf);
            d[0] = d[1] = '\0';
            return fastBuf;
        }
        if (!WorthRetry(LastErr(), limit - d, s, previous))
            return nullptr;
        previous = s;
        if (!FastReserve(2L * fastSize))
            return nullptr;
    }
}

char *CharSetCvt::CvtBuffer(const char *text, int length, int *outLength)
{
    if (length < 0)
        return nullptr;

    // As FastCvt, but each attempt in a new array and a partial
    // character at the end of the input found by the lack of progress.
    const char *previous = nullptr;
    const char *end = text + length;
    for (long size = length;; size = size ? 2 * size : 1)
    {
        if (size > kMaxBuffer)
            return nullptr;
        char *buf = new char[size + kTerminator];
        ResetErr();
        const char *s = text;
        char *d = buf;
        Cvt(&s, end, &d, buf + size);
        if (s == end)
        {
            if (outLength)
                *outLength = (int)(d - buf);
            d[0] = d[1] = '\0';
            return buf;
        }
        long room = buf + size - d;
        delete[] buf;
        // An attempt that had no room for the next character proves
        // nothing by getting no further (a one-byte text may make three).
        if (LastErr() == NOMAPPING || (s == previous && room > kMaxCharBytes))
            return nullptr;
        previous = s;
    }
}

void CharSetCvt::printmap(unsigned short ch)
{
    printf("%04X -> %04X\n", ch, ch);
}

void CharSetCvt::printmap(unsigned short from, unsigned short to)
{
    for (unsigned int c = from; c <= to; ++c)
        printmap((unsigned short)c);
}

CharSetCvt *CharSetCvt::FindCvt(CharSet from, CharSet to)
{
    if (from == to)
        return new CharSetCvt;

    if (from == CS_UTF8)
    {
        switch (to)
        {
        case CS_ISO8859_1:
            return new CharSetCvtUTF8to8859_1;
        case CS_UTF16:
            return new CharSetCvtUTF816;
        case CS_SHIFTJIS:
            return new CharSetCvtUTF8toShiftJis;
        case CS_EUCJP:
            return new CharSetCvtUTF8toEUCJP;
        case CS_WINANSI:
            return new CharSetCvtUTF8toWINANSI;
        case CS_WINOEM:
            return new CharSetCvtUTF8toWINCP(437);
        default:
            return nullptr;
        }
    }

    if (to == CS_UTF8)
    {
        switch (from)
        {
        case CS_ISO8859_1:
            return new CharSetCvt8859_1toUTF8;
        case CS_UTF16:
            return new CharSetCvtUTF168;
        case CS_SHIFTJIS:
            return new CharSetCvtShiftJistoUTF8;
        case CS_EUCJP:
            return new CharSetCvtEUCJPtoUTF8;
        case CS_WINANSI:
            return new CharSetCvtWINANSItoUTF8;
        case CS_WINOEM:
            return new CharSetCvtWINCPtoUTF8(437);
        default:
            return nullptr;
        }
    }

    return nullptr;
}

// The names Lookup accepts, indexed by code.
static const char *const charSetNames[] = {
    "none", "utf8", "iso8859-1", "utf16", "shiftjis", "eucjp", "winansi", "winoem",
};

CharSetCvt::CharSet CharSetCvt::Lookup(const char *name)
{
    if (!name)
        return CS_NOTFOUND;
    for (int i = 0; i < (int)(sizeof charSetNames / sizeof charSetNames[0]); ++i)
    {
        if (!strcmp(name, charSetNames[i]))
            return (CharSet)i;
    }
    return CS_NOTFOUND;
}

// The conversion core.

static const char *IconvName(CharSetCvt::CharSet cs)
{
    switch (cs)
    {
    case CharSetCvt::CS_UTF8:
        return "UTF-8";
    case CharSetCvt::CS_ISO8859_1:
        return "ISO-8859-1";
    case CharSetCvt::CS_UTF16:
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return "UTF-16BE";
#else
        return "UTF-16LE";
#endif
    case CharSetCvt::CS_SHIFTJIS:
        return "SHIFT_JIS";
    case CharSetCvt::CS_EUCJP:
        return "EUC-JP";
    case CharSetCvt::CS_WINANSI:
        return "CP1252";
    case CharSetCvt::CS_WINOEM:
        return "CP437";
    default:
        return nullptr;
    }
}

// Room for "CP" and any int.
static const int kCodePageName = 16;

CharSetCvtIconv::CharSetCvtIconv(CharSet f, CharSet t, int cp)
    : from(f), to(t), codePage(cp), cd((iconv_t)-1),
      illegalErr(f == CS_UTF16 || t == CS_UTF16 ? PARTIALCHAR : NOMAPPING),
      sjisAscii(f == CS_SHIFTJIS || t == CS_SHIFTJIS)
{
    char cpName[kCodePageName];
    const char *fromName = IconvName(from);
    const char *toName = IconvName(to);
    if (codePage)
    {
        snprintf(cpName, sizeof cpName, "CP%d", codePage);
        (from == CS_UTF8 ? toName : fromName) = cpName;
    }
    if (fromName && toName)
        cd = iconv_open(toName, fromName);
}

CharSetCvtIconv::~CharSetCvtIconv()
{
    if (Available())
        iconv_close(cd);
}

void CharSetCvtIconv::ResetErr()
{
    CharSetCvt::ResetErr();
    // None of these encodings keeps shift state, but a conversion stopped
    // at an error must not leave any behind for the next text.
    if (Available())
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
}

// The published Shift_JIS table reads bytes 0x5C and 0x7E as the yen sign
// and the overline, which would turn every backslash and tilde of a file or
// a path into something else on its way to the server. Here the bytes below
// 0x80 stay ASCII in both directions: the yen sign and the overline have no
// single-byte code, so converting them to Shift_JIS reports no mapping,
// and reading those bytes gives back '\' and '~'.
static const char kYen[] = "\xC2\xA5";          // U+00A5 in UTF-8
static const char kOverline[] = "\xE2\x80\xBE"; // U+203E in UTF-8

// Where a UTF-8 text holds the sequence `seq` of `n` bytes first, or end.
static const char *FindSeq(const char *p, const char *end, const char *seq, int n)
{
    for (; end - p >= n; ++p)
    {
        if (!memcmp(p, seq, n))
            return p;
    }
    return end;
}

const char *CharSetCvtIconv::AsciiLimit(const char *src, const char *srcEnd) const
{
    if (!sjisAscii || from != CS_UTF8)
        return srcEnd;
    const char *yen = FindSeq(src, srcEnd, kYen, 2);
    return FindSeq(src, yen, kOverline, 3);
}

char *CharSetCvtIconv::AsciiRestore(char *start, char *end) const
{
    if (!sjisAscii || to != CS_UTF8)
        return end;
    // The decoder makes these two characters only from the single bytes
    // 0x5C and 0x7E, so each one found here was such a byte.
    char *w = start;
    for (char *r = start; r < end;)
    {
        if (end - r >= 2 && !memcmp(r, kYen, 2))
        {
            *w++ = '\\';
            r += 2;
        }
        else if (end - r >= 3 && !memcmp(r, kOverline, 3))
        {
            *w++ = '~';
            r += 3;
        }
        else
            *w++ = *r++;
    }
    return w;
}

int CharSetCvtIconv::Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd)
{
    if (*src >= srcEnd)
        return 0;
    if (!Available())
    {
        lastErr = NOMAPPING;
        return 0;
    }

    const char *limit = AsciiLimit(*src, srcEnd);
    char *in = const_cast<char *>(*src);
    size_t inLeft = limit - *src;
    char *out = *dst;
    size_t outLeft = dstEnd > *dst ? dstEnd - *dst : 0;

    if (iconv(cd, &in, &inLeft, &out, &outLeft) == (size_t)-1)
    {
        switch (errno)
        {
        case EILSEQ:
            lastErr = illegalErr;
            break;
        case EINVAL:
            // The input ends in the middle of a character.
            lastErr = PARTIALCHAR;
            break;
        case E2BIG:
            // The next character did not fit. With no room at all the
            // output is simply full; with some, it would have been cut.
            if (outLeft)
                lastErr = PARTIALCHAR;
            break;
        default:
            lastErr = NOMAPPING;
            break;
        }
    }
    else if (limit != srcEnd)
    {
        // Stopped before a character that has no single-byte code.
        lastErr = NOMAPPING;
    }

    *dst = AsciiRestore(*dst, out);
    *src = in;
    return 0;
}

void CharSetCvtIconv::printmap(unsigned short ch)
{
    char in[4];
    int inLen = 0;
    if (from == CS_UTF16)
    {
        memcpy(in, &ch, 2);
        inLen = 2;
    }
    else if (from == CS_UTF8)
    {
        // The character as UTF-8.
        if (ch < 0x80)
            in[inLen++] = (char)ch;
        else if (ch < 0x800)
        {
            in[inLen++] = (char)(0xC0 | ch >> 6);
            in[inLen++] = (char)(0x80 | (ch & 0x3F));
        }
        else
        {
            in[inLen++] = (char)(0xE0 | ch >> 12);
            in[inLen++] = (char)(0x80 | (ch >> 6 & 0x3F));
            in[inLen++] = (char)(0x80 | (ch & 0x3F));
        }
    }
    else
    {
        // A code of the local set: one byte, or a lead and a trail byte.
        if (ch > 0xFF)
            in[inLen++] = (char)(ch >> 8);
        in[inLen++] = (char)(ch & 0xFF);
    }

    char out[16];
    const char *s = in;
    char *d = out;
    ResetErr();
    Cvt(&s, in + inLen, &d, out + sizeof out);
    printf("%04X ->", ch);
    if (LastErr())
        printf(" error %d", LastErr());
    for (char *p = out; p < d; ++p)
        printf(" %02X", (unsigned char)*p);
    printf("\n");
    ResetErr();
}

// Each class names its kind and its opposite.

#define CHARSETCVT_KIND(Class, Reverse)                                                            \
    CharSetCvt *Class::Clone()                                                                     \
    {                                                                                              \
        return new Class;                                                                          \
    }                                                                                              \
    CharSetCvt *Class::ReverseCvt()                                                                \
    {                                                                                              \
        return new Reverse;                                                                        \
    }

CHARSETCVT_KIND(CharSetCvtUTF8to8859_1, CharSetCvt8859_1toUTF8)
CHARSETCVT_KIND(CharSetCvt8859_1toUTF8, CharSetCvtUTF8to8859_1)
CHARSETCVT_KIND(CharSetCvtUTF816, CharSetCvtUTF168)
CHARSETCVT_KIND(CharSetCvtUTF168, CharSetCvtUTF816)
CHARSETCVT_KIND(CharSetCvtUTF8toShiftJis, CharSetCvtShiftJistoUTF8)
CHARSETCVT_KIND(CharSetCvtShiftJistoUTF8, CharSetCvtUTF8toShiftJis)
CHARSETCVT_KIND(CharSetCvtUTF8toEUCJP, CharSetCvtEUCJPtoUTF8)
CHARSETCVT_KIND(CharSetCvtEUCJPtoUTF8, CharSetCvtUTF8toEUCJP)
CHARSETCVT_KIND(CharSetCvtUTF8toWINANSI, CharSetCvtWINANSItoUTF8)
CHARSETCVT_KIND(CharSetCvtWINANSItoUTF8, CharSetCvtUTF8toWINANSI)

#undef CHARSETCVT_KIND

CharSetCvt *CharSetCvtUTF8toWINCP::Clone()
{
    return new CharSetCvtUTF8toWINCP(CodePage());
}

CharSetCvt *CharSetCvtUTF8toWINCP::ReverseCvt()
{
    return new CharSetCvtWINCPtoUTF8(CodePage());
}

CharSetCvt *CharSetCvtWINCPtoUTF8::Clone()
{
    return new CharSetCvtWINCPtoUTF8(CodePage());
}

CharSetCvt *CharSetCvtWINCPtoUTF8::ReverseCvt()
{
    return new CharSetCvtUTF8toWINCP(CodePage());
}
