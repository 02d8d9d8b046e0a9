#include "pyerrors.h"

#include <stdexcept>

#include "strbuf.h"
#include "collector.h"

// The module's classes. They live as long as the module, which is never
// unloaded; the holder is never destroyed, so that nothing touches Python
// after the interpreter has gone.
struct ModuleClasses
{
    py::object result, severity, error, commandError, connectionError, timeout;
    py::object resultSlots[3]; // the descriptors of records, info, warnings
};
static ModuleClasses *classes;

void KeepModuleClasses(const py::module_ &module)
{
    classes = new ModuleClasses();
    classes->result = module.attr("Result");
    classes->severity = module.attr("Severity");
    classes->error = module.attr("Error");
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
py::object MakeResult(py::list records, py::list info, py::list warnings)
{
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(classes->result.ptr());
    py::object result = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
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

// The text of a failure in the connection's character set. Whatever it
// holds, the failure stays the one raised: text the codec cannot take is
// decoded as Latin-1, which takes every byte.
static py::str FailureText(const std::string &text, const TextCodec &codec)
{
    try
    {
        return codec.Decode(text);
    }
    catch (py::error_already_set &)
    {
        PyObject *latin = PyUnicode_DecodeLatin1(text.data(), (Py_ssize_t)text.size(), nullptr);
        if (!latin)
            throw py::error_already_set();
        return py::reinterpret_steal<py::str>(latin);
    }
}

static const py::object &Class(ErrorKind kind)
{
    switch (kind)
    {
    case ErrorKind::Command:
        return classes->commandError;
    case ErrorKind::Connection:
        return classes->connectionError;
    case ErrorKind::Timeout:
        return classes->timeout;
    default:
        return classes->error;
    }
}

py::object NewError(ErrorKind kind, const std::string &text, int severity, int generic,
                    const py::object &result, bool final, const std::vector<int> &codes,
                    const TextCodec &codec)
{
    py::tuple codeTuple(codes.size());
    for (size_t i = 0; i < codes.size(); i++)
        codeTuple[i] = py::int_(codes[i]);
    return Class(kind)(FailureText(text, codec), classes->severity(severity), generic, result,
                       final, codeTuple);
}

void RaiseError(ErrorKind kind, const std::string &text, int severity, int generic,
                const py::object &result, bool final, const std::vector<int> &codes,
                const TextCodec &codec)
{
    py::object error = NewError(kind, text, severity, generic, result, final, codes, codec);
    PyErr_SetObject(error.get_type().ptr(), error.ptr());
    throw py::error_already_set();
}

std::string Formatted(const Error &e)
{
    StrBuf text;
    e.Fmt(text, EF_PLAIN);
    return std::string(text.Text(), (size_t)text.Length());
}

void RaiseConnectionError(const Error &e, const TextCodec &codec, const py::object &result,
                          bool final)
{
    RaiseError(IsTimeout(e) ? ErrorKind::Timeout : ErrorKind::Connection, Formatted(e),
               e.GetSeverity(), e.GetGeneric(), result, final, ErrorCodes(e), codec);
}

py::object MakeError(const Error &e, const TextCodec &codec)
{
    return NewError(ErrorKind::Error, Formatted(e), e.GetSeverity(), e.GetGeneric(), py::none(),
                    false, ErrorCodes(e), codec);
}
