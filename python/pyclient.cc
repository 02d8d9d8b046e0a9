#include "pyclient.h"

#include <cmath>
#include <cstring>

#include "strbuf.h"
#include "error.h"
#include "zqtags.h"
#include "charcvt.h"
#include "netwait.h"
#include "pyerrors.h"
#include "pytrace.h"
#include "pyuser.h"
#include "stream.h"

using Clock = std::chrono::steady_clock;

// The protocol variable that asks the server for tagged output on the
// connection (servers decide it once, when the connection opens).

// How long a close waits on a server that does not answer, when the client
// has no timeout of its own: a script, or a client dropped without close,
// must not hang on a server that stalls.
static const int CloseWaitSeconds = 5;

bool WaitStops::Stop(void *ctx)
{
    WaitStops &w = *static_cast<WaitStops *>(ctx);
    if (w.stopped)
        return true;
    if ((w.pending && w.pending->Raised()) || (w.cancel && w.cancel->load()))
        return w.stopped = true;
    Clock::time_point now = Clock::now();
    if (w.bounded && now >= w.deadline)
        return w.stopped = true;
    if (w.signals && w.pending && now - w.lastLook >= std::chrono::milliseconds(InterruptSliceMs))
    {
        w.lastLook = now;
        py::gil_scoped_acquire gil;
        FlushTraces();
        // A signal's handler may raise (KeyboardInterrupt): that ends the
        // wait, and is raised once the kit has returned.
        if (!w.pending->Call(
                []
                {
                    if (PyErr_CheckSignals() < 0)
                        throw py::error_already_set();
                }))
            w.stopped = true;
    }
    return w.stopped;
}

std::string PyClient::Encode(py::handle text, const char *what)
{
    if (!PyUnicode_Check(text.ptr()) && !PyBytes_Check(text.ptr()))
        throw py::type_error(std::string(what) + " must be str or bytes, not " +
                             Py_TYPE(text.ptr())->tp_name);
    std::string bytes = codec.Encode(text);
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + " holds a NUL character");
    return bytes;
}

// Whole seconds, as the kit counts them; a fraction counts as a whole
// second more, so that a short timeout never reads as none.
static int TimeoutSeconds(const py::object &timeout)
{
    if (PyBool_Check(timeout.ptr()) ||
        (!PyLong_Check(timeout.ptr()) && !PyFloat_Check(timeout.ptr())))
        throw py::type_error(
            std::string("timeout must be a number of seconds (int or float), not ") +
            Py_TYPE(timeout.ptr())->tp_name);
    double seconds =
        PyFloat_Check(timeout.ptr()) ? PyFloat_AS_DOUBLE(timeout.ptr()) : timeout.cast<double>();
    if (std::isnan(seconds) || seconds < 0)
        throw py::value_error("timeout must be 0 (no limit) or more seconds");
    if (seconds > (double)(INT_MAX - 1))
        throw py::value_error("timeout is too long");
    return (int)std::ceil(seconds);
}

std::vector<ClientSettingId> PyClient::SettableRows()
{
    std::vector<ClientSettingId> rows;
    for (int id = 0; id < CS_COUNT; id++)
        if (!(ClientSettings()[id].flags & CSF_HOST_ONLY))
            rows.push_back(ClientSettingId(id));
    return rows;
}

PyClient::PyClient(const std::vector<py::object> &settings, bool t) : tagged(t)
{
    std::vector<ClientSettingId> rows = SettableRows();
    auto given = [&](ClientSettingId id) -> const py::object * {
        for (size_t i = 0; i < rows.size() && i < settings.size(); i++)
            if (rows[i] == id && !settings[i].is_none())
                return &settings[i];
        return nullptr;
    };
    const py::object *timeout = given(CS_TIMEOUT);
    int seconds = timeout ? TimeoutSeconds(*timeout) : -1;
    // Any Python thread may use the client, one at a time (its turn).
    api.ShareInTurns();
    // The names and the password travel in the connection's character set
    // (the one given, else ZQCHARSET's), so that is settled first.
    if (const py::object *charset = given(CS_CHARSET))
        api.Set(CS_CHARSET, Encode(*charset, "charset").c_str());
    codec.Select(api.GetCharset().Text());
    // Every text is encoded before any is set: a setting that is no text
    // leaves the client as the kit made it.
    std::vector<std::pair<ClientSettingId, std::string>> values;
    for (ClientSettingId id : rows)
        if (id != CS_CHARSET && id != CS_TIMEOUT)
            if (const py::object *value = given(id))
                values.emplace_back(id, Encode(*value, ClientSettings()[id].name));
    for (const auto &v : values)
        api.Set(v.first, v.second.c_str());
    if (tagged)
        api.SetProtocol(ZQTag::v_tag, "");
    if (seconds >= 0)
        api.SetTimeout(seconds);
    Snapshot();
}

