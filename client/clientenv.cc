// Client settings: the nine strings that identify user, workspace, host and
// server, their setters, Define operations and resolving getters.
//
// Resolution order for a setting that is still empty: the environment object
// (configuration file named by ZQCONFIG, then the process environment), then
// what the host can tell, then a built-in fallback. What a getter finds is
// stored, so it is looked up once; an empty result is looked up again next
// time.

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

// The names under which the environment object knows the settings.
static const char envCharset[] = "ZQCHARSET";
static const char envClient[] = "ZQCLIENT";
static const char envHost[] = "ZQHOST";
static const char envLanguage[] = "ZQLANGUAGE";
static const char envPassword[] = "ZQPASSWD";
static const char envPort[] = "ZQPORT";
static const char envUser[] = "ZQUSER";
static const char envTimeout[] = "ZQTIMEOUT";
static const char envTlsCa[] = "ZQTLSCA";
static const char envConfig[] = "ZQCONFIG";

// The one way a setting takes a text: a null pointer empties it.
static void Assign(StrBuf &setting, const char *c)
{
    if (c)
        setting.Set(c);
    else
        setting.Clear();
}

static void Assign(StrBuf &setting, const StrPtr *c)
{
    if (c)
        setting.Set(c);
    else
        setting.Clear();
}

// Fills an empty setting from the environment object, if it knows the name.
static void Lookup(StrBuf &setting, Enviro *enviro, const char *name)
{
    if (setting.Length())
        return;
    if (const char *v = enviro->Get(name))
        setting.Set(v);
}

void Client::SetCharset(const char *c)
{
    Assign(charset, c);
    charsetFromApp = charset.Length() > 0;
}
void Client::SetClient(const char *c)
{
    Assign(client, c);
}
void Client::SetCwd(const char *c)
{
    Assign(cwd, c);
}
void Client::SetHost(const char *c)
{
    Assign(host, c);
}
void Client::SetLanguage(const char *c)
{
    Assign(language, c);
}
void Client::SetPort(const char *c)
{
    Assign(port, c);
    portFromApp = port.Length() > 0;
}

void Client::SetPassword(const char *c)
{
    Assign(password, c);
    pipelineReady = 0;
}

void Client::SetUser(const char *c)
{
    Assign(user, c);
    pipelineReady = 0;
}

void Client::SetCharset(const StrPtr *c)
{
    Assign(charset, c);
    charsetFromApp = charset.Length() > 0;
}
void Client::SetClient(const StrPtr *c)
{
    Assign(client, c);
}
void Client::SetHost(const StrPtr *c)
{
    Assign(host, c);
}
void Client::SetLanguage(const StrPtr *c)
{
    Assign(language, c);
}
void Client::SetPort(const StrPtr *c)
{
    Assign(port, c);
    portFromApp = port.Length() > 0;
}

void Client::SetCwd(const StrPtr *c)
{
    Assign(cwd, c);
    enviro->Config(cwd);
}

void Client::SetPassword(const StrPtr *c)
{
    Assign(password, c);
    pipelineReady = 0;
}

void Client::SetUser(const StrPtr *c)
{
    Assign(user, c);
    pipelineReady = 0;
}

void Client::DefineCharset(const char *c, Error *e)
{
    enviro->Set(envCharset, c, e);
    SetCharset(c);
}

void Client::DefineClient(const char *c, Error *e)
{
    enviro->Set(envClient, c, e);
    SetClient(c);
}

void Client::DefineHost(const char *c, Error *e)
{
    enviro->Set(envHost, c, e);
    SetHost(c);
}

void Client::DefineLanguage(const char *c, Error *e)
{
    enviro->Set(envLanguage, c, e);
    SetLanguage(c);
}

void Client::DefinePassword(const char *c, Error *e)
{
    enviro->Set(envPassword, c, e);
    SetPassword(c);
}

void Client::DefinePort(const char *c, Error *e)
{
    enviro->Set(envPort, c, e);
    SetPort(c);
}

void Client::DefineUser(const char *c, Error *e)
{
    enviro->Set(envUser, c, e);
    SetUser(c);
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

int Client::ResolveTimeout(Error *e)
{
    if (timeout >= 0)
        return timeout;

    const char *text = enviro->Get(envTimeout);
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
    if (portFromApp)
        e->Set(MsgClient::ConnectFailed);
    else
        e->Set(MsgClient::Connect);
}

int Client::GetTimeout()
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
    if (charsetFromApp)
        e->Set(MsgClient::ConnectFailed);
    else
        e->Set(MsgClient::ConnectCheck) << envCharset;
}

StrPtr &Client::GetCharset()
{
    Lookup(charset, enviro, envCharset);
    return charset;
}

StrPtr &Client::GetClient()
{
    Lookup(client, enviro, envClient);
    if (client.Length())
        return client;

    // The workspace defaults to the host's name without its domain; a name
    // that starts with a dot has nothing before it and is taken whole.
    const StrPtr &h = GetHost();
    const char *dot = (const char *)memchr(h.Text(), '.', h.Length());
    int len = dot && dot != h.Text() ? (int)(dot - h.Text()) : h.Length();
    client.Set(h.Text(), len);
    return client;
}

StrPtr &Client::GetCwd()
{
    if (!cwd.Length())
        HostEnv().GetCwd(cwd);
    return cwd;
}

StrPtr &Client::GetHost()
{
    Lookup(host, enviro, envHost);
    if (host.Length())
        return host;

    if (!HostEnv().GetHost(host))
        host.Clear();
    if (host.Length())
        return host;

    // Without a name from the host, an open connection can still tell
    // which address we speak from.
    if (StrPtr *local = GetAddress(addressByName))
        host.Set(local);
    if (!host.Length())
        host.Set(unknownHost);
    return host;
}

StrPtr &Client::GetLanguage()
{
    Lookup(language, enviro, envLanguage);
    return language;
}

StrPtr &Client::GetOs()
{
    if (!os.Length())
        os.Set(PathSys::GetOS());
    return os;
}

StrPtr &Client::GetPassword()
{
    Lookup(password, enviro, envPassword);
    return password;
}

StrPtr &Client::GetPort()
{
    Lookup(port, enviro, envPort);
    if (!port.Length())
        port.Set(defaultPort);
    return port;
}

StrPtr &Client::GetUser()
{
    Lookup(user, enviro, envUser);
    if (!user.Length() && !HostEnv().GetUser(user))
        user.Clear();
    if (!user.Length())
        user.Set(unknownUser);

    // A user name never carries blanks: each one becomes an underscore,
    // whoever set the name.
    char *p = user.Text();
    std::replace(p, p + user.Length(), ' ', '_');
    return user;
}

void Client::SetTlsCa(const char *c)
{
    Assign(tlsCa, c);
}

StrPtr &Client::GetTlsCa()
{
    Lookup(tlsCa, enviro, envTlsCa);
    return tlsCa;
}
