/*
 * Serves loopback connections with raw bytes and checks what the client sends back. Serve, on its
 * own thread, runs the script on one connection at a time. Incoming bytes go from Fill, through
 * Inflate once compression is on, into `pending`; Read takes frames from there and appends them to
 * `received`, which Serve copies to `sessions`. No lock guards `sessions`, so Join must come
 * before reading it. HostileUser is separate: it turns the client's callbacks into lines of text.
 */
#include "stdhdrs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include "hostilepeer.h"

#include "error.h"
#include "strbuf.h"
#include "strdict.h"

// How long the peer waits for the client before it gives up: far longer
// than any test needs, short enough that a hung client fails its test.
static const int PeerTimeoutSeconds = 30;

// The most the strict reader accepts in one frame from the client; the
// client never sends more in these tests.
static const unsigned int PeerMaxFrame = 64 * 1024 * 1024;

static const int PieceSize = 4096;

std::string WireLength(unsigned int n)
{
    // Least significant byte first: 300 is 0x12C and becomes 2C 01 00 00.
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
}

std::string WireVar(const std::string &name, const std::string &value)
{
    // The length counts the value alone, not the NUL after it, so a value may itself hold NULs.
    // ("a", "xy") becomes 'a' 00, 02 00 00 00, 'x' 'y' 00: nine bytes.
    std::string var = name;
    var += '\0';
    var += WireLength(static_cast<unsigned int>(value.size()));
    var += value;
    var += '\0';
    return var;
}

std::string WireHeader(unsigned int declared)
{
    std::string length = WireLength(declared);
    // The check byte is the XOR of the four length bytes, so all five XOR to zero. For 300 it is
    // 2C ^ 01 = 2D, giving 2D 2C 01 00 00.
    char check = static_cast<char>(length[0] ^ length[1] ^ length[2] ^ length[3]);
    return std::string(1, check) + length;
}

std::string WireFrame(const std::string &body)
{
    return WireHeader(static_cast<unsigned int>(body.size())) + body;
}

std::string WireMessageBytes(const WireVars &vars, const std::string &func)
{
    std::string body;
    for (const auto &v : vars)
        body += WireVar(v.first, v.second);
    // "func" has to come last, because Read takes a function name only from the final variable.
    body += WireVar("func", func);
    return WireFrame(body);
}

const std::string *WireMessage::Get(const std::string &name) const
{
    // Positional values share the empty name, so asking for "" gives null rather than the first of
    // them. The pointer leads into `vars` and lasts only as long as that entry.
    for (const auto &v : vars)
        if (!v.first.empty() && v.first == name)
            return &v.second;
    return nullptr;
}

static unsigned int GetLength(const std::string &s, size_t at)
{
    // Unsigned bytes keep values from 0x80 up from being sign-extended into the higher bytes. The
    // caller must make sure that four bytes exist at `at`.
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data() + at);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<unsigned int>(u[3]) << 24);
}

// Splits a body strictly: every name ends in a NUL, every value fits and is
// followed by a NUL, nothing is left over.
static bool ParseBody(const std::string &body, WireVars *vars)
{
    size_t p = 0;
    while (p < body.size())
    {
        size_t nul = body.find('\0', p);
        // Four length bytes must follow the NUL. This also keeps `value` at or below the body's
        // size, so the subtraction below cannot wrap.
        if (nul == std::string::npos || body.size() - (nul + 1) < 4)
            return false;
        std::string name = body.substr(p, nul - p);
        unsigned int len = GetLength(body, nul + 1);
        size_t value = nul + 5;
        // The value and the NUL after it must both lie inside the body.
        if (len >= body.size() - value || body[value + len] != '\0')
            return false;
        // For the nine-byte body of ("a", "xy"), nul is 1, value is 6 and len is 2, which is below
        // 9 - 6 = 3; body[8] is the closing NUL and p becomes 9, ending the loop.
        vars->emplace_back(name, body.substr(value, len));
        p = value + len + 1;
    }
    return true;
}

