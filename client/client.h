// Client: one client connection to a Kestrana server.
//
// A Client is an Rpc bound to its own RpcService. It carries the client's
// table of server callbacks (clientservice.h), the connection settings that
// identify user, workspace, host and server, the server's answers to the
// protocol exchange, and a ring of the callback objects of the commands that
// have been sent and not yet completed.
//
// Life of a connection: construction (reads the nearest configuration file
// from the working directory upwards); Init (opens the connection and sends
// the protocol variables); any number of commands, each one message
// "user-<name>" answered by callbacks and one release; Final (sends
// "release2" and closes); destruction (a connection still open is released
// and closed as by Final, without reporting; replies still outstanding are
// not read).
//
// Settings: one table (clientsettings.h) names them. Each string setting is
// kept twice: what the application gave, and what it resolved to (the given
// text, else the configuration file and the environment, else the host, else
// a built-in default). Resolving happens at construction, on every change and
// once Init has connected, never in a getter: the getters are const and the
// reference one returns stays valid for the life of the Client. The timeout is a number of seconds instead: the application's, else
// ZQTIMEOUT's, else 0 (no bound); Init fails on a ZQTIMEOUT that is not one,
// and on a character set that CharSetCvt does not know.
//
// The ring: the server answers commands in the order they were sent, each
// answer ending in one release, so every Dispatch consumes the replies of
// exactly one command, and GetUi() (the oldest outstanding command's callback
// object) is the one every callback reports to. The ring has four slots, one
// always free, so at most three commands are outstanding when RunTag returns.
//
// Ownership: the Client owns its service, endpoint, transport, environment
// object, handle table and translating dictionaries. Callback objects are the
// application's; each must live until its Finished has been called.
#pragma once

#include "export.h"
#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "handler.h"
#include "filesys.h"
#include "rpc.h"
#include "rpcservice.h"
#include "clientsettings.h"

class ClientUser;
class CharSetCvt;
class Enviro;
class FileSys;

class KESTRANA_API Client : public Rpc
{
public:
    Client();
    ~Client() override;

    // Connection lifecycle.
    void Init(Error *e);
    void Run(const char *func, ClientUser *ui);
    void RunTag(const char *func, ClientUser *ui);
    void WaitTag(ClientUser *ui = nullptr);
    int Final(Error *e);

    // RunTag without its wait for the first answer, and written at once
    // (ClientApi::SendTag).
    void SendTag(const char *func, ClientUser *ui);

    // The poll loop's steps (clientpoll.h). AdvanceTag runs what has
    // arrived of the oldest outstanding command's answers without waiting
    // for more (Rpc::DispatchReady) and returns 1 once that command has
    // finished, its Finished called, or when none is outstanding.
    // AbandonTags drops the connection at once with `why` and finishes
    // every outstanding command.
    int AdvanceTag();
    void AbandonTags(const Error &why);

