// The kestrana module: the bindings of PyClient (pyclient.h), Stream
// (stream.h) and PyUser (pyuser.h), and the module's plain Python classes
// (the severities, the exceptions and the result of a command), which hold
// no logic of the kit. What a script calls for every command or record
// (run, run_iter, a stream's __next__) is bound as a fast method
// (fastcall.h); the rest through pybind11.

#include <pybind11/pybind11.h>
#include <pybind11/eval.h>

#include "fastcall.h"
#include "pyclient.h"
#include "pyuser.h"
#include "stream.h"
#include "version.h"

namespace py = pybind11;

// It starts on its first line: given a text that opens with a newline,
// pybind11 would import textwrap, at every start, to dedent it.
static const char PythonPart[] = R"py(import enum as _enum

class Severity(_enum.IntEnum):
    """The severity of a message, as the kit grades it."""
    EMPTY = 0
    INFO = 1
    WARN = 2
    FAILED = 3
    FATAL = 4

class Error(Exception):
    """A failure the kit reported.

    text: the kit's formatted text of it, one message per line;
    severity: the worst Severity of its messages;
    generic: the generic code of its first message;
    result: what the command produced before it failed (a Result), or None;
    final: whether ending the connection reported it: the connection was
    lost without a word during the command, so the client ended it to learn
    why, as the kit's own programs learn it when they end theirs.
    """
    def __init__(self, text, severity=Severity.FAILED, generic=0, result=None, final=False):
        super().__init__(text)
        self.text = text
        self.severity = Severity(severity)
        self.generic = generic
        self.result = result
        self.final = final

    def __str__(self):
        return self.text

class CommandError(Error):
    """The server (or the kit) reported that a command failed."""

class ConnectionError(Error):
    """The connection could not be opened, or was lost."""

class Timeout(ConnectionError):
    """A wait on the server ran out (the client's timeout)."""

class Result:
    """What one command produced.

    records: the tagged records, each a dict of str in the order of its fields;
    info: the information lines; warnings: the warnings' texts.
    Iterating over a Result iterates over its records.
    """
    __slots__ = ("records", "info", "warnings")

    def __init__(self, records, info, warnings):
        self.records = records
        self.info = info
        self.warnings = warnings

    def __iter__(self):
        return iter(self.records)

    def __len__(self):
        return len(self.records)

    def __getitem__(self, index):
        return self.records[index]

    def __repr__(self):
        return "Result(%d records, %d info, %d warnings)" % (
            len(self.records), len(self.info), len(self.warnings))

del _enum
)py";

// run and run_iter take the same arguments: the command (by position, or
// by keyword when it has no arguments), its arguments, then keywords only.
static const char *const RunKeywords[] = {"tagged", "client", "user", "host", "command",
                                          "ui", nullptr};
// Keeps the order of RunKeywords, since ParseCommand reads both lists by the same fixed positions.
// A name added here must take the same slot there.
static const char *const RunIterKeywords[] = {"tagged", "client", "user", "host", "command",
                                              nullptr};
// Pointers, because the objects hold Python strings and can be built only once the interpreter
// runs. They are set when the module is made and never deleted, so no static destructor releases
// strings after the interpreter has ended.
static const Keywords *runKeywords, *runIterKeywords;

