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

// One parameter of a fast method, as signatures.h (made from the stub)
// describes it: its name, and its default as the stub writes it (None,
// True, False or an integer), or null when the call must give it.
struct Parameter
{
    const char *name;
    const char *literal;
};

// The keywords one fast method accepts, interned when the module is made.
class Keywords
{
public:
    // `parameters` ends with a null name; `function` names the method in
    // errors.
    Keywords(const char *function, const Parameter *parameters);

    // Gives each parameter its default in `values` (a null handle for one
    // without), in the order of the parameters, then each keyword of the
    // call its value. Throws TypeError for a keyword the method does not
    // take.
    void Take(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
              py::handle *values) const;

    // The place of the parameter `name` in `values`: Size() when there is
    // none, which the binding checks once, when the module is made.
    size_t Index(const char *name) const;
    size_t Size() const { return count; }

    const char *Function() const { return function; }

    static const size_t MaxNames = 8;

private:
    const char *function;
    py::str names[MaxNames];
    py::object defaults[MaxNames];
    size_t count = 0;
};
