#include "stdhdrs.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>

#include "strbuf.h"
#include "strops.h"
#include "error.h"
#include "errorlog.h"
#include "msgsupp.h"
#include "rpcdispatch.h"
#include "rpcservice.h"
#include "zqtags.h"
#include "messagelog.h"
#include "msgserver.h"
#include "users.h"
#include "zqdconn.h"

const char zqdLoginFunction[] = "dm-Login";

// Random bytes in a password challenge: as many as the digest the answer is
// made of, so that a challenge never repeats in practice.
static const int TokenBytes = 16;

// Exit status of a server that vanished on purpose (--exit-after...).
static const int VanishedStatus = 3;

// Exit status of a connection that ended before the client's final
// release: lost, timed out or stopped.
static const int StoppedStatus = 1;

static const char CommandPrefix[] = "user-";

// Seconds a connection past its lifetime gets to finish the command under
// way before its process ends.
static const int LifetimeGraceSeconds = 5;

// Every message is logged before its handler runs.
template <RpcHandler Handler> static void Logged(Rpc *rpc, Error *e)
{
    static_cast<ZqdConnection *>(rpc)->LogReceived();
    Handler(rpc, e);
}

template <void (*Handler)(ZqdConnection *, Error *)> static void Served(Rpc *rpc, Error *e)
{
    Logged<RpcDispatchAs<ZqdConnection, Handler>>(rpc, e);
}

// clang-format off
const RpcDispatch zqdDispatch[] = {
    {ZQTag::p_protocol,  Served<ZqdConnection::Protocol>},
    {"user-clients",     Served<ZqdConnection::Clients>},
    {"user-fstat",       Served<ZqdConnection::Fstat>},
    {zqdLoginFunction,   Served<ZqdConnection::Login>},
    {ZQTag::p_release,   Served<ZqdConnection::Released>},
    {ZQTag::p_release2,  Served<ZqdConnection::Released>},
    {ZQTag::p_flush1,    Logged<RpcServerFlush1>},
    {ZQTag::p_flush2,    Logged<RpcServerFlush2>},
    {ZQTag::p_compress1, Logged<RpcServerCompress1>},
    {ZQTag::p_compress2, Logged<RpcServerCompress2>},
    {ZQTag::p_echo,      Logged<RpcServerEcho>},
    {ZQTag::p_exit,      Logged<RpcServerExit>},
    {"funcHandler",      Served<ZqdConnection::Unknown>},
    {"errorHandler",     RpcDispatchAs<ZqdConnection, ZqdConnection::Failed>},
    {nullptr, nullptr},
};
// clang-format on

ZqdConnection::ZqdConnection(RpcService *service, const ZqdOptions &options, const UserTable &users,
                             MessageLog &log)
    : Rpc(service), options(options), users(users), log(log), listed(0), tagged(0),
      finished(0), inCommand(0), fstats(0), challenged(0), answered(0)
{
}

// Stopping (SIGTERM, SIGINT) once the connection is open. `waiting` is set
// while the connection waits for the client's next message outside any
// command. Stopping shuts the client's side of the socket (descriptor 0,
// zqd.cc) for reading: what the client has sent is still read and answered,
// then the wait finds the end of the stream at once, so an idle connection
// ends without a word lost. Told to stop while busy, the connection does the
// same once the command under way is answered.
static volatile sig_atomic_t waiting = 0, stopRequested = 0;

// False when the client's descriptor is no socket (zqd -i on a pipe).
static bool StopReading()
{
    return shutdown(0, SHUT_RD) == 0 || errno == ENOTCONN;
}

static bool ClientSentMore()
{
    pollfd more = {0, POLLIN, 0};
    return poll(&more, 1, 0) > 0;
}

static void OnStop(int)
{
    int saved = errno;
    stopRequested = 1;
    if (waiting && !StopReading() && !ClientSentMore())
        _exit(StoppedStatus);
    errno = saved;
}

// The end of a connection's lifetime (ZqdOptions::lifetime): the first
// SIGALRM stops the connection as SIGTERM does; one more, the grace later,
// ends the process, whatever the client is doing.
static volatile sig_atomic_t lifeOver = 0;

static void OnLifeOver(int sig)
{
    if (lifeOver)
        _exit(StoppedStatus);
    lifeOver = 1;
    alarm((unsigned)LifetimeGraceSeconds);
    OnStop(sig);
}