// Lays the arguments out in slots, checks that the command came exactly once, and fills a
// CommandCall. Its args member points into the interpreter's own array, so the result must not be
// used after the call that passed it.
static CommandCall ParseCommand(const Keywords &keywords, bool tagged, PyObject *const *args,
                                Py_ssize_t nargs, PyObject *kwnames)
{
    // The count may carry vectorcall's flag bit; it has to be cleared before nargs serves as an
    // index.
    nargs = PyVectorcall_NARGS(nargs);
    // The slots are tagged, client, user, host, command and ui. Command starts as a null handle,
    // not None, so that a missing command can be told from command=None.
    py::handle values[6] = {tagged ? Py_True : Py_False, Py_None, Py_None, Py_None,
                            py::handle(), Py_None};
    keywords.Take(args, nargs, kwnames, values);
    // Catches a call such as run("x", command="y"), where the positional command would otherwise
    // win without a word.
    if (nargs >= 1 && values[4])
        throw py::type_error(std::string(keywords.Function()) +
                             "() got multiple values for argument 'command'");
    // From here on there is a command, either in args[0] or in values[4].
    if (nargs < 1 && !values[4])
        throw py::type_error(std::string(keywords.Function()) +
                             "() missing its required argument 'command'");
    CommandCall call;
    // For run("a", "b", "c") nargs is 3: the command is "a", args starts at "b" and argCount is 2.
    // For run(command="a") nargs is 0, so args stays where it is and argCount is 0.
    call.command = nargs >= 1 ? py::handle(args[0]) : values[4];
    call.args = args + (nargs >= 1 ? 1 : 0);
    call.argCount = (size_t)(nargs >= 1 ? nargs - 1 : 0);
    // Takes any Python object by its truth value; a negative result means that its truth test
    // raised, and that error is passed on.
    int on = PyObject_IsTrue(values[0].ptr());
    if (on < 0)
        throw py::error_already_set();
    call.tagged = on;
    call.client = values[1];
    call.user = values[2];
    call.host = values[3];
    // Stays None for run_iter, whose keyword list has no ui and so rejects it in Take.
    call.ui = values[5];
    return call;
}

// Parsing happens inside Guarded too, so a TypeError for bad arguments becomes a Python error and
// no C++ exception passes through the interpreter's C frames.
static PyObject *ClientRun(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames)
{
    return Guarded([&] {
        CommandCall call = ParseCommand(*runKeywords, false, args, nargs, kwnames);
        return py::handle(self).cast<PyClient &>().Run(call);
    });
}

// Differs from ClientRun in its tagged default of true and in giving RunIter the Python object of
// the client beside the C++ reference.
static PyObject *ClientRunIter(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames)
{
    return Guarded([&] {
        CommandCall call = ParseCommand(*runIterKeywords, true, args, nargs, kwnames);
        return py::handle(self).cast<PyClient &>().RunIter(call, self);
    });
}

