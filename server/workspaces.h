// Workspaces: the human-editable file of client workspaces that zqd serves,
// and its safe update.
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
// WorkspaceFile keeps the text it parsed, so that changing one value
// rewrites only that value and leaves comments and layout as they were.
// WorkspaceStore reads the file and changes it under concurrent servers: an
// exclusive lock around the read-modify-write, and the new text written to a
// temporary file in the same directory and renamed over the old one, so
// that a reader sees either the old file or the new one, never a mixture,
// and no writer loses another's update.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "strbuf.h"

class Error;
class ScopedFd;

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

    // The file's text with record `i`'s MapState set to `value`: the old
    // value replaced, or a field added at the end of the record.
    std::string WithMapState(int i, const std::string &value) const;

private:
    struct Span
    {
        int start = -1; // offset of the value in the text; -1: field absent
        int length = 0;
    };
    struct Record
    {
        Span fields[WF_COUNT];
        int end = 0; // offset just past the record's last line
    };

    int Fail(Error *e, const char *name, int line, const std::string &reason);

    std::string text;
    std::vector<Record> records;
    std::unordered_map<std::string_view, int> byClient; // views into `text`
};

class WorkspaceStore
{
public:
    explicit WorkspaceStore(std::string path) : path(std::move(path)) {}

    const std::string &Path() const { return path; }

    // Reads and parses the current file. 0, with `e` set, on failure.
    int Load(WorkspaceFile &file, Error *e);

    // Records that workspace `client` has map state `value`. 1 when done (or
    // already so), 0 when the file names no such workspace, -1 on failure
    // with `e` set; the file is then unchanged.
    int SetMapState(const std::string &client, const std::string &value, Error *e);

private:
    int LockCurrent(ScopedFd &fd, Error *e);
    int Replace(const std::string &text, mode_t mode, Error *e);

    std::string path;
};
