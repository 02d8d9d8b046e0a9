/*
 * Carries the kit's output and prompt callbacks to methods a Python subclass defines, and falls
 * back to ClientUser's own behaviour where it defines none. PyClient::Run calls the kit with the
 * GIL released, so each callback takes it back before touching Python. An exception cannot travel
 * through the kit, so the first one is kept in pending, later callbacks go quiet, and Raise
 * rethrows it once the command has ended.
 */
#include "pyuser.h"

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "msgclient.h"

// UTF-8, in force outside a command; PyClient::Run points codec at the client's own for the
// command and back here afterwards.
const TextCodec PyUser::DefaultCodec;

// The Python method of that name when a subclass defines it; null for the
// base class's own, and once a callback has raised.
py::function PyUser::Override(const char *name)
{
    if (pending)
        return py::function();
    return py::get_override(static_cast<const PyUser *>(this), name);
}

void PyUser::Keep(py::error_already_set &raised)
{
    // Only the first exception is kept; a later one is dropped.
    if (!pending)
        pending = std::make_unique<py::error_already_set>(std::move(raised));
}

void PyUser::Raise()
{
    if (!pending)
        return;
    // pending is emptied before the throw, so the same object can serve another command.
    std::unique_ptr<py::error_already_set> raised = std::move(pending);
    throw py::error_already_set(std::move(*raised));
}

template <class Fallback, class Call>
void PyUser::Callback(const char *name, Fallback fallback, Call call)
{
    py::gil_scoped_acquire gil;
    py::function f = Override(name);
    if (!f)
    {
        if (!pending)
            fallback();
        return;
    }
    try
    {
        call(f);
    }
    catch (py::error_already_set &raised)
    {
        Keep(raised);
    }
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
                if (var != "func")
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

void PyUser::Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e)
{
    py::gil_scoped_acquire gil;
    py::function f = Override("prompt");
    if (!f)
    {
        // After a callback has raised, nobody is asked any more: the kit gets an end of input.
        if (pending)
        {
            e->Set(MsgClient::Eof);
            return;
        }
        py::gil_scoped_release nogil;
        ClientUser::Prompt(msg, rsp, noEcho, e);
        return;
    }
    try
    {
        py::object answer = f(codec->Decode(msg.Text(), msg.Length()), noEcho != 0);
        std::string bytes = codec->Encode(answer);
        rsp.Set(bytes.data(), (int)bytes.size());
        return;
    }
    catch (py::error_already_set &raised)
    {
        // An EOFError is an override's way to say there is no answer, so it reaches the kit as Eof
        // but is not raised again after the command.
        if (!raised.matches(PyExc_EOFError))
            Keep(raised);
    }
    rsp.Clear();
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
