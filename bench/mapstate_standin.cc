// mapstate_standin: a stand-in for the test server, for measuring clients.
//
//     mapstate_standin -n N [--every K] [-p ADDR] [--no-flow] [-z] [--record PREFIX]
//                      [--lockstep]
//
// It serves the generated workspaces of mapstate_workspaces.h to `clients`
// (by name, as the test server lists its database) and `fstat` the way the
// test server does, byte for byte, but with every
// answer precomputed and no file I/O: `fstat` does not record the map state,
// so every run over the same stand-in sees the same workspaces. It listens on
// ADDR (default 127.0.0.1:0), prints "standin listening on ADDRESS:PORT" and
// serves each connection in a process of its own until SIGTERM.
//
// The test server's flow control is kept (a "flush1" whenever more than 700
// counted bytes went out since the last one, a wait while more than 2000 are
// unacknowledged); --no-flow turns it off, so that the listing streams
// without any acknowledgement. -z switches every connection to compression
// as the test server's -z does. The opening message is written when the
// connection is made; other output waits in a buffer until the server is
// about to read with no whole message at hand, or until 64 KiB are pending,
// and with -z only the first ends in a full flush point, as with the test
// server. --lockstep makes a server whose writes wait for the client, so
// that the number of reads a client makes is fixed, for comparing clients'
// calls: the opening message is kept back until the first answer, so that a
// client's first read takes both whenever it comes, and a wait of the flow
// control ends only once every request sent is acknowledged, so that no
// write of the server's races with the client's answers to the one before.
//
// --record PREFIX writes what each connection received, decompressed, to
// PREFIX.0, PREFIX.1, ... in the order the connections were accepted, so
// that a client's bytes can be compared with another's.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "mapstate_workspaces.h"
#include "zqtags.h"

namespace
{

const int FlushAbove = 700;
const int WaitAbove = 2000;
const size_t WriteAbove = 1 << 16;
const size_t ReadPiece = 1 << 16;

void PutLength(std::string &s, size_t n)
{
    for (int i = 0; i < 4; i++)
        s += static_cast<char>((n >> (8 * i)) & 0xff);
}

void PutVar(std::string &body, const std::string &name, const std::string &value)
{
    body += name;
    body += '\0';
    PutLength(body, value.size());
    body += value;
    body += '\0';
}

std::string Frame(const std::string &body)
{
    std::string length;
    PutLength(length, body.size());
    std::string frame(1, static_cast<char>(length[0] ^ length[1] ^ length[2] ^ length[3]));
    return frame + length + body;
}

unsigned GetLength(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<unsigned>(u[3]) << 24);
}

struct Options
{
    std::string address = "127.0.0.1:0";
    long count = 0;
    long every = 0;
    bool flow = true;
    bool compress = false;
    bool lockstep = false;
    std::string record;
};

// The precomputed answers.
struct Answers
{
    std::string protocol;  // the server's opening frame
    std::string compress1; // the frame that switches compression on
    std::string records;   // every record's frame, one after another
    std::vector<size_t> ends; // where each record's frame ends in `records`
    std::string fstatMessage; // the warning for "//depot/foo"
    std::string release;

    // With -z, the listing as a connection that compresses it first sends
    // it. The test server ends a run of its output with a full flush point
    // when it waits with no message at hand, so where the points fall
    // depends on when the client's acknowledgements arrive; the bytes
    // between two points, though, depend only on the plain bytes between
    // them, since a full flush starts the compression afresh. So the plain
    // listing is kept with its flush requests, as the flow control puts them
    // whatever the timing, and the deflated runs are precomputed for the two
    // schedules clients keep: an acknowledgement per write of the client's
    // (the server finds none at hand, and ends a run at every wait) and all
    // the answers to one write of the server's in one write (the server
    // finds them at hand until they run out). A run of any other cut is
    // deflated when it ends. Deflating is the server's heaviest work by far;
    // done here once, it does not stand between the client and its floor.
    struct CompressedListing
    {
        bool ready = false;
        std::string plain; // the records, the flush requests and the release
        std::map<std::pair<size_t, size_t>, std::string> runs; // [start, end) deflated
    } compressed;
};

Answers answers;

