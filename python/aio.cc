#include "aio.h"

#include <stdexcept>

#include "error.h"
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

void Stepper::Start(py::handle command, py::tuple args, bool tagged, py::handle forClient,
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
        Ended();
}

void Stepper::Ended()
{
    running = false;
    ended = true;
    client.EndCommand(identity);
    if (user)
        user->codec = &PyUser::DefaultCodec;
}

bool Stepper::Advance()
{
    if (!running)
        return true;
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
        Ended();
    return done;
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
        Ended();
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

void AddStepper(py::module_ &m)
{
    py::class_<Stepper>(m, "_Stepper", R"(One kestrana.Client's commands stepped from an event loop
(kestrana.aio). Private to the package.)")
        .def(py::init<py::object>(), py::arg("client"))
        .def("start", &Stepper::Start, py::arg("command"), py::arg("args"), py::arg("tagged"),
             py::arg("client"), py::arg("user"), py::arg("host"), py::arg("ui"))
        .def_property_readonly("busy", &Stepper::Busy)
        .def("descriptor", &Stepper::Descriptor)
        .def("wait_millis", &Stepper::WaitMillis)
        .def("ready", &Stepper::Ready)
        .def("advance", &Stepper::Advance)
        .def("take", &Stepper::Take)
        .def("result", &Stepper::Result, py::arg("records") = true)
        .def("drop", &Stepper::Drop);
}
