// The receiving side of an RPC connection: frames from the input are
// received, parsed and dispatched to the built-in functions (flow control,
// compression, releases) and to handlers that read every variable and
// answer, so that the replies' flow control nests further dispatches. The
// first byte chooses the piece size in which the bytes arrive; the rest is
// the byte stream of the peer.
//
// Functions "fuzz-duplex", "fuzz-rev" and "fuzz-flush" answer through the
// windowed invokes, "fuzz-fail" fails fatally; any other name is read and
// answered with a plain invoke.

#include "stdhdrs.h"

#include <memory>

#include "error.h"
#include "strbuf.h"
#include "strdict.h"
#include "rpc.h"
#include "rpcdispatch.h"
#include "rpcservice.h"
#include "fuzzkit.h"

// A release ends one dispatch loop; a peer may send many.
static const int MaxDispatches = 64;

static void ReadMessage(Rpc *rpc)
{
    StrRef name, value;
    long bytes = 0;
    for (int i = 0; rpc->GetVar(i, name, value); i++)
    {
        bytes += name.Length() + value.Length();
        // Every name and value is a C string inside the message.
        if (name.Text()[name.Length()] != '\0' || value.Text()[value.Length()] != '\0')
            abort();
    }
    for (int i = 0; i < rpc->GetArgc(); i++)
        bytes += rpc->GetArgi(i)->Length();
    Error e;
    if (rpc->GetArgi(rpc->GetArgc(), &e) || !e.Test())
        abort();
    if (StrPtr *n = rpc->GetVar("count"))
        bytes += n->Atoi();
    (void)bytes;
}

static void Answer(Rpc *rpc, Error *e)
{
    ReadMessage(rpc);
    StrPtr *func = rpc->GetVar("func");
    rpc->CopyVars();
    if (StrPtr *data = rpc->GetVar("data"))
        rpc->SetVar("echoed", *data);
    if (func && *func == "fuzz-duplex")
        rpc->InvokeDuplex("fuzz-reply");
    else if (func && *func == "fuzz-rev")
        rpc->InvokeDuplexRev("fuzz-reply");
    else if (func && *func == "fuzz-flush")
    {
        rpc->Invoke("fuzz-reply");
        rpc->FlushDuplex();
    }
    else if (func && *func == "fuzz-fail")
        e->Set(E_FATAL, "fuzz failure");
    else
        rpc->Invoke("fuzz-reply");
    // The message being answered stays readable after the nested waits.
    ReadMessage(rpc);
}

static void Quiet(Rpc *rpc, Error *)
{
    ReadMessage(rpc);
}

static void FormatFailure(Rpc *, Error *e)
{
    StrBuf msg;
    e->Fmt(msg);
}

// Over the built-in table: echo prints and exit ends the process, which a
// fuzzer cannot have.
static const RpcDispatch fuzzDispatch[] = {
    {"echo", Quiet},
    {"exit", Quiet},
    {"funcHandler", Answer},
    {"errorHandler", FormatFailure},
    {nullptr, nullptr},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    static const int pieces[] = {1, 2, 5, 13, 512, 4096, 1 << 20};
    int piece = pieces[in.Byte() % 7];

    RpcService service;
    service.SetEndpoint(new FuzzEndPoint(in.Rest(), piece));
    service.Dispatcher(fuzzDispatch);
    service.SetProtocol("fuzz", "1");

    Rpc rpc(&service);
    Error e;
    rpc.Connect(&e);
    if (e.Test())
        abort();
    for (int i = 0; i < MaxDispatches && !rpc.Dropped(); i++)
        rpc.Dispatch();
    StrBuf msg;
    rpc.IoError()->Fmt(msg);
    rpc.Disconnect();
    return 0;
}
