#include "stdhdrs.h"

#include "debug.h"
#include "strops.h"
#include "strdict.h"

// Character classes of the "C" locale, whatever locale the program runs in;
// bytes 0x80-0xFF are in none of them.
static bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool IsPrint(char c)
{
    return c >= 0x20 && c <= 0x7e;
}

// The end of the NUL-terminated part of a text, never past its counted end:
// the operations below work on the text up to its first NUL, and this keeps
// them inside a view that lacks the NUL (a format from a server, say).
static const char *TextEnd(const StrPtr &s)
{
    int len = s.Length() > 0 ? s.Length() : 0;
    const char *nul = len ? (const char *)memchr(s.Text(), '\0', len) : nullptr;
    return nul ? nul : s.Text() + len;
}

static const char *Find(const char *p, const char *end, char c)
{
    return p < end ? (const char *)memchr(p, c, end - p) : nullptr;
}

// Words and Lines walk the text as a C string; Terminate first makes sure the
// NUL is there even for a buffer filled through Alloc.
int StrOps::Words(StrBuf &buf, char **vec, int max)
{
    buf.Terminate();
    char *p = buf.Text();
    int count = 0;

    while (count < max)
    {
        while (IsSpace(*p))
            ++p;
        if (!*p)
            break;
        vec[count++] = p;
        while (*p && !IsSpace(*p))
            ++p;
        if (!*p)
            break;
        *p++ = '\0';
    }
    return count;
}

int StrOps::Lines(StrBuf &buf, char **vec, int max)
{
    buf.Terminate();
    char *p = buf.Text();
    if (max <= 0 || !*p)
        return 0;

    int count = 0;
    vec[count++] = p;
    for (;;)
    {
        while (*p && *p != '\n' && *p != '\r')
            ++p;
        if (!*p)
            break;
        if (p[0] == '\r' && p[1] == '\n')
            *p++ = '\0';
        *p++ = '\0';
        if (count == max || !*p)
            break;
        vec[count++] = p;
    }
    return count;
}

void StrOps::Dump(const StrPtr &s)
{
    StrBuf line;
    for (int i = 0; i < s.Length(); ++i)
    {
        char c = s[i];
        if (IsPrint(c))
        {
            line.Extend(c);
            continue;
        }
        char hex[8];
        snprintf(hex, sizeof hex, "<%02x>", (unsigned char)c);
        line.Append(hex);
    }
    line.Extend('\n');
    Debug::Write(line.Text(), line.Length());
}

void StrOps::Lower(StrBuf &buf)
{
    for (char *p = buf.Text(); p < buf.End(); ++p)
    {
        if (*p >= 'A' && *p <= 'Z')
            *p += 'a' - 'A';
    }
}

void StrOps::Caps(StrBuf &buf)
{
    char *p = buf.Text();
    if (buf.Length() > 0 && *p >= 'a' && *p <= 'z')
        *p -= 'a' - 'A';
}

void StrOps::Indent(StrBuf &out, const StrPtr &text)
{
    const char *p = text.Text();
    const char *end = TextEnd(text);
    while (p < end)
    {
        out.Append("\t", 1);
        const char *nl = Find(p, end, '\n');
        if (!nl)
        {
            out.Append(p, (int)(end - p));
            out.Append("\n", 1);
            break;
        }
        out.Append(p, (int)(nl + 1 - p));
        p = nl + 1;
    }
}

void StrOps::Sub(StrPtr &text, char from, char to)
{
    // The end is fixed first: replacing by NUL must not shorten the walk.
    const char *end = TextEnd(text);
    for (char *p = text.Text(); p < end; ++p)
    {
        if (*p == from)
            *p = to;
    }
}

void StrOps::Replace(StrBuf &out, const StrPtr &text, const StrPtr &search,
                     const StrPtr &replacement)
{
    const char *p = text.Text();
    const char *end = TextEnd(text);
    const StrRef needle(search.Text(), (int)(TextEnd(search) - search.Text()));
    const StrRef with(replacement.Text(), (int)(TextEnd(replacement) - replacement.Text()));

    // Built aside, so that out may be one of the inputs. An empty search
    // text matches nowhere and leaves the text as it is.
    StrBuf result;
    while (needle.Length() > 0)
    {
        const char *hit = StrRef(p, (int)(end - p)).Contains(needle);
        if (!hit)
            break;
        result.Append(p, (int)(hit - p));
        result.Append(&with);
        p = hit + needle.Length();
    }
    if (p < end)
        result.Append(p, (int)(end - p));
    out.Set(result);
}

