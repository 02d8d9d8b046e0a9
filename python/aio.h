// Stepper: the compiled half of kestrana.aio. It runs the commands of one
// kestrana.Client through the kit's ClientPoll, so that an event loop
// (kestrana/aio.py, on asyncio) drives many connections from one thread:
// start sends a command and returns at once with the descriptor to wait on
// (Ended when the command could not be sent and is over), wait_millis and
// ready say for how long and whether there is work at hand, and advance
// runs what has arrived, without waiting for the server, and says whether
// the command has ended. What the loop calls for every command (start,
// advance, ready, result) is bound as a fast method (fastcall.h).
//
// The output is gathered as Client.run gathers it (collector.h): each
// advance turns the records that arrived into dicts, kept until take
// hands them over (run_iter) or result makes them the command's Result
// (run). With a ClientUser (ui) the callbacks run from advance, as they
// run from Client.run. result raises what Client.run raises for the same
// command, through the client's own code (PyClient::RaiseFailure).
//
// A command holds the client's turn (PyClient::TakeTurn) from start to
// result or drop; the callbacks' calls into Python go through the
// command's Pending, and every call into the kit runs under the client's
// wait hook, as in Client.run: a callback that raised, a prompt left
// unanswered, or a signal during a wait of the kit ends the command and
// the connection, and result raises what was raised.
//
// drop ends the running command at once (ClientPoll::Drop), without a word
// to the server, and closes the client's connection, so that the client's
// next command opens a new one. Dropping is what cancelling a command does:
// what the server did with it is unknown.
//
// Blocking: advance and start never wait for the server on a connection
// with a descriptor; writes wait at most the client's timeout for room, as
// in blocking use. Opening the connection (Client.open, the kit's Init)
// waits for the resolver and the connect: the Python side runs it in the
// loop's executor. A "tls:" connection may wait inside advance for the
// rest of an encrypted record whose start has come (clientpoll.h). Where
// there is no descriptor (-1; none of the kit's own transports) advance
// waits for one message; the Python side then steps in the executor.
//
// Ownership: a Stepper holds a reference to its client's Python object, and
// to the ClientUser of the running command. One thread uses it at a time,
// with the GIL held; the GIL is released while the kit works.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "clientpoll.h"
#include "collector.h"
#include "pyclient.h"

class Pending;
class PyUser;

class Stepper
{
public:
    explicit Stepper(py::object client);
    ~Stepper();
    Stepper(const Stepper &) = delete;
    Stepper &operator=(const Stepper &) = delete;

    // Starts `command` with `args` (a tuple) and the keywords of
    // Client.run. The client must be open and idle (no command of this
    // stepper, no stream of the client).
    // Returns the descriptor to wait on (-1: none, call advance), or Ended.
    int Start(py::handle command, py::tuple args, bool tagged, py::handle client,
              py::handle user, py::handle host, py::handle ui);
    static const int Ended = -2;

    bool Busy() const { return running; }
    int Descriptor() { return poll.Descriptor(); }
    int WaitMillis() { return poll.WaitMillis(); }
    bool Ready() { return running && poll.Ready(); }

    // Runs what has arrived: Waiting for the descriptor, AtHand when there
    // is more to run at once (ready), or Over once the command has ended
    // (or none runs).
    enum Progress
    {
        Waiting,
        AtHand,
        Over
    };
    Progress Advance();
    // The records that have arrived since the last take.
    py::list Take();
    // Once the command has ended: its Result (None with a ui), or the
    // exception Client.run would raise. `records` false leaves the
    // records out (run_iter has handed them over).
    py::object Result(bool records);
    // Ends the running command at once and closes the connection.
    void Drop();

private:
    // What ends a command however it ends: the identity put back, the ui
    // detached.
    void End();
    // Gives the client's turn back (PyClient::GiveTurn), if this holds it.
    void GiveBack();
    // Runs `call` into the kit without the GIL, under the client's wait
    // hook: a wait the kit makes (a blocked send) stops for a signal or a
    // callback that raised, and such a stop ends the command and the
    // connection.
    template <class Call> void Kit(Call call);

    py::object owner;
    PyClient &client;
    ClientPoll poll;
    std::unique_ptr<Collector> collector;
    std::unique_ptr<Pending> pending; // what the command's calls into Python raised
    py::object ui;                    // the running command's PyUser, or None
    PyUser *user = nullptr;
    Identity identity;
    py::list records;
    bool running = false;
    bool ended = false; // a command has ended and its result is not yet taken
    bool turn = false;  // this holds the client's turn, from start to result or drop
};

// Adds kestrana._kestrana._Stepper to the module.
void AddStepper(py::module_ &module);
