// Client: connection lifecycle, the ring of outstanding commands, the
// identity variables of every command, and the helpers of the callbacks.
// The settings and their resolution are in clientenv.cc, the character-set
// seam in clienttrans.cc.

#include "stdhdrs.h"

#include "client.h"
#include "clientservice.h"
#include "clientuser.h"
#include "enviro.h"
#include "filesys.h"
#include "msgclient.h"
#include "msgrpc.h"
#include "netendpoint.h"
#include "nettls.h"
#include "transdict.h"
#include "zqtags.h"

// The client's protocol level, sent in the opening message.
static const char clientProtocolLevel[] = "54";

// Servers up to this protocol level forget the identity between the
// messages of one command: an answer to them carries it again.
static const int oldServerLevel = 5;

// Every command travels as "user-" followed by its name.

// The built-in "exit" ends the process that receives it. A server must not
// be able to end the process of an application built on the kit, so to a
// client it is a function it does not carry out: the command fails.
static void clientRefuseExit(Client *, Error *e)
{
    e->Set(MsgRpc::UnReg) << ZQTag::p_exit;
}

static const RpcDispatch clientRefused[] = {
    {ZQTag::p_exit, RpcDispatchAs<Client, clientRefuseExit>},
    {nullptr, nullptr},
};

Client::Client()
    : Rpc(&service), contentToLocal(nullptr), contentToServer(nullptr), dialogToLocal(nullptr),
      dialogToServer(nullptr), translated(this), transfname(this), xfiles(-1), server(0), nocase(0),
      closure(nullptr), uis(), lowerTag(0), upperTag(0), pipelineReady(0), errors(0),
      enviro(new Enviro), timeout(-1), unicode(0)
{
    // The configuration file that supplies defaults is the one found from
    // the working directory when the connection is made.
    Resolve(CS_CWD);
    enviro->Config(value[CS_CWD]);
    ResolveSettings();
    service.Dispatcher(clientDispatch);
    service.Dispatcher(clientRefused);
    service.SetProtocol(ZQTag::v_cmpfile);
    service.SetProtocol(ZQTag::v_client, clientProtocolLevel);
}

Client::~Client()
{
    // A connection still open says goodbye as Final does. Closing after a
    // receive waits for the peer to speak or close first, and a server that
    // waits for the next command would never do either: without the
    // release, destroying a connection after a command would hang.
    if (GetAddress(0))
        ReleaseFinal();

    // Close while the service and the settings are still alive; the Rpc
    // part's own disconnect then finds nothing left to do.
    Disconnect();

    DeleteConverters();
    delete enviro;
}

void Client::Init(Error *e)
{
    int seconds = 0;
    if (!e->Test())
    {
        // The environment may have changed since the settings last
        // resolved.
        ResolveSettings();
        // A setting at fault is named by the error itself.
        seconds = CheckSettings(e);
        if (e->Test())
            return;
        service.SetEndpoint(GetPort().Text(), e);
        service.GetEndpoint()->SetTimeout(seconds);
        if (NetTlsEndPoint *tls = dynamic_cast<NetTlsEndPoint *>(service.GetEndpoint()))
            tls->SetTrustFile(GetTlsCa().Text());
    }
    if (!e->Test())
        Connect(e);
    if (e->Test())
    {
        ConnectFailed(e);
        return;
    }
    // A host the system cannot name is the connection's local address,
    // known only now.
    if (!given[CS_HOST].Length())
    {
        Resolve(CS_HOST);
        Resolve(CS_CLIENT);
    }
}

void Client::Run(const char *func, ClientUser *ui)
{
    RunTag(func, ui);
    WaitTag(nullptr);
}

void Client::RunTag(const char *func, ClientUser *ui)
{
    StartTag(func, ui);

    // Until one dispatch has completed (and again after the identity
    // changed), commands are not pipelined: the first answer may refuse the
    // user, and later commands must not be sent in its name meanwhile.
    if (!pipelineReady)
        WaitTag(nullptr);
}

void Client::SendTag(const char *func, ClientUser *ui)
{
    // The same rule as RunTag's, kept before sending rather than after.
    if (!pipelineReady && lowerTag != upperTag)
        WaitTag(nullptr);
    StartTag(func, ui);
    Flush();
}

void Client::StartTag(const char *func, ClientUser *ui)
{
    uis[upperTag] = ui;
    if (ui)
    {
        ui->varList = this;
        ui->enviro = enviro;
    }

    StrBuf name;
    name << ZQTag::userPrefix << (func ? func : ZQTag::u_help);

    GetEnv();
    Invoke(name.Text());

    // A full ring would look empty: make room by finishing the oldest.
    int next = (upperTag + 1) % RingSlots;
    if (next == lowerTag)
        WaitTag(uis[next]);
    upperTag = next;
}

void Client::WaitTag(ClientUser *ui)
{
    while (lowerTag != upperTag)
    {
        Dispatch();
        ClientUser *done = FinishOldest();
        if (done == ui && ui)
            break;
    }

    // Commands still outstanding will be answered without another word
    // from us: the peer may need the acknowledgements Dispatch held back.
    if (lowerTag != upperTag)
        Flush();
}