// Copy a placeholder name into the fixed area the lookup uses. A name too long
// for it is cut to MaxVarName - 1 bytes and looked up as cut: the format comes
// from outside (a server may send one), so it must not write past the area,
// and cutting keeps the rest of the format expanding as usual.
static StrPtr *LookUp(StrDict &dict, const char *name, const char *nameEnd)
{
    char var[StrOps::MaxVarName];
    int len = (int)(nameEnd - name);
    if (len > StrOps::MaxVarName - 1)
        len = StrOps::MaxVarName - 1;
    memcpy(var, name, len);
    var[len] = '\0';
    return dict.GetVar(var);
}

void StrOps::Expand(StrBuf &out, const StrPtr &format, StrDict &dict)
{
    const char *p = format.Text();
    const char *end = TextEnd(format);

    for (;;)
    {
        const char *open = Find(p, end, '%');
        if (!open)
            break;
        out.Append(p, (int)(open - p));
        p = open;
        const char *close = Find(open + 1, end, '%');
        if (!close)
            break;

        if (close == open + 1)
            out.Append("%", 1);
        else if (StrPtr *value = LookUp(dict, open + 1, close))
            out.Append(value);
        p = close + 1;
    }
    out.Append(p, (int)(end - p));
}

// The "[" that opens the group a placeholder at `open` belongs to: the last
// one in [p, open) that no "]" has closed. A bracket of plain text before a
// placeholder ("[note] %a%") is thus not taken for the group's. Null when
// there is none: the placeholder is then plain text. The scan runs back
// from the placeholder, over text no earlier placeholder has scanned.
static const char *GroupStart(const char *p, const char *open)
{
    int closed = 0;
    for (const char *q = open; q > p;)
    {
        --q;
        if (*q == ']')
            ++closed;
        else if (*q == '[')
        {
            if (closed == 0)
                return q;
            --closed;
        }
    }
    return nullptr;
}

void StrOps::Expand2(StrBuf &out, const StrPtr &format, StrDict &dict)
{
    const char *p = format.Text();
    const char *end = TextEnd(format);

    for (;;)
    {
        const char *open = Find(p, end, '%');
        const char *close = open ? Find(open + 1, end, '%') : nullptr;
        if (!close)
            break;

        if (close == open + 1)
        {
            out.Append(p, (int)(close - p));
            p = close + 1;
            continue;
        }

        StrPtr *value = LookUp(dict, open + 1, close);
        const char *group = GroupStart(p, open);
        if (!group)
        {
            out.Append(p, (int)(open - p));
            if (value)
                out.Append(value);
            p = close + 1;
            continue;
        }

        // [before%name%after|alternative]
        const char *shut = Find(close + 1, end, ']');
        if (!shut)
            break;
        out.Append(p, (int)(group - p));
        const char *bar = Find(close + 1, shut, '|');
        if (!bar)
            bar = shut;

        if (value && value->Length() > 0)
        {
            out.Append(group + 1, (int)(open - group - 1));
            out.Append(value);
            out.Append(close + 1, (int)(bar - close - 1));
        }
        else if (bar != shut)
        {
            out.Append(bar + 1, (int)(shut - bar - 1));
        }
        p = shut + 1;
    }
    out.Append(p, (int)(end - p));
}

void StrOps::OtoX(const unsigned char *octets, int count, StrBuf &out)
{
    static const char digits[] = "0123456789ABCDEF";
    if (count < 0)
        count = 0;
    char *p = out.Alloc(2 * count);
    for (int i = 0; i < count; ++i)
    {
        *p++ = digits[octets[i] >> 4];
        *p++ = digits[octets[i] & 0x0f];
    }
    out.Terminate();
}

// The value of one hexadecimal digit. OtoX writes upper case; lower case is
// read as well, and anything else counts as 0 so that no byte of garbage
// turns into an out-of-range value.
static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

