#include "stdhdrs.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "errorpriv.h"
#include "msgos.h"
#include "strbuf.h"
#include "strdict.h"
#include "strops.h"

const char *const Error::severityText[] = {"empty", "info", "warning", "error", "error"};

// ErrorPrivate

void ErrorPrivate::Reset()
{
    argCursor = nullptr;
    argText.Clear();
    lookupDict = this;
    borrowed = nullptr;
    keptVars.Clear();
    errorCount = 0;
    varCount = 0;
}

int ErrorPrivate::AddId(const ErrorId &id)
{
    if (errorCount == ErrorMaxIds)
        errorCount = ErrorMaxIds - 1;
    ids[errorCount] = id;
    return errorCount++;
}

int ErrorPrivate::AddVar(const StrPtr &name, const StrPtr &value)
{
    if (varCount == ErrorMaxVars)
        varCount = ErrorMaxVars - 1;
    Var &v = vars[varCount];
    v.name.Set(name);
    v.offset = argText.Length();
    v.length = value.Length();
    argText.Append(value.Text(), value.Length());
    return varCount++;
}

StrPtr *ErrorPrivate::VGetVar(const StrPtr &var)
{
    for (int i = 0; i < varCount; i++)
    {
        const Var &v = vars[i];
        if (v.name == var)
        {
            found.Set(argText.Text() + v.offset, v.length);
            return &found;
        }
    }
    return nullptr;
}

int ErrorPrivate::VGetVarX(int i, StrRef &var, StrRef &val)
{
    if (i < 0 || i >= varCount)
        return 0;
    var.Set(vars[i].name);
    val.Set(argText.Text() + vars[i].offset, vars[i].length);
    return 1;
}

// Error

Error::Error(const Error &src) : severity(E_EMPTY), generic(0), ep(nullptr)
{
    *this = src;
}

Error::~Error()
{
    delete ep;
}

ErrorPrivate *Error::Body()
{
    if (!ep)
        ep = new ErrorPrivate;
    return ep;
}

// Moves a pointer that lies inside `from`'s text to the same offset in `to`.
static const char *Rebase(const char *p, const StrBuf &from, const StrBuf &to)
{
    const char *base = from.Text();
    if (from.Length() > 0 && p >= base && p < base + from.Length())
        return to.Text() + (p - base);
    return p;
}

Error &Error::operator=(const Error &src)
{
    if (this == &src)
        return *this;
    severity = src.severity;
    if (severity == E_EMPTY)
        return *this;

    const ErrorPrivate &s = *src.ep;
    ErrorPrivate &d = *Body();
    generic = src.generic;
    d.varCount = s.varCount;
    d.errorCount = s.errorCount;
    d.fmtText = s.fmtText;
    d.argText = s.argText;
    d.argCursor = nullptr;

    // The kept variables of a decoded error are copied whole (StrBufDict's
    // own copy would cut values at a NUL).
    d.keptVars.Clear();
    StrRef var, val;
    StrBufDict &kept = const_cast<StrBufDict &>(s.keptVars);
    for (int i = 0; kept.GetVar(i, var, val); i++)
        d.keptVars.SetVar(var, val);
    d.lookupDict = s.lookupDict == &s.keptVars ? static_cast<StrDict *>(&d.keptVars) : &d;
    d.borrowed = nullptr;

    // Formats and names that the source owns in its fmtText (a decoded
    // error's) must point into the copy's, or the copy would dangle once
    // the source is gone.
    for (int i = 0; i < s.errorCount; i++)
    {
        d.ids[i] = s.ids[i];
        d.ids[i].fmt = Rebase(s.ids[i].fmt, s.fmtText, d.fmtText);
    }
    for (int i = 0; i < s.varCount; i++)
    {
        d.vars[i] = s.vars[i];
        d.vars[i].name.Set(Rebase(s.vars[i].name.Text(), s.fmtText, d.fmtText),
                           s.vars[i].name.Length());
    }

    // A borrowed decoding's values are still in its input: the copy takes
    // them from there, as a decoding that keeps them would have.
    if (s.borrowed)
        d.KeepVars(*s.borrowed);
    return *this;
}

