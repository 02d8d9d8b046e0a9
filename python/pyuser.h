// PyUser: the kestrana.ClientUser that scripts subclass. Each of the
// operations a subclass defines (output_stat, output_info, output_error,
// handle_error, prompt) is called with the GIL held and its arguments as
// str; every other operation keeps the kit's default. The base class's
// methods are the kit's defaults, so that a subclass reaches them with
// super(). handle_error receives a kestrana.Error (its severity tells a
// failure from a warning); its default formats it for output_error, as the
// kit's HandleError does.
//
// The rule of the whole module: no exception of any type crosses into the
// kit. The kit is built never to throw, and unwinding through it leaves a
// connection half changed. Every call from the kit into Python (each
// callback here, the wait hook of a command, the trace sink's delivery)
// goes through Pending::Call, which catches everything, keeps the first
// exception, and answers the kit as a finished callback (a prompt as the
// end of input). Once a callback has raised, the rest of the command's
// callbacks are not called, the command is ended at the next wait on the
// server, and the exception is raised once the kit has returned.
//
// Ownership: the Python object; the client that runs a command with it
// sets `codec` and `pending` to the command's for that command (and back
// after it) and holds a reference while it runs.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>

#include "clientuser.h"
#include "pytext.h"

// The first exception a command's calls into Python raised, kept until the
// kit has returned. Call and Raised may be called from any thread; Raise
// and Drop need the GIL.
class Pending
{
public:
    // Runs `body` (which calls into Python, the GIL held by the caller) and
    // keeps what it throws, whatever its type. False when it threw.
    template <class Body> bool Call(Body &&body) noexcept
    {
        try
        {
            body();
            return true;
        }
        catch (py::error_already_set &raised)
        {
            Keep(std::move(raised));
        }
        catch (py::builtin_exception &raised)
        {
            raised.set_error();
            KeepCurrent();
        }
        catch (std::exception &raised)
        {
            PyErr_SetString(PyExc_RuntimeError, raised.what());
            KeepCurrent();
        }
        catch (...)
        {
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a callback");
            KeepCurrent();
        }
        return false;
    }

    bool Raised() const { return raised.load(std::memory_order_relaxed); }
    // Throws the kept exception, if any (once).
    void Raise();

private:
    void Keep(py::error_already_set &&raised) noexcept;
    void KeepCurrent() noexcept;

    std::unique_ptr<py::error_already_set> first; // under the GIL
    std::atomic<bool> raised{false};
};

class PyUser : public ClientUser
{
public:
    void OutputStat(StrDict *varList) override;
    void OutputInfo(char level, char *data) override;
    void OutputError(char *errBuf) override;
    void HandleError(Error *err) override;
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override;

    // The kit's defaults, as the Python base class offers them.
    void DefaultOutputStat(const py::dict &record);
    void DefaultOutputInfo(int level, py::handle text);
    void DefaultOutputError(py::handle text);
    void DefaultHandleError(py::handle error);
    py::str DefaultPrompt(py::handle msg, bool noEcho);

    // For the length of one command: its codec, and where its calls into
    // Python keep what they raise. Detach goes back to the object's own.
    void Attach(const TextCodec *c, Pending *p)
    {
        codec = c;
        pending = p;
        unanswered = false;
    }
    // Whether a prompt of the command went unanswered: the kit then ends
    // the command as fatal, with the server still in it, so the connection
    // must end too.
    bool Unanswered() const { return unanswered; }
    void Detach() { Attach(&DefaultCodec, &own); }

    // UTF-8, outside a command.
    static const TextCodec DefaultCodec;
    const TextCodec *codec = &DefaultCodec;
    // The command's; outside one, the object's own.
    Pending *pending = &own;

private:
    // Calls the subclass's `name` through `call`, inside the guard;
    // without one, runs the kit's default (`fallback`), unless a call of
    // this command has raised.
    template <class Fallback, class Call>
    void Callback(const char *name, Fallback fallback, Call call);

    Pending own;
    bool unanswered = false;
};
