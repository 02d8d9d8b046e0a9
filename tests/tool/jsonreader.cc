#include "jsonreader.h"

#include <cctype>
#include <cstring>
#include <cstdlib>

const JsonValue &JsonValue::operator[](const std::string &name) const
{
    static const JsonValue none;
    auto found = object.find(name);
    return found == object.end() ? none : found->second;
}

namespace
{

struct Reader
{
    explicit Reader(const std::string &t) : text(t) {}

    const std::string &text;
    size_t at = 0;
    std::string why;

    bool Fail(const char *what)
    {
        if (why.empty())
            why = std::string(what) + " at offset " + std::to_string(at);
        return false;
    }

    void Blanks()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                    text[at] == '\r'))
            at++;
    }

    bool Word(const char *word)
    {
        size_t n = strlen(word);
        if (text.compare(at, n, word) != 0)
            return Fail("unknown word");
        at += n;
        return true;
    }

    static void Utf8(std::string &out, unsigned long c)
    {
        if (c < 0x80)
            out += (char)c;
        else if (c < 0x800)
            out += (char)(0xc0 | c >> 6), out += (char)(0x80 | (c & 0x3f));
        else if (c < 0x10000)
            out += (char)(0xe0 | c >> 12), out += (char)(0x80 | (c >> 6 & 0x3f)),
                out += (char)(0x80 | (c & 0x3f));
        else
            out += (char)(0xf0 | c >> 18), out += (char)(0x80 | (c >> 12 & 0x3f)),
                out += (char)(0x80 | (c >> 6 & 0x3f)), out += (char)(0x80 | (c & 0x3f));
    }

    bool Hex4(unsigned long &c)
    {
        if (at + 4 > text.size())
            return Fail("short \\u escape");
        c = 0;
        for (int i = 0; i < 4; i++)
        {
            char h = text[at++];
            int d = isdigit((unsigned char)h) ? h - '0'
                    : (h >= 'a' && h <= 'f')  ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F')  ? h - 'A' + 10
                                              : -1;
            if (d < 0)
                return Fail("bad \\u escape");
            c = c << 4 | (unsigned long)d;
        }
        return true;
    }

    bool String(std::string &out)
    {
        if (text[at] != '"')
            return Fail("expected a string");
        at++;
        for (;;)
        {
            if (at >= text.size())
                return Fail("unterminated string");
            unsigned char c = text[at++];
            if (c == '"')
                return true;
            if (c < 0x20)
                return Fail("raw control character in a string");
            if (c >= 0x80)
            {
                // JSON text is UTF-8: a lead byte and its continuations.
                size_t n = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : 0;
                if (!n || c > 0xf4 || at + n > text.size())
                    return Fail("a byte that is not UTF-8");
                out += (char)c;
                for (size_t i = 0; i < n; i++, at++)
                {
                    if ((text[at] & 0xc0) != 0x80)
                        return Fail("a byte that is not UTF-8");
                    out += text[at];
                }
                continue;
            }
            if (c != '\\')
            {
                out += (char)c;
                continue;
            }
            if (at >= text.size())
                return Fail("unterminated escape");
            char e = text[at++];
            const char *simple = strchr("\"\\/bfnrt", e);
            if (simple && e)
            {
                static const char decoded[] = "\"\\/\b\f\n\r\t";
                out += decoded[simple - "\"\\/bfnrt"];
                continue;
            }
            if (e != 'u')
                return Fail("unknown escape");
            unsigned long u = 0;
            if (!Hex4(u))
                return false;
            if (u >= 0xd800 && u < 0xdc00 && text.compare(at, 2, "\\u") == 0)
            {
                size_t back = at;
                at += 2;
                unsigned long low = 0;
                if (!Hex4(low))
                    return false;
                if (low >= 0xdc00 && low < 0xe000)
                {
                    Utf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
                    continue;
                }
                at = back;
            }
            if (u >= 0xdc80 && u <= 0xdcff)
                out += (char)(u - 0xdc00);
            else
                Utf8(out, u);
        }
    }

    bool Value(JsonValue &v, int depth)
    {
        if (depth > 64)
            return Fail("nested too deep");
        Blanks();
        if (at >= text.size())
            return Fail("expected a value");
        char c = text[at];
        if (c == '{')
        {
            v.kind = JsonValue::Object;
            at++;
            Blanks();
            if (at < text.size() && text[at] == '}')
                return at++, true;
            for (;;)
            {
                Blanks();
                std::string key;
                if (at >= text.size() || !String(key))
                    return Fail("expected a key");
                Blanks();
                if (at >= text.size() || text[at++] != ':')
                    return Fail("expected ':'");
                if (v.object.count(key))
                    return Fail("repeated key");
                v.keys.push_back(key);
                if (!Value(v.object[key], depth + 1))
                    return false;
                Blanks();
                if (at < text.size() && text[at] == ',')
                {
                    at++;
                    continue;
                }
                if (at < text.size() && text[at] == '}')
                    return at++, true;
                return Fail("expected ',' or '}'");
            }
        }
        if (c == '[')
        {
            v.kind = JsonValue::Array;
            at++;
            Blanks();
            if (at < text.size() && text[at] == ']')
                return at++, true;
            for (;;)
            {
                v.array.emplace_back();
                if (!Value(v.array.back(), depth + 1))
                    return false;
                Blanks();
                if (at < text.size() && text[at] == ',')
                {
                    at++;
                    continue;
                }
                if (at < text.size() && text[at] == ']')
                    return at++, true;
                return Fail("expected ',' or ']'");
            }
        }
        if (c == '"')
        {
            v.kind = JsonValue::String;
            return String(v.string);
        }
        if (c == 't' || c == 'f')
        {
            v.kind = JsonValue::Bool;
            v.boolean = c == 't';
            return Word(c == 't' ? "true" : "false");
        }
        if (c == 'n')
            return Word("null");
        // A number as JSON spells it: no leading '+', no leading zeros.
        size_t start = at;
        if (text[at] == '-')
            at++;
        if (at < text.size() && text[at] == '0')
            at++;
        else if (at < text.size() && text[at] >= '1' && text[at] <= '9')
            while (at < text.size() && isdigit((unsigned char)text[at]))
                at++;
        else
            return Fail("expected a value");
        if (at < text.size() && text[at] == '.')
        {
            at++;
            if (at >= text.size() || !isdigit((unsigned char)text[at]))
                return Fail("bad fraction");
            while (at < text.size() && isdigit((unsigned char)text[at]))
                at++;
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E'))
        {
            at++;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                at++;
            if (at >= text.size() || !isdigit((unsigned char)text[at]))
                return Fail("bad exponent");
            while (at < text.size() && isdigit((unsigned char)text[at]))
                at++;
        }
        v.kind = JsonValue::Number;
        v.number = strtod(text.substr(start, at - start).c_str(), nullptr);
        return true;
    }
};

} // namespace

bool ParseJson(const std::string &text, JsonValue &value, std::string &why)
{
    Reader r(text);
    value = JsonValue();
    bool ok = r.Value(value, 0);
    r.Blanks();
    if (ok && r.at != text.size())
        ok = r.Fail("text after the value");
    why = r.why;
    return ok;
}
