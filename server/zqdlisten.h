// The TCP side of zqd (-p): listening, a process per connection, the bound
// on connections, and stopping.
//
// ServeTcp listens on the address of ZqdOptions::listen, prints "zqd
// listening on ADDRESS:PORT" as its first line of standard output (port 0
// picks a free port, which the line shows), then serves each connection in a
// child process of its own, with the connection as the child's standard
// input, by calling `serve`. At most ZqdOptions::maxConnections children
// serve at once; a connection beyond them is still answered, by a child that
// refuses every command with MsgServer::Busy (ZqdOptions::busyWith set) for
// 5 s at most in all, while few such children run. Past them the listening
// process writes the same refusal itself and reads the connection until the
// client closes it, for 5 s at most, so that no refused client is reset
// before it reads why; over TLS, whose refusal needs a handshake, or past
// 256 such connections, a new connection waits in the kernel's queue until
// a refusal ends. So the number of processes stays bounded whatever the
// clients do. Every child gets ZqdOptions::lifetime (zqdconn.h).
//
// SIGTERM or SIGINT stops the server: it stops accepting, passes the signal
// on to every child (a child ends at once while it waits for its client, and
// after the command under way otherwise, see zqdconn.h), gives them
// ShutdownGraceSeconds to end, kills those that remain, and returns 0.
//
// A listening address without a host listens on the loopback interface
// only, since the server checks no password but those of its users file;
// name the host (0.0.0.0 for every interface) to serve other machines.
#pragma once

#include <functional>

struct ZqdOptions;
class Error;

// Seconds that busy connections get to end once the server is told to stop.
const int ShutdownGraceSeconds = 5;

// Returns the server's exit status once it has stopped: 0, or 1 when
// accepting fails for good; -1, with `e` set, when it cannot listen. `serve`
// runs in the child with the options to serve by and returns the child's
// exit status.
int ServeTcp(const ZqdOptions &options, const std::function<int(const ZqdOptions &)> &serve,
             Error *e);
