// The three encodings in which an Error travels inside RPC messages.
//
//   format 0  decimal integers: severity, generic, count, then per message
//             its code word (argument count cleared) and the offset of its
//             text in a decimal-counted block of expanded, percent-escaped,
//             NUL-terminated texts. The messages arrive already expanded.
//   format 1  the variables code<i>, fmt<i> and the error's own variables,
//             set in the message's dictionary and expanded on arrival from it.
//   format 2  4-byte integers: severity, generic, count, then per message its
//             code word, its 4-byte-counted format and a NUL; then the own
//             variables as 4-byte-counted name and value pairs.
//
// The decoders never fail and never read outside their input. Input the
// encoders never produce gets a defined result, documented at each decoder.

#include "stdhdrs.h"

#include "error.h"
#include "errorpriv.h"
#include "strbuf.h"
#include "strdict.h"
#include "strops.h"

// The argument-count field of a code word, which format 0 does not carry:
// its texts are expanded, so they have no placeholders left.
static const int ArgCountMask = 0x0f000000;

// Smallest encodings of one repeated item, used to clip a count read from
// the data to what the data could hold, so that a huge count costs nothing.
static const int MinPair0 = 4;    // format 0: "0\0" "0\0"
static const int MinMessage2 = 9; // format 2: code, length 0, NUL

// Format 1 is read with two lookups per message in a dictionary that is
// searched linearly and that a peer may fill with millions of variables:
// reading every message of such an error would cost time quadratic in its
// size. Only this many are read; as the ninth and later replace the eighth
// anyway, only an error of more messages than any server sends is affected
// (its last kept message is then the last one read).
static const int MaxRead1 = 4 * ErrorMaxIds;

void EscapePercents(StrBuf &buf, int offset)
{
    if (offset < 0 || offset > buf.Length())
        return;

    // Work on a copy of the tail: appending from a buffer's own storage is
    // not allowed. As with a C string search, escaping stops at a NUL.
    StrBuf tail;
    tail.Set(buf.Text() + offset, buf.Length() - offset);
    buf.SetLength(offset);

    const char *p = tail.Text();
    const char *end = tail.End();
    const char *stop = static_cast<const char *>(memchr(p, '\0', end - p));
    if (!stop)
        stop = end;
    while (const char *pct = static_cast<const char *>(memchr(p, '%', stop - p)))
    {
        buf.Append(p, static_cast<int>(pct - p) + 1);
        buf.Append("%", 1);
        p = pct + 1;
    }
    buf.Append(p, static_cast<int>(end - p));
}

// Format 0

void Error::Marshall0(StrBuf &out) const
{
    StrOps::PackIntA(out, severity);
    if (severity == E_EMPTY)
        return;
    StrOps::PackIntA(out, generic);
    StrOps::PackIntA(out, ep->errorCount);

    // The block is built apart from the error's own fmtText: the formats of
    // a decoded error live in fmtText, and expanding them into it would
    // read storage that the growth of the block releases.
    StrBuf block;
    for (int i = 0; const ErrorId *id = GetId(i); i++)
    {
        int offset = block.Length();
        StrOps::PackIntA(out, id->code & ~ArgCountMask);
        StrOps::PackIntA(out, offset);
        StrOps::Expand2(block, StrRef(id->fmt), *ep->lookupDict);
        EscapePercents(block, offset);
        block.Extend('\0');
    }
    StrOps::PackStringA(out, block);
}

// Rebuilds one message of a format-0 block into fmtText: the text at `p`,
// with each "%x" sequence other than "%%" filled by the next NUL-terminated
// string after the text. `block` has a NUL just past its end, so every
// string read here ends inside it or on that NUL.
static void UnescapeMessage(StrBuf &fmtText, const char *p, const StrPtr &block)
{
    const char *end = block.End();
    const char *q = p + strlen(p) + 1;
    for (;;)
    {
        if (q > end)
            break;
        const char *pct = strchr(p, '%');
        if (!pct)
            break;
        if (pct[1] == '%')
        {
            fmtText.Append(p, static_cast<int>(pct - p) + 1);
            p = pct + 2;
            continue;
        }
        // A '%' that ends the text has no sequence to fill; it stays as it
        // is (and is escaped below), rather than moving past the text's NUL.
        if (!pct[1])
            break;
        fmtText.Append(p, static_cast<int>(pct - p));
        int len = static_cast<int>(strlen(q));
        fmtText.Append(q, len);
        q += len + 1;
        p = pct + 2;
    }
    fmtText.Append(p);
}