void Error::AddId(const ErrorId &id)
{
    ErrorSeverity s = SeverityFromCode(id.Severity());
    if (s >= severity)
    {
        severity = s;
        generic = id.Generic();
    }
    ep->AddId(id);
}

Error &Error::Set(const ErrorId &id)
{
    Body();
    if (severity == E_EMPTY)
        ep->Reset();
    AddId(id);
    ep->argCursor = id.fmt;
    return *this;
}

Error &Error::Set(ErrorSeverity s, const char *fmt)
{
    ErrorId id = {ErrorId::MakeCode(SeverityFromCode(s), 0, 0, 0, 0), fmt ? fmt : ""};
    return Set(id);
}

Error &Error::operator<<(const StrPtr &arg)
{
    if (!ep || !ep->argCursor)
        return *this;

    // The next placeholder: skip escaped percents ("%%").
    const char *open = ep->argCursor;
    while ((open = strchr(open, '%')) && open[1] == '%')
        open += 2;
    if (!open)
    {
        ep->argCursor = nullptr;
        return *this;
    }

    const char *name = open + 1;
    const char *close = strchr(name, '%');
    if (!close)
    {
        ep->argCursor = name;
        return *this;
    }

    ep->AddVar(StrRef(name, static_cast<int>(close - name)), arg);
    ep->argCursor = close + 1;
    return *this;
}

Error &Error::operator<<(const StrPtr *arg)
{
    return *this << (arg ? *arg : StrRef::Null());
}

Error &Error::operator<<(const char *arg)
{
    return *this << StrRef(arg ? arg : "");
}

Error &Error::operator<<(int arg)
{
    return *this << StrNum(arg);
}

ErrorId *Error::GetId(int i) const
{
    if (!ep || i < 0 || i >= ep->errorCount)
        return nullptr;
    return &ep->ids[i];
}

// Formatting a peer's error fills its placeholders from the peer's own
// variables, and one format may repeat a placeholder of a long value any
// number of times: a message of a few megabytes would expand to gigabytes.
// So what the placeholders of one Fmt add is bounded, in bytes and in
// lookups (each a linear search of a dictionary the peer may have filled);
// past either bound a placeholder expands to nothing. No message a person
// reads comes near either.
static const int FmtMaxValueBytes = 1 << 20;
static const int FmtMaxLookups = 256;

// Collects the values one formatting hands out, for the error to keep. A
// name looked up twice may be cut shorter the second time (less of the
// byte bound is left), so the longest text handed out under a name is the
// one kept: every cut is a prefix of it.
class ErrorValueKeeper
{
public:
    void Keep(const StrPtr &name, const StrPtr &value)
    {
        std::string key(name.Text(), name.Length());
        auto found = index.find(key);
        if (found == index.end())
        {
            index.emplace(key, values.size());
            values.emplace_back(std::move(key), std::string(value.Text(), value.Length()));
        }
        else if (values[found->second].second.size() < (size_t)value.Length())
        {
            values[found->second].second.assign(value.Text(), value.Length());
        }
    }

    // Sets what was kept in `into`, in the order the names were first seen.
    void Fill(StrBufDict &into) const
    {
        into.Clear();
        for (const auto &v : values)
            into.SetVar(StrRef(v.first.data(), (int)v.first.size()),
                        StrRef(v.second.data(), (int)v.second.size()));
    }

private:
    std::vector<std::pair<std::string, std::string>> values;
    std::unordered_map<std::string, size_t> index;
};

class BoundedLookup : public StrDict
{
public:
    BoundedLookup(StrDict &d, ErrorValueKeeper *k) : dict(d), keep(k) {}

protected:
    StrPtr *VGetVar(const StrPtr &var) override
    {
        if (lookups == FmtMaxLookups)
            return nullptr;
        ++lookups;
        StrPtr *value = dict.GetVar(var);
        if (!value)
            return nullptr;
        int n = value->Length() < bytesLeft ? value->Length() : bytesLeft;
        bytesLeft -= n;
        cut.Set(value->Text(), n);
        if (keep)
            keep->Keep(var, cut);
        return &cut;
    }

