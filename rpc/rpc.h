// Rpc: one connection between two peers that call each other's functions by
// name.  The wire grammar and what a client relies on from its server are in
// rpc/WIRE.md.
//
// An Rpc is a StrDict with a twist: reading a variable reads the message
// most recently received, writing one appends it to the message being built
// (an empty name makes a positional value).  Invoke sends the built message
// as a call of a named function and empties the builder, so variables never
// leak into the next message.  Dispatch receives messages and runs the
// function each one names, through the tables of the bound RpcService,
// until the peer releases the connection or the receiving side fails.
//
// Flow control: every flow-controlled invoke counts its body bytes.  When
// more than 700 counted bytes went out since the last request, a "flush1"
// asks the peer for an acknowledgement; while more than 2000 counted bytes
// are unacknowledged, the sender reads and dispatches incoming messages
// until the peer's "flush2" shrinks the count.  The message the caller is
// working on stays readable across such a wait.  A peer whose "release2"
// arrives (in such a wait or before one) has said its farewell and
// acknowledges nothing more: from then on every flow-controlled invoke
// sends nothing, both sides record MsgRpc::Closed and Dropped() holds, so
// that a sender's loop ends instead of waiting for ever or sending on
// without a window.  The counts are RpcWindow's, which cannot overflow.
//
// Output: a message waits in the stream's buffer only while the RPC layer
// keeps control.  When it is written is decided by one policy at named
// events (OutputEvent below, rpc/WIRE.md); a caller that expects more
// answers without sending first calls Flush.
//
// Errors: the sending and receiving sides each keep the first failure they
// met, and stop working once it is set; only Connect clears them.  A
// handler's failure goes to the "errorHandler" row, or to ErrorLog::Report,
// and does not end the dispatch.  Dropped() and IoError() tell the outcome.
//
// Ownership: the service is not owned and must outlive the connection; the
// transport and both message buffers are owned.  Views returned by GetVar
// and the positional accessors point into the received message and stay
// valid only while that message is current (until the next receive).
#pragma once

#include <cstddef>

#include "export.h"
#include "error.h"
#include "strbuf.h"
#include "strdict.h"
#include "rpcwindow.h"

class RpcDispatcher;
class RpcRecvBuffer;
class RpcSendBuffer;
class RpcService;
class RpcTransport;
struct RpcDispatch;

// Flow-control window: ask for an acknowledgement above this many
// unflushed bytes, and wait for one above this many unacknowledged bytes.
const int RpcFlushAbove = 700;
const int RpcWaitAbove = 2000;

class KESTRANA_API Rpc : public StrDict
{
public:
    explicit Rpc(RpcService *service);
    ~Rpc() override;

    Rpc(const Rpc &) = delete;
    Rpc &operator=(const Rpc &) = delete;

    // Opens the connection through the service's endpoint (connecting or
    // accepting, by its open mode) and sends the opening message: the
    // service's protocol variables, then "func" = "protocol".  A failure is
    // recorded in `e` and in both the send and the receive error, which
    // leaves the connection dropped.
    void Connect(Error *e);

    // Flushes (unless sending failed), closes and deletes the transport.
    // After ReleaseFinal the close is the transport's CloseQuietly: the
    // peer's own close is awaited, and what it still sends read, for at most
    // NetFarewellMs, so that the connection ends with a FIN, not a reset.
    void Disconnect();

    // The transport's address texts, or null while not connected.
    StrPtr *GetAddress(int flags);
    StrPtr *GetPeerAddress(int flags);

    // For a caller that waits on several connections at once: the
    // descriptor to poll for the peer's next bytes (-1 when not connected
    // or the transport has none to poll), and whether received bytes
    // already wait in the connection, which a poll would not show.
    int GetDescriptor();
    int Pending();

    void Unlisten();

    // Opens a variable of the message being built for its value to be
    // appended in place (RpcSendBuffer::MakeVar).
    StrBuf *MakeVar(const char *name);

    // Copies the received message's variables into the message being built
    // (all named ones before "func", except "data").
    void CopyVars();

    // Positional values of the received message.  GetArgi is null outside
    // 0..count-1; its Error form then records MsgRpc::NoPoss.
    int GetArgc();
    StrPtr *GetArgv();
    StrPtr *GetArgi(int i);
    StrPtr *GetArgi(int i, Error *e);

    // Sends the built message as a call of `func`.  Invoke waits for
    // acknowledgements only while reverse bytes are unacknowledged;
    // InvokeDuplex always applies the window; InvokeDuplexRev also counts
    // the bytes as reverse traffic.
    void Invoke(const char *func);
    void InvokeDuplex(const char *func);
    void InvokeDuplexRev(const char *func);

