// PyClient: kestrana.Client, one connection driven from Python. It owns a
// ClientApi and forwards to it: the constructor's keywords are the
// ClientApi setters (what is not given comes from the kit's usual lookup),
// Open is Init, Close is Final, Run and RunIter run one command. The GIL is
// released whenever the kit may wait on the server.
//
// A command's output is collected in C++ (collector.h) and made into Python
// objects once the command has ended (Run) or record by record (RunIter,
// stream.h). Failures become the module's exceptions: a lost connection
// kestrana.ConnectionError (kestrana.Timeout when a wait ran out), any other
// failure kestrana.CommandError, each with the kit's formatted text.
//
// A Client is one connection: it runs one command at a time, and is not to
// be used from two threads at once (give each thread its own). While a
// stream is open, the client refuses other commands.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "strbuf.h"
#include "clientapi.h"
#include "collector.h"
#include "pytext.h"

class Stream;

// One command as a script called it: its name and arguments as the
// interpreter passed them (borrowed, for the length of the call), and the
// keywords of run and run_iter, None when not given.
struct CommandCall
{
    py::handle command;
    PyObject *const *args = nullptr;
    size_t argCount = 0;
    bool tagged = false;
    py::handle client, user, host, ui;
};

// The workspace, user and host one command runs as, and what they were
// before it, to be put back after it.
struct Identity
{
    bool client = false, user = false, host = false;
    StrBuf oldClient, oldUser, oldHost;
};

class PyClient
{
public:
    PyClient(py::object port, py::object user, py::object client, py::object host,
             py::object password, py::object charset, py::object timeout, py::object tlsCa,
             bool tagged);
    ~PyClient();

    void Open();
    void Close();
    bool IsOpen() const { return open; }
    bool Dropped();

    py::object Run(const CommandCall &call);
    // `self` is this client's Python object, which the stream keeps alive.
    py::object RunIter(const CommandCall &call, py::handle self);

    // A setting as the kit resolves it.
    py::str Setting(const StrPtr &(ClientApi::*get)() const);
    int Timeout() { return api.GetTimeout(); }

    // For the stream: the connection, the record as a dict, the end of a
    // command.
    ClientApi &Api() { return api; }
    py::dict MakeRecord(const Record &record);
    py::list MakeList(const std::vector<std::string> &lines);
    void EndCommand(Identity &identity);
    void StreamEnded(Stream *stream);
    // Raises the exception of `failure`, if it is one, with `result`.
    void RaiseFailure(const Failure &failure, const py::object &result);

private:
    // Opens the connection if it is not, and refuses while a stream runs.
    void Ready();
    // Sets the arguments and the identity of the next command.
    void BeginCommand(const CommandCall &call, Identity &identity);
    std::string Encode(py::handle text, const char *what);

    // The field names of records, made into str once: a listing repeats the
    // same few names in every record. Bounded, for a server that sends
    // names without end.
    py::str FieldName(const std::string &name);
    static const size_t FieldNamesKept = 256;
    std::unordered_map<std::string, py::str> fieldNames;

    ClientApi api;
    TextCodec codec;
    bool open = false;
    bool lost = false; // a command found the connection lost
    bool tagged;
    Stream *stream = nullptr;
};

// Raises kestrana.ConnectionError, or kestrana.Timeout when `e` holds a
// timeout, with the formatted text of `e`.
[[noreturn]] void RaiseConnectionError(const Error &e);

// The module's own Python classes (Result, Severity, the exceptions), looked
// up once when the module is made rather than at every command.
void KeepModuleClasses(const py::module_ &module);