    // Character-set translation; the converters are installed by the
    // character-set side (clienttrans.cc). -2 stands for another argument's
    // code: dialog and content default to output, file names to content.
    void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2);

    // Protocol variables of the opening message, and further callback
    // tables over clientDispatch.
    void SetProtocol(const char *p, const char *v);
    void SetProtocolV(const char *p);
    void Dispatcher(const RpcDispatch *table) { service.Dispatcher(table); }

    // The server's answer to the protocol exchange: "server2" or "server"
    // give the protocol level in decimal, "nocase" gives "1" or null, any
    // other name null. The text is overwritten by the next call.
    StrPtr *GetProtocol(const StrPtr &var);
    StrPtr *GetProtocol(const char *var) { return GetProtocol(StrRef(var)); }

    // Settings (clientsettings.h). Set replaces what the application gave
    // for a setting (a null or empty text takes it back) and does what the
    // table's flags say: a new user or password waits for the server's
    // answer before the next command is sent, a new working directory looks
    // for the configuration file again from there (and resolves every
    // setting anew). The named setters, in both forms, are Set. Get is the
    // setting as it resolved: const, pure, and safe to read from another
    // thread while nothing sets or resolves.
    void Set(ClientSettingId id, const StrPtr *text);
    void Set(ClientSettingId id, const char *text);
    const StrPtr &Get(ClientSettingId id) const; // empty for the timeout

    // Resolves every setting again: what the application gave, else the
    // configuration file and the environment, else what the host tells,
    // else the table's fallback. Done at construction, by every Set, and by
    // Init once it has connected (the host may then fall back to the
    // connection's local address, and the environment may have changed).
    void ResolveSettings();

    void SetCharset(const char *c);
    void SetClient(const char *c);
    void SetCwd(const char *c);
    void SetHost(const char *c);
    void SetLanguage(const char *c);
    void SetPassword(const char *c);
    void SetPort(const char *c);
    void SetUser(const char *c);

    void SetCharset(const StrPtr *c);
    void SetClient(const StrPtr *c);
    void SetCwd(const StrPtr *c);
    void SetHost(const StrPtr *c);
    void SetLanguage(const StrPtr *c);
    void SetPassword(const StrPtr *c);
    void SetPort(const StrPtr *c);
    void SetUser(const StrPtr *c);

    // Seconds that bound the connect and every later wait on the server,
    // from the next Init on; 0 waits as long as the system does, a negative
    // value goes back to ZQTIMEOUT. GetTimeout gives what Init will use: 0
    // for a ZQTIMEOUT that is not a number of seconds (Init then fails).
    void SetTimeout(int seconds);
    int GetTimeout() const;

    // The longest timeout: a wait in milliseconds must fit an int.
    static constexpr int MaxTimeout = 1000000;

    // Persist a setting (Enviro::Set, which cannot store anything on Unix
    // and says so in e) and replace it, whatever e then holds.
    void DefineCharset(const char *c, Error *e);
    void DefineClient(const char *c, Error *e);
    void DefineHost(const char *c, Error *e);
    void DefineLanguage(const char *c, Error *e);
    void DefinePassword(const char *c, Error *e);
    void DefinePort(const char *c, Error *e);
    void DefineUser(const char *c, Error *e);

    // The settings as they resolved (Get). A user name never carries a
    // blank: each became an underscore.
    const StrPtr &GetCharset() const;
    const StrPtr &GetClient() const;
    const StrPtr &GetCwd() const;
    const StrPtr &GetHost() const;
    const StrPtr &GetLanguage() const;
    const StrPtr &GetOs() const;
    const StrPtr &GetPassword() const;
    const StrPtr &GetPort() const;
    const StrPtr &GetUser() const;

    // The PEM file of the CAs a "tls:" server must prove itself against:
    // the application's, else ZQTLSCA; empty: the system's store.
    void SetTlsCa(const char *c);
    const StrPtr &GetTlsCa() const;

    // Writes the connection's identity into the outgoing message: client,
    // cwd, host, language (when set), os, user, unicode (when translating).
    void GetEnv();

    // Answers the server with the function it named: re-sends the identity
    // for servers of level 5 or less, copies the received variables and
    // invokes `confirm`.
    void Confirm(const StrPtr *confirm);

    // Called at the start of most callbacks: empties the translation caches
    // so that no translated value outlives one callback.
    void NewHandler();

    // Positional arguments of the next command, through the translating
    // dictionary.
    void SetArgv(int argc, char *const *argv);
    void SetArgv(int argc, const char *const *argv);

    // Shows a failure of a callback's own without stopping the dispatch:
    // counts it, hands it to the callback object's HandleError and clears
    // it. An error that holds no failure is left alone.
    void OutputError(Error *e);

    // The callback object of the command whose replies are being dispatched;
    // a command run without one gets the default callbacks, so that what the
    // server sends is shown rather than followed through a null object.
    ClientUser *GetUi();

    void SetError() { ++errors; }
    int GetErrors() const { return errors; }

    void *GetClosure() { return closure; }
    void SetClosure(void *c) { closure = c; }

    // Appends a variable to the next outgoing message, first dropping any
    // cached translation of it.
    void VSetVar(const StrPtr &var, const StrPtr &val) override;

    // Slots in the ring of outstanding commands; one is always left free.
    static const int RingSlots = 4;

    // Used by the server-callback handlers (clientservice.cc) and the
    // file-transfer side.
    Handlers handles;

    CharSetCvt *contentToLocal;
    CharSetCvt *contentToServer;
    CharSetCvt *dialogToLocal;
    CharSetCvt *dialogToServer;

    StrDict *translated; // the connection itself unless translating
    StrDict *transfname; // the same for file names

    int xfiles; // server's "xfiles"; -1 until the server says
    int server; // server protocol level, from "server2", else "server"
    int nocase; // 1 if the server compares names without case
    void *closure;

private:
    // Sends the command and takes its slot in the ring, finishing the
    // oldest command when the ring is full.
    void StartTag(const char *func, ClientUser *ui);

    // Ends the oldest outstanding command, whose answers were dispatched:
    // empties its slot and calls its Finished. Returns its callback object.
    ClientUser *FinishOldest();

    // Releases the dictionaries and converters made by SetTrans, each shared
    // object once, and puts the fields back to no translation
    // (clienttrans.cc).
    void DeleteConverters();

    ClientUser *uis[RingSlots];
    int lowerTag;
    int upperTag;

public:
    int pipelineReady; // 1 once a dispatch finished; cleared by user/password changes

private:
    RpcService service;

public:
    int errors; // failures reported through the callbacks

private:
    // What the application gave for each string setting (empty: nothing),
    // and what each resolved to.
    StrBuf given[CS_STRINGS];
    StrBuf value[CS_STRINGS];
    StrBuf timeoutText; // ZQTIMEOUT as it resolved
    Enviro *enviro;
    int timeout; // the application's, -1 for none

    // Resolves one setting from what the application gave, the
    // environment object, the host and the table's fallback.
    void Resolve(ClientSettingId id);

    // The timeout Init uses; records MsgClient::BadTimeout for a bad
    // ZQTIMEOUT, under a first line that names the setting.
    int ResolveTimeout(Error *e) const;

    // Records MsgClient::UnknownCharset, with the names there are, for a
    // character set that is set and unknown, under a first line that names
    // ZQCHARSET when the set came from there.
    void CheckCharset(Error *e);

    // The settings Init checks before it connects: a configuration file
    // that could not be used, the character set, the timeout. Gives the
    // timeout; on a fault, e holds it under a first line naming what to
    // check.
    int CheckSettings(Error *e);

    // Adds the first line of a connection that failed: "check $ZQPORT"
    // unless the application set the port itself.
    void ConnectFailed(Error *e);

    int unicode; // set by SetTrans; every command then carries "unicode"
    StrNum protocolNum;
};

// The server's file-type text as a FileSysType: a null text is FST_TEXT; the
// first hexadecimal digit gives the base type and the executable bit, the
// second the line ending.
KESTRANA_API FileSysType LookupType(const StrPtr *type);

// A new file object for a file-transfer callback: the type from the message's
// "type", the path from "path" (through the file-name dictionary). Null with
// e set when "path" is missing. The caller owns the object.
KESTRANA_API FileSys *File(Client *client, Error *e);
