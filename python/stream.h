// Stream: the iterator kestrana.Client.run_iter returns. The command runs
// on a thread of its own, which drives the kit's Run and hands each record
// to Python through a bounded queue; Next takes them one at a time and
// makes each a dict. When the queue is full the thread waits in the
// record callback, so the kit stops reading, the server's flow control
// holds the server back, and memory stays as it is however long the
// listing.
//
// The thread never touches Python. While the stream is open it holds its
// client's turn (pyclient.h), passed to whichever thread iterates it. Close
// (also on destruction, when the iterator is dropped before its end) tells
// the thread to drop the rest: the thread's next wait on the server is
// stopped, which drops the connection, since the protocol has no way to
// end a command early; Close then ends the connection without waiting, and
// the client's next command opens a new one. Python waits for records
// without the GIL and in slices, looking at its signals between them: a
// KeyboardInterrupt while the server is silent ends the stream the same
// way, and is raised.
//
// At the end of the records Next raises the command's failure, if it had
// one, else returns a null object (the end of the iteration). Information
// lines and warnings are kept for `info` and `warnings`. One thread at a
// time iterates a stream.
//
// The stream holds a reference to its client's Python object (`owner`), so
// that the client outlives it however the script drops its references.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <thread>

#include "collector.h"
#include "pyclient.h"

class Stream
{
public:
    Stream(PyClient &client, py::object owner, const std::string &command, bool tagged,
           const Identity &identity);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    py::object Next();
    void Close();
    py::list Info();
    py::list Warnings();

private:
    class Feeder;
    // Waits for the thread and ends the command; with `raise`, raises its
    // failure, if it had one. The turn is given back on every way out.
    void End(bool raise);

    PyClient &client;
    py::object owner;
    Identity identity;
    std::unique_ptr<Feeder> feeder;
    WaitStops stops; // the thread's
    std::thread worker;
    std::thread::id iterator; // the thread that last iterated, under the GIL
    bool iterating = false;   // a Next is running, under the GIL
    bool ended = false;
};
