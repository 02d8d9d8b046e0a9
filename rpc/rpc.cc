// The RPC connection: invoking, dispatching, flow control, compression.

#include "stdhdrs.h"

#include <algorithm>

#include "rpc.h"

#include "rpcbuffer.h"
#include "rpcdispatch.h"
#include "rpcservice.h"
#include "rpctrans.h"

#include "debug.h"
#include "errorlog.h"
#include "msgrpc.h"
#include "netendpoint.h"
#include "zqtags.h"

// The reserved rows: a function no table has, and a handler that failed.
static const char FuncHandler[] = "funcHandler";
static const char ErrorHandler[] = "errorHandler";

// The protocol's flow functions only count, answer, switch the stream or
// end a loop, and hand control to nobody, so output may wait in the buffer
// across them: a run of acknowledgements leaves in one write.  A table
// that overrides one of them (to log it, say, as the test server does)
// keeps that contract.  Any other function is the application's, and may
// prompt, wait on another connection or take any time: what the peer may
// be waiting for goes out before it runs.
// It runs for every message: the names are compared as counted texts, whose
// lengths alone tell most functions from them.
static bool KeepsControl(const StrPtr &func)
{
    static const StrRef flows[] = {
        StrRef(ZQTag::p_flush1),    StrRef(ZQTag::p_flush2),  StrRef(ZQTag::p_compress1),
        StrRef(ZQTag::p_compress2), StrRef(ZQTag::p_release), StrRef(ZQTag::p_release2)};
    for (const StrRef &flow : flows)
        if (func == flow)
            return true;
    return false;
}

Rpc::Rpc(RpcService *s)
    : service(s), transport(nullptr), sendBuffer(new RpcSendBuffer), recvBuffer(new RpcRecvBuffer),
      inDuplex(0), stopped(0), peerGone(0), answerBuffered(0), saidFarewell(0), invoked(0)
{
}

Rpc::~Rpc()
{
    Disconnect();
    delete sendBuffer;
    delete recvBuffer;
}

StrPtr *Rpc::VGetVar(const StrPtr &name)
{
    return recvBuffer->GetVar(name);
}

void Rpc::VSetVar(const StrPtr &name, const StrPtr &value)
{
    sendBuffer->SetVar(name, value);
}

int Rpc::VGetVarX(int i, StrRef &name, StrRef &value)
{
    return recvBuffer->GetVar(i, name, value);
}

void Rpc::Connect(Error *e)
{
    if (transport)
    {
        e->Set(MsgRpc::Reconn);
        return;
    }

    sendBuffer->Clear();
    window.Clear();
    inDuplex = stopped = peerGone = answerBuffered = saidFarewell = 0;
    sendError.Clear();
    recvError.Clear();

    NetEndPoint *endpoint = service->GetEndpoint();
    NetTransport *t = nullptr;
    if (endpoint && service->GetOpenMode() == RPC_ACCEPT)
        t = endpoint->Accept(e);
    else if (endpoint && service->GetOpenMode() == RPC_CONNECT)
        t = endpoint->Connect(e);
    else
        e->Set(MsgRpc::Unconn);

    if (!t)
    {
        if (!e->Test())
            e->Set(MsgRpc::Unconn);
        recvError = *e;
        sendError = *e;
        return;
    }

    transport = new RpcTransport(t);

    // The opening message goes out at once: a connection may stay idle for
    // long before its first command, and a peer that bounds its handshake
    // would drop it meanwhile.
    sendBuffer->AppendEncoded(service->GetProtocolVars());
    Invoke(ZQTag::p_protocol);
    Flush();
}

void Rpc::Disconnect()
{
    if (!transport)
        return;
    Flush();
    // After the farewell the peer answers with its own close, and what it
    // still sent meanwhile is read first: closing with it unread would end
    // the connection with a reset.
    if (saidFarewell && !sendError.Test())
        transport->CloseQuietly();
    else
        transport->Close();
    saidFarewell = 0;
    delete transport;
    transport = nullptr;
}

StrPtr *Rpc::GetAddress(int flags)
{
    return transport ? transport->GetAddress(flags) : nullptr;
}

StrPtr *Rpc::GetPeerAddress(int flags)
{
    return transport ? transport->GetPeerAddress(flags) : nullptr;
}

int Rpc::GetDescriptor()
{
    return transport ? transport->GetDescriptor() : -1;
}

int Rpc::Pending()
{
    return transport && transport->Ready().Length() > 0;
}

void Rpc::Unlisten()
{
    service->Unlisten();
}

StrBuf *Rpc::MakeVar(const char *name)
{
    return sendBuffer->MakeVar(StrRef(name));
}

void Rpc::CopyVars()
{
    sendBuffer->CopyVars(recvBuffer);
}

int Rpc::GetArgc()
{
    return recvBuffer->GetArgc();
}

StrPtr *Rpc::GetArgv()
{
    return recvBuffer->GetArgv();
}

