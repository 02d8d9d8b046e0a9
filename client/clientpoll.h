// ClientPoll: runs a connection's commands from the application's own poll
// loop, so that one thread can drive many connections at once.
//
// A ClientPoll steps one ClientApi, opened with Init, through one command
// at a time. Start sends the command and returns at once; the loop then
// waits, with whatever else it waits for, on Descriptor() for Events()
// until WaitMillis() runs out, and calls Advance whenever the descriptor is
// ready, Ready() says there is work at hand, or the wait ran out. Advance
// runs the command's callbacks for what has arrived and returns 1 once the
// command has finished: its Finished has been called, and the next command
// may be started. Settings, SetVar and SetArgv are made on the ClientApi
// before Start as before Run.
//
//     ClientPoll step(api);
//     step.Start("info", &ui);
//     while (!step.Advance()) {
//         pollfd p = {step.Descriptor(), step.Events(), 0};
//         if (!step.Ready()) poll(&p, 1, step.WaitMillis());
//     }
//
// Waits: once connected, no call waits for the peer to send. Advance reads
// at most once from the descriptor, inflates what that gave, and runs the
// whole messages at hand; part of a message stays buffered for the next
// call. Writes (the command, acknowledgements, callbacks' answers) go out
// as in blocking use: into a socket with room they never wait, and a peer
// that leaves its side full holds them at most the timeout. Three cases
// wait for the peer as blocking use does, within the timeout: on a "tls:"
// connection, the rest of an encrypted record whose first bytes have come
// (a record holds at most 16 KiB); a message longer than 64 KiB, whose
// rest Advance receives once the buffer is full of its start; and a
// transport with no descriptor to poll (Descriptor() -1; none of the
// kit's own), where each Advance receives and runs one message and Ready()
// is always 1. Connecting (ClientApi::Init) is not stepped: it looks the name up
// for as long as the system's resolver takes, then connects (and, for
// "tls:", shakes hands) within the timeout, all addresses of the name
// together, and sends the opening message; "rsh:" starts the command.
//
// Timeouts: with a timeout (ClientApi::SetTimeout, ZQTIMEOUT) WaitMillis
// is what remains of it since the last byte sent or received, or less
// inside a message that must keep the slowest rate (netendpoint.h); when
// an Advance finds nothing new after it ran out, the connection is dropped
// with the same error a blocking wait would give, and the command ends.
// Without a timeout WaitMillis is -1 (wait as long as you like).
//
// Everything else works as in blocking use: flow control (acknowledgements
// are answered from Advance and written before it returns), compression
// switched on by either side, the password challenge and other prompts
// (the Prompt callback runs from Advance and may wait for its user), the
// bounds on every received length, and the per-message receive bound.
//
// Callbacks run only inside Advance (Finished also inside Drop, and inside
// Start for a command that could not be sent), on the caller's thread. They may do anything a callback of Run may do, and may drive
// other connections, Start their next commands or Drop them; on their own
// connection they must not call Start, Advance, Drop, Run or Final.
//
// Dropping: Drop closes the connection at once, without a word to the
// server and without waiting for it (a command started through "rsh:" has
// the short grace to end that closing gives it), and ends the command: its Finished is called
// and no other callback of it runs. The connection is then Dropped(), and
// ClientApi::Final returns 1 with MsgRpc::Abandoned; what the server did
// with the command is unknown. A lost connection ends the command the same
// way, with the loss as the error (ClientApi::Dropped, Final).
//
// Ownership: the ClientApi and the command's callback object are the
// application's; the ClientApi must outlive the ClientPoll, the callback
// object the command. One thread uses a ClientPoll and its ClientApi at a
// time; every step is a call of the ClientApi for its owner check
// (clientapi.h).
#pragma once

#include "export.h"

class ClientApi;
class ClientUser;

class KESTRANA_API ClientPoll
{
public:
    explicit ClientPoll(ClientApi &api);

    ClientPoll(const ClientPoll &) = delete;
    ClientPoll &operator=(const ClientPoll &) = delete;

    // Sends `func` as a tagged command (ClientApi::SendTag) and returns at
    // once. Call it only while no command is running (Busy() 0). A
    // command that could not be sent (the connection is Dropped()) has
    // ended, its Finished called, when Start returns: Busy() is 0.
    void Start(const char *func, ClientUser *ui);

    // 1 from Start until the command has finished.
    int Busy() const { return busy; }

    // What to wait for: the descriptor (-1 when there is none to poll:
    // call Advance, which then waits), the poll events (POLLIN while a
    // command runs, 0 otherwise), and for how long in milliseconds (-1
    // without a bound). Ready() is 1 when Advance has work at hand that
    // the descriptor would not show: call it without waiting.
    int Descriptor();
    short Events() const;
    int WaitMillis();
    int Ready();

    // Runs what has arrived; 1 once the command has finished (or none was
    // running), 0 while it runs.
    int Advance();

    // Drops the connection at once and ends the running command (see
    // above). Nothing is done on a connection that is not open.
    void Drop();

private:
    ClientApi &api;
    int busy = 0;
};