PyClient::~PyClient()
{
    // The stream holds a reference to its client, so none is left here.
    // ClientApi's destructor would end a connection still open, waiting
    // on the server as long as it takes: it is ended here instead, within
    // a bound and without the GIL, so that a thread of this process that
    // plays the server goes on.
    if (!open)
        return;
    open = false;
    WaitStops w;
    w.bounded = true;
    int seconds = shown.timeout > 0 ? shown.timeout : CloseWaitSeconds;
    w.deadline = Clock::now() + std::chrono::seconds(seconds);
    NetWaitHook hook(WaitStops::Stop, &w, InterruptSliceMs);
    Error ignored;
    if (Py_IsInitialized() && PyGILState_Check())
    {
        py::gil_scoped_release nogil;
        api.Final(&ignored);
    }
    else
    {
        api.Final(&ignored);
    }
}

void PyClient::Snapshot()
{
    for (int id = 0; id < CS_STRINGS; id++)
    {
        // The password is no setting to show.
        const StrPtr &value = ClientSettings()[id].flags & CSF_SECRET
                                  ? StrRef::Null()
                                  : api.Get(ClientSettingId(id));
        shown.values[id].assign(value.Text(), (size_t)value.Length());
    }
    shown.timeout = api.GetTimeout();
    shown.dropped = lost || (open && api.Dropped());
}

void PyClient::TakeTurn()
{
    std::thread::id me = std::this_thread::get_id();
    for (;;)
    {
        {
            MutexLock hold(turnMutex);
            if (!busy)
            {
                busy = true;
                holder = me;
                return;
            }
            if (holder == me)
                throw std::runtime_error(
                    "this thread is already using this Client (a callback of its command, "
                    "or a loop over its open stream): a Client runs one command at a time; "
                    "finish or close the stream first, or use another Client");
        }
        {
            py::gil_scoped_release nogil;
            MutexLock hold(turnMutex);
            auto slice = Clock::now() + std::chrono::milliseconds(InterruptSliceMs);
            while (busy && hold.WaitUntil(turnFree, slice))
            {
            }
        }
        FlushTraces();
        if (PyErr_CheckSignals() < 0)
            throw py::error_already_set();
    }
}

void PyClient::GiveTurn()
{
    Snapshot();
    MutexLock hold(turnMutex);
    busy = false;
    turnFree.notify_all();
}

void PyClient::PassTurn()
{
    MutexLock hold(turnMutex);
    holder = std::this_thread::get_id();
}

// Gives the turn back on every way out of a call.
namespace
{
struct TurnHeld
{
    PyClient &client;
    explicit TurnHeld(PyClient &c) : client(c) { client.TakeTurn(); }
    ~TurnHeld() { client.GiveTurn(); }
    TurnHeld(const TurnHeld &) = delete;
    TurnHeld &operator=(const TurnHeld &) = delete;
};
} // namespace

void PyClient::Open()
{
    TurnHeld turn(*this);
    OpenHere();
}

