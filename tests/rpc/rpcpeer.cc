#include "stdhdrs.h"

#include "rpcpeer.h"

#include "msgrpc.h"
#include "nettcp.h"
#include "netfakes.h"

// Counts the bytes that pass through the transport it wraps and owns.
class RpcCountingTransport : public NetTransport
{
public:
    RpcCountingTransport(NetTransport *inner, std::atomic<long long> *sent,
                         std::atomic<long long> *received)
        : inner(inner), sent(sent), received(received)
    {
    }
    ~RpcCountingTransport() override { delete inner; }

    StrPtr *GetAddress(int flags) override { return inner->GetAddress(flags); }
    StrPtr *GetPeerAddress(int flags) override { return inner->GetPeerAddress(flags); }

    void Send(char *buf, int len, Error *e) override
    {
        inner->Send(buf, len, e);
        // Counts the full length only when the error object is clear afterwards, so an error set
        // before the call also keeps the bytes out of the total.
        if (!e->Test())
            *sent += len;
    }

    int Receive(char *buf, int len, Error *e) override
    {
        int n = inner->Receive(buf, len, e);
        if (n > 0)
            *received += n;
        return n;
    }

    void Close() override { inner->Close(); }
    void CloseQuietly() override { inner->CloseQuietly(); }

private:
    NetTransport *inner;
    std::atomic<long long> *sent;
    std::atomic<long long> *received;
};

static void RecordMessage(RecordingRpc *rpc, Error *)
{
    rpc->Record();
}

static void RecordError(RecordingRpc *rpc, Error *e)
{
    rpc->errors.push_back(ErrorText(*e));
}

// Like the TCP endpoint, a peer that has gone away is a send failure, not
// the end of the test program.
PairEndPoint::PairEndPoint(int fd) : fd(fd)
{
    addr.Set("socketpair");
    signal(SIGPIPE, SIG_IGN);
}

PairEndPoint::~PairEndPoint()
{
    if (fd >= 0)
        close(fd);
}

StrPtr *PairEndPoint::GetListenAddress(int)
{
    listenAddr.Set("socketpair");
    return &listenAddr;
}

NetTransport *PairEndPoint::Open()
{
    if (fd < 0)
        return nullptr;
    NetTransport *t = new RpcCountingTransport(new NetTcpTransport(fd), &sent, &received);
    // Marks the descriptor as handed over: a second Open returns null and the destructor no longer
    // closes it.
    fd = -1;
    return t;
}

NetTransport *PairEndPoint::Connect(Error *e)
{
    NetTransport *t = Open();
    if (!t)
        e->Set(MsgRpc::TcpConnect) << addr;
    return t;
}

NetTransport *PairEndPoint::Accept(Error *e)
{
    NetTransport *t = Open();
    if (!t)
        e->Set(MsgRpc::TcpAccept);
    return t;
}

const std::string *SeenMessage::Get(const std::string &name) const
{
    // Searches in arrival order, so with a=1 and a=2 the result is 1. The pointer is into `vars`
    // and lasts only while that vector is unchanged.
    for (auto &var : vars)
        if (var.first == name)
            return &var.second;
    return nullptr;
}

const RpcDispatch RecordingRpc::table[] = {
    {"funcHandler", RpcDispatchAs<RecordingRpc, RecordMessage>},
    {"errorHandler", RpcDispatchAs<RecordingRpc, RecordError>},
    {nullptr, nullptr},
};

void RecordingRpc::Record()
{
    SeenMessage m;
    StrRef name, value;
    for (int i = 0; GetVar(i, name, value); ++i)
        m.vars.emplace_back(std::string(name.Text(), name.Length()),
                            std::string(value.Text(), value.Length()));
    for (int i = 0; i < GetArgc(); ++i)
        m.args.emplace_back(GetArgi(i)->Text(), GetArgi(i)->Length());
    if (const std::string *func = m.Get("func"))
        m.func = *func;
    seen.push_back(std::move(m));
}

// The thread starts during construction and writes `connectError` at once, which works because
// that member is declared before `thread` and so already exists. Disconnect runs even when the
// connect failed.
RpcPeer::RpcPeer(Rpc *rpc, std::function<void(Rpc *)> script)
    : thread(
          [this, rpc, script]
          {
              rpc->Connect(&connectError);
              if (!connectError.Test())
                  script(rpc);
              rpc->Disconnect();
          })
{
}

RpcPeer::~RpcPeer()
{
    Join();
}

void RpcPeer::Join()
{
    // Makes a second call harmless, as when a test joins and the destructor joins again.
    if (thread.joinable())
        thread.join();
}

std::string RpcFrame(const std::string &body)
{
    std::string frame(5, '\0');
    unsigned int len = static_cast<unsigned int>(body.size());
    // Length goes low byte first: 700 is bc 02 00 00, and the check byte is bc ^ 02 = be.
    for (int i = 0; i < 4; ++i)
        frame[1 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    frame[0] = static_cast<char>(frame[1] ^ frame[2] ^ frame[3] ^ frame[4]);
    return frame + body;
}

std::string RpcVar(const std::string &name, const std::string &value)
{
    std::string var = name;
    var += '\0';
    unsigned int len = static_cast<unsigned int>(value.size());
    for (int i = 0; i < 4; ++i)
        var += static_cast<char>((len >> (8 * i)) & 0xff);
    var += value;
    var += '\0';
    return var;
}

StdoutCapture::StdoutCapture() : file(tmpfile()), saved(-1)
{
    // Text still buffered from before belongs to the real output, so it must leave before
    // descriptor 1 is redirected.
    fflush(stdout);
    if (!file)
        return;
    saved = dup(1);
    dup2(fileno(file), 1);
}

StdoutCapture::~StdoutCapture()
{
    Restore();
    if (file)
        fclose(file);
}

void StdoutCapture::Restore()
{
    // Pushes captured text into the file while descriptor 1 still points there; after the dup2 it
    // would go to the real output.
    fflush(stdout);
    if (saved < 0)
        return;
    dup2(saved, 1);
    close(saved);
    saved = -1;
}

std::string StdoutCapture::Text()
{
    Restore();
    std::string text;
    if (!file)
        return text;
    // The duplicated descriptor shares its offset with `file`, which therefore stands at the end
    // of the printed text.
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
        text.append(buf, n);
    return text;
}
