// RpcService: what an RPC connection is bound to.
//
// A service holds the network endpoint to connect or listen on, the stack
// of function tables that incoming messages can call, and the protocol
// variables that open every connection.  It owns its dispatcher, endpoint
// and protocol-variable buffer, but not the tables.  Build it once, give it
// an endpoint, tables and protocol variables, then bind any number of
// successive connections to it; it must outlive every one of them.
//
// The open mode decides how Rpc::Connect opens a connection: by connecting
// (RPC_CONNECT, the initial mode), by accepting (RPC_ACCEPT, after a
// successful Listen), or not at all (RPC_UNOPENED, after a failed Listen).
//
// Every service starts with the built-in table rpcServices, so tables added
// later override its names.  Protocol variables are appended, never
// replaced, and are read when a connection opens.
#pragma once

#include "export.h"

class Error;
class NetEndPoint;
class Rpc;
class RpcDispatcher;
class RpcSendBuffer;
class StrPtr;
struct RpcDispatch;

enum RpcOpenMode
{
    RPC_UNOPENED = 0, // a Listen failed
    RPC_ACCEPT = 1,   // connections are accepted (after Listen)
    RPC_CONNECT = 2   // connections are made by connecting
};

class KESTRANA_API RpcService
{
public:
    RpcService();
    ~RpcService();

    RpcService(const RpcService &) = delete;
    RpcService &operator=(const RpcService &) = delete;

    // The endpoint becomes NetEndPoint::Create(addr); never fails.  A bad
    // address surfaces when connecting or listening.
    void SetEndpoint(const char *addr, Error *e);

    // Takes ownership of an endpoint made by the caller (a test's socket
    // pair, say); the previous endpoint is released.
    void SetEndpoint(NetEndPoint *endpoint);

    // Adds a function table over the ones already there.
    void Dispatcher(const RpcDispatch *table);

    // Listens on the endpoint and switches to accepting.  On failure adds
    // MsgRpc::Listen with the address and leaves the service unopened.
    // Listen and ListenCheck need an endpoint.
    void Listen(Error *e);
    void ListenCheck(Error *e);
    void Unlisten();

    // 1 when the endpoint serves exactly one connection; 0 without one.
    int IsSingle();

    // Appends a protocol variable: `var` with an empty value, with `value`,
    // or from a "name=value" text split at its first '=' (no '=' means an
    // empty value; an empty name makes a positional value).
    void SetProtocol(const char *var);
    void SetProtocol(const char *var, const char *value);
    void SetProtocolV(const char *text);

    int GetOpenMode() const { return openMode; }
    NetEndPoint *GetEndpoint() const { return endpoint; }
    RpcDispatcher *GetDispatcher() const { return dispatcher; }

    // The encoded protocol variables, in the order they were set.
    const StrPtr &GetProtocolVars() const;

private:
    int openMode;
    RpcDispatcher *dispatcher;
    NetEndPoint *endpoint;
    RpcSendBuffer *protocolVars;
};

// The handlers of the protocol's own functions (the list and their
// properties are in zqfuncs.h).
extern KESTRANA_API const RpcDispatch rpcServices[];

// The built-in handlers, in table order.
KESTRANA_API void RpcServerCompress1(Rpc *rpc, Error *e);
KESTRANA_API void RpcServerCompress2(Rpc *rpc, Error *e);
KESTRANA_API void RpcServerEcho(Rpc *rpc, Error *e);
KESTRANA_API void RpcServerExit(Rpc *rpc, Error *e);
KESTRANA_API void RpcServerFlush1(Rpc *rpc, Error *e);
KESTRANA_API void RpcServerFlush2(Rpc *rpc, Error *e);
KESTRANA_API void RpcServerProtocol(Rpc *rpc, Error *e);
KESTRANA_API void RpcServerRelease(Rpc *rpc, Error *e);
