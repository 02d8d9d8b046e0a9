#include "stdhdrs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fakeserver.h"
#include "netendpoint.h"
#include "nettls.h"
#include "zqtags.h"

// The serving side's connection: an Rpc that knows its server.
class FakeServer::Conn : public Rpc
{
public:
    Conn(RpcService *s, FakeServer *f) : Rpc(s), server(f) {}

    // Handlers are static and receive only the connection, so this pointer is their way back to
    // the scripts and the record. It is not owned.
    FakeServer *server;
};

const RpcDispatch FakeServer::dispatch[] = {
    {ZQTag::p_compress1, RpcDispatchAs<Conn, OnMessage>},
    {ZQTag::p_compress2, RpcDispatchAs<Conn, OnMessage>},
    {ZQTag::p_flush1, RpcDispatchAs<Conn, OnMessage>},
    {ZQTag::p_flush2, RpcDispatchAs<Conn, OnMessage>},
    {ZQTag::p_protocol, RpcDispatchAs<Conn, OnMessage>},
    {ZQTag::p_release, RpcDispatchAs<Conn, OnMessage>},
    {ZQTag::p_release2, RpcDispatchAs<Conn, OnMessage>},
    {"funcHandler", RpcDispatchAs<Conn, OnMessage>},
    {nullptr, nullptr},
};

// The built-in handler of a function, or null.
static RpcHandler BuiltIn(const std::string &func)
{
    for (const RpcDispatch *d = rpcServices; d->name; ++d)
        if (func == d->name)
            return d->handler;
    return nullptr;
}

// Copies by length, so the result outlives the message's buffer and keeps embedded null bytes.
static std::string Text(const StrPtr &s)
{
    return std::string(s.Text(), s.Length());
}

// The pointer leads into vars and is valid only while the message stays unchanged.
const std::string *FakeMessage::Get(const std::string &name) const
{
    for (const auto &v : vars)
        if (v.first == name)
            return &v.second;
    return nullptr;
}

std::vector<std::string> FakeMessage::Names() const
{
    std::vector<std::string> names;
    for (const auto &v : vars)
        names.push_back(v.first);
    return names;
}

// Numeric loopback with port 0: the system picks a free port, and no name
// lookup is involved.
static const char LoopbackAnyPort[] = "127.0.0.1:0";

FakeServer::FakeServer() : listening(false), finished(false), disconnect(false), accepted(false)
{
    Listen(NetEndPoint::Create(LoopbackAnyPort, &listenError));
}

FakeServer::FakeServer(const std::string &certFile, const std::string &keyFile)
    : listening(false), finished(false), disconnect(false), accepted(false)
{
    NetTlsEndPoint *tls = new NetTlsEndPoint(NetEndPoint::Create(LoopbackAnyPort, &listenError));
    tls->SetCertificate(certFile.c_str(), keyFile.c_str(), &listenError);
    Listen(tls);
}

void FakeServer::Listen(NetEndPoint *endpoint)
{
    service.SetEndpoint(endpoint);
    service.Dispatcher(dispatch);
    if (!listenError.Test())
        service.Listen(&listenError);
    listening = !listenError.Test();
    if (listening)
        address = Text(*service.GetEndpoint()->GetListenAddress(2));
}

FakeServer::~FakeServer()
{
    if (thread.joinable() && !accepted)
    {
        // Nobody connected: knock once, so that the accept returns and the
        // thread sees its peer gone at the first receive.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(atoi(address.c_str() + address.rfind(':') + 1));
        if (fd >= 0)
        {
            connect(fd, (sockaddr *)&sin, sizeof sin);
            close(fd);
        }
    }
    Join();
}

void FakeServer::SetProtocol(const char *var, const char *value)
{
    service.SetProtocol(var, value);
}

void FakeServer::Answer(const std::string &func, std::vector<FakeReply> replies, Ending ending)
{
    // Scripts for the same function queue up: the first such message takes the first one, the next
    // message the second.
    scripts.push_back({func, std::move(replies), ending, false});
}

