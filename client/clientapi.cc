// ClientApi: the facade forwards to its Client; the dictionary face goes
// through the connection's translating dictionary.

#include "stdhdrs.h"

#include "clientapi.h"
#include "client.h"

// Each ClientApi creates its own Client and keeps it until destruction, so settings and connection
// state live there and this layer stores just the callback pointer. Calls pass straight through,
// with results and errors coming back as the Client produced them. The exceptions are a null check
// on protocol names, the remembered callback object for the short Run, and variables, which go to
// whichever dictionary the Client currently translates with. This constructor leaves the callback
// pointer null, so SetUi must come before the short Run.
ClientApi::ClientApi() : client(new Client), ui(nullptr) {}

ClientApi::ClientApi(ClientUser *i) : client(new Client), ui(i) {}

ClientApi::~ClientApi()
{
    // Copying is deleted in the class, so no second facade can free the same Client.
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
    // A null name gets the same null answer as an unknown one and never reaches the Client.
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
    // The pointer is read at each call, so a SetUi between two commands affects the second.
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
    // Negative values are stored as -1, meaning unset; values above Client::MaxTimeout are cut to
    // it.
    client->SetTimeout(seconds);
}

int ClientApi::GetTimeout()
{
    // With no timeout set here, a malformed ZQTIMEOUT such as "30s" reads as 0, because the parse
    // error is discarded.
    return client->GetTimeout();
}

void ClientApi::SetTlsCa(const char *c)
{
    client->SetTlsCa(c);
}

StrPtr &ClientApi::GetTlsCa()
{
    return client->GetTlsCa();
}

void ClientApi::SetCharset(const char *c)
{
    client->SetCharset(c);
}
void ClientApi::SetClient(const char *c)
{
    client->SetClient(c);
}
void ClientApi::SetCwd(const char *c)
{
    client->SetCwd(c);
}
void ClientApi::SetHost(const char *c)
{
    client->SetHost(c);
}
void ClientApi::SetLanguage(const char *c)
{
    client->SetLanguage(c);
}
void ClientApi::SetPassword(const char *c)
{
    client->SetPassword(c);
}
void ClientApi::SetPort(const char *c)
{
    client->SetPort(c);
}
void ClientApi::SetUser(const char *c)
{
    client->SetUser(c);
}

void ClientApi::SetCharset(const StrPtr *c)
{
    client->SetCharset(c);
}
void ClientApi::SetClient(const StrPtr *c)
{
    client->SetClient(c);
}
void ClientApi::SetCwd(const StrPtr *c)
{
    // Unlike the plain text overload, this one also passes the directory to the environment
    // object's Config.
    client->SetCwd(c);
}
void ClientApi::SetHost(const StrPtr *c)
{
    client->SetHost(c);
}
void ClientApi::SetLanguage(const StrPtr *c)
{
    client->SetLanguage(c);
}
void ClientApi::SetPassword(const StrPtr *c)
{
    client->SetPassword(c);
}
void ClientApi::SetPort(const StrPtr *c)
{
    client->SetPort(c);
}
void ClientApi::SetUser(const StrPtr *c)
{
    client->SetUser(c);
}

void ClientApi::DefineCharset(const char *c, Error *e)
{
    // The Define calls write to the environment object first and then set the value here, even if
    // that write reported an error.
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

StrPtr &ClientApi::GetCharset()
{
    return client->GetCharset();
}
StrPtr &ClientApi::GetClient()
{
    // A name derived from the host is stored: "build7.lab" gives "build7", and a later SetHost
    // does not change it.
    return client->GetClient();
}
StrPtr &ClientApi::GetCwd()
{
    return client->GetCwd();
}
StrPtr &ClientApi::GetHost()
{
    return client->GetHost();
}
StrPtr &ClientApi::GetLanguage()
{
    return client->GetLanguage();
}
StrPtr &ClientApi::GetOs()
{
    return client->GetOs();
}
StrPtr &ClientApi::GetPassword()
{
    return client->GetPassword();
}
StrPtr &ClientApi::GetPort()
{
    return client->GetPort();
}
StrPtr &ClientApi::GetUser()
{
    // Blanks are replaced in the stored setting itself, so "build bot" becomes "build_bot".
    return client->GetUser();
}

StrPtr *ClientApi::VGetVar(const StrPtr &var)
{
    // Without translation, this pointer is the Client itself, so the lookup reads the connection's
    // variables unconverted.
    return client->translated->GetVar(var);
}

void ClientApi::VSetVar(const StrPtr &var, const StrPtr &val)
{
    client->translated->SetVar(var, val);
}
