// RPC message bodies: encoding variables in place and splitting a received
// body into views.  The grammar is in WIRE.md.

#include "stdhdrs.h"

#include <vector>

#include "rpcbuffer.h"
#include "rpcwire.h"

#include "debug.h"
#include "error.h"
#include "msgrpc.h"
#include "zqtags.h"

// Size of a variable's length field.
static const int LengthBytes = 4;

// The variables whose values no trace may show. A password is never sent;
// what a dictionary attack would recover it from is the server's challenge
// and the client's answer to it, both in "token". A new password arrives as
// the "data" of "client-SetPassword". `func` null: in every message.
struct SecretVar
{
    const char *name;
    const char *func;
};

static const SecretVar SecretVars[] = {
    {ZQTag::v_token, nullptr},
    {ZQTag::v_data, ZQTag::c_SetPassword},
};

bool RpcIsSecret(const StrPtr &name, const StrPtr *func)
{
    for (const SecretVar &s : SecretVars)
        if (name == s.name && (!s.func || (func && *func == s.func)))
            return true;
    return false;
}

// How a secret value of `length` bytes is shown in its place.
static void SecretShown(int length, StrBuf *out)
{
    *out << "<" << length << " bytes>";
}

static void TraceVar(const char *who, const StrPtr &name, const StrPtr &value, bool secret)
{
    if (secret)
    {
        StrBuf shown;
        SecretShown(value.Length(), &shown);
        Debug::Printf("%s %.*s = %s\n", who, name.Length(), name.Text(), shown.Text());
    }
    else if (value.Length() > RpcTraceValueMax)
        Debug::Printf("%s %.*s = %s\n", who, name.Length(), name.Text(), "<big>");
    else
        Debug::Printf("%s %.*s = %.*s\n", who, name.Length(), name.Text(), value.Length(), value.Text());
}

// One encoded variable at `p`, which lies before `end`: its name, and its
// value of `*len` bytes at `*value`, with `p` moved past the byte after the
// value. False when the variable does not fit in the body: a name without
// its zero byte inside it, or a value that runs past the end together with
// the byte after it.
static inline bool NextVar(char *&p, char *end, char **nameEnd, char **value, unsigned int *len)
{
    *nameEnd = static_cast<char *>(memchr(p, '\0', end - p));
    if (!*nameEnd || end - (*nameEnd + 1) < LengthBytes)
        return false;
    p = *nameEnd + 1;
    *len = RpcGetLength(p);
    p += LengthBytes;
    if (*len >= static_cast<unsigned int>(end - p))
        return false;
    *value = p;
    p += *len + 1;
    return true;
}

bool RpcHideSecrets(const StrPtr &body, StrBuf *shown)
{
    // Whether a value is secret may depend on the message's "func", which
    // comes last: find it first.
    StrRef func;
    bool hasFunc = false;
    char *end = body.End();
    for (char *p = body.Text(), *nameEnd, *value; p < end;)
    {
        char *name = p;
        unsigned int len;
        if (!NextVar(p, end, &nameEnd, &value, &len))
            break;
        StrRef n(name, static_cast<int>(nameEnd - name));
        if (n == ZQTag::v_func)
        {
            func.Set(value, static_cast<int>(len));
            hasFunc = true;
            break;
        }
    }

    bool hid = false;
    StrBuf out;
    char *from = body.Text();
    for (char *p = from, *nameEnd, *value; p < end;)
    {
        char *name = p;
        unsigned int len;
        if (!NextVar(p, end, &nameEnd, &value, &len))
            break;
        if (RpcIsSecret(StrRef(name, static_cast<int>(nameEnd - name)), hasFunc ? &func : nullptr))
        {
            out.Append(from, static_cast<int>(value - from));
            SecretShown(static_cast<int>(len), &out);
            from = value + len;
            hid = true;
        }
    }
    if (!hid)
        return false;
    out.Append(from, static_cast<int>(end - from));
    shown->Set(out);
    return true;
}

