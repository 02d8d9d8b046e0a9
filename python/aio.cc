#include "aio.h"

#include <functional>
#include <stdexcept>

#include "error.h"
#include "fastcall.h"
#include "netwait.h"
#include "pyerrors.h"
#include "pytrace.h"
#include "pyuser.h"

Stepper::Stepper(py::object c)
    : owner(std::move(c)), client(Initialised<PyClient>(owner, "client")), poll(client.Api())
{
}

Stepper::~Stepper()
{
    if (running || turn)
        Drop();
}

template <class Call> void Stepper::Kit(Call call)
{
    WaitStops w;
    w.pending = pending.get();
    w.signals = true;
    {
        NetWaitHook hook(WaitStops::Stop, &w, InterruptSliceMs);
        py::gil_scoped_release nogil;
        call();
    }
    FlushTraces();
    // A wait that was stopped (a signal, a callback that raised) has
    // dropped the connection, and a command cut short by its callbacks
    // leaves the server in it: the command ends here, and so does the
    // connection, so that the next command opens a new one.
    if (w.stopped || pending->Raised() || (user && user->Unanswered()))
    {
        if (running)
        {
            py::gil_scoped_release nogil;
            poll.Drop();
        }
        if (running)
            End();
        client.EndDropped();
    }
}

int Stepper::Start(py::handle command, py::tuple args, bool tagged, py::handle forClient,
                   py::handle forUser, py::handle forHost, py::handle withUi)
{
    if (running || turn)
        throw std::runtime_error("a command of this client is running");
    PyUser *u = withUi.is_none() ? nullptr : &Initialised<PyUser>(withUi, "ui");
    // The turn is free: kestrana.aio hands it from one command to the next
    // itself, so this never waits.
    client.TakeTurn();
    turn = true;
    CommandCall call;
    call.command = command;
    call.args = args.empty() ? nullptr : &PyTuple_GET_ITEM(args.ptr(), 0);
    call.argCount = args.size();
    call.tagged = tagged;
    call.client = forClient;
    call.user = forUser;
    call.host = forHost;
    call.ui = withUi;
    identity = Identity();
    std::string func;
    try
    {
        client.Ready();
        func = client.Encode(command, "the command");
        client.BeginCommand(call, identity);
    }
    catch (...)
    {
        client.EndCommand(identity);
        GiveBack();
        throw;
    }

    ClientUser *target;
    collector.reset();
    pending = std::make_unique<Pending>();
    user = u;
    ui = py::none();
    if (user)
    {
        ui = py::reinterpret_borrow<py::object>(withUi);
        user->Attach(&client.codec, pending.get());
        target = user;
    }
    else
    {
        collector = std::make_unique<Collector>(tagged);
        target = collector.get();
    }
    records = py::list();
    ended = false;
    running = true;
    Kit([&] { poll.Start(func.c_str(), target); });
    if (running && !poll.Busy())
        End();
    return running ? poll.Descriptor() : Ended;
}

void Stepper::End()
{
    running = false;
    ended = true;
    client.EndCommand(identity);
    if (user)
        user->Detach();
}

void Stepper::GiveBack()
{
    if (!turn)
        return;
    turn = false;
    client.GiveTurn();
}

Stepper::Progress Stepper::Advance()
{
    if (!running)
        return Over;
    int done = 0;
    Kit([&] { done = poll.Advance(); });
    if (collector)
    {
        for (const Record &record : collector->records)
            records.append(client.MakeRecord(record));
        collector->records.clear();
    }
    if (!running)
        return Over;
    if (done)
    {
        End();
        return Over;
    }
    return poll.Ready() ? AtHand : Waiting;
}

py::list Stepper::Take()
{
    py::list taken = records;
    records = py::list();
    return taken;
}

namespace
{
// Gives the client's turn back on every way out of Result, once what the
// command left (a lost connection, say) is in the client's state.
struct TurnBack
{
    std::function<void()> give;
    ~TurnBack() { give(); }
};
} // namespace

