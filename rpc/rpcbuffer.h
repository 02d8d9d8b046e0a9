// RPC message bodies: RpcSendBuffer builds one, RpcRecvBuffer splits one.
//
// A body is a run of encoded variables, each
//
//     name bytes, 0x00, value length (4 bytes, little-endian), value bytes, 0x00
//
// with an empty name for a positional value (rpc/WIRE.md has the whole
// grammar).  The trailing zero bytes let a receiver use names and values in
// place as C strings.
//
// RpcSendBuffer appends variables to its body in place: MakeVar opens a
// variable and hands out the body so that the caller appends the value bytes
// directly; EndVar back-patches the length.  SetVar does both for a value in
// hand.  The owner empties the buffer with Clear() after each send.
//
// RpcRecvBuffer owns the bytes of one received body.  Parse() rebuilds views
// of its named variables (in order; a lookup finds the first of a name) and
// of its positional values.  The views point into the body and stay valid
// until the body is cleared or refilled.  The body comes from a peer we do
// not trust: Parse stops at the first variable that does not fit in the body,
// or at the first one past RpcMaxVars, and records MsgRpc::Read; the
// variables before it stay available.
//
// Parsing runs for every message, so it costs a small constant per variable:
// the views go into arrays kept from message to message (no allocation once
// they are large enough), and the first "func" is noted as it goes by, so
// that the dispatch finds it without a search.
#pragma once

#include <vector>

#include "export.h"
#include "strbuf.h"

class Error;
class RpcRecvBuffer;

// Values longer than this are traced as "<big>".
const int RpcTraceValueMax = 109;

// Whether the value of the variable `name` is a secret, in a message whose
// "func" is `func` (null when it has none) and which carries "noecho" or
// not: the password challenge and its answer, a new password, what the user
// types at a prompt that does not echo. No trace shows a secret, at any
// level; it shows "<N bytes>" in its place. Whether a message holds one is
// known only once it is complete ("func" comes last): bodies are traced
// whole, never variable by variable as they are built.
KESTRANA_API bool RpcIsSecret(const StrPtr &name, const StrPtr *func, bool noEcho);

// The encoded body `body` as the raw dump of the stream may show it: when it
// holds a secret, `shown` is set to a copy with each secret value replaced by
// "<N bytes>" and the result is true; otherwise `shown` is left alone and
// the result false, so that the body is dumped as it is. A body that does
// not parse is masked as far as it does.
KESTRANA_API bool RpcHideSecrets(const StrPtr &body, StrBuf *shown);

// The trace lines of the first `length` bytes of the encoded body `body`
// (whole variables only), one "<who> name = value" per variable in order:
// secrets as their length, names and values escaped (VisibleText).
void RpcTraceMessage(const char *who, const StrPtr &body, int length);

// The most variables one message may carry. A tagged record has a few
// dozen; without a bound, a body of empty values (six bytes each, next to
// nothing once compressed) would become a table many times its own size.
const int RpcMaxVars = 1 << 20;

class KESTRANA_API RpcSendBuffer
{
public:
    RpcSendBuffer() : openPos(0) {}

    // Closes any open variable, appends `name`, its zero byte and four
    // placeholder length bytes, and opens a variable whose value starts at
    // the current end.  Returns the body for the caller to append the value.
    StrBuf *MakeVar(const StrPtr &name);

    // Closes the open variable: patches its length and appends its zero
    // byte.  Must only be called while a variable is open.
    void EndVar();

    // MakeVar, the value, EndVar. The message is traced when it is sent,
    // whole (RpcTransport::Send).
    void SetVar(const StrPtr &name, const StrPtr &value);

    // Appends the named variables of `from` in order, skipping "data" and
    // stopping at the first "func".  Positional values are not copied.
    void CopyVars(RpcRecvBuffer *from);

    // Appends already encoded variables (another buffer's body) as they are.
    void AppendEncoded(const StrPtr &encoded);

    // Closes the open variable, if any.
    void CloseVar()
    {
        if (openPos)
            EndVar();
    }

    void Clear()
    {
        body.Clear();
        openPos = 0;
    }

    StrPtr *GetBody() { return &body; }
    int GetLength() const { return body.Length(); }
    int IsOpen() const { return openPos != 0; }

private:
    StrBuf body;
    int openPos; // offset of the open variable's value; 0 when none is open
};

class KESTRANA_API RpcRecvBuffer
{
public:
    // The body to receive into; Parse() after filling it.
    StrBuf *GetBody() { return &body; }

    // Rebuilds the named variables and positional values from the body.  A
    // variable whose name has no zero byte inside the body, or whose value
    // (with its zero byte) runs past the end, stops the parse: MsgRpc::Read
    // is recorded in `e` (when given) and only the variables before it are
    // kept.  Trace lines (rpc level > 2, RpcTraceMessage) are printed after
    // the parse.
    void Parse(Error *e = nullptr);

    // Empties body, variables and positional values.
    void Clear();

    // The named variables: the first of a name, or the i-th in order (0
    // when there is none).
    StrPtr *GetVar(const StrPtr &name);
    int GetVar(int i, StrRef &name, StrRef &value);

    // The first "func", or null.
    StrPtr *GetFunc() { return func; }

    // The positional values, in order; GetArgi is null outside 0..count-1.
    int GetArgc() { return static_cast<int>(args.size()); }
    StrPtr *GetArgv() { return args.empty() ? nullptr : args.data(); }
    StrPtr *GetArgi(int i);

private:
    struct Var
    {
        Var(char *n, int nLength, char *v, int vLength) : name(n, nLength), value(v, vLength) {}
        StrRef name;
        StrRef value;
    };

    StrBuf body;
    std::vector<Var> vars;
    std::vector<StrRef> args;
    StrPtr *func = nullptr;
};
