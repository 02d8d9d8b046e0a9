// A whole client session against a scripted server. A ClientApi connects
// over loopback TCP to a peer that writes the bytes the input describes,
// whatever the client says, and reads everything the client sends until the
// client closes. The client runs one to four commands, one at a time or
// pipelined, with tagged output, a password and character-set translation
// as the input chooses. Its callback objects keep a copy of everything they
// are handed (errors, records, texts) and format all of it only after the
// ClientApi, and with it every message it received, is gone: a copy that
// still points into a message shows up there.
//
// The input:
//     options   1 byte: bit 0 tagged output, bit 1 pipelining, bit 2 a
//               password (bit 6: one of digest length), bit 3 translation,
//               bits 4-5 the number of commands less one
//     charset   1 byte: the local character set when translating
//     script    operations, each an operation byte (taken modulo 4):
//       0  a message: a variable count byte (modulo 16), then per variable
//          a name byte (a name of the table below, a positional value, or a
//          literal name: a length byte modulo 64 and the name), a length
//          byte (0xF0 and above: two length bytes follow, least significant
//          first) and the value; then a function byte (a function of the
//          table, a literal name as for variables, or none: no "func")
//       1  raw bytes: two length bytes, then the bytes, sent as they are
//       2  compression: a "compress1" message, then everything after it
//          deflated, as a server that compresses does
//       3  a "release" message
// A script that ends early just ends the stream.

#include "stdhdrs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "filesys.h"
#include "clientapi.h"
#include "clientuser.h"
#include "enviro.h"
#include "fuzzkit.h"
#include "threadsafety.h"

// How long the peer waits for the client to read or speak before it gives
// up on the connection, so that a client that hangs ends as a time-out of
// the fuzzer rather than a process that never returns.
static const int PeerPatienceMs = 20000;

// What one callback object keeps, so that a flood of output stays cheap.
static const size_t MaxKept = 2048;
static const size_t MaxKeptBytes = 1 << 20;

static const char *const varNames[] = {
    "data",      "code0",    "fmt0",    "code1",     "fmt1",    "code2",  "fmt2",  "lfmt0",
    "depotFile", "client",   "Owner",   "Host",      "MapState", "Update", "Root", "Description",
    "confirm",   "decline",  "handle",  "token",     "level",   "warning", "trans", "noecho",
    "xfiles",    "server2",  "server",  "nocase",    "fseq",    "rseq",   "path",  "type",
    "func",      "user",     "unicode", "otherOpen", "command", "file",   "line",  "reason",
};
static const int varNameCount = sizeof varNames / sizeof varNames[0];

static const char *const funcNames[] = {
    "client-Message",    "client-FstatInfo",  "client-OutputInfo",   "client-OutputData",
    "client-OutputText", "client-OutputBinary", "client-OutputError", "client-HandleError",
    "client-ErrorPause", "client-Prompt",     "client-InputData",    "client-Ack",
    "client-Crypto",     "client-SetPassword", "client-OpenFile",    "client-WriteFile",
    "client-CloseFile",  "client-EditData",   "client-SendFile",     "client-ScanDir",
    "protocol",          "flush1",            "flush2",              "compress1",
    "compress2",         "release",           "release2",            "echo",
    "exit",              "dm-Login",          "user-clients",        "client-OpenMerge3",
};
static const int funcNameCount = sizeof funcNames / sizeof funcNames[0];

// The bytes the peer sends, built from the script.
class ScriptWriter
{
public:
    ~ScriptWriter()
    {
        if (deflating)
            deflateEnd(&z);
    }

    void Put(const std::string &bytes)
    {
        if (!deflating)
        {
            out += bytes;
            return;
        }
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
        z.avail_in = (uInt)bytes.size();
        char piece[4096];
        do
        {
            z.next_out = reinterpret_cast<Bytef *>(piece);
            z.avail_out = sizeof piece;
            deflate(&z, Z_SYNC_FLUSH);
            out.append(piece, sizeof piece - z.avail_out);
        } while (z.avail_out == 0);
    }

    void StartDeflate()
    {
        if (deflating)
            return;
        z = {};
        deflating = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                                 Z_DEFAULT_STRATEGY) == Z_OK;
    }

    std::string out;

private:
    z_stream z = {};
    bool deflating = false;
};

