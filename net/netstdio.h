// NetStdioEndPoint and NetStdioTransport: a connection over the standard
// input and output of a process.
//
// Connecting starts the endpoint's command text as a child process, split
// into words at white space (no quoting, no expansion, at most
// StdioMaxArgs words) and found on the executable search path, in a process
// group of its own; a socket pair becomes the child's standard input and
// output. Wherever the child is ended or reaped below, its process group
// goes with it, so that nothing the command started outlives it: once the
// child has exited, what it left in its group is asked to end (SIGTERM);
// when the child itself is ended, the group gets SIGTERM, then SIGKILL
// after the grace. Being in a group of its own, the command does not get
// the terminal's interrupt itself, and cannot read from the terminal (a
// password prompt of a remote shell would stop it): the kit ends it. An empty command records
// MsgRpc::NoCommand, one that cannot be started MsgRpc::CantRun with the
// program and the system's reason; both before anything is sent. A child
// that exits before sending a byte is reported by the send or receive that
// finds it gone, as MsgRpc::CmdExited or CmdKilled with its status, rather
// than as a failure of the stream; any other failure to send or receive
// names the command too (MsgRpc::CmdSend, CmdRecv). CloseQuietly ends the
// sending half and waits for the other end to close, as over TCP (a pipe
// is closed instead). Closing the transport reaps the child; a child that
// does not exit soon after its input ends is reaped at a later Connect or
// Close instead, so that neither a hung child blocks Close nor repeated
// connections leave zombies behind, and one still running when the process
// exits normally is ended then (SIGTERM, then SIGKILL after a short grace). The endpoint's timeout bounds every wait on
// the child as on a TCP peer; when one runs out the child is ended and
// reaped at once. So is every child not yet reaped when the process is
// interrupted (the signaler's actions: SIGTERM, then SIGKILL after the same
// grace).
//
// The serving side (a process started that way) listens by moving standard
// output onto standard error, so that stray output cannot mix with the
// protocol, and accepts exactly one connection, over descriptor 0 (with
// TCP_NODELAY when that is a TCP socket, and the endpoint's timeout).
//
// The transport's address texts are those of the TCP transport on its read
// descriptor: "unknown" for a socket pair, the real addresses when standard
// input is an inherited TCP socket. Every descriptor is closed exactly once.
#pragma once

#include <sys/types.h>

#include "export.h"
#include "nettcp.h"

// Argument vector entries for the child, one of them the closing null: a
// command text of more words is cut at StdioMaxArgs - 1 words.
const int StdioMaxArgs = 1024;

class KESTRANA_API NetStdioEndPoint : public NetTcpEndPoint
{
public:
    explicit NetStdioEndPoint(Error *e);
    ~NetStdioEndPoint() override;

    void Listen(Error *e) override;
    void ListenCheck(Error *e) override;
    void Unlisten() override;
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(Error *e) override;
    int IsSingle() override { return 1; }
};

class KESTRANA_API NetStdioTransport : public NetTcpTransport
{
public:
    // Reads from `r` and writes to `s`, both owned (they may be the same).
    NetStdioTransport(int r, int s);
    ~NetStdioTransport() override;

    void Send(char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    void Close() override;
    void CloseQuietly() override;
    int GetDescriptor() override { return r; }

    // The child process to reap at Close; -1 (the default) for none.
    void SetChild(pid_t pid) { child = pid; }
    pid_t GetChild() const { return child; }

protected:
    // Also ends the child (SIGTERM, SIGKILL after a short grace) and reaps
    // it: a server that stopped answering is not left running.
    void Drop() override;

private:
    // As the TCP transport's, naming the command (MsgRpc::CmdSend, CmdRecv)
    // on the connecting side.
    void SendFailed(Error *e);
    void RecvFailed(Error *e);

    // After a failed send, or a receive that found the end or a failure:
    // when nothing was received or is waiting to be, and the child exits
    // within the reaping grace, records MsgRpc::CmdExited or CmdKilled with
    // its status, reaps it and returns true.
    bool ExitedEarly(Error *e);

    int r; // read descriptor, -1 after Close
    int s; // write descriptor, -1 after Close
    pid_t child;
    bool answered; // a byte has been received or found waiting
};
