// The JSON Lines texts; see jsonlines.h.

#include "stdhdrs.h"

#include "innercommand.h"
#include "jsonlines.h"

// The length of the UTF-8 sequence at `p` (at most `left` bytes), or 0 when
// it is not a valid one: overlong forms, surrogates and values past U+10FFFF
// are not.
static size_t Utf8Length(const unsigned char *p, size_t left)
{
    unsigned char c = p[0];
    size_t n;
    unsigned min;
    unsigned value;
    if (c >= 0xc2 && c <= 0xdf)
        n = 2, min = 0x80, value = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3, min = 0x800, value = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4, min = 0x10000, value = c & 0x07;
    else
        return 0;
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; i++)
    {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        value = value << 6 | (p[i] & 0x3f);
    }
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return n;
}

void AppendJsonString(std::string &json, const char *text, size_t length)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    char code[8];
    json += '"';
    for (size_t i = 0; i < length;)
    {
        unsigned char c = p[i];
        if (c >= 0x80)
        {
            size_t n = Utf8Length(p + i, length - i);
            // C1 controls are two bytes, C2 80 to C2 9F.
            if (n == 2 && c == 0xc2 && p[i + 1] < 0xa0)
            {
                snprintf(code, sizeof code, "\\u%04x", p[i + 1]);
                json += code;
            }
            else if (n)
                json.append(text + i, n);
            else
            {
                snprintf(code, sizeof code, "\\udc%02x", c);
                json += code;
                n = 1;
            }
            i += n;
            continue;
        }
        switch (c)
        {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\t':
            json += "\\t";
            break;
        case '\r':
            json += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
            {
                snprintf(code, sizeof code, "\\u%04x", c);
                json += code;
            }
            else
                json += (char)c;
        }
        i++;
    }
    json += '"';
}

std::string JsonString(const std::string &text)
{
    std::string json;
    AppendJsonString(json, text.data(), text.size());
    return json;
}

static void AppendName(std::string &json, const StrPtr *name)
{
    if (!name || !name->Length())
        json += "null";
    else
        AppendJsonString(json, name->Text(), (size_t)name->Length());
}

std::string JsonWorkspaceHead(const StrPtr &client, const StrPtr &owner, const StrPtr *host)
{
    std::string json = "{\"type\":\"workspace\",\"workspace\":";
    AppendName(json, &client);
    json += ",\"owner\":";
    AppendName(json, &owner);
    json += ",\"host\":";
    AppendName(json, host);
    json += ",\"command\":\"";
    json += InnerCommandText();
    json += '"';
    return json;
}

// The level of an information message as the server sent it, a digit.
static int Level(char level)
{
    return level >= '0' && level <= '9' ? level - '0' : 0;
}

std::string JsonInfoEntry(char level, const char *data)
{
    std::string json = "{\"level\":" + std::to_string(Level(level)) + ",\"text\":";
    AppendJsonString(json, data, strlen(data));
    return json + "},";
}

std::string JsonTextEntry(const char *data, size_t length)
{
    std::string json = "{\"text\":";
    AppendJsonString(json, data, length);
    return json + "},";
}

// A message's text as the human mode shows it ends in one newline, which
// a JSON member does not need.
static size_t WithoutNewline(const char *text, size_t length)
{
    return length && text[length - 1] == '\n' ? length - 1 : length;
}

std::string JsonFailureEntry(const char *text)
{
    std::string json;
    AppendJsonString(json, text, WithoutNewline(text, strlen(text)));
    return json + ",";
}

// Entries joined by JsonInfoEntry and its kind, as an array.
static void AppendArray(std::string &json, const std::string &entries)
{
    json += '[';
    json.append(entries, 0, entries.empty() ? 0 : entries.size() - 1);
    json += ']';
}

std::string JsonWorkspace(const std::string &head, const char *outcome, const std::string &info,
                          const std::string &failures)
{
    std::string json = head;
    json += ",\"outcome\":\"";
    json += outcome;
    json += "\",\"info\":";
    AppendArray(json, info);
    json += ",\"failures\":";
    AppendArray(json, failures);
    json += "}\n";
    return json;
}

std::string JsonError(const char *kind, const std::string &message)
{
    std::string json = "{\"type\":\"error\",\"error\":\"";
    json += kind;
    json += "\",\"message\":";
    AppendJsonString(json, message.data(), WithoutNewline(message.data(), message.size()));
    return json + "}\n";
}

std::string JsonSkipped(const StrPtr *client, const char *reason, const std::string &message)
{
    std::string json = "{\"type\":\"skipped\",\"workspace\":";
    AppendName(json, client);
    json += ",\"reason\":\"";
    json += reason;
    json += "\",\"message\":";
    AppendJsonString(json, message.data(), WithoutNewline(message.data(), message.size()));
    return json + "}\n";
}

std::string JsonListingInfo(char level, const char *data)
{
    std::string json = "{\"type\":\"info\",\"level\":" + std::to_string(Level(level)) + ",\"text\":";
    AppendJsonString(json, data, strlen(data));
    return json + "}\n";
}