static void SetTimeouts(int fd)
{
    timeval tv = {};
    tv.tv_sec = PeerTimeoutSeconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// HostileConn

HostileConn::HostileConn(int f) : fd(f)
{
    SetTimeouts(fd);
}

HostileConn::~HostileConn()
{
    if (zin)
    {
        // inflateEnd frees zlib's internal state, which deleting the struct alone would leak.
        inflateEnd(zin);
        delete zin;
    }
    if (zout)
    {
        deflateEnd(zout);
        delete zout;
    }
    close(fd);
}

// Reads one piece from the socket into `pending`, inflating it when the
// receiving side is compressed. False at end of stream or on failure.
bool HostileConn::Fill()
{
    char raw[PieceSize];
    ssize_t n;
    do
        n = recv(fd, raw, sizeof raw, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;

    if (!zin)
    {
        pending.append(raw, static_cast<size_t>(n));
        return true;
    }

    // The stream points into the local `raw`, so Inflate has to use up the input before this
    // method returns. It may add no output at all; Take then simply calls Fill again.
    zin->next_in = reinterpret_cast<Bytef *>(raw);
    zin->avail_in = static_cast<uInt>(n);
    return Inflate();
}

// Inflates all of the input given to the stream into `pending`, output that
// did not fit a piece included. False when the stream is broken.
bool HostileConn::Inflate()
{
    do
    {
        char out[PieceSize];
        zin->next_out = reinterpret_cast<Bytef *>(out);
        zin->avail_out = sizeof out;
        int r = inflate(zin, Z_SYNC_FLUSH);
        pending.append(out, sizeof out - zin->avail_out);
        if (r == Z_BUF_ERROR)
            break; // no progress possible: everything given is out
        // Z_STREAM_END lands here too: a stream that finishes counts as broken, although its last
        // output is already in `pending`.
        if (r != Z_OK)
            return false;
    } while (zin->avail_in || zin->avail_out == 0);
    return true;
}

bool HostileConn::Take(size_t n, std::string *out)
{
    // On failure nothing is taken, and the bytes that did arrive stay in `pending`.
    while (pending.size() < n)
        if (!Fill())
            return false;
    out->assign(pending, 0, n);
    pending.erase(0, n);
    return true;
}

bool HostileConn::Read(WireMessage *out)
{
    std::string header;
    // A refusal is final for the connection: after a bad frame there is no reliable boundary at
    // which to start the next one.
    if (refused || !Take(5, &header))
        return false;
    unsigned int len = GetLength(header, 1);
    // The length is checked before the body is read, so a huge declared size is refused instead of
    // buffered.
    if ((header[0] ^ header[1] ^ header[2] ^ header[3] ^ header[4]) != 0 || len == 0 ||
        len > PeerMaxFrame)
    {
        refused = true;
        return false;
    }

    std::string body;
    if (!Take(len, &body))
        return false;

    WireMessage m;
    m.frame = header + body;
    if (!ParseBody(body, &m.vars))
    {
        refused = true;
        return false;
    }
    if (!m.vars.empty() && m.vars.back().first == "func")
        m.func = m.vars.back().second;
    received.push_back(m);
    if (out)
        *out = m;
    return true;
}

bool HostileConn::ReadWithin(int milliseconds, WireMessage *m)
{
    pollfd ready = {fd, POLLIN, 0};
    // Bytes already in `pending` would not wake poll, so they skip it. The limit covers only the
    // wait for the first bytes; the rest of the frame falls under the socket's own time-out.
    if (!Buffered() && poll(&ready, 1, milliseconds) != 1)
        return false;
    return Read(m);
}

bool HostileConn::ReadUntil(const std::string &func, WireMessage *m)
{
    WireMessage got;
    while (Read(&got))
    {
        // Frames passed over on the way are still in `received`, since Read records them before
        // returning.
        if (got.func == func)
        {
            if (m)
                *m = got;
            return true;
        }
    }
    return false;
}

static void SendAll(int fd, const char *p, size_t n)
{
    while (n > 0)
    {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and could end the whole test process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void HostileConn::Send(const std::string &bytes)
{
    if (writeClosed)
        return;
    if (!zout)
    {
        SendAll(fd, bytes.data(), bytes.size());
        return;
    }

    zout->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    zout->avail_in = static_cast<uInt>(bytes.size());
    // The sync flush brings out everything given so far, so the client can inflate it without
    // waiting for more. A completely filled piece may mean that output is left, hence another
    // round.
    do
    {
        char out[PieceSize];
        zout->next_out = reinterpret_cast<Bytef *>(out);
        zout->avail_out = sizeof out;
        deflate(zout, Z_SYNC_FLUSH);
        SendAll(fd, out, sizeof out - zout->avail_out);
    } while (zout->avail_out == 0);
}

void HostileConn::StartSendDeflate()
{
    if (zout)
        return;
    // The parentheses zero the struct, which makes zlib use its default allocators.
    zout = new z_stream();
    // Negative window bits select raw deflate, without zlib header or checksum, with a 32 KB
    // window. StartRecvInflate uses the same value.
    deflateInit2(zout, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
}

void HostileConn::StartRecvInflate()
{
    if (zin)
        return;
    zin = new z_stream();
    inflateInit2(zin, -15);

    // What was read behind the last frame is already compressed.
    std::string behind;
    // `pending` must be empty before Inflate appends to it, or the compressed bytes would stay in
    // front of their own plain text. `behind` keeps the input alive during the call.
    behind.swap(pending);
    if (behind.empty())
        return;
    zin->next_in = reinterpret_cast<Bytef *>(&behind[0]);
    zin->avail_in = static_cast<uInt>(behind.size());
    Inflate();
}

void HostileConn::CloseWrite()
{
    // Only the sending half is shut down, so Drain can still read what the client sends.
    if (!writeClosed)
        shutdown(fd, SHUT_WR);
    writeClosed = true;
}

void HostileConn::Drain()
{
    while (Read())
    {
    }
    // Whatever the strict reader refused is read and dropped, so that the
    // close below is an orderly one.
    pending.clear();
    char raw[PieceSize];
    // This reads the socket directly, past the frame parser and the inflater. Closing with unread
    // bytes could reset the connection and cost the client data it has not read yet.
    while (recv(fd, raw, sizeof raw, 0) > 0)
    {
    }
}

// HostilePeer

HostilePeer::HostilePeer() : listenFd(socket(AF_INET, SOCK_STREAM, 0))
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back the one chosen.
    sin.sin_port = 0;
    socklen_t len = sizeof sin;
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 ||
        listen(listenFd, 16) < 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
    {
        if (listenFd >= 0)
            close(listenFd);
        listenFd = -1;
        return;
    }
    // accept() honours the receive time-out too.
    SetTimeouts(listenFd);
    address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
}

HostilePeer::~HostilePeer()
{
    // The thread uses this object's members, and destroying a std::thread that is still joinable
    // terminates the process.
    Join();
    if (listenFd >= 0)
        close(listenFd);
}

void HostilePeer::Start(Script script, int connections)
{
    // Without a listening socket no thread starts and Join does nothing. A second Start needs a
    // Join first, because assigning over a joinable thread terminates the process.
    if (Listening())
        thread = std::thread(&HostilePeer::Serve, this, std::move(script), connections);
}

void HostilePeer::Join()
{
    if (thread.joinable())
        thread.join();
}

int HostilePeer::Accept(int milliseconds)
{
    // The descriptor returned belongs to the caller; a HostileConn built on it closes it.
    pollfd ready = {listenFd, POLLIN, 0};
    if (listenFd < 0 || poll(&ready, 1, milliseconds) != 1)
        return -1;
    int fd;
    do
        fd = accept(listenFd, nullptr, nullptr);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void HostilePeer::Serve(Script script, int connections)
{
    for (int i = 0; i < connections; ++i)
    {
        int fd = Accept(PeerTimeoutSeconds * 1000);
        // A connection that does not come ends the serving, so `sessions` can hold fewer entries
        // than `connections`.
        if (fd < 0)
            return;

        HostileConn conn(fd);
        script(conn);
        // The half-close comes before Drain, so that a client waiting for end of stream gets it
        // and closes, which in turn ends Drain.
        conn.CloseWrite();
        conn.Drain();
        sessions.push_back(conn.received);
    }
}

// HostileUser

void HostileUser::Add(std::string event)
{
    // Later events are dropped without a mark, so Saw and All know only the first MaxEvents.
    if (events.size() < MaxEvents)
        events.push_back(std::move(event));
}

void HostileUser::InputData(StrBuf *buf, Error *)
{
    buf->Set("typed input");
}

void HostileUser::HandleError(Error *err)
{
    StrBuf buf;
    err->Fmt(&buf, EF_PLAIN);
    Add("handle " + std::to_string(err->GetSeverity()) + " " +
        std::string(buf.Text(), buf.Length()));
}

void HostileUser::OutputError(char *errBuf)
{
    Add(std::string("error ") + errBuf);
}

void HostileUser::OutputInfo(char level, char *data)
{
    Add(std::string("info ") + level + " " + data);
}

void HostileUser::OutputBinary(char *data, int length)
{
    // The explicit length keeps NUL bytes inside the data.
    Add("binary " + std::string(data, length));
}

void HostileUser::OutputText(char *data, int length)
{
    Add("text " + std::string(data, length));
}

// Walks the whole record and looks a few names up, as a tool would.
void HostileUser::OutputStat(StrDict *dict)
{
    int count = 0;
    StrRef n, v;
    size_t bytes = 0;
    // The index runs from 0 until GetVar returns false. A record of client=ws1 and Owner=ann
    // counts 6 + 3 + 5 + 3 bytes and gives "stat 2 17 client=ws1".
    while (dict->GetVar(count, n, v))
    {
        bytes += n.Length() + v.Length();
        ++count;
    }
    StrPtr *client = dict->GetVar("client");
    Add("stat " + std::to_string(count) + " " + std::to_string(bytes) +
        (client ? " client=" + std::string(client->Text(), client->Length()) : ""));
}

void HostileUser::Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *)
{
    Add("prompt " + std::to_string(noEcho) + " " + std::string(msg.Text(), msg.Length()));
    rsp.Set("answer");
}

bool HostileUser::Saw(const std::string &text) const
{
    for (const auto &e : events)
        if (e.find(text) != std::string::npos)
            return true;
    return false;
}

std::string HostileUser::All() const
{
    std::string all;
    for (const auto &e : events)
        all += e + "\n";
    return all;
}
