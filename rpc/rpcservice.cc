// The service a connection is bound to, and the protocol's own functions.

#include "stdhdrs.h"

#include "rpcservice.h"

#include "rpc.h"
#include "rpcbuffer.h"
#include "rpcdispatch.h"

#include "error.h"
#include "msgrpc.h"
#include "netendpoint.h"
#include "zqtags.h"

// Wraps three owned objects: the stack of function tables, the endpoint and the encoded protocol
// variables. The constructor pushes rpcServices first, so tables added through Dispatcher lie
// above it. An endpoint has to be set before Listen, whose outcome decides the open mode. The
// handlers further down use no service state, and rpcServices ties each to the name that a message
// calls it by.
RpcService::RpcService()
    : openMode(RPC_CONNECT), dispatcher(new RpcDispatcher), endpoint(nullptr),
      protocolVars(new RpcSendBuffer)
{
    dispatcher->Add(rpcServices);
}

RpcService::~RpcService()
{
    delete dispatcher;
    delete endpoint;
    delete protocolVars;
}

void RpcService::SetEndpoint(const char *addr, Error *e)
{
    SetEndpoint(NetEndPoint::Create(addr, e));
}

void RpcService::SetEndpoint(NetEndPoint *ep)
{
    // Setting the current endpoint again must change nothing: the delete below would free the very
    // object being kept.
    if (ep == endpoint)
        return;
    delete endpoint;
    endpoint = ep;
}

void RpcService::Dispatcher(const RpcDispatch *table)
{
    dispatcher->Add(table);
}

// Without an endpoint there is nothing to listen on: that is reported as a
// failed Listen rather than followed into a null pointer.
void RpcService::Listen(Error *e)
{
    openMode = RPC_ACCEPT;
    if (endpoint)
        endpoint->Listen(e);
    if (!endpoint || e->Test())
    {
        StrRef address;
        if (endpoint)
            address = *endpoint->GetAddress();
        e->Set(MsgRpc::Listen) << address;
        openMode = RPC_UNOPENED;
    }
}

void RpcService::ListenCheck(Error *e)
{
    if (endpoint)
        endpoint->ListenCheck(e);
    else
        e->Set(MsgRpc::Listen) << StrRef::Null();
}

void RpcService::Unlisten()
{
    if (endpoint)
        endpoint->Unlisten();
}

int RpcService::IsSingle()
{
    return endpoint ? endpoint->IsSingle() : 0;
}

void RpcService::SetProtocol(const char *var)
{
    protocolVars->SetVar(StrRef(var), StrRef::Null());
}

void RpcService::SetProtocol(const char *var, const char *value)
{
    protocolVars->SetVar(StrRef(var), value ? StrRef(value) : StrRef::Null());
}

void RpcService::SetProtocolV(const char *text)
{
    const char *eq = strchr(text, '=');
    if (!eq)
    {
        SetProtocol(text);
        return;
    }
    // "a=b=c" gives the name "a" and the value "b=c"; "=x" gives a name of length 0.
    protocolVars->SetVar(StrRef(text, static_cast<int>(eq - text)), StrRef(eq + 1));
}

// Refers to the live buffer, not a copy, so a later SetProtocol shows through it.
const StrPtr &RpcService::GetProtocolVars() const
{
    return *protocolVars->GetBody();
}

// The built-in functions.

void RpcServerCompress1(Rpc *rpc, Error *e)
{
    // The answer is invoked before sending switches to compression, because the peer turns on its
    // receiving side only when it handles compress2.
    rpc->Invoke(ZQTag::p_compress2);
    rpc->GotRecvCompressed(e);
    rpc->GotSendCompressed(e);
}

void RpcServerCompress2(Rpc *rpc, Error *e)
{
    rpc->GotRecvCompressed(e);
}

void RpcServerEcho(Rpc *rpc, Error *)
{
    StrPtr *arg = rpc->GetVar("arg");
    printf("%s\n", arg ? arg->Text() : "");
}

void RpcServerExit(Rpc *, Error *)
{
    exit(1);
}

void RpcServerFlush1(Rpc *rpc, Error *)
{
    // Copied before the Invoke so that the flush2 answer carries the variables.
    rpc->CopyVars();
    rpc->Invoke(ZQTag::p_flush2);
}

void RpcServerFlush2(Rpc *rpc, Error *)
{
    rpc->GotFlushed();
}

// Does nothing, but its row lets Find return a handler for the name rather than null.
void RpcServerProtocol(Rpc *, Error *) {}

void RpcServerRelease(Rpc *rpc, Error *)
{
    rpc->GotReleased();
}

// Both release names share one handler. The null row ends the loops in RpcDispatcher::Index.
const RpcDispatch rpcServices[] = {
    {ZQTag::p_compress1, RpcServerCompress1}, {ZQTag::p_compress2, RpcServerCompress2},
    {ZQTag::p_echo, RpcServerEcho},           {ZQTag::p_exit, RpcServerExit},
    {ZQTag::p_flush1, RpcServerFlush1},       {ZQTag::p_flush2, RpcServerFlush2},
    {ZQTag::p_protocol, RpcServerProtocol},   {ZQTag::p_release, RpcServerRelease},
    {ZQTag::p_release2, RpcServerRelease},    {nullptr, nullptr},
};