// Malformed format-0 input: a count larger than the data could hold is
// clipped to it; an offset outside the text block gives that message an
// empty text; a block whose last string lacks its NUL ends at the block's
// end (the copy held while decoding is NUL-terminated).
void Error::UnMarshall0(const StrPtr &in)
{
    severity = E_EMPTY;
    Body();

    StrRef data(in);
    int sev = StrOps::UnpackIntA(data);
    if (!sev)
        return;
    int gen = StrOps::UnpackIntA(data);
    int count = StrOps::UnpackIntA(data);
    if (count < 0)
        count = 0;
    if (count > data.Length() / MinPair0)
        count = data.Length() / MinPair0;

    // Offsets of the messages that stay: as with Set, the ninth and later
    // replace the eighth.
    int offsets[ErrorMaxIds];
    int kept = 0;
    for (int i = 0; i < count; i++)
    {
        StrOps::UnpackIntA(data); // the code word: decoded ids carry only severity and generic
        int offset = StrOps::UnpackIntA(data);
        if (kept == ErrorMaxIds)
            kept = ErrorMaxIds - 1;
        offsets[kept++] = offset;
    }

    StrBuf block;
    StrOps::UnpackStringA(data, block);
    block.Terminate();

    ErrorPrivate &p = *ep;
    int starts[ErrorMaxIds];
    p.fmtText.Clear();
    for (int i = 0; i < kept; i++)
    {
        int offset = offsets[i];
        const char *text = offset >= 0 && offset < block.Length() ? block.Text() + offset : "";
        starts[i] = p.fmtText.Length();
        if (*text)
            UnescapeMessage(p.fmtText, text, block);
        EscapePercents(p.fmtText, starts[i]);
        p.fmtText.Extend('\0');
    }

    // Only now, with fmtText complete, can the ids point into it.
    ErrorSeverity s = SeverityFromCode(sev);
    for (int i = 0; i < kept; i++)
    {
        ErrorId id = {ErrorId::MakeCode(s, 0, gen & 0xff, 0, 0), p.fmtText.Text() + starts[i]};
        Set(id);
    }
}

// Format 1

void Error::Marshall1(StrDict &out) const
{
    if (severity == E_EMPTY)
        return;
    // A borrowed decoding would pass on the whole message: a copy carries
    // only what the error formats from.
    if (ep->borrowed)
    {
        Error(*this).Marshall1(out);
        return;
    }
    for (int i = 0; const ErrorId *id = GetId(i); i++)
    {
        out.SetVar("code", i, StrNum(id->code));
        out.SetVar("fmt", i, StrRef(id->fmt));
    }
    StrRef var, val;
    for (int i = 0; ep->lookupDict->GetVar(i, var, val); i++)
        out.SetVar(var, val);
}

// The formats are copied into fmtText and the values the formats read into
// the body's kept variables, so that the error, and any copy of it, no
// longer depends on `in`: a message's variables, and the values a
// translating dictionary converted, last only until the next message.
void Error::UnMarshall1(StrDict &in)
{
    UnMarshall1Borrowed(in);
    if (ep->borrowed)
        ep->KeepVars(in);
}