StrPtr *Rpc::GetArgi(int i)
{
    return recvBuffer->GetArgi(i);
}

StrPtr *Rpc::GetArgi(int i, Error *e)
{
    StrPtr *arg = recvBuffer->GetArgi(i);
    if (!arg)
        e->Set(MsgRpc::NoPoss);
    return arg;
}

void Rpc::Flush()
{
    if (transport && !sendError.Test())
    {
        // Acknowledgements and the farewell are owed only to a peer that
        // is still listening. One that has ended the conversation (a server
        // stopping once its last command is answered) may be gone already:
        // failing to reach it loses nothing, and is no failure of the
        // connection. Whatever is sent or awaited next fails on its own.
        Error unneeded;
        transport->Flush(answerBuffered ? &sendError : &unneeded);
    }
    answerBuffered = 0;
}

// Sends the send buffer as one frame and empties it.  Returns the body
// length, or 0 when nothing could be sent.
int Rpc::SendBody()
{
    sendBuffer->CloseVar();
    int length = sendBuffer->GetLength();
    if (transport)
        transport->Send(sendBuffer->GetBody(), &sendError);
    sendBuffer->Clear();
    return transport && !sendError.Test() ? length : 0;
}

int Rpc::InvokeOne(const char *func)
{
    if (sendError.Test() || recvError.Test() || !transport)
    {
        sendBuffer->Clear();
        return 0;
    }

    if (zqdebug.Level(DT_RPC) > 0)
        Debug::Printf("Rpc invoking %s\n", func);

    ++invoked;
    sendBuffer->SetVar(StrRef(ZQTag::v_func), StrRef(func));
    // The farewell expects no answer, as acknowledgements don't.
    if (strcmp(func, ZQTag::p_flush2) && strcmp(func, ZQTag::p_release2))
        answerBuffered = 1;
    return SendBody();
}

void Rpc::Invoke(const char *func)
{
    int bytes = InvokeOne(func);
    if (window.revUnacked)
        DispatchDuplex(bytes, 0, RpcFlushAbove, RpcWaitAbove);
}

void Rpc::InvokeDuplex(const char *func)
{
    if (peerGone)
        PeerGone();
    DispatchDuplex(InvokeOne(func), 0, RpcFlushAbove, RpcWaitAbove);
}

void Rpc::InvokeDuplexRev(const char *func)
{
    if (peerGone)
        PeerGone();
    int bytes = InvokeOne(func);
    DispatchDuplex(bytes, bytes, RpcFlushAbove, RpcWaitAbove);
}

void Rpc::FlushDuplex()
{
    DispatchDuplex(1, 0, 0, 0);
}

void Rpc::Release()
{
    Invoke(ZQTag::p_release);
}

void Rpc::ReleaseFinal()
{
    Invoke(ZQTag::p_release2);
    saidFarewell = transport && !sendError.Test() && !recvError.Test();
}

// Asks the peer to acknowledge the bytes counted since the last request.
// The request's own bytes are not counted.
void Rpc::SendFlushRequest()
{
    int fseq = RpcWindow::Named(window.unflushed);
    int rseq = RpcWindow::Named(window.revUnflushed);
    if (zqdebug.Level(DT_RPC) > 4)
        Debug::Printf("Rpc flush %d bytes\n", fseq);

    if (fseq)
        sendBuffer->SetVar(StrRef("fseq"), StrNum(fseq));
    if (rseq)
        sendBuffer->SetVar(StrRef("rseq"), StrNum(rseq));
    sendBuffer->SetVar(StrRef(ZQTag::v_func), StrRef(ZQTag::p_flush1));
    SendBody();
    window.Requested(fseq, rseq);
}

void Rpc::DispatchDuplex(int bytes, int reverse, int flushAbove, int waitAbove)
{
    window.Count(bytes, reverse);

    // A handler run by an outer loop: that loop sees the new counts.
    if (inDuplex)
        return;

    if (zqdebug.Level(DT_RPC) > 4)
        Debug::Printf(">>> Dispatch Duplex %lld/%lld %lld/%lld\n", window.unflushed, window.unacked,
                      window.revUnflushed, window.revUnacked);

    inDuplex = 1;
    long invokedBefore = invoked;

    // Nested messages land in a fresh buffer so that the message the caller
    // is working on stays readable after the wait.
    RpcRecvBuffer *callers = nullptr;

    while (!recvError.Test() && !stopped && !peerGone)
    {
        if (window.unflushed > flushAbove && !sendError.Test())
        {
            SendFlushRequest();
        }
        else if (window.unacked > waitAbove || sendError.Test())
        {
            if (!callers)
            {
                callers = recvBuffer;
                recvBuffer = new RpcRecvBuffer;
            }
            DispatchOne();
        }
        else
        {
            break;
        }
    }

    inDuplex = 0;
    if (peerGone)
        PeerGone();

    if (zqdebug.Level(DT_RPC) > 4)
        Debug::Printf("<<< Dispatch Duplex %lld/%lld %lld/%lld\n", window.unflushed, window.unacked,
                      window.revUnflushed, window.revUnacked);

    // The loop waited and so ran the peer's messages: what their handlers
    // answered leaves before the caller gets control back. Handlers that
    // answered nothing (the peer's acknowledgements, at hand, so the loop
    // never blocked) leave the caller's own output where it was: writing
    // it here would cut the stream, and a compressed one grows at each cut.
    if (callers)
    {
        delete recvBuffer;
        recvBuffer = callers;
        if (invoked != invokedBefore)
            Flush();
    }
}

