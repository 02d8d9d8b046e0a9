// The client's table of server callbacks and their handlers.
//
// While a command runs, the server drives the client with messages that each
// name a client function in "func". `clientDispatch` maps those names to the
// handlers below; the connection stacks it over the RPC layer's built-in
// table, so its "protocol" row hides the built-in one, and its
// "errorHandler" row is what the dispatch loop calls after a handler failed
// or a function was not found.
//
// Every handler reads the message through the connection, calls one
// operation of the callback object of the command being dispatched
// (Client::GetUi) and may answer the server. `e` is the connection's dispatch
// error, empty on entry: a handler leaves a failure there for the dispatch
// loop, or shows it itself through Client::OutputError and carries on.
//
// The file-side handlers (rows 1 to 18) that this client does not carry out
// fail the current command with an error naming the function, and touch no
// local file.
#pragma once

#include "export.h"
#include "rpcdispatch.h"

class Client;
class Error;

// 32 rows in the protocol's order, then a row with a null name.
extern KESTRANA_API const RpcDispatch clientDispatch[];

// The number of function rows in clientDispatch (without the end row).
const int clientDispatchRows = 32;

// File side (rows 1 to 18).
KESTRANA_API void clientOpenFile(Client *client, Error *e);
KESTRANA_API void clientWriteFile(Client *client, Error *e);
KESTRANA_API void clientCloseFile(Client *client, Error *e);
KESTRANA_API void clientDeleteFile(Client *client, Error *e);
KESTRANA_API void clientChmodFile(Client *client, Error *e);
KESTRANA_API void clientCheckFile(Client *client, Error *e);
KESTRANA_API void clientOpenMerge(Client *client, Error *e);
KESTRANA_API void clientWriteMerge(Client *client, Error *e);
KESTRANA_API void clientCloseMerge(Client *client, Error *e);
KESTRANA_API void clientSendFile(Client *client, Error *e);
KESTRANA_API void clientEditData(Client *client, Error *e);
KESTRANA_API void clientInputData(Client *client, Error *e);
KESTRANA_API void clientScanDir(Client *client, Error *e);
KESTRANA_API void clientPrompt(Client *client, Error *e);

// Output, errors, records, acknowledgements (rows 19 to 28).
KESTRANA_API void clientErrorPause(Client *client, Error *e);
KESTRANA_API void clientHandleError(Client *client, Error *e);
KESTRANA_API void clientMessage(Client *client, Error *e);
KESTRANA_API void clientOutputError(Client *client, Error *e);
KESTRANA_API void clientOutputInfo(Client *client, Error *e);
KESTRANA_API void clientOutputText(Client *client, Error *e);
KESTRANA_API void clientOutputBinary(Client *client, Error *e);
KESTRANA_API void clientFstatInfo(Client *client, Error *e);
KESTRANA_API void clientAck(Client *client, Error *e);

// The password challenge (row 29): answers "confirm" with "token" set to the
// MD5 of the server's token followed by the hashed password (md5.h).
KESTRANA_API void clientCrypto(Client *client, Error *e);

// Password store, protocol answer and the dispatch loop's error handler
// (rows 30 to 32).
KESTRANA_API void clientSetPassword(Client *client, Error *e);
KESTRANA_API void clientProtocol(Client *client, Error *e);
KESTRANA_API void clientFatalError(Client *client, Error *e);
