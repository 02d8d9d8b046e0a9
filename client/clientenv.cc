// Client settings: the strings that identify user, workspace, host and
// server, as the table of clientsettings.h names them; one setter, the
// Define operations, the resolving and the pure getters.
//
// Resolution order for a setting the application did not give: the
// environment object (configuration file named by ZQCONFIG, then the process
// environment), then what the host can tell, then a built-in fallback.

#include "stdhdrs.h"

#include <algorithm>

#include "charcvt.h"
#include "client.h"
#include "enviro.h"
#include "hostenv.h"
#include "msgclient.h"
#include "netaddr.h"
#include "pathsys.h"

// The server address used when nothing names one.
static const char defaultPort[] = "localhost:1666";

// Fallbacks for a host or a user the system cannot name.
static const char unknownHost[] = "nohost";
static const char unknownUser[] = "nouser";

// Flag of Rpc::GetAddress: the local address's name rather than its numbers.
static const int addressByName = 1;

// The variables the kit reads for a connection beyond the string settings.
static const char envTimeout[] = "ZQTIMEOUT";
static const char envConfig[] = "ZQCONFIG";

static const ClientSetting &Row(ClientSettingId id)
{
    return ClientSettings()[id];
}

void Client::Set(ClientSettingId id, const StrPtr *text)
{
    if (id < 0 || id >= CS_STRINGS || (Row(id).flags & CSF_HOST_ONLY))
        return;
    if (text)
        given[id].Set(text);
    else
        given[id].Clear();

    int flags = Row(id).flags;
    if (flags & CSF_RESETS_PIPELINE)
        pipelineReady = 0;
    if (flags & CSF_RESTARTS_CONFIG)
    {
        // Another directory may find another configuration file, which may
        // hold any setting.
        Resolve(id);
        enviro->Config(value[id]);
        ResolveSettings();
        return;
    }
    Resolve(id);
    // The workspace's default is the host's name.
    if (id == CS_HOST)
        Resolve(CS_CLIENT);
}

void Client::Set(ClientSettingId id, const char *text)
{
    if (text)
    {
        StrRef ref(text);
        Set(id, &ref);
    }
    else
        Set(id, (const StrPtr *)nullptr);
}

const StrPtr &Client::Get(ClientSettingId id) const
{
    static const StrRef none("");
    if (id < 0 || id >= CS_STRINGS)
        return none;
    return value[id];
}

// The named setters and getters are the table's rows.
#define KESTRANA_SETTER(Name, id)                                                                  \
    void Client::Set##Name(const char *c)                                                          \
    {                                                                                              \
        Set(id, c);                                                                                \
    }                                                                                              \
    void Client::Set##Name(const StrPtr *c)                                                        \
    {                                                                                              \
        Set(id, c);                                                                                \
    }                                                                                              \
    const StrPtr &Client::Get##Name() const                                                        \
    {                                                                                              \
        return value[id];                                                                          \
    }
KESTRANA_STRING_SETTINGS(KESTRANA_SETTER)
#undef KESTRANA_SETTER

const StrPtr &Client::GetOs() const
{
    return value[CS_OS];
}

void Client::SetTlsCa(const char *c)
{
    Set(CS_TLSCA, c);
}

const StrPtr &Client::GetTlsCa() const
{
    return value[CS_TLSCA];
}

// Persisting is the environment object's; replacing is Set's.
#define KESTRANA_DEFINE(Name, id)                                                                  \
    void Client::Define##Name(const char *c, Error *e)                                             \
    {                                                                                              \
        enviro->Set(Row(id).variable, c, e);                                                       \
        Set(id, c);                                                                                \
    }
KESTRANA_DEFINE(Charset, CS_CHARSET)
KESTRANA_DEFINE(Client, CS_CLIENT)
KESTRANA_DEFINE(Host, CS_HOST)
KESTRANA_DEFINE(Language, CS_LANGUAGE)
KESTRANA_DEFINE(Password, CS_PASSWORD)
KESTRANA_DEFINE(Port, CS_PORT)
KESTRANA_DEFINE(User, CS_USER)
#undef KESTRANA_DEFINE