static std::string Name(FuzzInput &in, const char *const *table, int count, bool *none)
{
    int choice = in.Byte() % (count + 2);
    if (choice < count)
        return table[choice];
    if (choice == count + 1)
        return in.Bytes(in.Byte() % 64);
    if (none)
        *none = true;
    return "";
}

static std::string Message(FuzzInput &in)
{
    std::string body;
    int vars = in.Byte() % 16;
    for (int i = 0; i < vars; i++)
    {
        std::string name = Name(in, varNames, varNameCount, nullptr);
        size_t length = in.Byte();
        if (length >= 0xf0)
            length = in.Short();
        body += FuzzWireVar(name, in.Bytes(length));
    }
    bool noFunc = false;
    std::string func = Name(in, funcNames, funcNameCount, &noFunc);
    if (!noFunc)
        body += FuzzWireVar("func", func);
    return FuzzWireFrame(body);
}

static std::string Script(FuzzInput &in)
{
    ScriptWriter w;
    while (!in.Empty())
    {
        switch (in.Byte() % 4)
        {
        case 0:
            w.Put(Message(in));
            break;
        case 1:
            w.Put(in.Bytes(in.Short()));
            break;
        case 2:
            w.Put(FuzzWireFrame(FuzzWireVar("func", "compress1")));
            w.StartDeflate();
            break;
        case 3:
            w.Put(FuzzWireFrame(FuzzWireVar("func", "release")));
            break;
        }
    }
    return w.out;
}

// The server: a loopback port and a thread that serves one connection after
// another, each with the script of the input being run.
class ScriptedPeer
{
public:
    ScriptedPeer()
    {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 ||
            listen(listenFd, 16) < 0 ||
            getsockname(listenFd, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
        {
            perror("session peer");
            abort();
        }
        address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
        std::thread(&ScriptedPeer::Serve, this).detach();
    }

    const std::string &Address() const { return address; }

    // The bytes the next connection gets; returns the count of connections
    // served so far.
    long Expect(std::string bytes)
    {
        MutexLock lock(m);
        script = std::move(bytes);
        return ended;
    }

    // Waits until the connection after `before` has ended.
    void Finish(long before)
    {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * PeerPatienceMs);
        MutexLock lock(m);
        while (ended <= before)
            if (!lock.WaitUntil(cv, deadline) && ended <= before)
            {
                fprintf(stderr, "session peer: the connection never ended\n");
                abort();
            }
    }

private:
    void Serve()
    {
        for (;;)
        {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
            {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                perror("session peer: accept");
                abort();
            }
            std::string bytes;
            {
                MutexLock lock(m);
                bytes = script;
            }
            Converse(fd, bytes);
            close(fd);
            {
                MutexLock lock(m);
                ++ended;
            }
            cv.notify_all();
        }
    }

    // Writes `bytes` while reading whatever comes, half-closes, and reads on
    // until the client closes.
    static void Converse(int fd, const std::string &bytes)
    {
        size_t sent = 0;
        bool writing = true;
        char drain[65536];
        for (;;)
        {
            if (writing && sent == bytes.size())
            {
                shutdown(fd, SHUT_WR);
                writing = false;
            }
            pollfd p = {fd, (short)(POLLIN | (writing ? POLLOUT : 0)), 0};
            int r = poll(&p, 1, PeerPatienceMs);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return;
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
            {
                ssize_t n = recv(fd, drain, sizeof drain, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return;
            }
            if (writing && (p.revents & POLLOUT))
            {
                ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += n;
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    writing = false;
            }
        }
    }

    int listenFd;
    std::string address;
    Mutex m;
    std::condition_variable cv;
    std::string script GUARDED_BY(m);
    long ended GUARDED_BY(m) = 0;
};

// A callback object that answers without a terminal and keeps a copy of
// everything it is handed, to be looked at once the session is over.
class KeepingUser : public ClientUser
{
public:
    void InputData(StrBuf *buf, Error *) override { buf->Set("input from the user"); }

    void HandleError(Error *err) override
    {
        Keep(*err);
        ClientUser::HandleError(err);
    }

    void Message(Error *err) override
    {
        Keep(*err);
        ClientUser::Message(err);
    }