void Error::UnMarshall1Borrowed(StrDict &in)
{
    Body();
    severity = E_EMPTY;
    ep->Reset();
    ErrorPrivate &p = *ep;
    p.fmtText.Clear();

    const StrRef code("code");
    const StrRef fmt("fmt");
    int fmtStart[ErrorMaxIds];
    for (int i = 0; i < MaxRead1; i++)
    {
        StrPtr *c = in.GetVar(code, i);
        StrPtr *f = in.GetVar(fmt, i);
        if (!c || !f)
            break;
        // The format reads as a C string: it ends at its first NUL.
        const char *nul = static_cast<const char *>(memchr(f->Text(), '\0', f->Length()));
        int start = p.fmtText.Length();
        p.fmtText.Append(f->Text(), nul ? static_cast<int>(nul - f->Text()) : f->Length());
        p.fmtText.Extend('\0');
        ErrorId id = {c->Atoi(), nullptr};
        AddId(id);
        fmtStart[p.errorCount - 1] = start;
    }

    // Only now, with fmtText complete, can the ids point into it.
    for (int i = 0; i < p.errorCount; i++)
        p.ids[i].fmt = p.fmtText.Text() + fmtStart[i];
    if (p.errorCount)
        p.lookupDict = p.borrowed = &in;
}

// Format 2

void Error::Marshall2(StrBuf &out) const
{
    if (ep && ep->borrowed)
    {
        Error(*this).Marshall2(out);
        return;
    }
    StrOps::PackInt(out, severity);
    if (severity == E_EMPTY)
        return;
    StrOps::PackInt(out, generic);
    StrOps::PackInt(out, ep->errorCount);
    for (int i = 0; const ErrorId *id = GetId(i); i++)
    {
        StrOps::PackInt(out, id->code);
        StrOps::PackString(out, StrRef(id->fmt));
        out.Extend('\0');
    }
    StrRef var, val;
    for (int i = 0; ep->lookupDict->GetVar(i, var, val); i++)
    {
        StrOps::PackString(out, var);
        StrOps::PackString(out, val);
    }
}

// Formats and names are copied into the error's fmtText, each with a NUL,
// rather than left as views into `in`: a format the data does not follow
// with a NUL would otherwise be read past its end, and names inside the data
// are not NUL-terminated. The decoded error therefore does not depend on
// `in`. The byte after each format is consumed whatever it is. A count larger
// than the data could hold is clipped to it, and 1 to 3 bytes left after the
// variables (too short for a length) are ignored.
void Error::UnMarshall2(const StrPtr &in)
{
    Body();
    severity = E_EMPTY;
    ep->Reset();
    ErrorPrivate &p = *ep;
    p.fmtText.Clear();

    StrRef data(in);
    int sev = StrOps::UnpackInt(data);
    if (!sev)
        return;
    severity = SeverityFromCode(sev);
    generic = StrOps::UnpackInt(data);
    int count = StrOps::UnpackInt(data);
    if (count < 0)
        count = 0;
    if (count > data.Length() / MinMessage2 + 1)
        count = data.Length() / MinMessage2 + 1;

    int fmtStart[ErrorMaxIds];
    for (int i = 0; i < count; i++)
    {
        int code = StrOps::UnpackInt(data);
        StrRef f;
        StrOps::UnpackString(data, f);
        if (data.Length() > 0)
            data += 1;
        ErrorId id = {code, nullptr};
        fmtStart[p.AddId(id)] = p.fmtText.Length();
        p.fmtText.Append(f.Text(), f.Length());
        p.fmtText.Extend('\0');
    }

    int nameStart[ErrorMaxVars];
    int nameLength[ErrorMaxVars];
    while (data.Length() >= 4)
    {
        StrRef name, value;
        StrOps::UnpackString(data, name);
        StrOps::UnpackString(data, value);
        int v = p.AddVar(StrRef::Null(), value);
        nameStart[v] = p.fmtText.Length();
        nameLength[v] = name.Length();
        p.fmtText.Append(name.Text(), name.Length());
        p.fmtText.Extend('\0');
    }

    for (int i = 0; i < p.errorCount; i++)
        p.ids[i].fmt = p.fmtText.Text() + fmtStart[i];
    for (int i = 0; i < p.varCount; i++)
        p.vars[i].name.Set(p.fmtText.Text() + nameStart[i], nameLength[i]);
}