void Client::Resolve(ClientSettingId id)
{
    StrBuf &v = value[id];
    if (given[id].Length())
        v.Set(given[id]);
    else
    {
        v.Clear();
        const char *variable = Row(id).variable;
        if (*variable)
            if (const char *found = enviro->Get(variable))
                v.Set(found);
    }
    if (v.Length() && id != CS_USER)
        return;

    switch (id)
    {
    case CS_CLIENT:
    {
        // The workspace defaults to the host's name without its domain; a
        // name that starts with a dot has nothing before it and is taken
        // whole.
        const StrPtr &h = value[CS_HOST];
        const char *dot = (const char *)memchr(h.Text(), '.', h.Length());
        int len = dot && dot != h.Text() ? (int)(dot - h.Text()) : h.Length();
        v.Set(h.Text(), len);
        break;
    }
    case CS_CWD:
        HostEnv().GetCwd(v);
        break;
    case CS_HOST:
        if (!HostEnv().GetHost(v))
            v.Clear();
        // Without a name from the host, an open connection can still tell
        // which address we speak from.
        if (!v.Length())
            if (StrPtr *local = GetAddress(addressByName))
                v.Set(local);
        if (!v.Length())
            v.Set(unknownHost);
        break;
    case CS_OS:
        v.Set(PathSys::GetOS());
        break;
    case CS_PORT:
        v.Set(defaultPort);
        break;
    case CS_USER:
    {
        if (!v.Length() && !HostEnv().GetUser(v))
            v.Clear();
        if (!v.Length())
            v.Set(unknownUser);
        // A user name never carries blanks: each one becomes an underscore,
        // whoever set the name.
        char *p = v.Text();
        std::replace(p, p + v.Length(), ' ', '_');
        break;
    }
    default:
        break;
    }
}

void Client::ResolveSettings()
{
    // The program may have changed its environment since it was read.
    enviro->Forget();
    // The host before the workspace, whose default it is.
    for (int id = 0; id < CS_STRINGS; ++id)
        if (id != CS_CLIENT)
            Resolve(ClientSettingId(id));
    Resolve(CS_CLIENT);

    timeoutText.Clear();
    if (const char *text = enviro->Get(envTimeout))
        timeoutText.Set(text);
}

void Client::SetTimeout(int seconds)
{
    // The limit by value: std::min takes references, and a reference to the
    // constant needs it defined, which makes the library export it.
    timeout = seconds < 0 ? -1 : std::min(seconds, int(MaxTimeout));
}

// A timeout text is all decimal digits, no sign, no unit, at most MaxTimeout.
static bool ParseTimeout(const char *text, int *seconds)
{
    long long value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        value = value * 10 + (*p - '0');
        if (value > Client::MaxTimeout)
            return false;
    }
    if (p == text || *p)
        return false;
    *seconds = (int)value;
    return true;
}

int Client::ResolveTimeout(Error *e) const
{
    if (timeout >= 0)
        return timeout;

    const char *text = timeoutText.Length() ? timeoutText.Text() : nullptr;
    int seconds = 0;
    if (text && !ParseTimeout(text, &seconds))
    {
        e->Set(MsgClient::BadTimeout) << text << MaxTimeout;
        e->Set(MsgClient::ConnectCheck) << envTimeout;
        return 0;
    }
    return seconds;
}

int Client::CheckSettings(Error *e)
{
    if (const Error *config = enviro->ConfigError())
    {
        *e = *config;
        e->Set(MsgClient::ConnectCheck) << envConfig;
        return 0;
    }
    CheckCharset(e);
    if (e->Test())
        return 0;
    return ResolveTimeout(e);
}

void Client::ConnectFailed(Error *e)
{
    // The address the program gave is its own business: the hint points at
    // the setting only when the address came from there (or from nowhere).
    if (given[CS_PORT].Length())
        e->Set(MsgClient::ConnectFailed);
    else
        e->Set(MsgClient::Connect);
}

int Client::GetTimeout() const
{
    Error ignored;
    return ResolveTimeout(&ignored);
}

// The names CharSetCvt::Lookup knows, for the error that lists them.
static const char *const charsetNames[] = {
    "none", "utf8", "iso8859-1", "utf16", "shiftjis", "eucjp", "winansi", "winoem",
};

void Client::CheckCharset(Error *e)
{
    const StrPtr &name = GetCharset();
    if (!name.Length() || CharSetCvt::Lookup(name.Text()) != CharSetCvt::CS_NOTFOUND)
        return;

    StrBuf names;
    for (const char *n : charsetNames)
    {
        if (names.Length())
            names.Append(", ");
        names.Append(n);
    }
    StrBuf shown;
    NetErrorName(name.Text(), &shown);
    e->Set(MsgClient::UnknownCharset) << shown << names;
    if (given[CS_CHARSET].Length())
        e->Set(MsgClient::ConnectFailed);
    else
        e->Set(MsgClient::ConnectCheck) << Row(CS_CHARSET).variable;
}

