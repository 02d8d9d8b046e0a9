// ClientApi: the facade forwards to its Client; the dictionary face goes
// through the connection's translating dictionary.

#include "stdhdrs.h"

#include "clientapi.h"
#include "client.h"
#include "clientapiuse.h"

ClientApi::ClientApi() : client(new Client), ui(nullptr), owner(), depth(0), inTurns(false) {}

ClientApi::ClientApi(ClientUser *i) : client(new Client), ui(i), owner(), depth(0), inTurns(false)
{
}

ClientApi::~ClientApi()
{
    // Copying is deleted in the class, so no second facade can free the same Client.
    delete client;
}

void ClientApi::HandOver()
{
    {
        Use use(this);
    }
    owner.store(std::thread::id());
}

void ClientApi::ShareInTurns()
{
    Use use(this);
    inTurns = true;
}

void ClientApi::SetTrans(int output, int content, int fnames, int dialog)
{
    Owned()->SetTrans(output, content, fnames, dialog);
}

void ClientApi::SetProtocol(const char *p, const char *v)
{
    Owned()->SetProtocol(p, v);
}

void ClientApi::SetProtocolV(const char *p)
{
    Owned()->SetProtocolV(p);
}

StrPtr *ClientApi::GetProtocol(const char *v)
{
    return v ? Owned()->GetProtocol(v) : nullptr;
}

void ClientApi::Init(Error *e)
{
    Owned()->Init(e);
}

void ClientApi::Run(const char *func, ClientUser *u)
{
    Owned()->Run(func, u);
}

void ClientApi::Run(const char *func)
{
    Owned()->Run(func, ui);
}

void ClientApi::RunTag(const char *func, ClientUser *u)
{
    Owned()->RunTag(func, u);
}

void ClientApi::WaitTag(ClientUser *u)
{
    Owned()->WaitTag(u);
}

void ClientApi::SendTag(const char *func, ClientUser *u)
{
    Owned()->SendTag(func, u);
}

int ClientApi::GetDescriptor()
{
    return Owned()->GetDescriptor();
}

int ClientApi::Pending()
{
    return Owned()->Pending();
}

int ClientApi::Final(Error *e)
{
    return Owned()->Final(e);
}

int ClientApi::Dropped()
{
    return Owned()->Dropped();
}

void ClientApi::SetTimeout(int seconds)
{
    Owned()->SetTimeout(seconds);
}

int ClientApi::GetTimeout() const
{
    return client->GetTimeout();
}

void ClientApi::SetTlsCa(const char *c)
{
    Owned()->SetTlsCa(c);
}

const StrPtr &ClientApi::GetTlsCa() const
{
    return client->GetTlsCa();
}

void ClientApi::Set(ClientSettingId id, const StrPtr *text)
{
    Owned()->Set(id, text);
}

void ClientApi::Set(ClientSettingId id, const char *text)
{
    Owned()->Set(id, text);
}

const StrPtr &ClientApi::Get(ClientSettingId id) const
{
    return client->Get(id);
}

void ClientApi::ResolveSettings()
{
    Owned()->ResolveSettings();
}

// The named setters and getters are the table's rows (clientsettings.h).
#define KESTRANA_SETTER(Name, id)                                                                  \
    void ClientApi::Set##Name(const char *c)                                                       \
    {                                                                                              \
        Owned()->Set(id, c);                                                                       \
    }                                                                                              \
    void ClientApi::Set##Name(const StrPtr *c)                                                     \
    {                                                                                              \
        Owned()->Set(id, c);                                                                       \
    }                                                                                              \
    const StrPtr &ClientApi::Get##Name() const                                                     \
    {                                                                                              \
        return client->Get(id);                                                                    \
    }
KESTRANA_STRING_SETTINGS(KESTRANA_SETTER)
#undef KESTRANA_SETTER

const StrPtr &ClientApi::GetOs() const
{
    return client->GetOs();
}

void ClientApi::DefineCharset(const char *c, Error *e)
{
    Owned()->DefineCharset(c, e);
}
void ClientApi::DefineClient(const char *c, Error *e)
{
    Owned()->DefineClient(c, e);
}
void ClientApi::DefineHost(const char *c, Error *e)
{
    Owned()->DefineHost(c, e);
}
void ClientApi::DefineLanguage(const char *c, Error *e)
{
    Owned()->DefineLanguage(c, e);
}
void ClientApi::DefinePassword(const char *c, Error *e)
{
    Owned()->DefinePassword(c, e);
}
void ClientApi::DefinePort(const char *c, Error *e)
{
    Owned()->DefinePort(c, e);
}
void ClientApi::DefineUser(const char *c, Error *e)
{
    Owned()->DefineUser(c, e);
}

StrPtr *ClientApi::VGetVar(const StrPtr &var)
{
    return Owned()->translated->GetVar(var);
}

void ClientApi::VSetVar(const StrPtr &var, const StrPtr &val)
{
    Owned()->translated->SetVar(var, val);
}