int ZqdConnection::Serve(Error *e)
{
    // The timeout bounds each wait of the opening (the TLS handshake); the
    // alarm bounds the whole of it, so that a client trickling its handshake
    // a byte at a time cannot hold the process either, and so does the
    // lifetime. SIGALRM's default ends the process.
    time_t opened = time(nullptr);
    int openingBound = options.idleTimeout;
    if (options.lifetime > 0 && (openingBound == 0 || options.lifetime < openingBound))
        openingBound = options.lifetime;
    if (openingBound > 0)
        alarm((unsigned)openingBound);
    Connect(e);
    alarm(0);
    if (e->Test())
        return 1;
    struct sigaction stop = {};
    stop.sa_handler = OnStop;
    stop.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    if (options.lifetime > 0)
    {
        struct sigaction over = stop;
        over.sa_handler = OnLifeOver;
        sigaction(SIGALRM, &over, nullptr);
        long left = options.lifetime - (long)(time(nullptr) - opened);
        alarm((unsigned)(left > 0 ? left : 1));
    }

    // A client that is gone by now shows up as a dropped connection below;
    // for a server that is the end of the conversation, not a fault.
    Error ignored;
    if (options.compress)
        StartCompression(&ignored);
    while (!finished && !Dropped())
    {
        // Set before the look at the request, so that a signal either finds
        // it set or comes before the look.
        waiting = 1;
        if (stopRequested && !StopReading() && !ClientSentMore())
            break;
        DispatchOne();
        waiting = 0;
    }
    Disconnect();
    return finished ? 0 : StoppedStatus;
}

void ZqdConnection::LogReceived()
{
    // A message has arrived: the connection is busy until it is answered.
    waiting = 0;
    log.Record(this);
}

static std::string Copy(StrPtr *value)
{
    return value ? std::string(value->Text(), value->Length()) : std::string();
}

static StrRef View(const std::string &text)
{
    return StrRef(text.data(), (int)text.size());
}

void ZqdConnection::Protocol(ZqdConnection *c, Error *)
{
    c->tagged = c->GetVar(ZQTag::v_tag) != nullptr;
}

// Answers a command of a connection beyond the server's bound with
// MsgServer::Busy; false for any other connection.
bool ZqdConnection::RefusedAsBusy()
{
    if (options.busyWith <= 0)
        return false;
    Error busy;
    busy.Set(MsgServer::Busy) << options.busyWith;
    SendMessage(busy, 0);
    return true;
}

// Takes the workspace a command names from its message, which the password
// exchange is about to replace, and proves the command's user. 0 when the
// command must not be answered (its "release" is still due).
int ZqdConnection::BeginCommand(std::string &client)
{
    if (RefusedAsBusy())
        return 0;
    client = Copy(GetVar(ZQTag::v_client));
    return Authorize(Copy(GetVar(ZQTag::v_user)));
}

void ZqdConnection::Clients(ZqdConnection *c, Error *)
{
    // A command that arrives while another waits for its password answer is
    // a client out of step; it is released unanswered.
    if (c->inCommand)
    {
        c->Release();
        return;
    }
    c->inCommand = 1;
    std::string client;
    if (c->BeginCommand(client))
        c->ListWorkspaces();
    c->Release();
    c->inCommand = 0;
}

void ZqdConnection::Fstat(ZqdConnection *c, Error *)
{
    if (c->inCommand)
    {
        c->Release();
        return;
    }
    if (c->fstats++ == c->options.exitAfterFstat)
        c->Vanish();
    c->inCommand = 1;
    std::vector<std::string> files;
    for (int i = 0; i < c->GetArgc(); i++)
        files.push_back(Copy(c->GetArgi(i)));
    std::string client;
    if (c->BeginCommand(client))
        c->RecordMapState(client, files);
    c->Release();
    c->inCommand = 0;
}

int ZqdConnection::OpenDb(Error *e)
{
    return db.Handle() || db.Open(options.database, e);
}

// Sends one record of a listing; false once the client is gone.
bool ZqdConnection::SendWorkspace(const WorkspaceRecord &record)
{
    if (listed++ == options.exitAfter)
        Vanish();
    if (tagged)
        SendRecord(record);
    else
        SendLine(record);
    return !Dropped();
}

void ZqdConnection::ListWorkspaces()
{
    Error e;
    listed = 0;
    auto send = [this](const WorkspaceRecord &record) { return SendWorkspace(record); };
    if (!OpenDb(&e) || !db.List(WorkspaceDb::ByName, send, &e))
        SendMessage(e, 0);
}

void ZqdConnection::SendRecord(const WorkspaceRecord &record)
{
    for (int f = 0; f < WF_COUNT; f++)
        if (record.present[f])
            SetVar(workspaceFields[f].wire, record.value[f]);
    InvokeDuplex(ZQTag::c_FstatInfo);
}

void ZqdConnection::SendLine(const WorkspaceRecord &record)
{
    static const WorkspaceFieldId shown[] = {WF_CLIENT, WF_UPDATE, WF_ROOT, WF_DESCRIPTION};
    Error line;
    line.Set(MsgServer::ClientLine);
    for (WorkspaceFieldId f : shown)
        line << record.value[f];
    SendMessage(line, 1);
}

