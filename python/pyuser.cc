#include "pyuser.h"

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "msgclient.h"
#include "pyclient.h"
#include "pytrace.h"
#include "zqtags.h"

// UTF-8, in force outside a command; PyClient::Run points codec at the client's own for the
// command and back here afterwards.
const TextCodec PyUser::DefaultCodec;

void Pending::Keep(py::error_already_set &&e) noexcept
{
    if (!first)
    {
        try
        {
            first = std::make_unique<py::error_already_set>(std::move(e));
        }
        catch (...)
        {
            PyErr_NoMemory();
            PyErr_Clear();
        }
    }
    raised.store(true);
}

// What the interpreter has just been told to raise.
void Pending::KeepCurrent() noexcept
{
    try
    {
        py::error_already_set e;
        Keep(std::move(e));
    }
    catch (...)
    {
        PyErr_Clear();
        raised.store(true);
    }
}

void Pending::Raise()
{
    if (!raised.load())
        return;
    raised.store(false);
    std::unique_ptr<py::error_already_set> e = std::move(first);
    if (!e)
        throw std::bad_alloc();
    throw py::error_already_set(std::move(*e));
}

template <class Fallback, class Call>
void PyUser::Callback(const char *name, Fallback fallback, Call call)
{
    py::gil_scoped_acquire gil;
    if (pending->Raised())
        return;
    pending->Call(
        [&]
        {
            FlushTraces();
            py::function f = py::get_override(static_cast<const PyUser *>(this), name);
            if (f)
                call(f);
            else
                fallback();
        });
}

void PyUser::OutputStat(StrDict *varList)
{
    Callback(
        "output_stat", [&] { ClientUser::OutputStat(varList); },
        [&](py::function &f)
        {
            py::dict record;
            StrRef var, val;
            for (int i = 0; varList->GetVar(i, var, val); i++)
                if (var != ZQTag::v_func)
                    record[codec->Decode(var.Text(), var.Length())] =
                        codec->Decode(val.Text(), val.Length());
            f(record);
        });
}

void PyUser::OutputInfo(char level, char *data)
{
    // The level comes as a digit character and Python gets a number: '1' becomes 1.
    // DefaultOutputInfo turns it back.
    Callback(
        "output_info", [&] { ClientUser::OutputInfo(level, data); },
        [&](py::function &f) { f(level - '0', codec->Decode(data, strlen(data))); });
}

void PyUser::OutputError(char *errBuf)
{
    Callback(
        "output_error", [&] { ClientUser::OutputError(errBuf); },
        [&](py::function &f) { f(codec->Decode(errBuf, strlen(errBuf))); });
}

void PyUser::HandleError(Error *err)
{
    bool overridden = false;
    Callback(
        "handle_error", [&] {},
        [&](py::function &f)
        {
            overridden = true;
            f(MakeError(*err, *codec));
        });
    // Without an override, the kit's default: the formatted text to
    // OutputError, which may be Python's.
    if (!overridden)
        ClientUser::HandleError(err);
}

void PyUser::Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e)
{
    bool answered = false, overridden = false;
    {
        py::gil_scoped_acquire gil;
        if (!pending->Raised())
        {
            pending->Call(
                [&]
                {
                    FlushTraces();
                    py::function f = py::get_override(static_cast<const PyUser *>(this), "prompt");
                    if (!f)
                        return;
                    overridden = true;
                    py::object answer;
                    try
                    {
                        answer = f(codec->Decode(msg.Text(), msg.Length()), noEcho != 0);
                    }
                    catch (py::error_already_set &raised)
                    {
                        if (raised.matches(PyExc_EOFError))
                            return;
                        throw;
                    }
                    std::string bytes = codec->Encode(answer);
                    rsp.Set(bytes.data(), (int)bytes.size());
                    answered = true;
                });
        }
    }
    if (answered)
        return;
    if (!overridden && !pending->Raised())
    {
        ClientUser::Prompt(msg, rsp, noEcho, e);
        return;
    }
    rsp.Clear();
    unanswered = true;
    e->Set(MsgClient::Eof);
}

void PyUser::DefaultOutputStat(const py::dict &record)
{
    StrBufDict fields;
    for (auto item : record)
    {
        std::string name = codec->Encode(item.first), value = codec->Encode(item.second);
        fields.SetVar(StrRef(name.data(), (int)name.size()),
                      StrRef(value.data(), (int)value.size()));
    }
    // The qualified call skips virtual dispatch, which would lead back to the Python override.
    ClientUser::OutputStat(&fields);
}

void PyUser::DefaultOutputInfo(int level, py::handle text)
{
    std::string bytes = codec->Encode(text);
    ClientUser::OutputInfo((char)('0' + level), &bytes[0]);
}

void PyUser::DefaultOutputError(py::handle text)
{
    std::string bytes = codec->Encode(text);
    ClientUser::OutputError(&bytes[0]);
}

// As the kit's HandleError: the text with a newline, to output_error.
void PyUser::DefaultHandleError(py::handle error)
{
    py::object self = py::cast(this, py::return_value_policy::reference);
    py::str text = py::str(error);
    self.attr("output_error")(text + py::str("\n"));
}

py::str PyUser::DefaultPrompt(py::handle msg, bool noEcho)
{
    std::string text = codec->Encode(msg);
    StrBuf answer;
    Error e;
    {
        // Other Python threads can run while this waits for an answer.
        py::gil_scoped_release nogil;
        ClientUser::Prompt(StrRef(text.data(), (int)text.size()), answer, noEcho, &e);
    }
    if (e.Test())
    {
        StrBuf why;
        e.Fmt(why, EF_PLAIN);
        PyErr_SetString(PyExc_EOFError, why.Text());
        throw py::error_already_set();
    }
    return codec->Decode(answer.Text(), answer.Length());
}