    // Requests an acknowledgement now and waits until everything counted is
    // acknowledged.
    void FlushDuplex();

    // Writes what waits in the send buffer now, unless sending failed: for
    // a caller that hands control away while the peer may still need what
    // Dispatch left there (acknowledgements, with more answers due).
    void Flush();

    // End the peer's current dispatch loop: "release" / "release2" (the
    // farewell: nothing more is sent after it).
    void Release();
    void ReleaseFinal();

    // Dispatches messages until released or the receiving side fails.
    void Dispatch();

    // Receives and runs one message.
    void DispatchOne();

    // For a caller that waits for the peer in a poll loop of its own.
    // DispatchReady runs the messages that have arrived, as Dispatch does,
    // without waiting for more: it reads at most once from the descriptor
    // (and inflates what that gave), runs every whole message at hand, and
    // returns 1 when the loop ended (a release, or the receiving side
    // failed) or 0 when the rest has yet to come, after writing what the
    // peer may be waiting for. What it cannot have without waiting it
    // receives as Dispatch does, waits and all: the rest of what the
    // transport reads as one piece once it has begun (a TLS record), one
    // message a call on a connection with no descriptor to poll
    // (GetDescriptor() -1; Ready() is then always 1), and a message longer
    // than the receive buffer, once that buffer is full of its start.
    // A call that finds nothing new once the timeout has run out (see
    // WaitMillis) drops the connection with the timeout's error and
    // returns 1.
    int DispatchReady();

    // 1 when DispatchReady has work without the descriptor showing any: a
    // whole message, compressed input or decrypted bytes already wait in
    // the connection.
    int Ready();

    // Milliseconds a poll loop may wait for the peer before DispatchReady
    // would give up on it (the timeout; inside a message, the slowest
    // rate too); -1 without a bound.
    int WaitMillis();

    // Drops the connection at once, without a word to the peer and
    // without waiting for it: both sides record `why`, so that Dropped()
    // is 1 and the next Dispatch returns at once.
    void Abandon(const Error &why);

    // For the built-in handlers: "flush2" arrived / a release arrived.
    void GotFlushed();
    void GotReleased();

    // Compression switch-over; failures are recorded in `e`.
    void StartCompression(Error *e);
    void GotSendCompressed(Error *e);
    void GotRecvCompressed(Error *e);

    // 1 when the receiving side failed, or the sending side failed with
    // nothing left unacknowledged.
    int Dropped();

    // The send error if it is set, else the receive error.
    Error *IoError();

protected:
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    int VGetVarX(int i, StrRef &name, StrRef &value) override;

private:
    // The moments at which the output policy (Output) decides whether what
    // waits in the send buffer is written now or left for a later one.
    enum class OutputEvent
    {
        Opened,           // the opening message is built
        AboutToWait,      // the connection is about to read from the peer
        BeforeHandler,    // a handler, or the error row, is about to run
        DispatchReturned, // a dispatch loop gives control back
        Closing,          // the connection ends
    };

    // What an event tells the policy besides the connection's own state.
    struct OutputFacts
    {
        const StrPtr *func; // BeforeHandler: the row's function
        bool flowWait;      // DispatchReturned: a flow-control wait, not Dispatch
        bool answered;      // DispatchReturned: the loop's handlers sent messages
    };

    void Output(OutputEvent event, const OutputFacts &facts = {nullptr, false, false});

    int InvokeOne(const char *func);
    int SendBody();
    void SendFlushRequest();
    void DispatchDuplex(int bytes, int reverse, int flushAbove, int waitAbove);
    void PeerGone();

    RpcService *service;
    RpcTransport *transport;
    RpcSendBuffer *sendBuffer;
    RpcRecvBuffer *recvBuffer;

    RpcWindow window;   // the flow-control counts
    int inDuplex;       // a flow-control loop runs: nested invokes only count
    int stopped;        // a release arrived: the current dispatch loop ends
    int peerGone;       // the peer's "release2" arrived: it reads nothing more
    int answerBuffered; // the buffer may hold more than acknowledgements and the farewell
    int saidFarewell;   // "release2" went out: Disconnect lets the peer close first
    long invoked;       // messages invoked so far: did a handler answer?
    int partial = 0;    // DispatchReady left part of a message, timed by the transport

    Error sendError;
    Error recvError;
    Error dispatchError;

    // The row the last message's function found, kept while the
    // dispatcher's tables stay the same: a run of messages mostly names one
    // function (each record of a listing), and its lookup hashes the name.
    const RpcDispatcher *lastDispatcher = nullptr;
    size_t lastVersion = 0;
    StrBuf lastFunc;
    const RpcDispatch *lastRow = nullptr;
};
