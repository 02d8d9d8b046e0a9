// Workspaces: the human-editable file of client workspaces, the form in
// which people read and write what zqd's database holds.
//
// The file holds one record per workspace, records separated by blank
// lines. Each line of a record is one field, its name, a colon and its
// value; blanks after the colon and at the end of the line are not part of
// the value. Lines whose first non-blank character is '#' are comments.
//
//     # Jo's workspaces
//     Client: ws1
//     Owner: jo
//     Host: hostA
//     MapState: 0
//
// The field names are those of the table below; a record may leave any of
// them out (a field that is present with an empty value is not the same as
// one that is absent), but may give none twice, and no two records may name
// the same workspace.
//
// WorkspaceFile keeps the text it parsed and points into it, so a file is
// held once however many records it has. A line is one line whatever its
// length: nothing inside it starts a field or a record.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "strbuf.h"

class Error;

enum WorkspaceFieldId
{
    WF_CLIENT,
    WF_OWNER,
    WF_HOST,
    WF_MAPSTATE,
    WF_UPDATE,
    WF_ACCESS,
    WF_ROOT,
    WF_DESCRIPTION,
    WF_COUNT
};

// A field's name in the file and in the tagged record sent to a client.
struct WorkspaceFieldName
{
    const char *file;
    const char *wire;
};

extern const WorkspaceFieldName workspaceFields[WF_COUNT];

class WorkspaceFile
{
public:
    // Replaces the contents by the parse of `text`; `name` names the file in
    // messages. 0, with `e` set and the contents empty, when it does not
    // parse.
    int Parse(std::string text, const char *name, Error *e);

    int Count() const { return (int)records.size(); }

    // Points `value` at record `i`'s field `f` inside the text (not
    // NUL-terminated); 0 when the record lacks the field.
    int Get(int i, WorkspaceFieldId f, StrRef &value) const;

    // Fills `order` with the fields record `i` has, in the order the record
    // gives them; the number of them.
    int Fields(int i, WorkspaceFieldId order[WF_COUNT]) const;

    // The record naming workspace `client`, or -1.
    int Find(const std::string &client) const;

private:
    struct Span
    {
        int start = -1; // offset of the value in the text; -1: field absent
        int length = 0;
    };
    struct Record
    {
        Span fields[WF_COUNT];
    };

    int Fail(Error *e, const char *name, int line, const std::string &reason);

    std::string text;
    std::vector<Record> records;
    std::unordered_map<std::string_view, int> byClient; // views into `text`
};
