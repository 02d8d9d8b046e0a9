// JsonValue: a strict reader of one JSON text, for the tests of the tool's
// JSON Lines output: every line must read whole, as any JSON reader would
// read it.
//
// Strings come back as bytes: escapes are decoded to UTF-8, but for a lone
// \udcXX, which gives back the byte XX (the tool writes a byte that is not
// UTF-8 that way).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct JsonValue
{
    enum Kind
    {
        Null,
        Bool,
        Number,
        String,
        Array,
        Object
    } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;
    std::vector<std::string> keys; // of an object, in their order

    // The member `name` of an object; a null value when there is none.
    const JsonValue &operator[](const std::string &name) const;
    bool Has(const std::string &name) const { return object.count(name) != 0; }
};

// Reads `text` as one JSON value with nothing after it but blanks; false,
// with `why` set, when it is not one.
bool ParseJson(const std::string &text, JsonValue &value, std::string &why);