    int VGetVarX(int i, StrRef &var, StrRef &val) override { return dict.GetVar(i, var, val); }

private:
    StrDict &dict;
    ErrorValueKeeper *keep;
    int lookups = 0;
    int bytesLeft = FmtMaxValueBytes;
    StrRef cut;
};

bool ErrorPrivate::FmtMessages(StrDict &vars, StrBuf &buf, int opts, ErrorValueKeeper *keep) const
{
    bool anyLocal = false;
    BoundedLookup dict(vars, keep);
    for (int i = errorCount - 1; i >= 0; i--)
    {
        if (opts & EF_INDENT)
            buf.Append("\t", 1);

        StrPtr *local = nullptr;
        if (!(opts & EF_NOXLATE))
        {
            StrVarName name("lfmt", i);
            local = vars.GetVar(name);
            if (local && keep)
                keep->Keep(name, *local);
        }
        if (local)
        {
            anyLocal = true;
            // The lookup's view may be overwritten by the lookups of the
            // expansion itself (an error's own dictionary reuses one view).
            StrRef fmt(*local);
            StrOps::Expand2(buf, fmt, dict);
        }
        else
        {
            StrOps::Expand2(buf, StrRef(ids[i].fmt), dict);
        }

        if (i || (opts & EF_NEWLINE))
            buf.Append("\n", 1);
    }
    return anyLocal;
}

void ErrorPrivate::KeepVars(StrDict &from)
{
    // Formatting from the kept copies must give what formatting from `from`
    // gives, so they are taken by formatting: the lookups, and the bounds
    // that cut their values, are those of Fmt itself. Fmt reads the local
    // formats or ignores them, so both ways are taken when there are any.
    ErrorValueKeeper keep;
    StrBuf scratch;
    if (FmtMessages(from, scratch, EF_PLAIN, &keep))
    {
        scratch.Clear();
        FmtMessages(from, scratch, EF_NOXLATE, &keep);
    }
    keep.Fill(keptVars);
    lookupDict = &keptVars;
    borrowed = nullptr;
}

void Error::Fmt(StrBuf &buf, int opts) const
{
    if (severity == E_EMPTY)
        return;
    if (severity != E_INFO)
        buf.Clear();
    ep->FmtMessages(*ep->lookupDict, buf, opts, nullptr);
    // An info error with no messages appends nothing; keep Text() a string.
    buf.Terminate();
}

// The system's text for an error number, or null when it has none.
static const char *SysText(int n)
{
    if (n < 1)
        return nullptr;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    return strerrordesc_np(n);
#else
    // Other C libraries word unknown numbers as "Unknown error ...".
    const char *text = strerror(n);
    return text && strncmp(text, "Unknown error", 13) ? text : nullptr;
#endif
}

void Error::Sys(const char *op, const char *arg)
{
    int n = errno;
    if (const char *text = SysText(n))
        Set(MsgOs::Sys) << op << arg << text;
    else
        Set(MsgOs::SysUn) << op << arg << n;
}

void Error::Dump(const char *trace)
{
    printf("Error %s %p\n", trace ? trace : "", static_cast<void *>(this));
    printf("\tSeverity %d (%s)\n", severity, FmtSeverity());
    if (severity == E_EMPTY)
        return;

    printf("\tGeneric %d\n", generic);
    printf("\tCount %d\n", ep->errorCount);
    for (int i = 0; i < ep->errorCount; i++)
    {
        const ErrorId &id = ep->ids[i];
        printf("\t\t%d: %d (sub %d sys %d gen %d args %d sev %d code %d)\n", i, id.code,
               id.SubCode(), id.Subsystem(), id.Generic(), id.ArgCount(), id.Severity(),
               id.UniqueCode());
        printf("\t\t%d: %s\n", i, id.fmt);
    }

    // A borrowed decoding shows what a copy of it would keep, not the whole
    // message it formats from.
    Error kept;
    StrDict *values = ep->lookupDict;
    if (ep->borrowed)
    {
        kept = *this;
        values = kept.ep->lookupDict;
    }

    StrRef var, val;
    for (int i = 0; values->GetVar(i, var, val); i++)
    {
        StrBuf name, value;
        name.Set(var);
        value.Set(val);
        printf("\t\t%s = %s\n", name.Text(), value.Text());
    }
}
