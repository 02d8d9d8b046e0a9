// The RPC connection: invoking, dispatching, flow control, compression.

#include "stdhdrs.h"

#include <sys/socket.h>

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

// The row of one of the RPC layer's own functions (zqfuncs.h), or null for
// any other function, which is the application's.  It runs for every
// message: the lengths alone tell most names from the table's.
static const ZQTag::ProtocolFunction *ProtocolFunction(const StrPtr &func)
{
    for (const ZQTag::ProtocolFunction &row : ZQTag::protocolFunctions)
        if (func.Length() == row.length && !memcmp(func.Text(), row.name, row.length))
            return &row;
    return nullptr;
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

    sendBuffer->AppendEncoded(service->GetProtocolVars());
    Invoke(ZQTag::p_protocol);
    Output(OutputEvent::Opened);
}

void Rpc::Disconnect()
{
    if (!transport)
        return;
    Output(OutputEvent::Closing);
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
    return transport && (transport->Ready().Length() > 0 || transport->Buffered());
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

// The output policy: at each event, whether what waits in the send buffer
// is written now or left for a later event (rpc/WIRE.md says why for each).
// A message waits only while the RPC layer keeps control: whenever control
// may pass to the application or to the peer, what the peer may be waiting
// for leaves first.  Everything else coalesces, which changes only the cut
// of the bytes into writes, never the bytes or their order.
void Rpc::Output(OutputEvent event, const OutputFacts &facts)
{
    bool write = true;
    switch (event)
    {
    case OutputEvent::Opened:
        // A connection may stay idle for long before its first command, and
        // a peer that bounds its handshake would drop it meanwhile.
    case OutputEvent::Closing:
        break;
    case OutputEvent::AboutToWait:
        // With a whole frame already at hand the wait is no wait: output
        // may stay until a handler hands control away.
        write = !transport || !transport->HasFrame();
        break;
    case OutputEvent::BeforeHandler:
    {
        // The layer's own flow functions hand control to nobody, so a run of
        // acknowledgements leaves in one write; any other function is the
        // application's, and may prompt, wait on another connection or take
        // any time.
        const ZQTag::ProtocolFunction *own = ProtocolFunction(*facts.func);
        write = !own || !own->keepsControl;
        break;
    }
    case OutputEvent::DispatchReturned:
        if (facts.flowWait)
        {
            // The wait ran the peer's messages: what their handlers answered
            // leaves before the caller gets control back.  Handlers that
            // answered nothing (the peer's acknowledgements, at hand, so the
            // loop never blocked) leave the caller's own output where it
            // was: writing it here would cut the stream, and a compressed
            // one grows at each cut.
            write = facts.answered;
        }
        else
        {
            // Dispatch ended at the peer's release: the application may now
            // wait elsewhere for as long as it likes.  Acknowledgements alone
            // may stay (everything before an application's handler was
            // written before it ran): a peer that honours the window
            // releases with it open, and needs them only when it sends
            // again, in answer to our next message, which they go ahead of.
            // That saves a write per command that the peer asked to
            // acknowledge.
            write = answerBuffered || recvError.Test();
        }
        break;
    }
    if (write)
        Flush();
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
        Debug::Printf("Rpc invoking %s\n", VisibleText(func).c_str());

    ++invoked;
    StrRef name(func);
    sendBuffer->SetVar(StrRef(ZQTag::v_func), name);
    const ZQTag::ProtocolFunction *own = ProtocolFunction(name);
    if (!own || !own->expectsNoAnswer)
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
        sendBuffer->SetVar(StrRef(ZQTag::v_fseq), StrNum(fseq));
    if (rseq)
        sendBuffer->SetVar(StrRef(ZQTag::v_rseq), StrNum(rseq));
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

    if (callers)
    {
        delete recvBuffer;
        recvBuffer = callers;
        Output(OutputEvent::DispatchReturned, {nullptr, true, invoked != invokedBefore});
    }
}

void Rpc::GotFlushed()
{
    window.Acknowledge(GetVar(ZQTag::v_fseq), GetVar(ZQTag::v_rseq));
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
    Output(OutputEvent::DispatchReturned);
}

void Rpc::DispatchOne()
{
    if (!transport)
    {
        if (!recvError.Test())
            recvError.Set(MsgRpc::Unconn);
        return;
    }

    Output(OutputEvent::AboutToWait);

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
        Debug::Printf("Rpc dispatch %s\n", VisibleText(func->Text()).c_str());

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
            row = dispatcher->Find(ZQTag::r_funcHandler);
        }
    }

    if (!row)
    {
        dispatchError.Set(MsgRpc::UnReg) << *func;
    }
    else
    {
        Output(OutputEvent::BeforeHandler, {func, false, false});
        row->handler(this, &dispatchError);
        if (!dispatchError.Test())
            return;
        if (dispatchError.IsFatal())
            dispatchError.Set(MsgRpc::Operat) << row->name;
    }

    const StrRef errorFunc(ZQTag::r_errorHandler);
    Output(OutputEvent::BeforeHandler, {&errorFunc, false, false});
    const RpcDispatch *errorRow = dispatcher->Find(ZQTag::r_errorHandler);
    if (errorRow)
        errorRow->handler(this, &dispatchError);
    else
        ErrorLog::Report(&dispatchError);
}

