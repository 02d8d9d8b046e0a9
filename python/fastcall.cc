#include "fastcall.h"

#include <cstdlib>
#include <string>

void AddFastMethod(py::handle type, PyMethodDef &def)
{
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(type.ptr()), &def));
    if (!method || PyObject_SetAttrString(type.ptr(), def.ml_name, method.ptr()) < 0)
        throw py::error_already_set();
}

// A default as the stub writes it.
static py::object FromLiteral(const char *function, const char *literal)
{
    std::string text = literal;
    if (text == "None")
        return py::none();
    if (text == "True" || text == "False")
        return py::bool_(text == "True");
    char *end = nullptr;
    long long number = std::strtoll(literal, &end, 10);
    if (end == literal || *end)
        throw std::logic_error(std::string(function) + ": the default " + text +
                               " is not a literal the module knows");
    return py::int_(number);
}

Keywords::Keywords(const char *f, const Parameter *given) : function(f)
{
    for (; given[count].name; count++)
    {
        if (count == MaxNames)
            throw std::logic_error("too many keywords for one fast method");
        names[count] =
            py::reinterpret_steal<py::str>(PyUnicode_InternFromString(given[count].name));
        if (!names[count])
            throw py::error_already_set();
        if (given[count].literal)
            defaults[count] = FromLiteral(f, given[count].literal);
    }
}

size_t Keywords::Index(const char *name) const
{
    size_t i = 0;
    while (i < count && names[i].cast<std::string>() != name)
        i++;
    return i;
}

void Keywords::Take(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    py::handle *values) const
{
    for (size_t i = 0; i < count; i++)
        values[i] = defaults[i];
    if (!kwnames)
        return;
    Py_ssize_t given = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < given; k++)
    {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        // Keywords written in the call are interned, so the identity of
        // the string finds them; one built at run time (**options) is
        // compared by value.
        while (i < count && names[i].ptr() != key)
            i++;
        for (size_t j = 0; i == count && j < count; j++)
            if (PyUnicode_Compare(names[j].ptr(), key) == 0)
                i = j;
        if (i == count)
        {
            if (PyErr_Occurred())
                throw py::error_already_set();
            throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" +
                                 py::str(key).cast<std::string>() + "'");
        }
        values[i] = args[nargs + k];
    }
}
