// Test fixtures for RPC conversations between two real peers.
//
//   PairEndPoint  an endpoint over one end of a connected socket pair; a
//                 service over it connects or (after Listen) accepts once,
//                 and it counts the bytes that pass, so a test can see
//                 compression at work.
//   RecordingRpc  a connection that records every message it dispatches to
//                 a function no table has, and every error handed to its
//                 "errorHandler" row.
//   RpcPeer       runs one side of a conversation on its own thread:
//                 Connect, a script, Disconnect.
//   StdoutCapture  collects what is printed to standard output meanwhile
//                 (trace lines, the "echo" function).
//   RpcFrame, RpcVar  the raw bytes of a frame and of a variable, for peers
//                 that send what they like (garbage included).
//
// Use, over a socket pair:
//
//     SocketPair pair;
//     RpcService serverSide, clientSide;
//     serverSide.SetEndpoint(new PairEndPoint(pair.Release(0)));
//     serverSide.Listen(&e);                       // accept mode
//     clientSide.SetEndpoint(new PairEndPoint(pair.Release(1)));
//     serverSide.Dispatcher(RecordingRpc::table);
//     RecordingRpc server(&serverSide);
//     RpcPeer peer(&server, [](Rpc *rpc) { rpc->Dispatch(); });
//     Rpc client(&clientSide);  client.Connect(&e); ... client.Release();
//     peer.Join();                                  // then read server.seen
//
// Over loopback TCP instead: serverSide.SetEndpoint("127.0.0.1:0", &e), then
// Listen, and give the connecting side the address text of
// serverSide.GetEndpoint()->GetListenAddress(2).
//
// What the peer thread records may be read only after Join.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"
#include "netendpoint.h"
#include "rpc.h"
#include "rpcdispatch.h"

class PairEndPoint : public NetEndPoint
{
public:
    // Takes ownership of the connected descriptor `fd`.
    explicit PairEndPoint(int fd);
    ~PairEndPoint() override;

    StrPtr *GetListenAddress(int flags) override;
    void Listen(Error *) override {}
    void ListenCheck(Error *) override {}
    void Unlisten() override {}

    // The first call hands out a transport on the descriptor; later ones
    // fail with MsgRpc::TcpConnect / MsgRpc::TcpAccept.
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(Error *e) override;
    int IsSingle() override { return 1; }

    // Bytes written to and read from the descriptor so far.
    long long BytesSent() const { return sent; }
    long long BytesReceived() const { return received; }

private:
    NetTransport *Open();

    int fd;
    std::atomic<long long> sent{0};
    std::atomic<long long> received{0};
    StrBuf listenAddr;
};

// One message as a RecordingRpc dispatched it.
struct SeenMessage
{
    std::string func;
    std::vector<std::pair<std::string, std::string>> vars; // "func" included
    std::vector<std::string> args;

    // The first variable of that name, or null.
    const std::string *Get(const std::string &name) const;
};

class RecordingRpc : public Rpc
{
public:
    explicit RecordingRpc(RpcService *service) : Rpc(service) {}

    // "funcHandler" records the message; "errorHandler" records the error's
    // text.  Add it to the service to use it.
    static const RpcDispatch table[];

    // Copies the current message into `seen`.
    void Record();

    std::vector<SeenMessage> seen;
    std::vector<std::string> errors;
};

class RpcPeer
{
public:
    // Starts a thread that connects `rpc`, runs `script` on it unless the
    // connect failed, then disconnects it.  `rpc` must outlive the peer.
    RpcPeer(Rpc *rpc, std::function<void(Rpc *)> script);

    // Joins the thread.
    ~RpcPeer();
    RpcPeer(const RpcPeer &) = delete;
    RpcPeer &operator=(const RpcPeer &) = delete;

    void Join();

    // The connect's failure, if any; read after Join.
    Error connectError;

private:
    std::thread thread;
};

// Sends standard output to an anonymous temporary file from construction
// until Text(), which restores it and returns what was printed.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string Text();

private:
    void Restore();

    FILE *file;
    int saved;
};

// The bytes of one frame around `body`, with its check byte.
std::string RpcFrame(const std::string &body);

// The bytes of one encoded variable; an empty name makes a positional value.
std::string RpcVar(const std::string &name, const std::string &value);