// How many reads of the descriptor one DispatchReady makes: one, so that a
// peer that keeps sending cannot keep the caller's other connections from
// their turn, and the caller can stop reading a connection whose messages
// it cannot take yet.
static const int ReadsPerReadyDispatch = 1;

int Rpc::DispatchReady()
{
    int fd = transport ? transport->GetDescriptor() : -1;
    int reads = 0;
    bool ran = false;
    while (!recvError.Test() && !stopped)
    {
        // With nothing to poll, one message a call: each may wait.
        if (fd < 0 || transport->HasFrame())
        {
            DispatchOne();
            ran = true;
            if (fd < 0)
                break;
            continue;
        }
        bool fromDescriptor = !transport->Inflatable();
        if (fromDescriptor && reads >= ReadsPerReadyDispatch)
            break;
        reads += fromDescriptor;
        int r = transport->Fill(&recvError);
        if (r > 0)
            continue;
        // The end of the stream, or a message longer than the buffer:
        // Receive meets the one, and waits for the rest of the other.
        if (r < 0 || transport->Ready().Length() >= NetBuffer::RecvBufSize)
        {
            DispatchOne();
            ran = true;
            continue;
        }
        break;
    }

    // A message that has begun is bounded as a whole from its first bytes
    // here, as Receive bounds it; each one run ends the bound of the last.
    bool begun = transport && transport->Ready().Length() > 0;
    if (partial && (ran || !begun))
    {
        transport->EndMessage();
        partial = 0;
    }

    if (stopped || recvError.Test())
    {
        stopped = 0;
        if (answerBuffered || recvError.Test())
            Flush();
        return 1;
    }

    if (begun && !partial)
    {
        transport->BeginMessage();
        partial = 1;
    }

    // The caller waits for the peer next: what the peer may be waiting for
    // leaves first, as it does before Dispatch waits.
    Flush();
    if (transport->WaitMillis() == 0)
    {
        transport->Expire(&recvError);
        if (!recvError.Test())
            recvError.Set(MsgRpc::Closed);
        return 1;
    }
    return 0;
}

int Rpc::Ready()
{
    return transport && (transport->GetDescriptor() < 0 || transport->HasFrame() ||
                         transport->Inflatable());
}

int Rpc::WaitMillis()
{
    return transport ? transport->WaitMillis() : -1;
}

void Rpc::Abandon(const Error &why)
{
    if (!recvError.Test())
        recvError = why;
    if (!sendError.Test())
        sendError = why;
    if (!transport)
        return;
    // A closing transport may wait for its peer to close first: shut the
    // socket down so that it finds the end at once.
    int fd = transport->GetDescriptor();
    if (fd >= 0)
        (void)shutdown(fd, SHUT_RDWR);
    partial = 0;
    transport->Close();
    delete transport;
    transport = nullptr;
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
