// ClientApi: the public face of the client kit.
//
// An application drives a connection through a ClientApi, its own ClientUser
// callback objects (clientuser.h) and Error objects. The facade owns one
// Client (client.h) and forwards almost everything to it: Init opens the
// connection, Run sends one command and dispatches the server's callbacks
// until the command is released, Final tells the server the client is done.
//
// Settings (port, user, client, host, password, charset, language, cwd, os,
// the TLS authorities; one table in clientsettings.h names them) resolve in
// this order: a value the application set, the configuration file named by
// ZQCONFIG, the process environment, a built-in fallback (the port's is
// "localhost:1666"). They resolve when the ClientApi is made, when one is
// set, when Init starts (and, for a host the system cannot name, once it has
// connected) and on ResolveSettings; the getters only read, so another thread
// may read them while nothing sets or resolves. A getter's reference stays
// valid for the life of the ClientApi; its text changes with the setting. The timeout, in seconds,
// bounds the connect and every wait on the server from the next Init on: the
// application's (SetTimeout), else ZQTIMEOUT, else 0, which waits as long as
// the system does. When it runs out the connection is dropped with an error
// that names the server and the seconds.
//
// The dictionary face: SetVar and SetArgv (an argument vector as main has
// it, or an array of string literals) before Run add named variables and
// positional arguments to the next command; GetVar inside a callback reads
// the message being dispatched. Both pass through the connection's
// translating dictionary when character-set translation is active.
//
// Ownership: the callback objects are the application's and must outlive
// their commands; destroying the ClientApi releases and closes a connection
// still open, as Final does, without reporting.
//
// Threads: distinct ClientApi objects may be used on different threads at
// once, each with its own ClientUser and Error objects. One ClientApi, and
// everything handed to it, is used by one thread at a time, and its
// callbacks run on the thread that called Run or WaitTag. A ClientApi
// belongs to the first thread that calls it; to pass it to another (a
// worker that runs a command, a pool's thread), its owner calls HandOver,
// and the other thread, once done, calls HandOver in its turn. A wrapper
// that lets any of its threads use one ClientApi in turn, ordering the
// calls itself, says so once with ShareInTurns. A build of the kit without
// NDEBUG checks at every call but the const getters (which any thread may
// call, as above) that it comes from the owner, and otherwise ends the
// process with a message that says so. The destructor may run on
// any thread that no other use overlaps. The process-wide
// state the kit keeps is safe to share between such threads: the debug
// levels and the trace sink (debug.h), error reports (errorlog.h), the
// interrupt cleanups (signaler.h), the cache of configuration files
// (enviro.h), the character-set tables and the making of files and
// temporary names. What stays on one thread, or is set before the others
// start: the error log's destination, the process-wide `enviro` and any one
// Enviro, CharSetCvt or FileSys object, FileSys::charSet, and changes to the
// process environment, which connections read as they look up settings.
#pragma once

#include <atomic>
#include <thread>

#include "export.h"
#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "clientsettings.h"

class Client;
class ClientUser;

class KESTRANA_API ClientApi : public StrDict
{
public:
    ClientApi();
    explicit ClientApi(ClientUser *ui);
    ~ClientApi() override;

    ClientApi(const ClientApi &) = delete;
    ClientApi &operator=(const ClientApi &) = delete;

    // The callback object that Run(const char *) uses.
    void SetUi(ClientUser *i) { ui = i; }

