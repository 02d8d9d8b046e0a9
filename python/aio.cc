#include "aio.h"

#include <stdexcept>

#include "error.h"
#include "fastcall.h"
#include "pyuser.h"

Stepper::Stepper(py::object c)
    : owner(std::move(c)), client(owner.cast<PyClient &>()), poll(client.Api())
{
}

Stepper::~Stepper()
{
    if (running)
        Drop();
}

int Stepper::Start(py::handle command, py::tuple args, bool tagged, py::handle forClient,
                    py::handle forUser, py::handle forHost, py::handle withUi)
{
    if (running)
        throw std::runtime_error("a command of this client is running");
    if (!withUi.is_none() && !py::isinstance<PyUser>(withUi))
        throw py::type_error("ui must be a kestrana.ClientUser, not " +
                             std::string(Py_TYPE(withUi.ptr())->tp_name));
    client.Ready();
    CommandCall call;
    call.command = command;
    call.args = args.empty() ? nullptr : &PyTuple_GET_ITEM(args.ptr(), 0);
    call.argCount = args.size();
    call.tagged = tagged;
    call.client = forClient;
    call.user = forUser;
    call.host = forHost;
    call.ui = withUi;
    std::string func = client.Encode(command, "the command");
    identity = Identity();
    client.BeginCommand(call, identity);

    ClientUser *target;
    collector.reset();
    user = nullptr;
    ui = py::none();
    if (!withUi.is_none())
    {
        ui = py::reinterpret_borrow<py::object>(withUi);
        user = &ui.cast<PyUser &>();
        user->codec = &client.codec;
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
    {
        py::gil_scoped_release nogil;
        poll.Start(func.c_str(), target);
    }
    if (!poll.Busy())
    {
        End();
        return Ended;
    }
    return poll.Descriptor();
}

void Stepper::End()
{
    running = false;
    ended = true;
    client.EndCommand(identity);
    if (user)
        user->codec = &PyUser::DefaultCodec;
}

Stepper::Progress Stepper::Advance()
{
    if (!running)
        return Over;
    int done;
    {
        py::gil_scoped_release nogil;
        done = poll.Advance();
    }
    if (collector)
    {
        for (const Record &record : collector->records)
            records.append(client.MakeRecord(record));
        collector->records.clear();
    }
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

py::object Stepper::Result(bool withRecords)
{
    if (running)
        throw std::runtime_error("the command has not ended");
    if (!ended)
        throw std::runtime_error("no command has ended");
    ended = false;
    if (user)
    {
        py::object keep = ui;
        PyUser *done = user;
        user = nullptr;
        ui = py::none();
        done->Raise();
        return py::none();
    }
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
    if (user)
    {
        // What a callback raised belongs to the command given up.
        try
        {
            user->Raise();
        }
        catch (py::error_already_set &)
        {
        }
        user = nullptr;
        ui = py::none();
    }
    // The connection is closed, and the next command opens a new one.
    if (client.open)
    {
        client.open = false;
        Error e;
        py::gil_scoped_release nogil;
        client.api.Final(&e);
    }
}

// The fast methods: the arguments as the interpreter passes them.
static Stepper &Self(PyObject *self)
{
    return py::handle(self).cast<Stepper &>();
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
