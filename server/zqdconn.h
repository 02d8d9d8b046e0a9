// ZqdConnection: one client connection served by the test server zqd.
//
// zqd serves every connection in a process of its own, with the connection
// as the process's standard input (zqd.cc), so one ZqdConnection lives for
// the whole process and its handlers reach it through the Rpc the
// dispatcher hands them. What a client relies on from its server is set
// down in rpc/WIRE.md; this is the server's side of it:
//
// - "protocol": the client's opening message; its variable "tag" asks for
//   tagged output from then on.
// - "user-clients": the workspaces of the database, by name. Tagged: one
//   "client-FstatInfo" per record, carrying the fields the record has, in
//   the order client, Owner, Host, MapState, Update, Access, Root,
//   Description. Untagged: one informational "client-Message" per record.
// - "user-fstat": records map state 1 for the workspace named by the
//   command's "client" variable, in one transaction of its own, then warns
//   for each argument that no such file exists (the depot holds no files).
// - any other "user-" command: an error message.
//
// Every command ends with "release". Before it answers a command in the
// name of a user with a password, the server sends "client-Crypto" and
// checks the answer (users.h); a wrong answer gets MsgServer::BadPassword and
// the command does nothing. A user proven once stays proven for the rest of
// the connection. Listings are sent with flow control, so a long one waits
// for the client's acknowledgements. With compression on, the server
// switches the connection to compression as soon as it opens.
//
// Every message received is written to the message log before it is
// handled (messagelog.h). The database is opened at the first command that
// needs it. Failures of the database reach the client as error messages of
// the command; they never end the connection.
//
// Bounds: every wait on the client lasts at most the idle timeout (the
// endpoint's timeout, set by zqd.cc), after which the connection ends, and
// so does the opening of the connection (the TLS handshake) as a whole. A
// connection with busyWith set, one beyond the server's bound, answers every
// command with MsgServer::Busy. A connection with a lifetime is stopped,
// as by SIGTERM, that many seconds after it was accepted, and its process
// ends a grace of 5 s later whatever it is doing. SIGTERM or SIGINT, once
// the connection is open, ends it at once while it waits for the client's
// next message with nothing from the client at hand, and otherwise as soon
// as the message under way is answered; before it is open the signals have
// their default effect.
#pragma once

#include <string>
#include <vector>

#include "rpc.h"
#include "workspacedb.h"
#include "workspaces.h"

class MessageLog;
class UserTable;
struct RpcDispatch;

struct ZqdOptions
{
    std::string database;     // the workspace database (-d)
    std::string users;        // the users file (-u); empty: nobody has a password
    std::string log;          // the message log (--log); empty: none
    std::string listen;       // the TCP address (-p); empty with -i
    bool stdio = false;       // -i: serve the one connection on standard input
    bool compress = false;    // -z: switch every connection to compression
    int exitAfter = -1;       // --exit-after: vanish after so many listed records
    int exitAfterFstat = -1;  // --exit-after-fstat: vanish at the fstat after so many
    std::string tlsCert;      // --tls-cert: serve TLS with this certificate (PEM)
    std::string tlsKey;       // --tls-key: ... and this private key (PEM)
    int idleTimeout = 60;     // --idle-timeout: longest wait on the client (s); 0: none
    int maxConnections = 256; // --max-connections: connections served at once (-p)
    int busyWith = 0;         // > 0: one connection too many; refuse every command
    int lifetime = 0;         // --connection-lifetime: longest life of a connection (s); 0: none
};

// The function that carries the answer to the password challenge.
extern const char zqdLoginFunction[];

// The server's functions, stacked over the built-in ones.
extern const RpcDispatch zqdDispatch[];

class ZqdConnection : public Rpc
{
public:
    ZqdConnection(RpcService *service, const ZqdOptions &options, const UserTable &users,
                  MessageLog &log);

    // Accepts the connection and serves it until the client releases it for
    // good or it is lost. Returns the process's exit status: 0 after the
    // client's final release, 1 otherwise. `e` is set only when the
    // connection could not be opened at all.
    int Serve(Error *e);

    // The handlers of zqdDispatch.
    static void Protocol(ZqdConnection *c, Error *e);
    static void Clients(ZqdConnection *c, Error *e);
    static void Fstat(ZqdConnection *c, Error *e);
    static void Login(ZqdConnection *c, Error *e);
    static void Released(ZqdConnection *c, Error *e);
    static void Unknown(ZqdConnection *c, Error *e);
    static void Failed(ZqdConnection *c, Error *e);

    void LogReceived();

private:
    bool RefusedAsBusy();
    int BeginCommand(std::string &client);
    void ListWorkspaces();
    void RecordMapState(const std::string &client, const std::vector<std::string> &files);
    int Authorize(const std::string &user);
    void SendMessage(const Error &msg, int flowControlled);
    int OpenDb(Error *e);
    bool SendWorkspace(const WorkspaceRecord &record);
    void SendRecord(const WorkspaceRecord &record);
    void SendLine(const WorkspaceRecord &record);
    [[noreturn]] void Vanish();

    const ZqdOptions &options;
    const UserTable &users;
    MessageLog &log;
    WorkspaceDb db;
    int listed; // records sent by the listing under way

    int tagged;     // the client asked for tagged output
    int finished;   // the client's final release arrived
    int inCommand;  // a command is being answered
    int fstats;     // fstat commands received
    int challenged; // a password challenge awaits its answer
    int answered;   // ... and the answer has arrived
    std::string answer;
    std::string provenUser; // the user whose password was proven
};