py::object Stepper::Result(bool withRecords)
{
    if (running)
        throw std::runtime_error("the command has not ended");
    if (!ended)
        throw std::runtime_error("no command has ended");
    ended = false;
    TurnBack back{[this] { GiveBack(); }};
    std::unique_ptr<Pending> raised = std::move(pending);
    if (user)
    {
        py::object keep = ui;
        user = nullptr;
        ui = py::none();
        raised->Raise();
        // Only a lost connection is left to tell: the callbacks had the
        // rest.
        client.RaiseFailure(Failure(), py::none());
        return py::none();
    }
    raised->Raise();
    py::list kept = withRecords ? Take() : py::list();
    records = py::list();
    py::object result = MakeResult(kept, client.MakeList(collector->info),
                                   client.MakeList(collector->warnings));
    Failure failure = std::move(collector->failure);
    collector.reset();
    client.RaiseFailure(failure, result);
    return result;
}

void Stepper::Drop()
{
    if (running)
    {
        {
            py::gil_scoped_release nogil;
            poll.Drop();
        }
        End();
    }
    ended = false;
    collector.reset();
    records = py::list();
    // What the command's callbacks raised goes with it.
    pending.reset();
    user = nullptr;
    ui = py::none();
    // The connection is closed, and the next command opens a new one.
    client.EndDropped();
    GiveBack();
}

// The fast methods: the arguments as the interpreter passes them.
static Stepper &Self(PyObject *self)
{
    return Initialised<Stepper>(self, "self");
}

static PyObject *StepperStart(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    return Guarded([&] {
        if (nargs != 7 || !PyTuple_Check(args[1]))
            throw py::type_error("start(command, args, tagged, client, user, host, ui)");
        int tagged = PyObject_IsTrue(args[2]);
        if (tagged < 0)
            throw py::error_already_set();
        return py::int_(Self(self).Start(args[0], py::reinterpret_borrow<py::tuple>(args[1]),
                                         tagged, args[3], args[4], args[5], args[6]));
    });
}

static PyObject *StepperAdvance(PyObject *self, PyObject *)
{
    return Guarded([&] { return py::int_((int)Self(self).Advance()); });
}

static PyObject *StepperReady(PyObject *self, PyObject *)
{
    return Guarded([&] { return py::bool_(Self(self).Ready()); });
}

static PyObject *StepperResult(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    return Guarded([&] {
        int records = 1;
        if (nargs > 1)
            throw py::type_error("result(records=True)");
        if (nargs == 1 && (records = PyObject_IsTrue(args[0])) < 0)
            throw py::error_already_set();
        return Self(self).Result(records);
    });
}

static PyMethodDef startMethod = {
    "start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(StepperStart)),
    METH_FASTCALL,
    "start(command, args, tagged, client, user, host, ui): sends the command; the\n"
    "descriptor to wait on, -1 for none, or -2 when the command is already over."};
static PyMethodDef advanceMethod = {
    "advance", StepperAdvance, METH_NOARGS,
    "Runs what has arrived: 0 to wait, 1 to advance again at once, 2 once over."};
static PyMethodDef readyMethod = {"ready", StepperReady, METH_NOARGS,
                                  "Whether there is work at hand the descriptor would not show."};
static PyMethodDef resultMethod = {
    "result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(StepperResult)),
    METH_FASTCALL, "result(records=True): the Result of the command that is over, or raises."};

void AddStepper(py::module_ &m)
{
    py::class_<Stepper>(m, "_Stepper", R"(One kestrana.Client's commands stepped from an event loop
(kestrana.aio). Private to the package.)")
        .def(py::init<py::object>(), py::arg("client"))
        .def_property_readonly("busy", &Stepper::Busy)
        .def("descriptor", &Stepper::Descriptor)
        .def("wait_millis", &Stepper::WaitMillis)
        .def("take", &Stepper::Take)
        .def("drop", &Stepper::Drop);
    for (PyMethodDef *def : {&startMethod, &advanceMethod, &readyMethod, &resultMethod})
        AddFastMethod(m.attr("_Stepper"), *def);
}
