#include "pytext.h"

#include "charcvt.h"

static const char EscapeHandler[] = "surrogateescape";
const char TextCodec::Utf8[] = "utf-8";
const char TextCodec::Latin1[] = "latin-1";

void TextCodec::Select(const char *charset)
{
    switch (charset && *charset ? CharSetCvt::Lookup(charset) : CharSetCvt::CS_NONE)
    {
    case CharSetCvt::CS_ISO8859_1:
        codec = Latin1;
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

// Whether a str's characters are laid out where PyUnicode_DATA finds them;
// from Python 3.12 on every str is.
static bool Ready(PyObject *text)
{
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text) == 0;
#else
    (void)text;
    return true;
#endif
}

std::string TextCodec::Encode(py::handle text) const
{
    if (PyBytes_Check(text.ptr()))
        return std::string(PyBytes_AS_STRING(text.ptr()), (size_t)PyBytes_GET_SIZE(text.ptr()));
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error("expected str or bytes, not " +
                             std::string(Py_TYPE(text.ptr())->tp_name));
    // ASCII text, what names and paths nearly always are, is its own
    // encoding in UTF-8 and Latin-1: its bytes are taken as they are,
    // without the codec's look-up and a bytes object for every argument.
    if (Ready(text.ptr()) && PyUnicode_IS_ASCII(text.ptr()) && (codec == Utf8 || codec == Latin1))
        return std::string(static_cast<const char *>(PyUnicode_DATA(text.ptr())),
                           (size_t)PyUnicode_GET_LENGTH(text.ptr()));
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), codec, EscapeHandler);
    if (!bytes)
        throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return out;
}