    // Character sets for output, file content, file names and edited forms;
    // -2 stands for another argument's code (see Client::SetTrans).
    void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2);

    // Protocol variables added to the opening message; they take effect at
    // the next Init. SetProtocolV splits "name=value" at the first '='.
    void SetProtocol(const char *p, const char *v);
    void SetProtocolV(const char *p);

    // The server's answer to the protocol exchange ("server2", "server",
    // "nocase"); null for any other name.
    StrPtr *GetProtocol(const char *v);

    // Gives this ClientApi up from the calling thread, which must own it:
    // the next thread that calls it owns it. The hand-over must come before
    // the other thread's first call (start that thread after it, or pass
    // the ClientApi through a queue or a join): it is no lock.
    void HandOver();

    // From now on the ClientApi belongs to a thread only while one of its
    // calls runs (callbacks included): any thread may call it between
    // calls, and the check stops a call that overlaps another thread's. For
    // a wrapper whose threads take turns under its own lock (the Python
    // module's Client); ordering the turns is the wrapper's part.
    void ShareInTurns();

    void Init(Error *e);
    void Run(const char *func, ClientUser *ui);
    void Run(const char *func); // with the remembered callback object
    void RunTag(const char *func, ClientUser *ui);
    void WaitTag(ClientUser *ui = nullptr);
    int Final(Error *e);

    // For a program that drives several connections from one thread.
    // SendTag sends a command as RunTag does, written at once, and returns
    // without waiting for an answer. Where RunTag would wait for the answer
    // (the first command, and the first after a change of user or
    // password), SendTag instead waits, before it sends, for the answers
    // still outstanding, so no command goes out in a name the server may
    // yet refuse. WaitTag(ui) collects the answer. GetDescriptor is the
    // descriptor to poll for the server's bytes, -1 when there is none to
    // poll (then WaitTag may wait); Pending is 1 while received bytes
    // already wait in the connection, which a poll does not show.
    void SendTag(const char *func, ClientUser *ui);
    int GetDescriptor();
    int Pending();

    // 1 when the connection has failed for good: a receive failure, or a
    // send failure with nothing left unacknowledged.
    int Dropped();

    // Any setting of the table by its id: Set replaces what the application
    // gave (null or empty takes it back, so the setting resolves from the
    // environment again); Get is the setting as it resolved (empty for the
    // timeout, which GetTimeout gives). The named setters below are Set.
    // A new user or password waits for the server's answer before another
    // command is sent; a new working directory, in either form, looks for
    // the configuration file again from there.
    void Set(ClientSettingId id, const StrPtr *text);
    void Set(ClientSettingId id, const char *text);
    const StrPtr &Get(ClientSettingId id) const;

    // Resolves every setting again, as Init does: for a program that
    // changed the environment and reads the settings before Init.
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

    // Seconds; a negative value goes back to ZQTIMEOUT (see Client).
    void SetTimeout(int seconds);
    int GetTimeout() const;

    // The PEM file of the CAs a "tls:" server must prove itself against, a
    // setting like the others: null or empty goes back to ZQTLSCA, and
    // without that to the system's store.
    void SetTlsCa(const char *c);
    const StrPtr &GetTlsCa() const;

    void DefineCharset(const char *c, Error *e);
    void DefineClient(const char *c, Error *e);
    void DefineHost(const char *c, Error *e);
    void DefineLanguage(const char *c, Error *e);
    void DefinePassword(const char *c, Error *e);
    void DefinePort(const char *c, Error *e);
    void DefineUser(const char *c, Error *e);

    const StrPtr &GetCharset() const;
    const StrPtr &GetClient() const;
    const StrPtr &GetCwd() const;
    const StrPtr &GetHost() const;
    const StrPtr &GetLanguage() const;
    const StrPtr &GetOs() const;
    const StrPtr &GetPassword() const;
    const StrPtr &GetPort() const;
    const StrPtr &GetUser() const;

    // The dictionary face: reads the message being dispatched, writes the
    // next outgoing message.
    StrPtr *VGetVar(const StrPtr &var) override;
    void VSetVar(const StrPtr &var, const StrPtr &val) override;

private:
    friend class ClientPoll; // steps the connection (clientpoll.h)
    class Use; // one call's use of the connection, which the check watches
    inline Use Owned();

    Client *client;
    ClientUser *ui;

    // The owner check, made in debug builds only but kept in every build so
    // that the layout does not depend on NDEBUG: the owning thread (none
    // while handed over), how deep its calls are nested, and whether the
    // ownership ends with its outermost call.
    std::atomic<std::thread::id> owner;
    int depth;
    bool inTurns;
};
