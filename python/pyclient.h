// PyClient: kestrana.Client, one connection driven from Python. It owns a
// ClientApi and forwards to it: the constructor's keywords are the
// ClientApi setters (what is not given comes from the kit's usual lookup),
// Open is Init, Close is Final, Run and RunIter run one command.
//
// A command's output is collected in C++ (collector.h) and made into Python
// objects once the command has ended (Run) or record by record (RunIter,
// stream.h). Failures become the module's exceptions: a lost connection
// kestrana.ConnectionError (kestrana.Timeout when a wait ran out), any other
// failure kestrana.CommandError, each with the kit's formatted text and the
// unique codes of its messages.
//
// Threads: a Client may be shared. Every call that uses the connection
// (open, close, run, run_iter) takes the client's turn first, and an open
// stream holds it until it ends; a thread whose turn it is not waits with
// the GIL released (and stays interruptible). A call from the thread whose
// turn it is (a callback of its own command, a loop over its own stream)
// raises RuntimeError instead of waiting for itself. The properties read a
// copy of the settings made when a turn ends, never the ClientApi, which a
// stream's thread may be driving.
//
// Waits: nothing waits with the GIL held. While the kit waits on the
// server, a wait hook (net/netwait.h) looks every InterruptSliceMs at the
// interpreter's signals (on the main thread) and at what the command's
// callbacks raised; either ends the wait, the connection is dropped and
// ended, and the exception (KeyboardInterrupt, say) is raised once the
// client's identity has been put back. A close, and the destructor, bound
// their wait on the server.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "strbuf.h"
#include "clientapi.h"
#include "collector.h"
#include "pyerrors.h"
#include "pytext.h"
#include "threadsafety.h"

class Stream;
class Pending;

// How often a wait on the server looks at the interpreter's signals: often
// enough that Ctrl-C is felt at once, seldom enough to cost nothing.
const int InterruptSliceMs = 100;

// One command as a script called it: its name and arguments as the
// interpreter passed them (borrowed, for the length of the call), and the
// keywords of run and run_iter, None when not given.
struct CommandCall
{
    py::handle command;
    PyObject *const *args = nullptr;
    size_t argCount = 0;
    bool tagged = true;
    py::handle client, user, host, ui;
};

// The workspace, user and host one command runs as, and what they were
// before it, to be put back after it.
struct Identity
{
    bool client = false, user = false, host = false;
    StrBuf oldClient, oldUser, oldHost;
};

// What a wait on the server stops for (see NetWaitHook): a call into
// Python that raised (`pending`), a request to stop (`cancel`, from any
// thread), a deadline, and, when `signals`, the interpreter's signals,
// looked at with the GIL every InterruptSliceMs. `stopped` tells afterwards
// that a wait was ended.
struct WaitStops
{
    Pending *pending = nullptr;
    const std::atomic<bool> *cancel = nullptr;
    bool signals = false;
    bool bounded = false;
    std::chrono::steady_clock::time_point deadline, lastLook;
    bool stopped = false;

    static bool Stop(void *ctx);
};

// Throws TypeError for an object of the class whose __init__ never ran.
template <class T> T &Initialised(py::handle object, const char *what);

class PyClient
{
    // kestrana.aio steps this client's commands with its own pieces.
    friend class Stepper;

public:
    // The connection's settings by the kit's table (clientsettings.h):
    // `settings` holds one value (None: the kit's lookup decides) for each
    // row the application may set, in the table's order, the timeout
    // among them; SettableRows says which rows those are.
    PyClient(const std::vector<py::object> &settings, bool tagged);
    static std::vector<ClientSettingId> SettableRows();
    ~PyClient();

    void Open();
    void Close();
    bool IsOpen() const { return open; }
    bool Dropped() const { return shown.dropped; }

    py::object Run(const CommandCall &call);
    // `self` is this client's Python object, which the stream keeps alive.
    py::object RunIter(const CommandCall &call, py::handle self);

    // A setting as the kit resolved it when the last turn ended; the
    // password is none of them.
    py::str Shown(ClientSettingId which) const { return codec.Decode(shown.values[which]); }
    int Timeout() const { return shown.timeout; }

    // For the stream: the connection, the record as a dict, the end of a
    // command.
    ClientApi &Api() { return api; }
    py::dict MakeRecord(const Record &record);
    py::list MakeList(const std::vector<std::string> &lines);
    void EndCommand(Identity &identity);
    // The stream's end, once its command is over: the turn given back.
    void StreamDone(Stream *stream);
    // Ends a connection that a stopped wait dropped, without waiting, so
    // that the next command opens a new one.
    void EndDropped();
    // Raises the exception of `failure`, if it is one, with `result`.
    void RaiseFailure(const Failure &failure, const py::object &result);

    // The turn (see Threads above). TakeTurn needs the GIL; the stream
    // passes the turn to the thread that iterates it.
    void TakeTurn();
    void GiveTurn();
    void PassTurn();

private:
    void Ready();
    void OpenHere();
    void BeginCommand(const CommandCall &call, Identity &identity);
    std::string Encode(py::handle text, const char *what);
    // Final under a bounded wait; the GIL is released.
    void FinalBounded(Error *e);
    void Snapshot();

    py::str FieldName(const std::string &name);
    static const size_t FieldNamesKept = 256;
    std::unordered_map<std::string, py::str> fieldNames;

    ClientApi api;
    TextCodec codec;
    bool open = false;
    bool lost = false; // a command found the connection lost
    bool tagged;
    Stream *stream = nullptr;

    // The settings the properties show, under the GIL.
    struct
    {
        std::string values[CS_STRINGS];
        int timeout = 0;
        bool dropped = false;
    } shown;

    // Whose turn it is. The GIL is never taken while `turnMutex` is held,
    // so a thread that holds the GIL may take `turnMutex` (briefly).
    Mutex turnMutex;
    std::condition_variable turnFree;
    bool busy GUARDED_BY(turnMutex) = false;
    std::thread::id holder GUARDED_BY(turnMutex);
};

template <class T> T &Initialised(py::handle object, const char *what)
{
    // Looked up once: a stream's __next__ checks every record.
    static py::detail::type_info *const info = py::detail::get_type_info(typeid(T));
    if (!PyObject_TypeCheck(object.ptr(), info->type))
        throw py::type_error(std::string(what) + " must be a " + info->type->tp_name + ", not " +
                             Py_TYPE(object.ptr())->tp_name);
    auto *inst = reinterpret_cast<py::detail::instance *>(object.ptr());
    auto vh = inst->get_value_and_holder(info, false);
    if (!vh || !vh.holder_constructed() || !vh.value_ptr())
        throw py::type_error(std::string(what) +
                             " was never initialised: its __init__ did not run");
    return *static_cast<T *>(vh.value_ptr());
}