void ZqdConnection::RecordMapState(const std::string &client, const std::vector<std::string> &files)
{
    Error e;
    if (files.empty())
    {
        e.Set(MsgSupp::WrongArg);
        SendMessage(e, 0);
        return;
    }
    int done = OpenDb(&e) ? db.SetMapState(client, "1", &e) : -1;
    if (done < 0)
    {
        e.Set(MsgServer::UpdateFailed) << client.c_str();
        SendMessage(e, 0);
        return;
    }
    if (done == 0)
    {
        e.Set(MsgServer::UnknownClient) << client.c_str();
        SendMessage(e, 0);
        return;
    }
    for (const std::string &name : files)
    {
        Error warning;
        warning.Set(MsgServer::NoSuchFile) << View(name);
        SendMessage(warning, 1);
    }
}

void ZqdConnection::SendMessage(const Error &msg, int flowControlled)
{
    msg.Marshall1(*this);
    if (flowControlled)
        InvokeDuplex(ZQTag::c_Message);
    else
        Invoke(ZQTag::c_Message);
}

static int NewToken(std::string &token)
{
    unsigned char bytes[TokenBytes];
    size_t got = 0;
    while (got < sizeof bytes)
    {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        got += (size_t)n;
    }
    StrBuf hex;
    StrOps::OtoX(bytes, TokenBytes, hex);
    token.assign(hex.Text(), hex.Length());
    return 1;
}

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guess was right.
static int SameText(const StrPtr &a, const std::string &b)
{
    if (a.Length() != (int)b.size())
        return 0;
    unsigned char diff = 0;
    for (size_t i = 0; i < b.size(); i++)
        diff |= (unsigned char)(a.Text()[i] ^ b[i]);
    return diff == 0;
}

static std::string LowerCase(std::string text)
{
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

int ZqdConnection::Authorize(const std::string &user)
{
    const std::string *digest = users.Digest(user);
    if (!digest || user == provenUser)
        return 1;

    Error e;
    std::string token;
    if (!NewToken(token))
    {
        e.Sys("getrandom", "");
        SendMessage(e, 0);
        return 0;
    }
    SetVar(ZQTag::v_token, View(token));
    SetVar(ZQTag::v_confirm, zqdLoginFunction);
    Invoke(ZQTag::c_Crypto);

    challenged = 1;
    answered = 0;
    while (!answered && !finished && !Dropped())
        DispatchOne();
    challenged = 0;
    if (!answered)
        return 0;

    // A client given the digest itself as its password answers with it as
    // typed, upper or lower case, and a client given the password with the
    // upper-case digest it derives; all of them know the same secret.
    StrBuf upper, lower;
    UserTable::Answer(token, *digest, upper);
    UserTable::Answer(token, LowerCase(*digest), lower);
    if (!(SameText(upper, answer) | SameText(lower, answer)))
    {
        e.Set(MsgServer::BadPassword);
        SendMessage(e, 0);
        return 0;
    }
    provenUser = user;
    return 1;
}

void ZqdConnection::Login(ZqdConnection *c, Error *)
{
    if (!c->challenged)
        return;
    c->answer = Copy(c->GetVar(ZQTag::v_token));
    c->answered = 1;
}

void ZqdConnection::Released(ZqdConnection *c, Error *)
{
    c->finished = 1;
    c->GotReleased();
}

void ZqdConnection::Unknown(ZqdConnection *c, Error *)
{
    // Functions other than commands are the client's own protocol mistakes;
    // the log has them, and nothing is owed in return.
    std::string func = Copy(c->GetVar(ZQTag::v_func));
    if (func.compare(0, sizeof CommandPrefix - 1, CommandPrefix) != 0)
        return;
    if (!c->RefusedAsBusy())
    {
        Error e;
        e.Set(MsgServer::UnknownCommand) << func.c_str() + (sizeof CommandPrefix - 1);
        c->SendMessage(e, 0);
    }
    c->Release();
}

void ZqdConnection::Failed(ZqdConnection *, Error *e)
{
    ErrorLog::Report(e);
}

// Ends the connection in the middle of a listing, the way a server that
// dies does, but without losing what was already sent: the records go out,
// the client sees the end of the stream after them, and whatever the client
// still sends is read and dropped, so that the system never answers it with
// a reset that could overtake the records.
void ZqdConnection::Vanish()
{
    int keep = dup(0);
    Disconnect();
    if (keep >= 0)
    {
        shutdown(keep, SHUT_WR);
        char drain[4096];
        for (;;)
        {
            ssize_t n = read(keep, drain, sizeof drain);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            break;
        }
    }
    _exit(VanishedStatus);
}
