// TextCodec: text at the module's boundary. The kit hands out and takes
// bytes in the connection's character set (what the server sends, translated
// when the connection has a charset); Python sees str. Each Client decodes
// and encodes with the Python codec of its character set, with the
// "surrogateescape" handler, so that bytes that are not valid in it still
// come through (and go back out unchanged) instead of failing a listing.
//
// Every operation needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

class TextCodec
{
public:
    // The codec of one of the kit's character-set names (as
    // ClientApi::GetCharset gives it). No translation ("none", empty)
    // decodes as UTF-8, which is what servers send.
    void Select(const char *charset);

    py::str Decode(const char *data, size_t length) const;
    py::str Decode(const std::string &text) const { return Decode(text.data(), text.size()); }

    // A str encoded in the codec, or the bytes of a bytes object as they
    // are; anything else raises TypeError.
    std::string Encode(py::handle text) const;

    const char *Name() const { return codec; }

private:
    static const char Utf8[], Latin1[];
    const char *codec = Utf8;
};