void Deflate(z_stream &z, const std::string &in, int flush, std::string &out)
{
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char piece[1 << 16];
    do
    {
        z.next_out = reinterpret_cast<Bytef *>(piece);
        z.avail_out = sizeof piece;
        deflate(&z, flush);
        out.append(piece, sizeof piece - z.avail_out);
    } while (z.avail_out == 0);
}

std::string FlushRequest(long unflushed)
{
    std::string body;
    PutVar(body, ZQTag::v_fseq, std::to_string(unflushed));
    PutVar(body, ZQTag::v_func, ZQTag::p_flush1);
    return Frame(body);
}

// A fresh deflate stream of `in`, ending in a full flush point; nothing for
// no bytes, as a server with nothing to flush writes nothing.
std::string DeflateRun(z_stream &z, const char *in, size_t n)
{
    std::string out;
    if (!n)
        return out;
    deflateReset(&z);
    Deflate(z, std::string(in, n), Z_FULL_FLUSH, out);
    return out;
}

// The flow control of Connection::Counted played through once, with an
// acknowledgement taken at each wait, as they come in order. It gives the
// plain listing and the places where the server waits; with the answers to
// each write arriving together, also where it finds none at hand.
void PrecomputeDeflated(const Options &o)
{
    Answers::CompressedListing &c = answers.compressed;
    std::vector<size_t> waits, batched; // where runs end in either schedule
    long unflushed = 0, unacked = 0;
    std::deque<long> unseen; // requests since the last flush point
    std::deque<long> atHand; // answers read and not yet taken
    size_t start = 0;
    for (size_t end : answers.ends)
    {
        c.plain.append(answers.records, start, end - start);
        long bytes = static_cast<long>(end - start - 5);
        start = end;
        if (!o.flow)
            continue;
        unflushed += bytes;
        unacked += bytes;
        for (;;)
        {
            if (unflushed > FlushAbove)
            {
                c.plain += FlushRequest(unflushed);
                unseen.push_back(unflushed);
                unflushed = 0;
            }
            else if (unacked > WaitAbove)
            {
                if (waits.empty() || waits.back() != c.plain.size())
                    waits.push_back(c.plain.size());
                if (atHand.empty())
                {
                    batched.push_back(c.plain.size());
                    atHand.swap(unseen);
                }
                unacked -= atHand.front();
                atHand.pop_front();
            }
            else
            {
                break;
            }
        }
    }
    c.plain += answers.release;
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    for (std::vector<size_t> *ends : {&waits, &batched})
    {
        ends->push_back(c.plain.size());
        size_t from = 0;
        for (size_t to : *ends)
        {
            if (!c.runs.count({from, to}))
                c.runs[{from, to}] = DeflateRun(z, c.plain.data() + from, to - from);
            from = to;
        }
    }
    deflateEnd(&z);
    c.ready = true;
}

void Precompute(const Options &o)
{
    std::string body;
    PutVar(body, ZQTag::v_server2, "9");
    PutVar(body, ZQTag::v_func, ZQTag::p_protocol);
    answers.protocol = Frame(body);
    body.clear();
    PutVar(body, ZQTag::v_func, ZQTag::p_compress1);
    answers.compress1 = Frame(body);
    body.clear();
    PutVar(body, ZQTag::v_func, ZQTag::p_release);
    answers.release = Frame(body);

    // The test server lists its workspaces by name, in byte order.
    std::vector<long> order(o.count);
    std::vector<std::string> names(o.count);
    for (long i = 0; i < o.count; i++)
    {
        order[i] = i;
        names[i] = mapstate::Workspace(i, 0)[0].second;
    }
    std::sort(order.begin(), order.end(), [&names](long a, long b) { return names[a] < names[b]; });

    answers.ends.reserve(o.count);
    for (long i : order)
    {
        body.clear();
        for (const auto &field : mapstate::Workspace(i, o.every))
            PutVar(body, field.first, field.second);
        PutVar(body, ZQTag::v_func, ZQTag::c_FstatInfo);
        answers.records += Frame(body);
        answers.ends.push_back(answers.records.size());
    }

    if (o.compress)
        PrecomputeDeflated(o);

    body.clear();
    PutVar(body, "code0", "554778626");
    PutVar(body, "fmt0", "%depotFile% - no such file(s).");
    PutVar(body, ZQTag::v_depotFile, "//depot/foo");
    PutVar(body, ZQTag::v_func, ZQTag::c_Message);
    answers.fstatMessage = Frame(body);
}