// Call at most once before Join, since assigning over a running std::thread ends the program.
void FakeServer::Start()
{
    if (listening)
        thread = std::thread(&FakeServer::Serve, this);
}

void FakeServer::Join()
{
    if (thread.joinable())
        thread.join();
}

std::vector<FakeMessage> FakeServer::ReceivedFunc(const std::string &func) const
{
    std::vector<FakeMessage> out;
    for (const auto &m : received)
        if (m.func == func)
            out.push_back(m);
    return out;
}

std::vector<std::string> FakeServer::Funcs() const
{
    std::vector<std::string> out;
    for (const auto &m : received)
        out.push_back(m.func);
    return out;
}

void FakeServer::Serve()
{
    Conn conn(&service, this);
    Error e;
    conn.Connect(&e); // accepts, then sends our own "protocol" message
    // Set only once Connect has returned; until then the destructor assumes the thread may still
    // be waiting in accept.
    accepted = true;

    while (!e.Test() && !finished && !conn.IoError()->Test())
    {
        conn.DispatchOne();
        if (disconnect)
            break;
    }
    // Closing flushes what the last handler sent first.
    conn.Disconnect();
}

void FakeServer::Record(Rpc *rpc)
{
    FakeMessage m;
    StrRef name, value;
    for (int i = 0; rpc->GetVar(i, name, value); ++i)
        m.vars.emplace_back(Text(name), Text(value));
    for (int i = 0; i < rpc->GetArgc(); ++i)
        m.args.push_back(Text(*rpc->GetArgi(i)));
    // Without a "func" variable the name stays empty.
    if (const std::string *f = m.Get(ZQTag::v_func))
        m.func = *f;
    received.push_back(std::move(m));
}

void FakeServer::Respond(Rpc *rpc, const std::string &func)
{
    for (Script &s : scripts)
    {
        if (s.used || s.func != func)
            continue;
        // A script serves one message. Once it is used up, a further "user-..." command falls
        // through to the bare release below.
        s.used = true;
        for (const FakeReply &r : s.replies)
        {
            for (const auto &v : r.vars)
                rpc->SetVar(StrRef(v.first.data(), (int)v.first.size()),
                            StrRef(v.second.data(), (int)v.second.size()));
            rpc->Invoke(r.func.c_str());
        }
        // A disconnect only raises a flag here, because Serve owns the connection and closes it
        // after the handler returns.
        if (s.ending == END_RELEASE)
            rpc->Release();
        else if (s.ending == END_DISCONNECT)
            disconnect = true;
        return;
    }

    // An unscripted command still ends as every command must.
    if (func.compare(0, 5, "user-") == 0)
        rpc->Release();
}

void FakeServer::OnMessage(Conn *conn, Error *e)
{
    FakeServer *server = conn->server;
    server->Record(conn);
    // Relies on Record having just appended this message.
    std::string func = server->Received().back().func;

    if (RpcHandler builtin = BuiltIn(func))
        builtin(conn, e);
    if (func == ZQTag::p_release2)
        server->finished = true;

    server->Respond(conn, func);
}

void RecordingUser::HandleError(Error *err)
{
    StrBuf buf;
    err->Fmt(&buf, EF_PLAIN);
    events.push_back("handle " + std::to_string(err->GetSeverity()) + " " + Text(buf));
}

void RecordingUser::OutputError(char *errBuf)
{
    events.push_back(std::string("error ") + errBuf);
}

void RecordingUser::OutputInfo(char level, char *data)
{
    events.push_back(std::string("info ") + level + " " + data);
}

// A dictionary with a=1 and b=2 becomes "stat a=1 b=2"; an empty one gives just "stat".
void RecordingUser::OutputStat(StrDict *dict)
{
    std::string line = "stat";
    StrRef n, v;
    for (int i = 0; dict->GetVar(i, n, v); ++i)
        line += " " + Text(n) + "=" + Text(v);
    events.push_back(line);
}

void RecordingUser::Finished()
{
    ++finished;
    // Several users may share one log, which must outlive them.
    if (log)
        log->push_back(name);
}
