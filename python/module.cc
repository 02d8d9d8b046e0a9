// The compiled part of the kestrana package (kestrana._kestrana): the
// bindings of PyClient (pyclient.h), Stream (stream.h) and PyUser
// (pyuser.h), with the parameters the stub describes (signatures.h, made
// from kestrana/__init__.pyi). What a script calls for every command or
// record (run, run_iter, a stream's __next__) is bound as a fast method
// (fastcall.h); the rest through pybind11.

#include <pybind11/pybind11.h>

#include "fastcall.h"
#include "pyclient.h"
#include "pyuser.h"
#include "signatures.h"
#include "stream.h"
#include "version.h"

namespace py = pybind11;

// run and run_iter take the same arguments: the command (by position, or
// by keyword when it has no arguments), its arguments, then keywords only;
// run also takes ui. Their names and defaults come from the stub.
static const Parameter RunParameters[] = {KS_PARAMETERS_Client_run, {}};
static const Parameter RunIterParameters[] = {KS_PARAMETERS_Client_run_iter, {}};

// Where each argument of a command is in the values that Keywords::Take
// gives; ui is Size() for run_iter.
struct CommandKeywords
{
    explicit CommandKeywords(const char *function, const Parameter *parameters)
        : keywords(function, parameters), command(Place("command")), tagged(Place("tagged")),
          client(Place("client")), user(Place("user")), host(Place("host")),
          ui(keywords.Index("ui"))
    {
    }

    size_t Place(const char *name) const
    {
        size_t i = keywords.Index(name);
        if (i == keywords.Size())
            throw std::logic_error(std::string(keywords.Function()) + " has no parameter " + name);
        return i;
    }

    Keywords keywords;
    size_t command, tagged, client, user, host, ui;
};
static const CommandKeywords *runKeywords, *runIterKeywords;

static CommandCall ParseCommand(const CommandKeywords &k, PyObject *const *args,
                                Py_ssize_t nargs, PyObject *kwnames)
{
    nargs = PyVectorcall_NARGS(nargs);
    py::handle values[Keywords::MaxNames];
    k.keywords.Take(args, nargs, kwnames, values);
    const char *function = k.keywords.Function();
    if (nargs >= 1 && values[k.command])
        throw py::type_error(std::string(function) +
                             "() got multiple values for argument 'command'");
    if (nargs < 1 && !values[k.command])
        throw py::type_error(std::string(function) +
                             "() missing its required argument 'command'");
    CommandCall call;
    call.command = nargs >= 1 ? py::handle(args[0]) : values[k.command];
    call.args = args + (nargs >= 1 ? 1 : 0);
    call.argCount = (size_t)(nargs >= 1 ? nargs - 1 : 0);
    int on = PyObject_IsTrue(values[k.tagged].ptr());
    if (on < 0)
        throw py::error_already_set();
    call.tagged = on;
    call.client = values[k.client];
    call.user = values[k.user];
    call.host = values[k.host];
    call.ui = k.ui < k.keywords.Size() ? values[k.ui] : py::handle(Py_None);
    return call;
}

static PyObject *ClientRun(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames)
{
    return Guarded([&] {
        CommandCall call = ParseCommand(*runKeywords, args, nargs, kwnames);
        return py::handle(self).cast<PyClient &>().Run(call);
    });
}

static PyObject *ClientRunIter(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames)
{
    return Guarded([&] {
        CommandCall call = ParseCommand(*runIterKeywords, args, nargs, kwnames);
        return py::handle(self).cast<PyClient &>().RunIter(call, self);
    });
}