ClientUser *Client::FinishOldest()
{
    pipelineReady = 1;

    // The slot is emptied: a callback that arrives between commands
    // must not reach a finished command's object, which may be gone,
    // once the ring wraps round to its slot.
    ClientUser *done = uis[lowerTag];
    uis[lowerTag] = nullptr;
    if (done)
        done->Finished();
    lowerTag = (lowerTag + 1) % RingSlots;
    return done;
}

int Client::AdvanceTag()
{
    if (lowerTag == upperTag)
        return 1;
    if (!DispatchReady())
        return 0;
    FinishOldest();
    if (lowerTag != upperTag)
        Flush();
    return 1;
}

void Client::AbandonTags(const Error &why)
{
    Abandon(why);
    while (lowerTag != upperTag)
        FinishOldest();
}

ClientUser *Client::GetUi()
{
    static ClientUser defaultUi;
    return uis[lowerTag] ? uis[lowerTag] : &defaultUi;
}

int Client::Final(Error *e)
{
    ReleaseFinal();
    Disconnect();

    if (!e->Test())
        *e = *IoError();

    return e->Test() || errors ? 1 : 0;
}

void Client::SetProtocol(const char *p, const char *v)
{
    if (p)
        service.SetProtocol(p, v ? v : "");
}

void Client::SetProtocolV(const char *p)
{
    if (p)
        service.SetProtocolV(p);
}

StrPtr *Client::GetProtocol(const StrPtr &var)
{
    if (var == ZQTag::v_server2 || var == ZQTag::v_server)
    {
        protocolNum.Set(server);
        return &protocolNum;
    }
    if (var == ZQTag::v_nocase && nocase)
    {
        protocolNum.Set(1);
        return &protocolNum;
    }
    return nullptr;
}

void Client::GetEnv()
{
    // The language is resolved first: it decides whether it is sent.
    const StrPtr &lang = GetLanguage();

    translated->SetVar(ZQTag::v_client, GetClient());
    translated->SetVar(ZQTag::v_cwd, GetCwd());
    SetVar(ZQTag::v_host, GetHost());
    if (lang.Length())
        translated->SetVar(ZQTag::v_language, lang);
    SetVar(ZQTag::v_os, GetOs());
    translated->SetVar(ZQTag::v_user, GetUser());
    if (unicode)
        SetVar(ZQTag::v_unicode);
}

void Client::Confirm(const StrPtr *confirm)
{
    if (server <= oldServerLevel)
        GetEnv();
    CopyVars();
    Invoke(confirm->Text());
}

void Client::NewHandler()
{
    // A translating dictionary caches the local-character-set values of the
    // current message; they must not outlive it.
    if (translated != this)
        static_cast<TransDict *>(translated)->Clear();
    if (transfname != this && transfname != translated)
        static_cast<TransDict *>(transfname)->Clear();
}

void Client::VSetVar(const StrPtr &var, const StrPtr &val)
{
    // A value written past the translating dictionary must not be shadowed
    // by a stale cached one.
    if (translated != this)
        translated->RemoveVar(var.Text());
    Rpc::VSetVar(var, val);
}

void Client::SetArgv(int argc, char *const *argv)
{
    translated->SetArgv(argc, argv);
}

void Client::SetArgv(int argc, const char *const *argv)
{
    translated->SetArgv(argc, argv);
}

void Client::OutputError(Error *e)
{
    if (!e->Test())
        return;
    ++errors;
    GetUi()->HandleError(e);
    e->Clear();
}

// One character of the server's file-type text as a hexadecimal digit. The
// server sends upper-case digits; anything else lands outside 0..15 and so
// selects the binary default.
static unsigned HexDigit(char c)
{
    unsigned d = c <= '9' ? (unsigned)(c - '0') : (unsigned)(c - 'A' + 10);
    return d & 0xFF;
}

FileSysType LookupType(const StrPtr *type)
{
    if (!type)
        return FST_TEXT;

    unsigned d0 = type->Length() > 0 ? HexDigit(type->Text()[0]) : 0;
    unsigned d1 = type->Length() > 1 ? HexDigit(type->Text()[1]) : 0;

    int t;
    switch (d0 & ~2u)
    {
    case 0:
        t = FST_TEXT;
        break;
    case 4:
        t = FST_SYMLINK;
        break;
    case 5:
        t = FST_RESOURCE;
        break;
    case 8:
        t = FST_UNICODE;
        break;
    case 9:
        t = FST_TEXT | FST_L_LF;
        break;
    case 12:
        t = FST_TEXT | FST_M_APPLE;
        break;
    case 13:
        t = FST_BINARY | FST_M_APPLE;
        break;
    default:
        t = FST_BINARY;
        break;
    }

    if (d0 & 2)
        t |= FST_M_EXEC;

    if (!(t & FST_L_MASK))
    {
        switch (d1)
        {
        case 1:
            t |= FST_L_LF;
            break;
        case 2:
            t |= FST_L_CR;
            break;
        case 3:
            t |= FST_L_CRLF;
            break;
        case 4:
            t |= FST_L_LFCRLF;
            break;
        default:
            break;
        }
    }

    return (FileSysType)t;
}

FileSys *File(Client *client, Error *e)
{
    StrPtr *path = client->transfname->GetVar(ZQTag::v_path, e);
    StrPtr *type = client->GetVar(ZQTag::v_type);

    if (e->Test())
        return nullptr;

    FileSys *f = client->GetUi()->File(LookupType(type));
    if (f)
        f->Set(*path);
    return f;
}
