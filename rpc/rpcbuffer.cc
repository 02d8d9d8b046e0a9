// RPC message bodies: encoding variables in place and splitting a received
// body into views.  The grammar is in WIRE.md.

#include "stdhdrs.h"

#include <cstdint>
#include <string>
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
// the "data" of "client-SetPassword". What the user types at a prompt that
// does not echo is the "data" of the answer, which carries the prompt's
// "noecho" since an answer copies the prompt's variables; the question, the
// "data" of the prompt itself, is hidden with it. `func` null: in every
// message.
struct SecretVar
{
    const char *name;
    const char *func;
    bool noEcho; // only in a message that carries "noecho"
};

static const SecretVar SecretVars[] = {
    {ZQTag::v_token, nullptr, false},
    {ZQTag::v_data, ZQTag::c_SetPassword, false},
    {ZQTag::v_data, nullptr, true},
};

bool RpcIsSecret(const StrPtr &name, const StrPtr *func, bool noEcho)
{
    for (const SecretVar &s : SecretVars)
        if (name == s.name && (!s.func || (func && *func == s.func)) && (!s.noEcho || noEcho))
            return true;
    return false;
}

// How a secret value of `length` bytes is shown in its place.
static void SecretShown(int length, StrBuf *out)
{
    *out << "<" << length << " bytes>";
}

// A name or value as a trace shows text from outside (VisibleText), so
// that no peer can end the line and write lines of its own.
static std::string Visible(const StrPtr &text)
{
    std::string shown;
    if (!VisibleText(text.Text(), static_cast<size_t>(text.Length()), false, shown))
        shown.assign(text.Text(), static_cast<size_t>(text.Length()));
    return shown;
}

// One trace line of a variable: a secret as its length only, a long value
// as "<big>".
static void TraceVar(const char *who, const StrPtr &name, const StrPtr &value, bool secret)
{
    std::string shown;
    if (secret)
    {
        StrBuf length;
        SecretShown(value.Length(), &length);
        shown = length.Text();
    }
    else if (value.Length() > RpcTraceValueMax)
        shown = "<big>";
    else
        shown = Visible(value);
    Debug::Printf("%s %s = %s\n", who, Visible(name).c_str(), shown.c_str());
}

// The zero byte that ends the name starting at `p`, or null when none lies
// before `end`.  Names are short and one is scanned for every variable
// received, so the scan looks at eight bytes at a time where the body has
// them, without a call.
static inline char *NameEnd(char *p, char *end)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8)
    {
        uint64_t w;
        memcpy(&w, p, 8);
        // The lowest high bit set marks the first zero byte; bytes after it
        // may be marked falsely, bytes before it never are.
        if (uint64_t zero = (w - ones) & ~w & highs)
            return p + (__builtin_ctzll(zero) >> 3);
    }
#endif
    for (; p < end; ++p)
        if (!*p)
            return p;
    return nullptr;
}