// A null object from Next is the end: the iterator protocol's StopIteration.
static PyObject *StreamNext(PyObject *self, PyObject *)
{
    // Guarded returns null in two cases: Next threw, and a Python error is set, or Next gave a
    // null object, and none is. Only the second becomes StopIteration; without the check on the
    // error, a command's failure would look like a normal end.
    PyObject *record = Guarded([&] { return py::handle(self).cast<Stream &>().Next(); });
    if (!record && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return record;
}

// The flags tell the interpreter to call with four arguments, so they must match ClientRun's
// signature; the cast hides that signature from the compiler, which cannot check it. CPython takes
// the docstring's first line, up to the "--", as the signature that help() and inspect show.
static PyMethodDef runMethod = {
    "run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ClientRun)),
    METH_FASTCALL | METH_KEYWORDS,
    R"(run($self, command, *args, tagged=False, client=None, user=None, host=None, ui=None)
--

Runs one command with the positional arguments args; returns a Result.

tagged: give the records as dicts (else as the kit's information lines).
client, user, host: the workspace, user and host of this command only.
ui: a ClientUser that receives all of the output instead; run then
returns None and raises only what a callback raised.
Raises CommandError when the command failed, ConnectionError or Timeout
when the connection was lost.)"};

// The signature in the text is for display only. The real default of tagged is the true that
// ClientRunIter passes to ParseCommand, so a change of default has to be made in both.
static PyMethodDef runIterMethod = {
    "run_iter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ClientRunIter)),
    METH_FASTCALL | METH_KEYWORDS,
    R"(run_iter($self, command, *args, tagged=True, client=None, user=None, host=None)
--

Runs one command and returns a Stream of its records as they arrive,
in constant memory: the server is held back while Python is busy. The
failure, if any, is raised at the end of the records.)"};

// METH_NOARGS functions take self and an unused second argument, which is the plain PyCFunction
// type, so no cast is needed here.
static PyMethodDef nextMethod = {"__next__", StreamNext, METH_NOARGS,
                                 "The next record, a dict of str."};

// Runs once, at import. The order counts: the Python classes first, then the bound classes, then
// the keyword tables, and last the fast methods, which need both the classes and the tables. An
// exception thrown on the way makes the import fail.
PYBIND11_MODULE(kestrana, m)
{
    m.doc() = "The client kit of the Kestrana version-control system.\n\n"
              "Client opens a connection and runs commands; ClientUser receives a\n"
              "command's output through callbacks a subclass overrides. Failures are\n"
              "raised as CommandError, ConnectionError and Timeout.";
    m.attr("__version__") = KestranaVersion();
    // Running the text with the module's dictionary as its globals makes its classes attributes of
    // the module and gives them its name as their __module__. The ConnectionError defined there
    // hides Python's builtin one within this dictionary only, and Timeout derives from the
    // module's.
    py::exec(PythonPart, m.attr("__dict__"));
    // Has to follow the exec, since the module holds none of its Python classes before it.
    KeepModuleClasses(m);

    // The names are bound to the Default methods, so super().output_info(...) in an override
    // reaches the kit's behaviour. A subclass with its own __init__ must call the base's, or
    // pybind11 refuses the object with a TypeError.
    py::class_<PyUser>(m, "ClientUser", R"(The callbacks of a command, for Client.run(..., ui=).

Subclass it and override any of output_stat, output_info, output_error and
prompt; what is not overridden keeps the kit's default (print information on
standard output and errors on standard error, read a prompt's answer from
standard input). Callbacks run in the thread that runs the command. An
exception raised in one ends the callbacks of that command and is raised
again by run once the command is over.)")
        .def(py::init<>())
        .def("output_stat", &PyUser::DefaultOutputStat, py::arg("record"),
             "A tagged record, a dict of str. By default printed as information lines.")
        .def("output_info", &PyUser::DefaultOutputInfo, py::arg("level"), py::arg("text"),
             "An information line; level 1 and 2 are indented by default.")
        .def("output_error", &PyUser::DefaultOutputError, py::arg("text"),
             "The text of an error or warning, its newline included.")
        .def("prompt", &PyUser::DefaultPrompt, py::arg("message"), py::arg("no_echo"),
             "Returns the answer to a question (a password when no_echo). Raise\n"
             "EOFError for none.");

    // No constructor is bound, so Stream() in a script raises TypeError. __next__ is missing from
    // this list because it is added below as a fast method. __exit__ returns None, so an exception
    // from the with block goes on after the close.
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

    // The arguments reach PyClient's constructor by position, so the order of the py::arg names
    // must follow its parameters. None stands for a setting not given, which is why the first
    // eight are plain objects; tagged alone is a bool with a real default.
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
             py::kw_only(), py::arg("port") = py::none(), py::arg("user") = py::none(),
             py::arg("client") = py::none(), py::arg("host") = py::none(),
             py::arg("password") = py::none(), py::arg("charset") = py::none(),
             py::arg("timeout") = py::none(), py::arg("tls_ca") = py::none(),
             py::arg("tagged") = true)
        .def("open", &PyClient::Open,
             "Opens the connection (the kit's Init). Raises ConnectionError or Timeout.")
        .def("close", &PyClient::Close,
             "Ends the connection (the kit's Final). Raises ConnectionError when the\n"
             "connection had failed.")
        .def("__enter__",
             [](py::object self) {
                 // If this throws, Python does not enter the block and does not call __exit__.
                 self.cast<PyClient &>().Open();
                 return self;
             })
        .def("__exit__",
             [](PyClient &c, py::object type, py::object, py::object) {
                 // The type is None when the block ended normally; then a failure reported by
                 // Close is raised to the script.
                 if (type.is_none())
                 {
                     c.Close();
                     return;
                 }
                 // The exception that ends the block is the one to see.
                 try
                 {
                     // Still closes, but an error that Close raises is dropped. Returning None
                     // then lets Python carry on with the block's own exception.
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

    // Both tables must be set before the fast methods are added, since ClientRun and ClientRunIter
    // dereference these pointers without a check.
    runKeywords = new Keywords("run", RunKeywords);
    runIterKeywords = new Keywords("run_iter", RunIterKeywords);
    // The class is looked up by the name it was registered under above, so renaming it there means
    // renaming it here.
    AddFastMethod(m.attr("Client"), runMethod);
    AddFastMethod(m.attr("Client"), runIterMethod);
    // Setting __next__ on a finished class also fills the type's iterator slot, so for loops and
    // next() find it just as if it had been bound with the class.
    AddFastMethod(m.attr("Stream"), nextMethod);
}
