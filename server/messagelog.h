// MessageLog: zqd's record of every message it receives (--log FILE), for
// tests and for watching a client at work.
//
// One line per message:
//
//     <pid> <func> name=value ... #0=value #1=value ...
//
// Each connection is served by a process of its own, so <pid> tells the
// connections apart. The named variables follow in the order they arrived
// ("func" itself left out), then the positional values numbered from 0.
// Bytes outside printable ASCII, blanks and backslashes (and '=' inside a
// name) are written as \xNN, so a line splits at blanks and each item at its
// first '='. The value of a variable named "token" is never written, since
// it answers the password challenge: "(hidden)" stands in its place.
//
// Lines are appended with one write each to a file opened for appending, so
// the servers of concurrent connections can share one log without mixing
// their lines.
#pragma once

class Error;
class Rpc;

class MessageLog
{
public:
    MessageLog() : fd(-1) {}
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    // Opens (creating, mode 0600) the file for appending, refusing what
    // Debug::SetTraceFile refuses (fileopen.h, FOR_MINE). 0, with `e` set,
    // on failure.
    int Open(const char *path, Error *e);

    // Appends the line for the message `rpc` is dispatching; nothing when
    // the log is not open. Write failures are ignored: the log is a witness,
    // never a reason to fail a command.
    void Record(Rpc *rpc);

private:
    int fd;
};
