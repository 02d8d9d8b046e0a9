// ClientApi: the facade forwards to its Client; the dictionary face goes
// through the connection's translating dictionary.

#include "stdhdrs.h"

#include "clientapi.h"
#include "client.h"

ClientApi::ClientApi() : client(new Client), ui(nullptr) {}

ClientApi::ClientApi(ClientUser *i) : client(new Client), ui(i) {}

ClientApi::~ClientApi()
{
    delete client;
}

void ClientApi::SetTrans(int output, int content, int fnames, int dialog)
{
    client->SetTrans(output, content, fnames, dialog);
}

void ClientApi::SetProtocol(const char *p, const char *v)
{
    client->SetProtocol(p, v);
}

void ClientApi::SetProtocolV(const char *p)
{
    client->SetProtocolV(p);
}

StrPtr *ClientApi::GetProtocol(const char *v)
{
    return v ? client->GetProtocol(v) : nullptr;
}

void ClientApi::Init(Error *e)
{
    client->Init(e);
}

void ClientApi::Run(const char *func, ClientUser *u)
{
    client->Run(func, u);
}

void ClientApi::Run(const char *func)
{
    client->Run(func, ui);
}

void ClientApi::RunTag(const char *func, ClientUser *u)
{
    client->RunTag(func, u);
}

void ClientApi::WaitTag(ClientUser *u)
{
    client->WaitTag(u);
}

void ClientApi::SendTag(const char *func, ClientUser *u)
{
    client->SendTag(func, u);
}

int ClientApi::GetDescriptor()
{
    return client->GetDescriptor();
}

int ClientApi::Pending()
{
    return client->Pending();
}

int ClientApi::Final(Error *e)
{
    return client->Final(e);
}

int ClientApi::Dropped()
{
    return client->Dropped();
}

void ClientApi::SetTimeout(int seconds)
{
    client->SetTimeout(seconds);
}

int ClientApi::GetTimeout() const
{
    return client->GetTimeout();
}

void ClientApi::SetTlsCa(const char *c)
{
    client->SetTlsCa(c);
}

const StrPtr &ClientApi::GetTlsCa() const
{
    return client->GetTlsCa();
}

void ClientApi::Set(ClientSettingId id, const StrPtr *text)
{
    client->Set(id, text);
}

void ClientApi::Set(ClientSettingId id, const char *text)
{
    client->Set(id, text);
}

const StrPtr &ClientApi::Get(ClientSettingId id) const
{
    return client->Get(id);
}

void ClientApi::ResolveSettings()
{
    client->ResolveSettings();
}

// The named setters and getters are the table's rows (clientsettings.h).
#define KESTRANA_SETTER(Name, id)                                                                  \
    void ClientApi::Set##Name(const char *c)                                                       \
    {                                                                                              \
        client->Set(id, c);                                                                        \
    }                                                                                              \
    void ClientApi::Set##Name(const StrPtr *c)                                                     \
    {                                                                                              \
        client->Set(id, c);                                                                        \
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
    client->DefineCharset(c, e);
}
void ClientApi::DefineClient(const char *c, Error *e)
{
    client->DefineClient(c, e);
}
void ClientApi::DefineHost(const char *c, Error *e)
{
    client->DefineHost(c, e);
}
void ClientApi::DefineLanguage(const char *c, Error *e)
{
    client->DefineLanguage(c, e);
}
void ClientApi::DefinePassword(const char *c, Error *e)
{
    client->DefinePassword(c, e);
}
void ClientApi::DefinePort(const char *c, Error *e)
{
    client->DefinePort(c, e);
}
void ClientApi::DefineUser(const char *c, Error *e)
{
    client->DefineUser(c, e);
}

StrPtr *ClientApi::VGetVar(const StrPtr &var)
{
    return client->translated->GetVar(var);
}

void ClientApi::VSetVar(const StrPtr &var, const StrPtr &val)
{
    client->translated->SetVar(var, val);
}
