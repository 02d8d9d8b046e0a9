// The compiled part of the kestrana package (kestrana._kestrana): the
// bindings of PyClient (pyclient.h), Stream (stream.h) and PyUser
// (pyuser.h), with the parameters the stub describes (signatures.h, made
// from kestrana/__init__.pyi). What a script calls for every command or
// record (run, run_iter, a stream's __next__) is bound as a fast method
// (fastcall.h); the rest through pybind11.

#include <pybind11/pybind11.h>

#include <csignal>
#include <cstring>

#include "aio.h"
#include "fastcall.h"
#include "msgclient.h"
#include "msgos.h"
#include "msgrpc.h"
#include "pyclient.h"
#include "pytrace.h"
#include "pyuser.h"
#include "signaler.h"
#include "signatures.h"
#include "stream.h"
#include "version.h"

namespace py = pybind11;

// The unique codes of the kit's own messages that a script may test an
// Error's codes against; a server's own messages carry the codes of its
// catalog.
static void AddMessageCodes(py::module_ &m)
{
    const struct
    {
        const char *name;
        const ErrorId &id;
    } codes[] = {
        {"RPC_CLOSED", MsgRpc::Closed},
        {"RPC_TCP_CONNECT", MsgRpc::TcpConnect},
        {"RPC_TCP_HOST", MsgRpc::TcpHost},
        {"RPC_TCP_RECV", MsgRpc::TcpRecv},
        {"RPC_TCP_SEND", MsgRpc::TcpSend},
        {"RPC_CONNECT_TIMEOUT", MsgRpc::ConnectTimeout},
        {"RPC_RECV_TIMEOUT", MsgRpc::RecvTimeout},
        {"RPC_SEND_TIMEOUT", MsgRpc::SendTimeout},
        {"RPC_MSG_TIMEOUT", MsgRpc::MsgTimeout},
        {"RPC_TOO_BIG", MsgRpc::TooBig},
        {"RPC_NOT_ZQ", MsgRpc::NotZQ},
        {"RPC_TLS_HANDSHAKE", MsgRpc::TlsHandshake},
        {"RPC_TLS_VERIFY", MsgRpc::TlsVerify},
        {"RPC_CMD_EXITED", MsgRpc::CmdExited},
        {"RPC_CMD_KILLED", MsgRpc::CmdKilled},
        {"CLIENT_CONNECT", MsgClient::Connect},
        {"CLIENT_CONNECT_FAILED", MsgClient::ConnectFailed},
        {"CLIENT_EOF", MsgClient::Eof},
        {"CLIENT_UNKNOWN_CHARSET", MsgClient::UnknownCharset},
        {"CLIENT_BAD_TIMEOUT", MsgClient::BadTimeout},
        {"OS_SYS", MsgOs::Sys},
    };
    for (const auto &c : codes)
        m.attr(c.name) = c.id.UniqueCode();
}

// The kit's library handles the interrupt (SIGINT) of its own programs,
// and sets that up as it is loaded, before any code of the module runs.
// An interpreter handles its interrupts itself, and a program that ignores
// SIGINT means it to stay ignored: when the kit's handler is found in
// force, the disposition the interpreter recorded (its own handler, the
// default, or ignored) is put back. The module installs no handler of any
// signal.
static void LeaveInterruptAlone()
{
    struct sigaction now;
    if (sigaction(SIGINT, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) ||
        now.sa_handler != onintr)
        return;
    py::module_ signal = py::module_::import("signal");
    py::object recorded = signal.attr("getsignal")(signal.attr("SIGINT"));
    bool mainThread = PyThread_get_thread_ident() ==
                      py::module_::import("threading")
                          .attr("main_thread")()
                          .attr("ident")
                          .cast<unsigned long>();
    if (mainThread && !recorded.is_none())
    {
        signal.attr("signal")(signal.attr("SIGINT"), recorded);
        return;
    }
    // Only the main thread may set a handler in Python: elsewhere, what
    // the interpreter recorded as ignored stays ignored, anything else
    // goes back to the default.
    struct sigaction back;
    memset(&back, 0, sizeof(back));
    sigemptyset(&back.sa_mask);
    back.sa_handler = recorded.equal(signal.attr("SIG_IGN")) ? SIG_IGN : SIG_DFL;
    sigaction(SIGINT, &back, nullptr);
}

