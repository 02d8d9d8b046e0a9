#include "pyclient.h"

#include <cstring>

#include "strbuf.h"
#include "error.h"
#include "charcvt.h"
#include "pyuser.h"
#include "stream.h"

// The protocol variable that asks the server for tagged output on the
// connection (servers decide it once, when the connection opens).
static const char TagVariable[] = "tag";

// The module's classes. They live as long as the module, which is never
// unloaded; the holder is never destroyed, so that nothing touches Python
// after the interpreter has gone.
struct ModuleClasses
{
    py::object result, severity, commandError, connectionError, timeout;
    py::object resultSlots[3]; // the descriptors of records, info, warnings
};
static ModuleClasses *classes;

void KeepModuleClasses(const py::module_ &module)
{
    classes = new ModuleClasses();
    classes->result = module.attr("Result");
    classes->severity = module.attr("Severity");
    classes->commandError = module.attr("CommandError");
    classes->connectionError = module.attr("ConnectionError");
    classes->timeout = module.attr("Timeout");
    const char *slots[] = {"records", "info", "warnings"};
    for (int i = 0; i < 3; i++)
    {
        classes->resultSlots[i] = classes->result.attr(slots[i]);
        if (!Py_TYPE(classes->resultSlots[i].ptr())->tp_descr_set)
            throw std::logic_error("Result has no slot " + std::string(slots[i]));
    }
}

// A Result as Result(records, info, warnings) makes it, without running its
// __init__ in the interpreter, which would cost a command more than the
// rest of its conversion. The values go straight into its slots, through
// the slots' own descriptors.
static py::object MakeResult(py::list records, py::list info, py::list warnings)
{
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(classes->result.ptr());
    py::object result =
        py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!result)
        throw py::error_already_set();
    py::list *values[] = {&records, &info, &warnings};
    for (int i = 0; i < 3; i++)
    {
        PyObject *slot = classes->resultSlots[i].ptr();
        if (Py_TYPE(slot)->tp_descr_set(slot, result.ptr(), values[i]->ptr()) < 0)
            throw py::error_already_set();
    }
    return result;
}

// Raises one of the module's exceptions: (text, severity, generic, result,
// final).
[[noreturn]] static void Raise(const py::object &kind, const std::string &text, int severity,
                               int generic, const py::object &result, bool final = false)
{
    py::object error = kind(py::str(text), classes->severity(severity), generic, result, final);
    PyErr_SetObject(error.get_type().ptr(), error.ptr());
    throw py::error_already_set();
}

void RaiseConnectionError(const Error &e)
{
    StrBuf text;
    e.Fmt(text, EF_PLAIN);
    Raise(IsTimeout(e) ? classes->timeout : classes->connectionError, text.Text(),
          e.GetSeverity(), e.GetGeneric(), py::none());
}

std::string PyClient::Encode(py::handle text, const char *what)
{
    std::string bytes = codec.Encode(text);
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + " holds a NUL character");
    return bytes;
}

PyClient::PyClient(py::object port, py::object user, py::object client, py::object host,
                   py::object password, py::object charset, py::object timeout,
                   py::object tlsCa, bool t)
    : tagged(t)
{
    // Any Python thread may use the client, one at a time.
    api.ShareInTurns();
    // The names and the password travel in the connection's character set
    // (the one given, else ZQCHARSET's), so that is settled first.
    if (!charset.is_none())
        api.SetCharset(Encode(charset, "charset").c_str());
    codec.Select(api.GetCharset().Text());
    struct
    {
        py::object &value;
        void (ClientApi::*set)(const char *);
        const char *what;
    } settings[] = {
        {port, &ClientApi::SetPort, "port"},
        {user, &ClientApi::SetUser, "user"},
        {client, &ClientApi::SetClient, "client"},
        {host, &ClientApi::SetHost, "host"},
        {password, &ClientApi::SetPassword, "password"},
        {tlsCa, &ClientApi::SetTlsCa, "tls_ca"},
    };
    for (auto &s : settings)
        if (!s.value.is_none())
            (api.*s.set)(Encode(s.value, s.what).c_str());
    if (tagged)
        api.SetProtocol(TagVariable, "");
    if (!timeout.is_none())
    {
        int seconds = timeout.cast<int>();
        if (seconds < 0)
            throw py::value_error("timeout must be 0 (no limit) or more seconds");
        api.SetTimeout(seconds);
    }
}