class Connection
{
public:
    Connection(int fd, const Options &o, int recordFd) : fd(fd), options(o), recordFd(recordFd) {}

    int Serve();

private:
    void Append(const char *p, size_t n);
    void Append(const std::string &s) { Append(s.data(), s.size()); }
    void Flush(bool full);
    bool WriteAll(const char *p, size_t n);
    bool Fill();
    bool NextFrame(std::string &body);
    void WriteRun(size_t &start, size_t end);
    long FramesAtHand() const;
    bool DispatchOne();
    void Counted(size_t bodyBytes);
    void Listing();
    void Fstat(const std::string &body);

    int fd;
    const Options &options;
    int recordFd;

    std::string out;     // plain bytes not yet written (or deflated)
    std::string deflated; // deflate output not yet written
    bool sendZ = false;
    bool sentSinceFlush = false; // compressed: something to end with a flush point
    bool sentCompressed = false; // compressed: the deflate stream has begun
    z_stream zout{};

    std::string in;      // plain bytes received and not yet taken
    size_t inPos = 0;
    bool recvZ = false;
    z_stream zin{};
    std::vector<char> raw = std::vector<char>(ReadPiece);
    std::vector<char> inflated = std::vector<char>(ReadPiece);

    long unflushed = 0;
    long unacked = 0;
    long acknowledged = 0; // flush2 messages taken
    long requested = 0;    // flush1 messages sent, when live
    bool done = false;
    bool failed = false;
    bool openingHeld = false; // --lockstep: only the opening is pending
};