StrBuf *RpcSendBuffer::MakeVar(const StrPtr &name)
{
    CloseVar();
    body.Extend(name.Text(), name.Length());
    body.Extend('\0');
    body.Alloc(LengthBytes);
    openPos = body.Length();
    return &body;
}

void RpcSendBuffer::EndVar()
{
    RpcPutLength(body.Text() + openPos - LengthBytes, body.Length() - openPos);
    body.Extend('\0');
    openPos = 0;
}

void RpcSendBuffer::SetVar(const StrPtr &name, const StrPtr &value)
{
    MakeVar(name);
    body.Extend(value.Text(), value.Length());
    EndVar();

    if (zqdebug.Level(DT_RPC) > 2)
        TraceVar("RpcSendBuffer", name, value, RpcIsSecret(name, nullptr));
}

void RpcSendBuffer::CopyVars(RpcRecvBuffer *from)
{
    StrRef name, value;
    for (int i = 0; from->GetVar(i, name, value); ++i)
    {
        if (name == ZQTag::v_func)
            break;
        if (name == ZQTag::v_data)
            continue;
        SetVar(name, value);
    }
}

void RpcSendBuffer::AppendEncoded(const StrPtr &encoded)
{
    CloseVar();
    body.Extend(encoded.Text(), encoded.Length());
}

void RpcRecvBuffer::Clear()
{
    body.Clear();
    vars.clear();
    args.clear();
    func = nullptr;
}

StrPtr *RpcRecvBuffer::GetVar(const StrPtr &name)
{
    for (Var &var : vars)
        if (var.name == name)
            return &var.value;
    return nullptr;
}

int RpcRecvBuffer::GetVar(int i, StrRef &name, StrRef &value)
{
    if (i < 0 || i >= static_cast<int>(vars.size()))
        return 0;
    name = vars[i].name;
    value = vars[i].value;
    return 1;
}

StrPtr *RpcRecvBuffer::GetArgi(int i)
{
    if (i < 0 || i >= static_cast<int>(args.size()))
        return nullptr;
    return &args[i];
}

// Splits the body into variables.  Every name must end in a zero byte inside
// the body, and every value must fit in the body together with the byte
// after it; that byte is set to zero here, so each name and value handed out
// is a C string that ends inside the buffer, whatever the peer sent.
void RpcRecvBuffer::Parse(Error *e)
{
    vars.clear();
    args.clear();
    func = nullptr;

    const bool tracing = zqdebug.Level(DT_RPC) > 2;
    std::vector<std::pair<StrRef, StrRef>> due;

    static const int FuncLength = sizeof ZQTag::v_func - 1;
    int funcAt = -1;

    char *p = body.Text();
    char *end = body.End();
    for (int count = 0; p < end && count < RpcMaxVars; count++)
    {
        char *name = p;
        char *nameEnd, *value;
        unsigned int len;
        if (!NextVar(p, end, &nameEnd, &value, &len))
            break;
        value[len] = '\0';

        // The views are set where they live: building them elsewhere and
        // copying them in costs more than the rest of the loop.
        int nameLength = static_cast<int>(nameEnd - name);
        if (nameLength)
        {
            if (funcAt < 0 && nameLength == FuncLength && !memcmp(name, ZQTag::v_func, FuncLength))
                funcAt = static_cast<int>(vars.size());
            vars.emplace_back();
            vars.back().name.Set(name, nameLength);
            vars.back().value.Set(value, static_cast<int>(len));
        }
        else
        {
            args.emplace_back();
            args.back().Set(value, static_cast<int>(len));
        }
        if (tracing)
            due.emplace_back(StrRef(name, nameLength), StrRef(value, static_cast<int>(len)));
    }

    // Pointed at once the array has stopped growing, since growing moves it.
    if (funcAt >= 0)
        func = &vars[funcAt].value;

    if (p < end && e)
        e->Set(MsgRpc::Read);

    if (!tracing)
        return;

    for (auto &var : due)
        TraceVar("RpcRecvBuffer", var.first, var.second, RpcIsSecret(var.first, func));
}