    void OutputError(char *errBuf) override { KeepText(errBuf, (int)strlen(errBuf)); }
    void OutputInfo(char, char *data) override { KeepText(data, (int)strlen(data)); }
    void OutputBinary(char *data, int length) override { KeepText(data, length); }
    void OutputText(char *data, int length) override { KeepText(data, length); }

    void OutputStat(StrDict *varList) override
    {
        // Read the way a tool reads a record, then kept whole.
        StrRef name, value;
        for (int i = 0; varList->GetVar(i, name, value); i++)
        {
        }
        for (const char *field : {"client", "Owner", "Host", "MapState"})
            varList->GetVar(field);
        if (records.size() < MaxKept)
            records.emplace_back(*varList);
    }

    void Prompt(const StrPtr &msg, StrBuf &rsp, int, Error *) override
    {
        KeepText(msg.Text(), msg.Length());
        rsp.Set("answer");
    }

    void ErrorPause(char *errBuf, Error *) override { OutputError(errBuf); }
    void Edit(FileSys *, Error *) override {}
    void Diff(FileSys *, FileSys *, int, char *, Error *) override {}
    void Merge(FileSys *, FileSys *, FileSys *, FileSys *, Error *) override {}
    int Resolve(ClientMerge *, Error *) override { return 0; }
    void Help(char *const *) override {}
    void Finished() override { ++finished; }

    // Everything kept, formatted and encoded again.
    void Review()
    {
        StrBuf out;
        for (const Error &e : errors)
        {
            FuzzFormatAll(e);
            for (int i = 0; e.GetId(i); i++)
                out.Append(e.GetId(i)->fmt);
            StrBuf encoded;
            e.Marshall0(encoded);
            e.Marshall2(encoded);
            StrBufDict dict;
            e.Marshall1(dict);
        }
        for (StrBufDict &record : records)
        {
            StrRef name, value;
            for (int i = 0; record.GetVar(i, name, value); i++)
                out.Append(&value);
        }
    }

    int finished = 0;

private:
    void Keep(const Error &e)
    {
        if (errors.size() < MaxKept)
            errors.push_back(e);
    }

    void KeepText(const char *text, int length)
    {
        if (texts.size() < MaxKept && keptBytes + length <= MaxKeptBytes)
        {
            texts.emplace_back(text, length);
            keptBytes += length;
        }
    }

    std::vector<Error> errors;
    std::vector<StrBufDict> records;
    std::vector<std::string> texts;
    size_t keptBytes = 0;
};

static ScriptedPeer *peer;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The session's settings come from the target alone.
    for (const char *const *var = envVars; *var; var++)
        unsetenv(*var);
    signal(SIGPIPE, SIG_IGN);
    peer = new ScriptedPeer;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    int options = in.Byte();
    int charset = 1 + in.Byte() % 7;
    bool tagged = options & 0x01;
    bool pipelined = options & 0x02;
    bool password = options & 0x04;
    bool translated = options & 0x08;
    int commands = 1 + ((options >> 4) & 0x03);
    long before = peer->Expect(Script(in));

    static const char *const commandNames[] = {"clients", "fstat", "info", "login"};
    KeepingUser users[4];
    bool connected = false;
    {
        ClientApi api;
        api.SetPort(peer->Address().c_str());
        api.SetUser("fuzzer");
        api.SetClient("ws1");
        api.SetHost("fuzzhost");
        if (tagged)
            api.SetProtocol("tag", "");
        if (password)
            api.SetPassword(options & 0x40 ? "0123456789ABCDEF0123456789ABCDEF" : "s\xc3\xa9same");

        Error e;
        api.Init(&e);
        connected = !e.Test();
        if (connected)
        {
            if (translated)
                api.SetTrans(charset);
            for (int i = 0; i < commands; i++)
            {
                if (i % 2)
                {
                    char *args[] = {const_cast<char *>("//depot/foo"),
                                    const_cast<char *>("//depot/b\xc3\xa4r")};
                    api.SetArgv(2, args);
                }
                if (pipelined)
                    api.RunTag(commandNames[i], &users[i]);
                else
                    api.Run(commandNames[i], &users[i]);
            }
            if (pipelined)
                api.WaitTag();
            api.Final(&e);
        }
    }
    FileSys::SetCharSet(0);
    if (connected)
        peer->Finish(before);

    for (KeepingUser &u : users)
        u.Review();
    return 0;
}