void PyClient::OpenHere()
{
    if (open)
        return;
    Error e;
    Pending pending;
    WaitStops w;
    w.pending = &pending;
    w.signals = true;
    {
        NetWaitHook hook(WaitStops::Stop, &w, InterruptSliceMs);
        py::gil_scoped_release nogil;
        api.Init(&e);
    }
    FlushTraces();
    if (w.stopped)
    {
        open = true;
        EndDropped();
        pending.Raise();
    }
    if (e.Test())
        RaiseConnectionError(e, codec);
    open = true;
    lost = false;
    // Python's text is Unicode: with a character set, the kit translates
    // between the server's UTF-8 and that set, and the module decodes and
    // encodes in it.
    const char *charset = api.GetCharset().Text();
    CharSetCvt::CharSet code = CharSetCvt::Lookup(charset);
    if (code > CharSetCvt::CS_NONE)
        api.SetTrans(code);
    codec.Select(charset);
    fieldNames.clear();
}

void PyClient::FinalBounded(Error *e)
{
    Pending pending;
    WaitStops w;
    w.pending = &pending;
    w.signals = true;
    w.bounded = true;
    int seconds = api.GetTimeout() > 0 ? api.GetTimeout() : CloseWaitSeconds;
    w.deadline = Clock::now() + std::chrono::seconds(seconds);
    {
        NetWaitHook hook(WaitStops::Stop, &w, InterruptSliceMs);
        py::gil_scoped_release nogil;
        api.Final(e);
    }
    FlushTraces();
    pending.Raise();
}

void PyClient::EndDropped()
{
    if (!open)
        return;
    open = false;
    lost = false;
    WaitStops w;
    w.stopped = true; // nothing is waited for
    NetWaitHook hook(WaitStops::Stop, &w, InterruptSliceMs);
    Error ignored;
    py::gil_scoped_release nogil;
    api.Final(&ignored);
}

void PyClient::Close()
{
    // The thread that iterates this client's stream may close the client:
    // the stream ends first.
    bool mine;
    {
        MutexLock hold(turnMutex);
        mine = busy && holder == std::this_thread::get_id();
    }
    if (stream && mine)
        stream->Close();
    TurnHeld turn(*this);
    if (!open)
        return;
    open = false;
    Error e;
    FinalBounded(&e);
    if (e.Test())
        RaiseConnectionError(e, codec);
}

void PyClient::Ready()
{
    OpenHere();
}

void PyClient::BeginCommand(const CommandCall &call, Identity &identity)
{
    std::vector<std::string> values;
    values.reserve(call.argCount);
    for (size_t i = 0; i < call.argCount; i++)
        values.push_back(Encode(call.args[i], "an argument"));
    struct
    {
        py::handle value;
        bool &set;
        StrBuf &old;
        const StrPtr &(ClientApi::*get)() const;
        void (ClientApi::*put)(const char *);
        const char *what;
    } names[] = {
        {call.client, identity.client, identity.oldClient, &ClientApi::GetClient,
         &ClientApi::SetClient, "client"},
        {call.user, identity.user, identity.oldUser, &ClientApi::GetUser, &ClientApi::SetUser,
         "user"},
        {call.host, identity.host, identity.oldHost, &ClientApi::GetHost, &ClientApi::SetHost,
         "host"},
    };
    std::string identities[3];
    for (size_t i = 0; i < 3; i++)
        if (!names[i].value.is_none())
            identities[i] = Encode(names[i].value, names[i].what);

    // Nothing is changed before every value has been checked.
    std::vector<char *> argv;
    argv.reserve(values.size());
    for (std::string &v : values)
        argv.push_back(&v[0]);
    if (!argv.empty())
        api.SetArgv((int)argv.size(), argv.data());
    for (size_t i = 0; i < 3; i++)
    {
        if (names[i].value.is_none())
            continue;
        names[i].set = true;
        names[i].old.Set((api.*names[i].get)());
        (api.*names[i].put)(identities[i].c_str());
    }
}

void PyClient::EndCommand(Identity &identity)
{
    if (identity.client)
        api.SetClient(&identity.oldClient);
    if (identity.user)
        api.SetUser(&identity.oldUser);
    if (identity.host)
        api.SetHost(&identity.oldHost);
    identity = Identity();
}

void PyClient::StreamDone(Stream *s)
{
    if (stream == s)
        stream = nullptr;
    GiveTurn();
}

py::str PyClient::FieldName(const std::string &name)
{
    auto known = fieldNames.find(name);
    if (known != fieldNames.end())
        return known->second;
    py::str text = codec.Decode(name);
    if (fieldNames.size() < FieldNamesKept)
        fieldNames.emplace(name, text);
    return text;
}

