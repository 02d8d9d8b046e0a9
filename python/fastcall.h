// Fast calls: the methods a script calls once per command or once per
// record (Client.run, Client.run_iter, Stream.__next__) are bound with
// CPython's own vectorcall convention (METH_FASTCALL) instead of pybind11's
// general dispatcher. That dispatcher turns the call into a tuple and a
// dict, then looks each declared keyword up by a string it makes afresh on
// every call; for a command that was more work than the binding's own. A
// fast method takes its arguments as the interpreter passes them and
// matches keywords against names interned once.
//
// A fast method returns a new reference, or null with the Python error set:
// Guarded turns what the C++ side throws into that error, as pybind11 does
// for the methods it binds.
#pragma once

#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>

namespace py = pybind11;

// Adds `def` to the class `type` as a method. `def` must outlive the class
// (static storage): Python keeps a pointer to it.
void AddFastMethod(py::handle type, PyMethodDef &def);

// Runs `body` (returning a py::object) and hands its result to the
// interpreter, or sets the Python error of what it threw and returns null.
template <class Body>
PyObject *Guarded(Body &&body) noexcept
{
    try
    {
        return body().release().ptr();
    }
    catch (py::error_already_set &e)
    {
        e.restore();
    }
    catch (py::builtin_exception &e)
    {
        e.set_error();
    }
    catch (std::bad_alloc &)
    {
        PyErr_NoMemory();
    }
    catch (std::exception &e)
    {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    catch (...)
    {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// The keywords one fast method accepts, interned when the module is made.
class Keywords
{
public:
    // `names` ends with a null; `function` names the method in errors.
    Keywords(const char *function, const char *const *names);

    // Gives each accepted keyword of the call its value in `values` (in the
    // order of `names`; a keyword not given keeps what `values` held).
    // Throws TypeError for a keyword the method does not take.
    void Take(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
              py::handle *values) const;

    const char *Function() const { return function; }

private:
    static const size_t MaxNames = 8;
    const char *function;
    py::str names[MaxNames];
    size_t count = 0;
};
