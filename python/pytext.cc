#include "pytext.h"

#include "charcvt.h"

static const char EscapeHandler[] = "surrogateescape";
const char TextCodec::Utf8[] = "utf-8";

void TextCodec::Select(const char *charset)
{
    switch (charset && *charset ? CharSetCvt::Lookup(charset) : CharSetCvt::CS_NONE)
    {
    case CharSetCvt::CS_ISO8859_1:
        codec = "latin-1";
        break;
    case CharSetCvt::CS_UTF16:
        // The kit's UTF-16 is in host byte order, without a byte-order mark.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        codec = "utf-16-be";
#else
        codec = "utf-16-le";
#endif
        break;
    case CharSetCvt::CS_SHIFTJIS:
        codec = "shift_jis";
        break;
    case CharSetCvt::CS_EUCJP:
        codec = "euc_jp";
        break;
    case CharSetCvt::CS_WINANSI:
        codec = "cp1252";
        break;
    case CharSetCvt::CS_WINOEM:
        codec = "cp437";
        break;
    default:
        codec = Utf8;
        break;
    }
}

py::str TextCodec::Decode(const char *data, size_t length) const
{
    // UTF-8, by far the most common, without the look-up of the codec's
    // name that every field of every record would otherwise pay.
    PyObject *text = codec == Utf8
                         ? PyUnicode_DecodeUTF8(data, (Py_ssize_t)length, EscapeHandler)
                         : PyUnicode_Decode(data, (Py_ssize_t)length, codec, EscapeHandler);
    if (!text)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::string TextCodec::Encode(py::handle text) const
{
    if (PyBytes_Check(text.ptr()))
        return std::string(PyBytes_AS_STRING(text.ptr()), (size_t)PyBytes_GET_SIZE(text.ptr()));
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error("expected str or bytes, not " +
                             std::string(Py_TYPE(text.ptr())->tp_name));
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), codec, EscapeHandler);
    if (!bytes)
        throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return out;
}