// One encoded variable at `p`, which lies before `end`: its name, and its
// value of `*len` bytes at `*value`, with `p` moved past the byte after the
// value. False when the variable does not fit in the body: a name without
// its zero byte inside it, or a value that runs past the end together with
// the byte after it.
static inline bool NextVar(char *&p, char *end, char **nameEnd, char **value, unsigned int *len)
{
    *nameEnd = NameEnd(p, end);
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

// What decides, besides its name, whether a value of the message is secret:
// its first "func" and whether it carries "noecho". Both are looked for up
// to `end`, since "func" comes last.
struct MessageKind
{
    StrRef func;
    bool hasFunc = false;
    bool noEcho = false;

    MessageKind(char *p, char *end)
    {
        for (char *nameEnd, *value; p < end;)
        {
            char *name = p;
            unsigned int len;
            if (!NextVar(p, end, &nameEnd, &value, &len))
                break;
            StrRef n(name, static_cast<int>(nameEnd - name));
            if (n == ZQTag::v_noecho)
                noEcho = true;
            else if (n == ZQTag::v_func && !hasFunc)
            {
                func.Set(value, static_cast<int>(len));
                hasFunc = true;
            }
        }
    }

    bool Secret(const StrPtr &name) const
    {
        return RpcIsSecret(name, hasFunc ? &func : nullptr, noEcho);
    }
};

bool RpcHideSecrets(const StrPtr &body, StrBuf *shown)
{
    char *end = body.End();
    MessageKind kind(body.Text(), end);

    bool hid = false;
    StrBuf out;
    char *from = body.Text();
    for (char *p = from, *nameEnd, *value; p < end;)
    {
        char *name = p;
        unsigned int len;
        if (!NextVar(p, end, &nameEnd, &value, &len))
            break;
        if (kind.Secret(StrRef(name, static_cast<int>(nameEnd - name))))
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

void RpcTraceMessage(const char *who, const StrPtr &body, int length)
{
    // The variables in the order they came, named and positional together.
    char *stop = body.Text() + length;
    MessageKind kind(body.Text(), stop);
    for (char *q = body.Text(), *nameEnd, *value; q < stop;)
    {
        char *name = q;
        unsigned int len;
        if (!NextVar(q, stop, &nameEnd, &value, &len))
            break;
        StrRef n(name, static_cast<int>(nameEnd - name));
        TraceVar(who, n, StrRef(value, static_cast<int>(len)), kind.Secret(n));
    }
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

// Whether `s` lies in the storage of `buf`, which growing it may move.
static bool Inside(const StrPtr &s, const StrBuf &buf)
{
    return s.Length() && s.Text() >= buf.Text() && s.Text() <= buf.End();
}

void RpcSendBuffer::SetVar(const StrPtr &name, const StrPtr &value)
{
    CloseVar();
    if (Inside(name, body) || Inside(value, body))
    {
        // A view of the body itself would move as the body grows.
        StrBuf n, v;
        n.Set(name);
        v.Set(value);
        SetVar(n, v);
        return;
    }

    // Every command carries several of these: the variable is laid out in
    // one step.
    char *p = body.Alloc(name.Length() + value.Length() + LengthBytes + 2);
    memcpy(p, name.Text(), name.Length());
    p += name.Length();
    *p++ = '\0';
    RpcPutLength(p, static_cast<unsigned int>(value.Length()));
    p += LengthBytes;
    memcpy(p, value.Text(), value.Length());
    p[value.Length()] = '\0';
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

// Each value's terminating byte is set to zero here, so every name and
// value handed out is a C string that ends inside the buffer, whatever the
// peer sent.
void RpcRecvBuffer::Parse(Error *e)
{
    vars.clear();
    args.clear();
    func = nullptr;

    static const int FuncLength = sizeof ZQTag::v_func - 1;
    size_t funcAt = 0; // one past the first "func" in vars; 0 while none

    char *p = body.Text();
    char *end = body.End();
    for (int count = 0; p < end && count < RpcMaxVars; count++)
    {
        char *name = p;
        char *nameEnd, *value;
        unsigned int len;
        if (!NextVar(p, end, &nameEnd, &value, &len))
        {
            // Where the bad variable starts, even when its length field
            // was the last thing in the body: the parse did not reach the
            // end.
            p = name;
            break;
        }
        value[len] = '\0';

        // The views are made where they live: building them elsewhere and
        // copying them in costs more than the rest of the loop.
        int nameLength = static_cast<int>(nameEnd - name);
        if (!nameLength)
        {
            args.emplace_back(value, static_cast<int>(len));
            continue;
        }
        vars.emplace_back(name, nameLength, value, static_cast<int>(len));
        if (!funcAt && nameLength == FuncLength && !memcmp(name, ZQTag::v_func, FuncLength))
            funcAt = vars.size();
    }

    // Pointed at once the array has stopped growing, since growing moves it.
    if (funcAt)
        func = &vars[funcAt - 1].value;

    if (p < end && e)
        e->Set(MsgRpc::Read);

    if (zqdebug.Level(DT_RPC) > 2)
        RpcTraceMessage("RpcRecvBuffer", body, static_cast<int>(p - body.Text()));
}