// A null object from Next is the end: the iterator protocol's StopIteration.
static PyObject *StreamNext(PyObject *self, PyObject *)
{
    PyObject *record = Guarded([&] { return py::handle(self).cast<Stream &>().Next(); });
    if (!record && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return record;
}

static PyMethodDef runMethod = {
    "run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ClientRun)),
    METH_FASTCALL | METH_KEYWORDS,
    KS_SIGNATURE_Client_run R"(Runs one command with the positional arguments args; returns a Result.

tagged: give the records as dicts (else as the kit's information lines).
client, user, host: the workspace, user and host of this command only.
ui: a ClientUser that receives all of the output instead; run then
returns None and raises only what a callback raised.
Raises CommandError when the command failed, ConnectionError or Timeout
when the connection was lost.)"};

static PyMethodDef runIterMethod = {
    "run_iter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ClientRunIter)),
    METH_FASTCALL | METH_KEYWORDS,
    KS_SIGNATURE_Client_run_iter R"(Runs one command and returns a Stream of its records as they arrive,
in constant memory: the server is held back while Python is busy. The
failure, if any, is raised at the end of the records.)"};

static PyMethodDef nextMethod = {"__next__", StreamNext, METH_NOARGS,
                                 "The next record, a dict of str."};

// The compiled part of the package kestrana, whose __init__ gathers it and
// the plain Python classes (kestrana/_results.py) it makes its values of.
PYBIND11_MODULE(_kestrana, m)
{
    m.doc() = "The compiled part of the kestrana package: import kestrana.";
    m.attr("__version__") = KestranaVersion();
    KeepModuleClasses(py::module_::import("kestrana._results"));
    // pybind11 takes a class's __module__ from its scope's __module__ before
    // its __name__: the classes, and the docstrings' signatures that name
    // them, show the package scripts import rather than this private part.
    m.attr("__module__") = "kestrana";

    py::class_<PyUser>(m, "ClientUser", R"(The callbacks of a command, for Client.run(..., ui=).

Subclass it and override any of output_stat, output_info, output_error and
prompt; what is not overridden keeps the kit's default (print information on
standard output and errors on standard error, read a prompt's answer from
standard input). Callbacks run in the thread that runs the command. An
exception raised in one ends the callbacks of that command and is raised
again by run once the command is over.)")
        .def(py::init<>())
        .def("output_stat", &PyUser::DefaultOutputStat, KS_ARGS_ClientUser_output_stat,
             "A tagged record, a dict of str. By default printed as information lines.")
        .def("output_info", &PyUser::DefaultOutputInfo, KS_ARGS_ClientUser_output_info,
             "An information line; level 1 and 2 are indented by default.")
        .def("output_error", &PyUser::DefaultOutputError, KS_ARGS_ClientUser_output_error,
             "The text of an error or warning, its newline included.")
        .def("prompt", &PyUser::DefaultPrompt, KS_ARGS_ClientUser_prompt,
             "Returns the answer to a question (a password when no_echo). Raise\n"
             "EOFError for none.");

    py::class_<Stream>(m, "Stream", R"(The records of Client.run_iter, as they arrive.

Each item is a dict of str. At the end it raises the command's failure, if
any. close() (or dropping the iterator) stops early: the rest of the
command's output is read and dropped, and the client can run the next
command.)")
        .def("__iter__", [](py::object self) { return self; })
        .def("close", &Stream::Close, "Stop early; the client stays usable.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Stream &s, py::args) { s.Close(); })
        .def_property_readonly("info", &Stream::Info, "The information lines so far.")
        .def_property_readonly("warnings", &Stream::Warnings, "The warnings so far.");

    py::class_<PyClient>(m, "Client", R"(One connection to a Kestrana server.

Every keyword sets what the kit's setter of that name sets; a setting not
given comes from the kit's lookup (the file named by ZQCONFIG, then the
environment: ZQPORT, ZQUSER, ZQCLIENT, ZQHOST, ZQPASSWD, ZQCHARSET,
ZQTIMEOUT, ZQTLSCA). timeout is in seconds, 0 for no limit. tagged asks the
server for tagged output on this connection (servers decide it once, when
the connection opens).

Used as a context manager it opens the connection on entry and ends it on
exit; run() opens it too when needed. Texts are str, in the character set
of the connection (charset). Each thread needs its own Client: the GIL is
released while the kit waits on the server, so clients of different threads
run at once.)")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object,
                      py::object, py::object, bool>(),
             KS_ARGS_Client_init)
        .def("open", &PyClient::Open,
             "Opens the connection (the kit's Init). Raises ConnectionError or Timeout.")
        .def("close", &PyClient::Close,
             "Ends the connection (the kit's Final). Raises ConnectionError when the\n"
             "connection had failed.")
        .def("__enter__",
             [](py::object self) {
                 self.cast<PyClient &>().Open();
                 return self;
             })
        .def("__exit__",
             [](PyClient &c, py::object type, py::object, py::object) {
                 if (type.is_none())
                 {
                     c.Close();
                     return;
                 }
                 // The exception that ends the block is the one to see.
                 try
                 {
                     c.Close();
                 }
                 catch (py::error_already_set &)
                 {
                 }
             })
        .def_property_readonly("is_open", &PyClient::IsOpen)
        .def_property_readonly("dropped", &PyClient::Dropped,
                               "Whether the connection has failed for good.")
        .def_property_readonly("port",
                               [](PyClient &c) { return c.Setting(&ClientApi::GetPort); })
        .def_property_readonly("user",
                               [](PyClient &c) { return c.Setting(&ClientApi::GetUser); })
        .def_property_readonly("client",
                               [](PyClient &c) { return c.Setting(&ClientApi::GetClient); })
        .def_property_readonly("host",
                               [](PyClient &c) { return c.Setting(&ClientApi::GetHost); })
        .def_property_readonly("charset",
                               [](PyClient &c) { return c.Setting(&ClientApi::GetCharset); })
        .def_property_readonly("tls_ca",
                               [](PyClient &c) { return c.Setting(&ClientApi::GetTlsCa); })
        .def_property_readonly("timeout", &PyClient::Timeout);

    py::delattr(m, "__module__");
    runKeywords = new CommandKeywords("run", RunParameters);
    runIterKeywords = new CommandKeywords("run_iter", RunIterParameters);
    AddFastMethod(m.attr("Client"), runMethod);
    AddFastMethod(m.attr("Client"), runIterMethod);
    AddFastMethod(m.attr("Stream"), nextMethod);
}
