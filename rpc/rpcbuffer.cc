// RPC message bodies: encoding variables in place and splitting a received
// body into views.  The grammar is in WIRE.md.

#include "stdhdrs.h"

#include <cstdint>
#include <vector>

#include "rpcbuffer.h"
#include "rpcwire.h"

#include "debug.h"
#include "error.h"
#include "msgrpc.h"
#include "zqtags.h"

// Size of a variable's length field.
static const int LengthBytes = 4;

static void TraceVar(const char *who, const StrPtr &name, const StrPtr &value)
{
    if (value.Length() > RpcTraceValueMax)
        printf("%s %.*s = %s\n", who, name.Length(), name.Text(), "<big>");
    else
        printf("%s %.*s = %.*s\n", who, name.Length(), name.Text(), value.Length(), value.Text());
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
        TraceVar("RpcSendBuffer", name, value);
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

// Walks the variables of [p, end) in order, calling
// visit(name, nameLength, value, valueLength) for each, and returns where
// it stopped: `end` when every variable fitted.  Every name must end in a
// zero byte inside the body, and every value must fit in the body together
// with the byte after it; that byte is set to zero here, so each name and
// value handed out is a C string that ends inside the buffer, whatever the
// peer sent.  Walking the same body again finds the same variables.
template <class Visit>
static char *Split(char *p, char *end, Visit visit)
{
    for (int count = 0; p < end && count < RpcMaxVars; count++)
    {
        char *name = p;
        char *nameEnd = NameEnd(p, end);
        if (!nameEnd || end - nameEnd <= LengthBytes)
            return p;
        unsigned int len = RpcGetLength(nameEnd + 1);
        char *value = nameEnd + 1 + LengthBytes;
        // The value and its terminating byte must both lie inside the body.
        if (len >= static_cast<unsigned int>(end - value))
            return p;
        p = value + len;
        *p++ = '\0';
        visit(name, static_cast<int>(nameEnd - name), value, static_cast<int>(len));
    }
    return p;
}

void RpcRecvBuffer::Parse(Error *e)
{
    vars.clear();
    args.clear();
    func = nullptr;

    static const int FuncLength = sizeof ZQTag::v_func - 1;
    size_t funcAt = 0; // one past the first "func" in vars; 0 while none

    // The views are made where they live: building them elsewhere and
    // copying them in costs more than the rest of the loop.
    char *stop = Split(body.Text(), body.End(), [&](char *name, int nameLength, char *value, int length) {
        if (!nameLength)
        {
            args.emplace_back(value, length);
            return;
        }
        vars.emplace_back(name, nameLength, value, length);
        if (!funcAt && nameLength == FuncLength && !memcmp(name, ZQTag::v_func, FuncLength))
            funcAt = vars.size();
    });

    // Pointed at once the array has stopped growing, since growing moves it.
    if (funcAt)
        func = &vars[funcAt - 1].value;

    if (stop < body.End() && e)
        e->Set(MsgRpc::Read);

    if (zqdebug.Level(DT_RPC) <= 2)
        return;

    // The trace shows the variables in the order they came, named and
    // positional together. The new password of "client-SetPassword"
    // travels in "data": never show it.
    bool hidePassword = func && *func == ZQTag::c_SetPassword;
    Split(body.Text(), stop, [hidePassword](char *name, int nameLength, char *value, int length) {
        StrRef n(name, nameLength);
        if (hidePassword && n == ZQTag::v_data)
            TraceVar("RpcRecvBuffer", n, StrRef::Null());
        else
            TraceVar("RpcRecvBuffer", n, StrRef(value, length));
    });
}
