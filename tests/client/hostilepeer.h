// HostilePeer: a server that speaks raw bytes, for attacking the client from
// the outside. Where FakeServer is built on the kit's own serving side and so
// can only say what the kit lets it say, this peer writes whatever bytes a
// test gives it (broken frames, lying lengths, garbage) and parses what the
// client sends with its own strict reader, independent of the kit, so that
// the client's output can be checked byte for byte.
//
// It listens on a loopback port the system chooses and serves a number of
// successive connections on its own thread, running the test's script on
// each. After the script it half-closes (the client sees end of stream),
// reads what the client still sends until the client closes, and closes.
// Every socket has a generous receive and send time-out, so that a client
// that hangs makes its test fail instead of the peer waiting forever.
//
// Use:
//     HostilePeer peer;
//     peer.Start([](HostileConn &c) {
//         c.ReadUntil("user-info");
//         c.Send(std::string("\x00\x10\x00\x00\x00", 5));  // bad check byte
//     });
//     ClientApi api; api.SetPort(peer.Address().c_str()); Init, Run, Final
//     peer.Join();                   // then read peer.sessions
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientuser.h"

struct z_stream_s;

using WireVars = std::vector<std::pair<std::string, std::string>>;

// One frame the client sent, as the peer parsed it.
struct WireMessage
{
    std::string frame; // header and body, as they arrived (after inflating)
    WireVars vars;     // in order; positional values have an empty name
    std::string func;  // the last variable's value when it is "func"

    // The first named variable of that name, or null.
    const std::string *Get(const std::string &name) const;
};

// The encodings of the wire, built independently of the kit.
std::string WireLength(unsigned int n);
std::string WireVar(const std::string &name, const std::string &value);
// A frame whose header declares `declared` bytes, with the right check byte.
std::string WireHeader(unsigned int declared);
std::string WireFrame(const std::string &body);
// A well-formed message: the variables, then "func".
std::string WireMessageBytes(const WireVars &vars, const std::string &func);

class HostileConn
{
public:
    explicit HostileConn(int fd);
    ~HostileConn();
    HostileConn(const HostileConn &) = delete;
    HostileConn &operator=(const HostileConn &) = delete;

    // The next frame from the client, recorded in `received`. False at end
    // of stream, on a time-out, or on a frame this strict reader refuses
    // (then `refused` is set).
    bool Read(WireMessage *m = nullptr);

    // The same, but false too when the frame's first bytes have not come
    // within `milliseconds` (for a peer that bounds its waits, or serves
    // several connections from one thread).
    bool ReadWithin(int milliseconds, WireMessage *m = nullptr);

    // Bytes read and not yet taken: a frame, or the start of one, is at
    // hand without waiting on the socket.
    bool Buffered() const { return !pending.empty(); }
    int Fd() const { return fd; }

    // Reads frames until one whose function is `func`; false if none came.
    bool ReadUntil(const std::string &func, WireMessage *m = nullptr);

    // Writes bytes as they are (deflated once StartSendDeflate was called).
    // Failures are ignored: the client may be gone.
    void Send(const std::string &bytes);
    void SendMessage(const WireVars &vars, const std::string &func)
    {
        Send(WireMessageBytes(vars, func));
    }

    // The compression switch of the protocol: from now on what is sent is
    // one raw deflate stream, and what is received is inflated (bytes
    // already read behind the last frame included).
    void StartSendDeflate();
    void StartRecvInflate();

    // Ends the peer's sending half: the client reads end of stream.
    void CloseWrite();

    // Reads until the client closes; frames that parse are recorded.
    void Drain();

    std::vector<WireMessage> received;
    bool refused = false;

private:
    bool Fill();
    bool Inflate();
    bool Take(size_t n, std::string *out);

    int fd;
    bool writeClosed = false;
    std::string pending; // plain bytes read and not yet taken
    z_stream_s *zin = nullptr;
    z_stream_s *zout = nullptr;
};

class HostilePeer
{
public:
    using Script = std::function<void(HostileConn &)>;

    HostilePeer();
    ~HostilePeer();
    HostilePeer(const HostilePeer &) = delete;
    HostilePeer &operator=(const HostilePeer &) = delete;

    // "127.0.0.1:<port>", for ClientApi::SetPort.
    const std::string &Address() const { return address; }
    bool Listening() const { return listenFd >= 0; }

    // Serves `connections` successive connections, each with `script`.
    void Start(Script script, int connections = 1);
    void Join();

    // For a peer that runs its own loop instead of Start: the next
    // connection's descriptor, or -1 when none came within `milliseconds`.
    int Accept(int milliseconds);

    // After Join: the messages received on each connection, in order.
    std::vector<std::vector<WireMessage>> sessions;

private:
    void Serve(Script script, int connections);

    int listenFd;
    std::string address;
    std::thread thread;
};

// A callback object that answers every question without a terminal and
// records what reaches it: one line per call in `events` (at most
// MaxEvents, so that a flood of output stays cheap), the formatted errors
// go through the default Message, and Finished is counted.
class HostileUser : public ClientUser
{
public:
    void InputData(StrBuf *buf, Error *e) override;
    void HandleError(Error *err) override;
    void OutputError(char *errBuf) override;
    void OutputInfo(char level, char *data) override;
    void OutputBinary(char *data, int length) override;
    void OutputText(char *data, int length) override;
    void OutputStat(StrDict *varList) override;
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override;
    void Finished() override { ++finished; }

    // True when some event contains `text`.
    bool Saw(const std::string &text) const;
    std::string All() const;

    static const size_t MaxEvents = 200;
    std::vector<std::string> events;
    int finished = 0;

private:
    void Add(std::string event);
};