bool Connection::WriteAll(const char *p, size_t n)
{
    while (n)
    {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
        {
            failed = true;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void Connection::Append(const char *p, size_t n)
{
    out.append(p, n);
    openingHeld = false;
    // Only compressed output ends in a flush point; what went out plain
    // before compression began has none to make.
    if (sendZ)
        sentSinceFlush = sentCompressed = true;
    if (out.size() >= WriteAbove)
        Flush(false);
}

// Writes what is pending; with compression, a full flush point ends it when
// `full` (the server is about to wait), so that the client can inflate all of
// it.
void Connection::Flush(bool full)
{
    if (failed)
        return;
    if (!sendZ)
    {
        if (!out.empty())
            WriteAll(out.data(), out.size());
        out.clear();
        return;
    }
    if (!sentSinceFlush || (out.empty() && !full))
        return;
    if (full)
        sentSinceFlush = false;
    zout.next_in = reinterpret_cast<Bytef *>(&out[0]);
    zout.avail_in = static_cast<uInt>(out.size());
    char piece[1 << 16];
    do
    {
        zout.next_out = reinterpret_cast<Bytef *>(piece);
        zout.avail_out = sizeof piece;
        deflate(&zout, full ? Z_FULL_FLUSH : Z_NO_FLUSH);
        deflated.append(piece, sizeof piece - zout.avail_out);
    } while (zout.avail_out == 0);
    out.clear();
    if (!deflated.empty())
        WriteAll(deflated.data(), deflated.size());
    deflated.clear();
}

// Reads more plain bytes: flushes first, since the client may be waiting.
bool Connection::Fill()
{
    if (!openingHeld)
        Flush(true);
    if (inPos)
    {
        in.erase(0, inPos);
        inPos = 0;
    }
    for (;;)
    {
        if (recvZ && zin.avail_in)
        {
            zin.next_out = reinterpret_cast<Bytef *>(inflated.data());
            zin.avail_out = static_cast<uInt>(inflated.size());
            int r = inflate(&zin, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR)
                return false;
            size_t got = inflated.size() - zin.avail_out;
            if (got)
            {
                in.append(inflated.data(), got);
                return true;
            }
            continue;
        }
        ssize_t n = read(fd, raw.data(), raw.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (!recvZ)
        {
            in.append(raw.data(), static_cast<size_t>(n));
            return true;
        }
        zin.next_in = reinterpret_cast<Bytef *>(raw.data());
        zin.avail_in = static_cast<uInt>(n);
    }
}

long Connection::FramesAtHand() const
{
    long frames = 0;
    for (size_t at = inPos; in.size() - at >= 5; frames++)
    {
        size_t len = GetLength(in.data() + at + 1);
        if (in.size() - at < 5 + len)
            break;
        at += 5 + len;
    }
    return frames;
}

bool Connection::NextFrame(std::string &body)
{
    for (;;)
    {
        size_t have = in.size() - inPos;
        if (options.lockstep && FramesAtHand() < requested - acknowledged)
            have = 0;
        if (have >= 5)
        {
            size_t len = GetLength(in.data() + inPos + 1);
            if (have >= 5 + len)
            {
                body.assign(in, inPos + 5, len);
                if (recordFd >= 0 && write(recordFd, in.data() + inPos, 5 + len) < 0)
                    recordFd = -1;
                inPos += 5 + len;
                return true;
            }
        }
        if (!Fill())
            return false;
    }
}

// The value of the first variable `name` of a body, or "" (with `found`).
std::string Value(const std::string &body, const char *name, bool *found = nullptr)
{
    size_t p = 0;
    size_t nameLength = strlen(name);
    while (p < body.size())
    {
        size_t z = body.find('\0', p);
        if (z == std::string::npos || z + 5 > body.size())
            break;
        size_t len = GetLength(body.data() + z + 1);
        if (z + 5 + len >= body.size() + 1)
            break;
        if (z - p == nameLength && !body.compare(p, nameLength, name))
        {
            if (found)
                *found = true;
            return body.substr(z + 5, len);
        }
        p = z + 5 + len + 1;
    }
    if (found)
        *found = false;
    return "";
}

// A flow-controlled message of `bodyBytes` went out: ask for and wait for
// acknowledgements as the test server does.
void Connection::Counted(size_t bodyBytes)
{
    if (!options.flow)
        return;
    unflushed += static_cast<long>(bodyBytes);
    unacked += static_cast<long>(bodyBytes);
    while (!done && !failed)
    {
        if (unflushed > FlushAbove)
        {
            Append(FlushRequest(unflushed));
            requested++;
            unflushed = 0;
        }
        else if (unacked > WaitAbove)
        {
            if (!DispatchOne())
                failed = true;
        }
        else
        {
            break;
        }
    }
}

// Ends the run of precomputed compressed output at `end`.
void Connection::WriteRun(size_t &start, size_t end)
{
    const Answers::CompressedListing &c = answers.compressed;
    auto run = c.runs.find({start, end});
    if (run != c.runs.end())
        WriteAll(run->second.data(), run->second.size());
    else
    {
        std::string live = DeflateRun(zout, c.plain.data() + start, end - start);
        WriteAll(live.data(), live.size());
    }
    start = end;
}

void Connection::Listing()
{
    if (sendZ && !sentCompressed && answers.compressed.ready)
    {
        // The flow control as Counted plays it, over the plain listing's
        // positions; a wait with nothing at hand ends the run.
        const std::string &plain = answers.compressed.plain;
        size_t at = 0, runStart = 0, start = 0;
        for (size_t end : answers.ends)
        {
            at += end - start;
            if (options.flow)
            {
                unflushed += static_cast<long>(end - start - 5);
                unacked += static_cast<long>(end - start - 5);
            }
            start = end;
            while (options.flow && !failed && !done)
            {
                if (unflushed > FlushAbove)
                {
                    at += FlushRequest(unflushed).size();
                    unflushed = 0;
                }
                else if (unacked > WaitAbove)
                {
                    if (!FramesAtHand())
                        WriteRun(runStart, at);
                    if (!DispatchOne())
                        failed = true;
                }
                else
                {
                    break;
                }
            }
            if (failed || done)
                return;
        }
        WriteRun(runStart, plain.size());
        // After a full flush point the stream goes on as a fresh one.
        deflateReset(&zout);
        sentCompressed = true;
        return;
    }

    size_t start = 0;
    for (size_t end : answers.ends)
    {
        Append(answers.records.data() + start, end - start);
        Counted(end - start - 5);
        start = end;
        if (failed || done)
            return;
    }
}

void Connection::Fstat(const std::string &)
{
    Append(answers.fstatMessage);
    Counted(answers.fstatMessage.size() - 5);
}

bool Connection::DispatchOne()
{
    std::string body;
    if (!NextFrame(body))
        return false;
    std::string func = Value(body, ZQTag::v_func);
    if (func == ZQTag::p_flush2)
    {
        bool found;
        std::string fseq = Value(body, ZQTag::v_fseq, &found);
        if (found)
            unacked -= atol(fseq.c_str());
        acknowledged++;
    }
    else if (func == ZQTag::p_compress2)
    {
        recvZ = true;
        inflateInit2(&zin, -15);
        // Bytes behind this frame are the start of the deflate stream.
        std::string rest = in.substr(inPos);
        in.erase(inPos);
        raw.assign(rest.begin(), rest.end());
        raw.resize(std::max(raw.size(), ReadPiece));
        zin.next_in = reinterpret_cast<Bytef *>(raw.data());
        zin.avail_in = static_cast<uInt>(rest.size());
    }
    else if (func == "user-clients")
    {
        bool precomputed = sendZ && !sentCompressed && answers.compressed.ready;
        Listing();
        if (!precomputed)
            Append(answers.release);
    }
    else if (func == "user-fstat")
    {
        Fstat(body);
        Append(answers.release);
    }
    else if (func == ZQTag::p_release2)
    {
        done = true;
    }
    return true;
}

int Connection::Serve()
{
    // The opening message goes out when the connection is made, as the
    // kit's does.
    Append(answers.protocol);
    if (options.lockstep && !options.compress)
        openingHeld = true;
    else
        Flush(false);
    if (options.compress)
    {
        Append(answers.compress1);
        Flush(false);
        deflateInit2(&zout, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        sendZ = true;
    }
    while (!done && !failed && DispatchOne())
    {
    }
    Flush(true);
    shutdown(fd, SHUT_WR);
    // The client closes first; whatever it still sends is dropped.
    char drain[4096];
    while (read(fd, drain, sizeof drain) > 0)
    {
    }
    close(fd);
    return 0;
}

volatile sig_atomic_t stopping = 0;

void Stop(int)
{
    stopping = 1;
}

int Usage()
{
    fprintf(stderr, "usage: mapstate_standin -n N [--every K] [-p ADDR] [--no-flow] [-z] "
                    "[--record PREFIX] [--lockstep]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        if (arg == "-n" && i + 1 < argc)
            o.count = atol(argv[++i]);
        else if (arg == "--every" && i + 1 < argc)
            o.every = atol(argv[++i]);
        else if (arg == "-p" && i + 1 < argc)
            o.address = argv[++i];
        else if (arg == "--no-flow")
            o.flow = false;
        else if (arg == "-z")
            o.compress = true;
        else if (arg == "--lockstep")
            o.lockstep = true;
        else if (arg == "--record" && i + 1 < argc)
            o.record = argv[++i];
        else
            return Usage();
    }

    Precompute(o);

    size_t colon = o.address.rfind(':');
    if (colon == std::string::npos)
        return Usage();
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(o.address.c_str() + colon + 1)));
    if (inet_pton(AF_INET, o.address.substr(0, colon).c_str(), &sa.sin_addr) != 1)
        return Usage();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(s, 64) < 0)
    {
        perror("mapstate_standin: listen");
        return 1;
    }
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
    printf("standin listening on %s:%d\n", o.address.substr(0, colon).c_str(), ntohs(sa.sin_port));
    fflush(stdout);

    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = Stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    for (int accepted = 0; !stopping; accepted++)
    {
        int c = accept(s, nullptr, nullptr);
        if (c < 0)
        {
            if (errno == EINTR)
                continue;
            perror("mapstate_standin: accept");
            return 1;
        }
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pid_t pid = fork();
        if (pid == 0)
        {
            close(s);
            int recordFd = -1;
            if (!o.record.empty())
                recordFd = open((o.record + "." + std::to_string(accepted)).c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
            Connection connection(c, o, recordFd);
            _exit(connection.Serve());
        }
        close(c);
    }
    return 0;
}