void Rpc::GotFlushed()
{
    window.Acknowledge(GetVar("fseq"), GetVar("rseq"));
}

void Rpc::GotReleased()
{
    stopped = 1;
    StrPtr *func = recvBuffer->GetFunc();
    if (func && *func == StrRef(ZQTag::p_release2))
        peerGone = 1;
}

// The peer said its farewell while we still send under flow control: it
// acknowledges nothing more, and waiting for it would never end, while
// sending on without waiting would fill the window without bound. Both
// sides of the connection stop: nothing more is sent, Dropped() holds, and
// the caller's command ends with the error.
void Rpc::PeerGone()
{
    if (!recvError.Test())
        recvError.Set(MsgRpc::Closed);
    if (!sendError.Test())
        sendError = recvError;
    sendBuffer->Clear();
    answerBuffered = 0;
}

void Rpc::Dispatch()
{
    while (!recvError.Test() && !stopped)
        DispatchOne();
    stopped = 0;

    // Control goes back to the application, which may wait elsewhere for
    // as long as it likes: what the peer may be waiting for leaves first.
    // Acknowledgements alone may stay: the loop ended at the peer's release
    // (everything before an application's handler was written before it
    // ran), a peer that honours the window releases with it open, and it
    // needs them only when it sends again, in answer to our next message,
    // which they go ahead of.  That saves a write per command that the peer
    // asked to acknowledge.
    if (answerBuffered || recvError.Test())
        Flush();
}

void Rpc::DispatchOne()
{
    if (!transport)
    {
        if (!recvError.Test())
            recvError.Set(MsgRpc::Unconn);
        return;
    }

    // What was written goes out when we are about to wait for the peer;
    // with a whole frame already at hand it may wait a little longer, until
    // a handler hands control away (below).
    if (!transport->HasFrame())
        Flush();

    recvBuffer->Clear();
    if (transport->Receive(recvBuffer->GetBody(), &recvError) <= 0)
    {
        if (!recvError.Test())
            recvError.Set(MsgRpc::Closed);
        return;
    }

    recvBuffer->Parse(&recvError);
    if (recvError.Test())
        return;

    StrPtr *func = recvBuffer->GetFunc();
    if (!func)
    {
        VSetError(StrRef(ZQTag::v_func), &recvError);
        return;
    }

    if (zqdebug.Level(DT_RPC) > 0)
        Debug::Printf("Rpc dispatch %s\n", func->Text());

    dispatchError.Clear();

    // Rows are named by C strings: a name with a zero byte inside matches
    // none of them, rather than the row named by its first part.
    RpcDispatcher *dispatcher = service->GetDispatcher();
    const RpcDispatch *row;
    if (lastRow && dispatcher == lastDispatcher && dispatcher->Version() == lastVersion &&
        *func == lastFunc)
    {
        row = lastRow;
    }
    else
    {
        row = dispatcher->Find(*func);
        if (row)
        {
            lastDispatcher = dispatcher;
            lastVersion = dispatcher->Version();
            lastFunc.Set(*func);
            lastRow = row;
        }
        else
        {
            row = dispatcher->Find(FuncHandler);
        }
    }

    if (!row)
    {
        dispatchError.Set(MsgRpc::UnReg) << *func;
    }
    else
    {
        if (!KeepsControl(*func))
            Flush();
        row->handler(this, &dispatchError);
        if (!dispatchError.Test())
            return;
        if (dispatchError.IsFatal())
            dispatchError.Set(MsgRpc::Operat) << row->name;
    }

    Flush();
    const RpcDispatch *errorRow = dispatcher->Find(ErrorHandler);
    if (errorRow)
        errorRow->handler(this, &dispatchError);
    else
        ErrorLog::Report(&dispatchError);
}

void Rpc::StartCompression(Error *e)
{
    Invoke(ZQTag::p_compress1);
    if (transport)
        transport->SendCompression(e);
}

void Rpc::GotSendCompressed(Error *e)
{
    if (transport)
        transport->SendCompression(e);
}

void Rpc::GotRecvCompressed(Error *e)
{
    if (transport)
        transport->RecvCompression(e);
}

int Rpc::Dropped()
{
    return recvError.Test() || (sendError.Test() && window.unacked == 0);
}

Error *Rpc::IoError()
{
    return sendError.Test() ? &sendError : &recvError;
}
