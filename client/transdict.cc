// TransDict: reads convert from the connection's UTF-8 to the local set and
// are cached for the rest of the callback; writes convert to UTF-8 on their
// way into the outgoing message.

#include "stdhdrs.h"

#include "charcvt.h"
#include "error.h"
#include "msgsupp.h"
#include "strops.h"
#include "transdict.h"

TransDict::TransDict(StrDict *d, CharSetCvt *cvt)
    : dict(d), fromCvt(cvt), toCvt(cvt->ReverseCvt()), lastErr(0)
{
}

TransDict::~TransDict()
{
    delete fromCvt;
    delete toCvt;
}

void TransDict::Clear()
{
    cache.clear();
    walked.clear();
    StrBufDict::Clear();
}

StrPtr *TransDict::Find(const StrPtr &var)
{
    for (Cached &c : cache)
    {
        if (c.live && c.name == var)
            return &c.value;
    }
    return nullptr;
}

StrPtr *TransDict::Keep(const StrPtr &var, const StrPtr &val)
{
    cache.emplace_back();
    Cached &c = cache.back();
    c.name.Set(var);
    c.value.Set(val);
    c.live = true;
    return &c.value;
}

StrPtr *TransDict::LookUp(const StrPtr &var)
{
    // The name travels in UTF-8 too. FastCvt's buffer is overwritten by the
    // next conversion on the same converter, which the lookup does not make.
    int len = 0;
    char *name = toCvt->FastCvt(var.Text(), var.Length(), &len);
    StrRef converted(name ? name : "", name ? len : 0);
    StrPtr *raw = name ? dict->GetVar(converted) : nullptr;

    // The protocol's own names are ASCII, and the kit asks for them in
    // ASCII whatever the local set: in a set where ASCII text is not itself
    // (UTF-16), only the name as given finds them.
    if (!raw && !(name && converted == var))
        raw = dict->GetVar(var);
    return raw;
}

StrPtr *TransDict::VGetVar(const StrPtr &var)
{
    fromCvt->ResetErr();
    StrPtr *result = Find(var);
    if (!result)
    {
        StrPtr *raw = LookUp(var);
        if (raw)
        {
            int len = 0;
            char *local = fromCvt->FastCvt(raw->Text(), raw->Length(), &len);
            if (local)
                result = Keep(var, StrRef(local, len));
            else
                lastVal.Set(*raw);
        }
    }
    lastErr = fromCvt->LastErr();
    return result;
}

void TransDict::VSetVar(const StrPtr &var, const StrPtr &val)
{
    toCvt->ResetErr();
    int len = 0;
    char *server = toCvt->FastCvt(val.Text(), val.Length(), &len);
    if (server)
    {
        // Setting on the connection drops any cached value of the name
        // first, so the local text kept after it is the one a read finds.
        dict->SetVar(var, StrRef(server, len));
        Keep(var, val);
    }
    else
        lastVal.Set(val);
    lastErr = toCvt->LastErr();
}

void TransDict::VRemoveVar(const StrPtr &var)
{
    // Only marked: the entries of other names, and pointers to them that a
    // caller holds, stay where they are.
    for (Cached &c : cache)
    {
        if (c.live && c.name == var)
        {
            c.live = false;
            return;
        }
    }
}

int TransDict::VGetVarX(int i, StrRef &var, StrRef &val)
{
    StrRef raw;
    int found = dict->GetVar(i, var, raw);
    if (!found)
        return 0;

    // The i-th value itself is converted. Reading the name back would
    // search the cache and the message for every field (a walk of n fields
    // costing n*n) and give a repeated name its first value each time. The
    // copy is kept for the pointer's sake but not found by name: a later
    // read of the name still gets the name's oldest value.
    fromCvt->ResetErr();
    int len = 0;
    char *local = fromCvt->FastCvt(raw.Text(), raw.Length(), &len);
    lastErr = fromCvt->LastErr();
    if (!local)
    {
        // Ending the walk here would hide every field after this one
        // without a word: the field keeps its bytes as they came instead,
        // whole, and LastErr() says they are not converted.
        lastVal.Set(raw);
        val.Set(raw);
        return found;
    }
    walked.emplace_back();
    walked.back().Set(local, len);
    val.Set(walked.back());
    return found;
}

void TransDict::VSetError(const StrPtr &var, Error *e)
{
    if (!lastErr)
    {
        StrBufDict::VSetError(var, e);
        return;
    }
    StrBuf hex;
    StrOps::OtoX((const unsigned char *)lastVal.Text(), lastVal.Length(), hex);
    e->Set(MsgSupp::NoTransVar) << var << hex;
}
