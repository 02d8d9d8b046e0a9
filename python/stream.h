// Stream: the iterator kestrana.Client.run_iter returns. The command runs
// on a thread of its own, which drives the kit's Run and hands each record
// to Python through a bounded queue; Next takes them one at a time and
// makes each a dict. When the queue is full the thread waits in the
// record callback, so the kit stops reading, the server's flow control
// holds the server back, and memory stays as it is however long the
// listing.
//
// The thread never touches Python. Close (also on destruction, when the
// iterator is dropped before its end) tells it to drop the rest, waits with
// the GIL released until the command has ended, and leaves the connection
// ready for the next command; an early stop never deadlocks, it only waits
// for the server to finish the command (within the client's timeout).
//
// At the end of the records Next raises the command's failure, if it had
// one, else returns a null object (the end of the iteration). Information
// lines and warnings are kept for `info` and `warnings`.
//
// The stream holds a reference to its client's Python object (`owner`), so
// that the client outlives it however the script drops its references.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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
    // Waits for the thread and ends the command; the failure is raised by
    // the caller.
    void End();

    PyClient &client;
    py::object owner;
    Identity identity;
    std::unique_ptr<Feeder> feeder;
    std::thread worker;
    bool ended = false;
};
