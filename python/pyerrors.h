// What a command gives back to Python: its kestrana.Result, and its failures
// as the exceptions of kestrana._results (Error and its kinds), each with
// the kit's formatted text decoded in the connection's character set, its
// severity, generic code and the unique codes of its messages. The classes
// are looked up once, when the module is made (KeepModuleClasses), rather
// than at every command. Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "error.h"
#include "pytext.h"

// The module's plain Python classes (Result, Severity, the exceptions), from
// the module that defines them.
void KeepModuleClasses(const py::module_ &module);

// A Result as Result(records, info, warnings) makes it, without running its
// __init__.
py::object MakeResult(py::list records, py::list info, py::list warnings);

enum class ErrorKind
{
    Error,      // kestrana.Error itself, for a callback
    Command,    // kestrana.CommandError
    Connection, // kestrana.ConnectionError
    Timeout     // kestrana.Timeout
};

// An exception of that kind; RaiseError raises it.
py::object NewError(ErrorKind kind, const std::string &text, int severity, int generic,
                    const py::object &result, bool final, const std::vector<int> &codes,
                    const TextCodec &codec);
[[noreturn]] void RaiseError(ErrorKind kind, const std::string &text, int severity, int generic,
                             const py::object &result, bool final, const std::vector<int> &codes,
                             const TextCodec &codec);

// Raises kestrana.ConnectionError, or kestrana.Timeout when `e` holds a
// timeout, made of `e`.
[[noreturn]] void RaiseConnectionError(const Error &e, const TextCodec &codec,
                                       const py::object &result = py::none(), bool final = false);

// A kestrana.Error made of one of the kit's errors, for a callback.
py::object MakeError(const Error &e, const TextCodec &codec);

// The kit's plain text of `e`, one message per line.
std::string Formatted(const Error &e);
