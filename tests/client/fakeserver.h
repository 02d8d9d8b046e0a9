// FakeServer: a scripted Kestrana server for client tests, built on the kit's
// own serving side (an RpcService accepting on a loopback port the system
// chooses), so that a client is tested over a real connection.
//
// It serves one connection on its own thread. It records every message it
// receives (the opening "protocol", every command, every answer such as a
// confirm function, the flow-control and release messages), and answers like
// the server the client expects: each message whose function was scripted
// with Answer gets the scripted callback messages, then (by default) one
// "release"; a command ("user-...") that was not scripted gets a bare
// "release". Built-in protocol functions ("flush1", "compress1", ...) keep
// their built-in behaviour after being recorded.
//
// Use:
//     FakeServer server;
//     server.SetProtocol("server2", "7");          // its opening message
//     server.Answer("user-info", {{"client-OutputInfo", {{"data", "x"}}}});
//     server.Start();
//     ClientApi api;  api.SetPort(server.Address().c_str());  ...Init, Run, Final
//     server.Join();                                // then read Received()
//
// An exchange in which the client answers (a "client-Ack" or a password
// challenge) scripts the command with END_NONE and the answer's function
// with what follows it, so that the release comes after the answer:
//     server.Answer("user-login", {{"client-Ack", {{"confirm", "dm-Ok"}}}},
//                   FakeServer::END_NONE);
//     server.Answer("dm-Ok", {{"client-OutputInfo", {{"data", "done"}}}});
//
// END_DISCONNECT closes after the replies it follows; give it at least one,
// since a close right after a receive first waits for the peer.
//
// Declare the FakeServer before the client objects: the client's destruction
// closes the connection, which ends the server's thread. The destructor joins
// the thread, connecting once itself if no client ever did.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"
#include "rpc.h"
#include "rpcservice.h"
#include "rpcdispatch.h"
#include "clientuser.h"

// One message as the server saw it or will send it.
struct FakeMessage
{
    // The named variables in message order; a received message ends with
    // "func". A variable with an empty name is sent as a positional value.
    std::vector<std::pair<std::string, std::string>> vars;

    // The positional values of a received message, in order.
    std::vector<std::string> args;

    // The function name ("func"); for a message to send, the function the
    // server invokes.
    std::string func;

    // The first variable of that name, or null.
    const std::string *Get(const std::string &name) const;

    // The names of the named variables, in order ("func" included).
    std::vector<std::string> Names() const;
};

// A message to send: the function, then its variables.
struct FakeReply
{
    std::string func;
    std::vector<std::pair<std::string, std::string>> vars;
};

class NetEndPoint;

class FakeServer
{
public:
    // How a scripted answer ends.
    enum Ending
    {
        END_RELEASE,   // "release": the command is done
        END_NONE,      // nothing: the exchange goes on (the client answers)
        END_DISCONNECT // flush what was sent and close: a server gone
    };

    FakeServer();
    // Serving over TLS, with the certificate (chain) and key of these PEM
    // files; the client connects to "tls:" + Address().
    FakeServer(const std::string &certFile, const std::string &keyFile);
    ~FakeServer();

    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    // Set before Start.
    void SetProtocol(const char *var, const char *value);
    void Answer(const std::string &func, std::vector<FakeReply> replies,
                Ending ending = END_RELEASE);

    // "127.0.0.1:<port>", for ClientApi::SetPort.
    const std::string &Address() const { return address; }

    // False when listening failed; the failure is in ListenError().
    bool Listening() const { return listening; }
    const Error &ListenError() const { return listenError; }

    void Start();

    // Waits until the connection has ended: the client's "release2", its
    // close, or a scripted disconnect.
    void Join();

    // After Join: every message received, in order.
    const std::vector<FakeMessage> &Received() const { return received; }

    // After Join: the received messages whose function is `func`.
    std::vector<FakeMessage> ReceivedFunc(const std::string &func) const;

    // After Join: the functions received, in order.
    std::vector<std::string> Funcs() const;

private:
    class Conn;
    struct Script
    {
        std::string func;
        std::vector<FakeReply> replies;
        Ending ending;
        bool used;
    };

    // Every function reaches OnMessage: it records the message, keeps the
    // built-in behaviour of protocol functions and sends what was scripted.
    static const RpcDispatch dispatch[];
    static void OnMessage(Conn *conn, Error *e);

    void Listen(NetEndPoint *endpoint);
    void Serve();
    void Record(Rpc *rpc);
    void Respond(Rpc *rpc, const std::string &func);

    RpcService service;
    Error listenError;
    bool listening;
    std::string address;
    std::vector<Script> scripts;
    std::vector<FakeMessage> received;
    bool finished;   // the connection is over for the server
    bool disconnect; // a scripted disconnect is due
    std::atomic<bool> accepted;
    std::thread thread;
};

// A callback object that records what reaches it instead of printing it:
// one line per call in `events` ("info <level> <text>", "error <text>",
// "handle <severity> <formatted>", "stat name=value ..."), and the number
// of Finished calls. When `log` is given, Finished also appends `name`
// there, so that tests see the order in which commands completed.
class RecordingUser : public ClientUser
{
public:
    explicit RecordingUser(const std::string &n = "", std::vector<std::string> *l = nullptr)
        : name(n), log(l)
    {
    }

    void HandleError(Error *err) override;
    void OutputError(char *errBuf) override;
    void OutputInfo(char level, char *data) override;
    void OutputStat(StrDict *dict) override;
    void Finished() override;

    std::string name;
    std::vector<std::string> *log;
    std::vector<std::string> events;
    int finished = 0;
};