PyClient::~PyClient()
{
    // The stream holds a reference to its client, so none is left here;
    // ClientApi's destructor ends a connection still open.
}

void PyClient::Open()
{
    if (open)
        return;
    Error e;
    {
        py::gil_scoped_release nogil;
        api.Init(&e);
    }
    if (e.Test())
        RaiseConnectionError(e);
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

void PyClient::Close()
{
    if (stream)
        stream->Close();
    if (!open)
        return;
    open = false;
    Error e;
    {
        py::gil_scoped_release nogil;
        api.Final(&e);
    }
    if (e.Test())
        RaiseConnectionError(e);
}

bool PyClient::Dropped()
{
    return lost || (open && api.Dropped());
}

void PyClient::Ready()
{
    if (stream)
        throw std::runtime_error("a streamed command of this client has not ended: "
                              "finish or close its iterator first");
    Open();
}

py::str PyClient::Setting(const StrPtr &(ClientApi::*get)() const)
{
    const StrPtr &value = (api.*get)();
    return codec.Decode(value.Text(), value.Length());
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

void PyClient::StreamEnded(Stream *s)
{
    if (stream == s)
        stream = nullptr;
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
    if (api.Dropped())
    {
        lost = true;
        // A connection lost without a word during the command is told only
        // by Final, as the kit's own programs learn it; it is over anyway.
        if (failure.text.empty())
        {
            Error e;
            {
                py::gil_scoped_release nogil;
                api.Final(&e);
            }
            open = false;
            if (!e.Test())
                return;
            StrBuf text;
            e.Fmt(text, EF_PLAIN);
            Raise(IsTimeout(e) ? classes->timeout : classes->connectionError, text.Text(),
                  e.GetSeverity(), e.GetGeneric(), result, true);
        }
        Raise(failure.timedOut ? classes->timeout : classes->connectionError, failure.text,
              failure.severity, failure.generic, result);
    }
    if (failure.severity >= E_FAILED)
        Raise(classes->commandError, failure.text, failure.severity, failure.generic, result);
}

py::object PyClient::Run(const CommandCall &call)
{
    if (!call.ui.is_none() && !py::isinstance<PyUser>(call.ui))
        throw py::type_error("ui must be a kestrana.ClientUser, not " +
                             std::string(Py_TYPE(call.ui.ptr())->tp_name));
    Ready();
    std::string func = Encode(call.command, "the command");
    Identity identity;
    BeginCommand(call, identity);

    if (!call.ui.is_none())
    {
        PyUser &user = call.ui.cast<PyUser &>();
        user.codec = &codec;
        {
            py::gil_scoped_release nogil;
            api.Run(func.c_str(), &user);
        }
        EndCommand(identity);
        user.codec = &PyUser::DefaultCodec;
        user.Raise();
        return py::none();
    }

    Collector collector(call.tagged);
    {
        py::gil_scoped_release nogil;
        api.Run(func.c_str(), &collector);
    }
    EndCommand(identity);

    py::list records(collector.records.size());
    for (size_t i = 0; i < collector.records.size(); i++)
        records[i] = MakeRecord(collector.records[i]);
    py::object result = MakeResult(records, MakeList(collector.info), MakeList(collector.warnings));
    RaiseFailure(collector.failure, result);
    return result;
}

py::object PyClient::RunIter(const CommandCall &call, py::handle self)
{
    Ready();
    std::string func = Encode(call.command, "the command");
    Identity identity;
    BeginCommand(call, identity);
    auto s = std::make_unique<Stream>(*this, py::reinterpret_borrow<py::object>(self), func,
                                      call.tagged, identity);
    Stream *running = s.get();
    py::object object = py::cast(std::move(s));
    stream = running;
    return object;
}