py::dict PyClient::MakeRecord(const Record &record)
{
    py::dict d;
    for (const auto &field : record)
    {
        py::str name = FieldName(field.first), value = codec.Decode(field.second);
        if (PyDict_SetItem(d.ptr(), name.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
    }
    return d;
}

py::list PyClient::MakeList(const std::vector<std::string> &lines)
{
    py::list list(lines.size());
    for (size_t i = 0; i < lines.size(); i++)
        list[i] = codec.Decode(lines[i]);
    return list;
}

void PyClient::RaiseFailure(const Failure &failure, const py::object &result)
{
    if (open && api.Dropped())
    {
        lost = true;
        // A connection lost without a word during the command is told only
        // by Final, as the kit's own programs learn it; it is over anyway.
        if (failure.text.empty())
        {
            Error e;
            open = false;
            FinalBounded(&e);
            if (!e.Test())
                return;
            RaiseConnectionError(e, codec, result, true);
        }
        RaiseError(failure.timedOut ? ErrorKind::Timeout : ErrorKind::Connection, failure.text,
                   failure.severity, failure.generic, result, false, failure.codes, codec);
    }
    if (failure.severity >= E_FAILED)
        RaiseError(ErrorKind::Command, failure.text, failure.severity, failure.generic, result,
                   false, failure.codes, codec);
}

namespace
{
// One command of Run: its identity and its callback object's codec are put
// back on every way out.
struct CommandScope
{
    PyClient &client;
    Identity identity;
    PyUser *user;
    CommandScope(PyClient &c, PyUser *u) : client(c), user(u) {}
    ~CommandScope()
    {
        client.EndCommand(identity);
        if (user)
            user->Detach();
    }
    CommandScope(const CommandScope &) = delete;
    CommandScope &operator=(const CommandScope &) = delete;
};
} // namespace

py::object PyClient::Run(const CommandCall &call)
{
    PyUser *user = call.ui.is_none() ? nullptr : &Initialised<PyUser>(call.ui, "ui");
    TurnHeld turn(*this);
    Ready();
    std::string func = Encode(call.command, "the command");
    CommandScope scope(*this, user);
    BeginCommand(call, scope.identity);

    Pending pending;
    WaitStops w;
    w.pending = &pending;
    w.signals = true;
    Collector collector(call.tagged);
    if (user)
        user->Attach(&codec, &pending);
    {
        NetWaitHook hook(WaitStops::Stop, &w, InterruptSliceMs);
        py::gil_scoped_release nogil;
        api.Run(func.c_str(), user ? static_cast<ClientUser *>(user) : &collector);
    }
    FlushTraces();
    // A wait that was stopped (a signal, a callback that raised) has
    // dropped the connection, and a command cut short by its callbacks
    // leaves the server in it: the connection is ended, and the next
    // command opens a new one.
    if (w.stopped || pending.Raised() || (user && user->Unanswered()))
        EndDropped();
    pending.Raise();

    if (user)
    {
        // Only a lost connection is left to tell: the callbacks had the
        // rest.
        RaiseFailure(Failure(), py::none());
        return py::none();
    }
    py::list records(collector.records.size());
    for (size_t i = 0; i < collector.records.size(); i++)
        records[i] = MakeRecord(collector.records[i]);
    py::object result = MakeResult(records, MakeList(collector.info), MakeList(collector.warnings));
    RaiseFailure(collector.failure, result);
    return result;
}

py::object PyClient::RunIter(const CommandCall &call, py::handle self)
{
    TakeTurn();
    Identity identity;
    try
    {
        Ready();
        std::string func = Encode(call.command, "the command");
        BeginCommand(call, identity);
        auto s = std::make_unique<Stream>(*this, py::reinterpret_borrow<py::object>(self), func,
                                          call.tagged, identity);
        Stream *running = s.get();
        py::object object = py::cast(std::move(s));
        stream = running;
        return object;
    }
    catch (...)
    {
        EndCommand(identity);
        GiveTurn();
        throw;
    }
}
