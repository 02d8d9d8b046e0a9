// PyUser: the kestrana.ClientUser that scripts subclass. Each of the
// operations a subclass defines (output_stat, output_info, output_error,
// prompt) is called with the GIL held and its arguments as str; every other
// operation keeps the kit's default. The base class's methods are the kit's
// defaults, so that a subclass reaches them with super().
//
// The kit never throws, so an exception raised in a callback is not let
// through it: it is kept, the callbacks of the rest of the command are not
// called, and Raise throws it once the command has ended. A prompt that
// raises answers the kit as the end of input does.
//
// Ownership: the Python object; the client that runs a command with it
// sets `codec` to its own for that command (and back to DefaultCodec
// after it) and holds a reference while it runs.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "clientuser.h"
#include "pytext.h"

class PyUser : public ClientUser
{
public:
    void OutputStat(StrDict *varList) override;
    void OutputInfo(char level, char *data) override;
    void OutputError(char *errBuf) override;
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override;

    // The kit's defaults, as the Python base class offers them.
    void DefaultOutputStat(const py::dict &record);
    void DefaultOutputInfo(int level, py::handle text);
    void DefaultOutputError(py::handle text);
    py::str DefaultPrompt(py::handle msg, bool noEcho);

    // Throws what a callback raised during the last command, if anything.
    void Raise();

    // UTF-8, outside a command.
    static const TextCodec DefaultCodec;
    const TextCodec *codec = &DefaultCodec;

private:
    py::function Override(const char *name);
    void Keep(py::error_already_set &raised);
    // Calls the subclass's `name` through `call` and keeps what it raises;
    // without one, runs the kit's default (`fallback`), unless a callback
    // of this command has raised.
    template <class Fallback, class Call>
    void Callback(const char *name, Fallback fallback, Call call);

    std::unique_ptr<py::error_already_set> pending;
};
