/*
 * Turns workspace text into records of offsets and answers lookups without copying any value.
 * Parse takes over the text, walks it line by line and stores where each field's value starts and
 * how long it is; the name index holds views into that same text. Get, Fields and Find read this
 * state, so the text must stay unchanged while the records and index are in use. A failed parse
 * ends in Fail, which empties all three.
 */
#include "stdhdrs.h"

#include <algorithm>

#include "error.h"
#include "msgserver.h"
#include "textfile.h"
#include "workspaces.h"

// clang-format off
const WorkspaceFieldName workspaceFields[WF_COUNT] = {
    {"Client", "client"},
    {"Owner", "Owner"},
    {"Host", "Host"},
    {"MapState", "MapState"},
    {"Update", "Update"},
    {"Access", "Access"},
    {"Root", "Root"},
    {"Description", "Description"},
};
// clang-format on

static int FieldNamed(std::string_view name)
{
    for (int f = 0; f < WF_COUNT; f++)
        if (name == workspaceFields[f].file)
            return f;
    return -1;
}

// Returns 0 so that Parse can return the call directly. `reason` holds its own copy of any field
// or workspace name, so it outlives nothing it depends on when the text is cleared.
int WorkspaceFile::Fail(Error *e, const char *name, int line, const std::string &reason)
{
    e->Set(MsgServer::BadLine) << name << line << reason.c_str();
    text.clear();
    records.clear();
    byClient.clear();
    return 0;
}

int WorkspaceFile::Parse(std::string from, const char *name, Error *e)
{
    text = std::move(from);
    records.clear();
    byClient.clear();
    // About one record per hundred bytes of a typical file.
    records.reserve(text.size() / 100 + 1);
    byClient.reserve(text.size() / 100 + 1);

    bool inRecord = false;
    int lineNo = 0;
    for (size_t pos = 0; pos < text.size();)
    {
        size_t nl = text.find('\n', pos);
        size_t next = nl == std::string::npos ? text.size() : nl + 1;
        size_t end = nl == std::string::npos ? text.size() : nl;
        lineNo++;

        size_t first = pos;
        while (first < end && IsBlankByte(text[first]))
            first++;
        size_t last = end;
        while (last > first && IsBlankByte(text[last - 1]))
            last--;

        if (first == last)
        {
            inRecord = false;
            pos = next;
            continue;
        }
        // inRecord stays as it is, so a comment between two fields does not split their record.
        if (text[first] == '#')
        {
            pos = next;
            continue;
        }

        // The search can run past this line; a colon at or after `last` belongs to a later line
        // and does not count.
        size_t colon = text.find(':', first);
        if (colon == std::string::npos || colon >= last)
            return Fail(e, name, lineNo, "expected a field, 'Name: value'");
        size_t nameEnd = colon;
        while (nameEnd > first && IsBlankByte(text[nameEnd - 1]))
            nameEnd--;
        std::string_view field(text.data() + first, nameEnd - first);
        int f = FieldNamed(field);
        if (f < 0)
            return Fail(e, name, lineNo, "unknown field '" + std::string(field) + "'");

        // A record starts at its first known field, so runs of blank lines or comments add no
        // empty records.
        if (!inRecord)
        {
            records.emplace_back();
            inRecord = true;
        }
        Record &r = records.back();
        if (r.fields[f].start >= 0)
            return Fail(e, name, lineNo,
                        "field '" + std::string(field) + "' given twice in one record");

        size_t value = colon + 1;
        while (value < last && IsBlankByte(text[value]))
            value++;
        // "Owner: jo" at offset 0 has its colon at 5, giving start 7 and length 2. An empty value
        // has length 0 but still a start, which marks it present.
        r.fields[f].start = (int)value;
        r.fields[f].length = (int)(last - value);

        if (f == WF_CLIENT)
        {
            std::string_view client(text.data() + value, last - value);
            // An empty name is a key too, so two records with a bare "Client:" clash.
            if (!byClient.emplace(client, (int)records.size() - 1).second)
                return Fail(e, name, lineNo,
                            "workspace '" + std::string(client) + "' is defined twice");
        }
        pos = next;
    }
    return 1;
}

int WorkspaceFile::Get(int i, WorkspaceFieldId f, StrRef &value) const
{
    const Span &s = records[i].fields[f];
    if (s.start < 0)
        return 0;
    value.Set(text.data() + s.start, s.length);
    return 1;
}

int WorkspaceFile::Fields(int i, WorkspaceFieldId order[WF_COUNT]) const
{
    const Record &r = records[i];
    int count = 0;
    for (int f = 0; f < WF_COUNT; f++)
        if (r.fields[f].start >= 0)
            order[count++] = (WorkspaceFieldId)f;
    // Offsets grow through the text, so sorting by start restores the written order.
    std::sort(order, order + count, [&r](WorkspaceFieldId a, WorkspaceFieldId b) {
        return r.fields[a].start < r.fields[b].start;
    });
    return count;
}

int WorkspaceFile::Find(const std::string &client) const
{
    auto it = byClient.find(client);
    return it == byClient.end() ? -1 : it->second;
}