void StrOps::XtoO(char *hex, unsigned char *octets, int count)
{
    // A NUL ends the hexadecimal text: the remaining bytes are 0 rather
    // than read from past the end of a short string.
    for (int i = 0; i < count; ++i)
    {
        int hi = 0, lo = 0;
        if (*hex)
        {
            hi = HexDigit(*hex++);
            if (*hex)
                lo = HexDigit(*hex++);
        }
        octets[i] = (unsigned char)(hi * 16 + lo);
    }
}

void StrOps::PackInt(StrBuf &out, int v)
{
    unsigned int u = (unsigned int)v;
    char bytes[4] = {(char)(u & 0xff), (char)((u >> 8) & 0xff), (char)((u >> 16) & 0xff),
                     (char)((u >> 24) & 0xff)};
    out.Append(bytes, 4);
}

void StrOps::PackIntA(StrBuf &out, int v)
{
    out << v;
    *out.Alloc(1) = '\0';
}

void StrOps::PackChar(StrBuf &out, const char *chars, int length)
{
    if (length <= 0)
        return;
    const char *nul = (const char *)memchr(chars, '\0', length);
    out.Append(chars, nul ? (int)(nul - chars) + 1 : length);
}

void StrOps::PackOctet(StrBuf &out, const unsigned char *octets, int length)
{
    out.Append((const char *)octets, length);
}

void StrOps::PackString(StrBuf &out, const StrPtr &s)
{
    PackInt(out, s.Length());
    out.Append(&s);
}

void StrOps::PackStringA(StrBuf &out, const StrPtr &s)
{
    PackIntA(out, s.Length());
    out.Append(&s);
}

int StrOps::UnpackInt(StrRef &in)
{
    if (in.Length() < 4)
        return 0;
    const unsigned char *b = (const unsigned char *)in.Text();
    unsigned int u =
        b[0] | (unsigned int)b[1] << 8 | (unsigned int)b[2] << 16 | (unsigned int)b[3] << 24;
    in += 4;
    return (int)u;
}

int StrOps::UnpackIntA(StrRef &in)
{
    if (in.Length() <= 0)
        return 0;
    bool negative = in[0] == '-';
    if (negative)
        in += 1;

    // Worked in unsigned arithmetic: the digits come from a peer and may be
    // anything, so overflow must wrap rather than be undefined.
    unsigned int u = 0;
    while (in.Length() > 0 && in[0] != '\0')
    {
        u = u * 10 + (unsigned int)(in[0] - '0');
        in += 1;
    }
    if (in.Length() > 0)
        in += 1; // the NUL that ends the number
    return (int)(negative ? 0u - u : u);
}

// The number of bytes an unpacking may take: what was asked for, cut to what
// is left. A negative request (a length field with its top bit set, or a
// decimal length with "-") takes nothing.
static int Clip(const StrRef &in, int want)
{
    if (want < 0)
        return 0;
    return want < in.Length() ? want : in.Length();
}

void StrOps::UnpackChar(StrRef &in, char *out, int length)
{
    int n = Clip(in, length);
    if (n <= 0)
        return;
    const char *nul = (const char *)memchr(in.Text(), '\0', n);
    if (nul)
        n = (int)(nul - in.Text()) + 1;
    memcpy(out, in.Text(), n);
    in += n;
}

void StrOps::UnpackOctet(StrRef &in, unsigned char *out, int length)
{
    int n = Clip(in, length);
    if (n <= 0)
        return;
    memcpy(out, in.Text(), n);
    in += n;
}

// The counted string after a length already read: a view of what is there
// of it, consumed from `in`.
static StrRef TakeCounted(StrRef &in, int length)
{
    int n = Clip(in, length);
    StrRef taken(in.Text(), n);
    in += n;
    return taken;
}

void StrOps::UnpackString(StrRef &in, StrBuf &out)
{
    out.Set(TakeCounted(in, UnpackInt(in)));
}

void StrOps::UnpackStringA(StrRef &in, StrBuf &out)
{
    out.Set(TakeCounted(in, UnpackIntA(in)));
}

void StrOps::UnpackString(StrRef &in, StrRef &out)
{
    out = TakeCounted(in, UnpackInt(in));
}

void StrOps::UnpackStringA(StrRef &in, StrRef &out)
{
    out = TakeCounted(in, UnpackIntA(in));
}