// A method of T bound for Python, taking `self` as an object: an instance
// whose __init__ never ran (made with T.__new__) raises TypeError instead of
// reaching C++ memory that holds no object.
template <class T, class R, class... A>
static auto Checked(R (T::*f)(A...))
{
    return [f](py::handle self, A... a) -> R {
        return (Initialised<T>(self, "self").*f)(std::forward<A>(a)...);
    };
}
template <class T, class R, class... A>
static auto Checked(R (T::*f)(A...) const)
{
    return [f](py::handle self, A... a) -> R {
        return (Initialised<T>(self, "self").*f)(std::forward<A>(a)...);
    };
}
// A setting of a Client, as a property.
// Client(**settings): the keywords are the names of the kit's table of
// settings (clientsettings.h), each None by default, and `tagged`.
static std::unique_ptr<PyClient> NewClient(py::args args, py::kwargs keywords)
{
    if (args.size())
        throw py::type_error("Client() takes keyword arguments only");
    std::vector<ClientSettingId> rows = PyClient::SettableRows();
    std::vector<py::object> values(rows.size(), py::none());
    bool tagged = true;
    for (auto item : keywords)
    {
        std::string key = py::str(item.first);
        if (key == "tagged")
        {
            if (!PyBool_Check(item.second.ptr()))
                throw py::type_error(std::string("tagged must be a bool, not ") +
                                     Py_TYPE(item.second.ptr())->tp_name);
            tagged = item.second.ptr() == Py_True;
            continue;
        }
        size_t i = 0;
        while (i < rows.size() && key != ClientSettings()[rows[i]].name)
            i++;
        if (i == rows.size())
            throw py::type_error("Client() got an unexpected keyword argument '" + key + "'");
        values[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    return std::make_unique<PyClient>(values, tagged);
}

// The kit's table of settings as Python sees it: (name, variable, fallback,
// about) for each the application may set, the variable empty where none
// supplies it.
static py::tuple SettingsTable()
{
    std::vector<ClientSettingId> rows = PyClient::SettableRows();
    py::tuple table(rows.size());
    for (size_t i = 0; i < rows.size(); i++)
    {
        const ClientSetting &row = ClientSettings()[rows[i]];
        table[i] = py::make_tuple(row.name, row.variable, row.fallback, row.about);
    }
    return table;
}

static auto Shown(ClientSettingId which)
{
    return [which](py::handle self) {
        return Initialised<PyClient>(self, "self").Shown(which);
    };
}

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
        return Initialised<PyClient>(self, "self").Run(call);
    });
}

static PyObject *ClientRunIter(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames)
{
    return Guarded([&] {
        CommandCall call = ParseCommand(*runIterKeywords, args, nargs, kwnames);
        return Initialised<PyClient>(self, "self").RunIter(call, self);
    });
}

// A null object from Next is the end: the iterator protocol's StopIteration.
static PyObject *StreamNext(PyObject *self, PyObject *)
{
    PyObject *record = Guarded([&] { return Initialised<Stream>(self, "self").Next(); });
    if (!record && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return record;
}

static PyMethodDef runMethod = {
    "run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ClientRun)),
    METH_FASTCALL | METH_KEYWORDS,
    KS_SIGNATURE_Client_run R"(Runs one command with the positional arguments args; returns a Result.

tagged: give the records as dicts (else as the kit's information lines,
"... name value").
client, user, host: the workspace, user and host of this command only.
ui: a ClientUser that receives all of the output instead; run then
returns None and raises what a callback raised (which ends the command
at once, dropping the connection) or ConnectionError when the connection
was lost.
Raises CommandError when the command failed, ConnectionError or Timeout
when the connection was lost. Ctrl-C (KeyboardInterrupt) ends the
command at once, as does any exception a signal handler raises: the
connection is dropped, and the next command opens a new one.)"};

static PyMethodDef runIterMethod = {
    "run_iter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ClientRunIter)),
    METH_FASTCALL | METH_KEYWORDS,
    KS_SIGNATURE_Client_run_iter R"(Runs one command and returns a Stream of its records as they arrive,
in constant memory: the server is held back while Python is busy. The
failure, if any, is raised at the end of the records. Until it ends the
stream holds the client: other threads' calls wait for it, and a call
from the thread that iterates it raises RuntimeError.)"};

// METH_NOARGS functions take self and an unused second argument, which is the plain PyCFunction
// type, so no cast is needed here.
static PyMethodDef nextMethod = {"__next__", StreamNext, METH_NOARGS,
                                 "The next record, a dict of str."};

// The compiled part of the package kestrana, whose __init__ gathers it and
// the plain Python classes (kestrana/_results.py) it makes its values of.
PYBIND11_MODULE(_kestrana, m)
{
    m.doc() = "The compiled part of the kestrana package: import kestrana.";
    m.attr("__version__") = KestranaVersion();
    KeepModuleClasses(py::module_::import("kestrana._results"));
    AddMessageCodes(m);
    InstallTraceSink(m);
    LeaveInterruptAlone();
    // pybind11 takes a class's __module__ from its scope's __module__ before
    // its __name__: the classes, and the docstrings' signatures that name
    // them, show the package scripts import rather than this private part.
    m.attr("__module__") = "kestrana";

    py::class_<PyUser>(m, "ClientUser", R"(The callbacks of a command, for Client.run(..., ui=).

Subclass it and override any of output_stat, output_info, output_error and
prompt; what is not overridden keeps the kit's default (print information on
standard output and errors on standard error, read a prompt's answer from
standard input). Callbacks run in the thread that runs the command. An
exception raised in one ends the command at once (the connection is
dropped) and is raised again by run. A callback may not start another
command on the same client: that raises RuntimeError.)")
        .def(py::init<>())
        .def("output_stat", Checked(&PyUser::DefaultOutputStat), KS_ARGS_ClientUser_output_stat,
             "A tagged record, a dict of str. By default printed as information lines.")
        .def("output_info", Checked(&PyUser::DefaultOutputInfo), KS_ARGS_ClientUser_output_info,
             "An information line; level 1 and 2 are indented by default.")
        .def("output_error", Checked(&PyUser::DefaultOutputError), KS_ARGS_ClientUser_output_error,
             "The text of an error or warning, its newline included.")
        .def("handle_error", Checked(&PyUser::DefaultHandleError), KS_ARGS_ClientUser_handle_error,
             "An error or warning as a kestrana.Error: its severity tells a failure\n"
             "(Severity.FAILED or worse) from a warning, its codes which messages.\n"
             "By default its text and a newline go to output_error.")
        .def("prompt", Checked(&PyUser::DefaultPrompt), KS_ARGS_ClientUser_prompt,
             "Returns the answer to a question (a password when no_echo). Raise\n"
             "EOFError for none.");

    py::class_<Stream>(m, "Stream", R"(The records of Client.run_iter, as they arrive.

Each item is a dict of str. At the end it raises the command's failure, if
any. close() (or dropping the iterator) stops at once: the protocol has no
way to end a command early, so the connection is dropped, and the client's
next command opens a new one.)")
        .def("__iter__", [](py::object self) { return self; })
        .def("close", Checked(&Stream::Close),
             "Stop at once; the client's next command opens a new connection.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](py::handle self, py::args) { Initialised<Stream>(self, "self").Close(); })
        .def_property_readonly("info", Checked(&Stream::Info), "The information lines so far.")
        .def_property_readonly("warnings", Checked(&Stream::Warnings), "The warnings so far.");

    py::class_<PyClient>(m, "Client", R"(One connection to a Kestrana server.

The keywords are the kit's settings (kestrana.SETTINGS lists each with its
variable, its fallback and what it is): charset, client, cwd, host,
language, password, port, user, tls_ca and timeout. A setting not given
comes from the kit's lookup (the file named by ZQCONFIG, then the
environment variable). timeout is in seconds, 0 for no limit. tagged asks the
server for tagged output on this connection (servers decide it once, when
the connection opens).

Used as a context manager it opens the connection on entry and ends it on
exit; run() opens it too when needed. Texts are str, in the character set
of the connection (charset). timeout takes an int or a float (a fraction
counts as a whole second). A Client may be shared by threads: its calls
take turns. The GIL is released while the kit waits on the server, so
clients of different threads run at once.)")
        .def(py::init(&NewClient))
        .def("open", Checked(&PyClient::Open),
             "Opens the connection (the kit's Init). Raises ConnectionError or Timeout.")
        .def("close", Checked(&PyClient::Close),
             "Ends the connection (the kit's Final). Raises ConnectionError when the\n"
             "connection had failed.")
        .def("__enter__",
             [](py::object self) {
                 Initialised<PyClient>(self, "self").Open();
                 return self;
             })
        .def("__exit__",
             [](py::handle self, py::object type, py::object, py::object) {
                 PyClient &c = Initialised<PyClient>(self, "self");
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
        .def_property_readonly("is_open", Checked(&PyClient::IsOpen))
        .def_property_readonly("dropped", Checked(&PyClient::Dropped),
                               "Whether the connection has failed for good.")
        .def_property_readonly("timeout", Checked(&PyClient::Timeout));
    // A property for every setting the kit resolves, by the table's names;
    // the password is none of them.
    py::object clientClass = m.attr("Client");
    for (ClientSettingId id : PyClient::SettableRows())
    {
        const ClientSetting &row = ClientSettings()[id];
        if (id == CS_TIMEOUT || (row.flags & CSF_SECRET))
            continue;
        py::cpp_function get(Shown(id), py::is_method(clientClass));
        clientClass.attr(row.name) = py::reinterpret_steal<py::object>(
            PyObject_CallFunctionObjArgs((PyObject *)&PyProperty_Type, get.ptr(), Py_None, Py_None,
                                         py::str(std::string(row.about) + ".").ptr(), nullptr));
    }
    m.attr("SETTINGS") = SettingsTable();

    AddStepper(m);
    py::delattr(m, "__module__");
    runKeywords = new CommandKeywords("run", RunParameters);
    runIterKeywords = new CommandKeywords("run_iter", RunIterParameters);
    AddFastMethod(m.attr("Client"), runMethod);
    AddFastMethod(m.attr("Client"), runIterMethod);
    AddFastMethod(m.attr("Stream"), nextMethod);
}
