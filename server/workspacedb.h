// WorkspaceDb: the database of client workspaces that zqd serves.
//
// The workspaces live in an SQLite database in write-ahead-log mode, one row
// per workspace: a column per field, NULL for a field the record leaves out,
// and the record's own order of fields, so that a record written out again
// reads as it was read in. The workspace file (workspaces.h) stays the form
// people read and write: Import replaces the rows by a file's records and
// Export-style listings give them back in the order they were imported.
//
// Every process opens the database for itself (a connection must not cross
// a fork), and any number of them may read and write it at once: a map
// state is changed by one short transaction, waiting for other writers
// (for ten seconds in all, then the statement fails with MsgServer::Locked),
// and a process that dies at any point leaves either the old state or the
// new one, never a mixture.
//
// Durability: commits are synchronous=NORMAL. A commit survives the crash of
// the process that made it; the loss of power may undo the last commits
// before the log reaches the disk, but never corrupts the database. That is
// the right trade for a test server, whose cost per update would otherwise
// be a disk flush.
//
// A listing walks the rows in batches, each read in a short read
// transaction of its own, so a listing of any size costs constant memory
// and never holds back the checkpoints of the writers that run beside it.
#pragma once

#include <functional>
#include <string>

#include "strbuf.h"
#include "workspaces.h"

class Error;
struct sqlite3;
struct sqlite3_stmt;

// One workspace as read from the database. The values point into the
// database's row and are valid only during the call that hands them over.
struct WorkspaceRecord
{
    bool present[WF_COUNT] = {};
    StrRef value[WF_COUNT];
    WorkspaceFieldId order[WF_COUNT]; // the present fields, in the record's order
    int fields = 0;

    // The record in the workspace file's form, one "Name: value" line per
    // field ("Name:" for an empty value), appended to `out`.
    void Format(std::string &out) const;
};

class WorkspaceDb
{
public:
    WorkspaceDb() = default;
    ~WorkspaceDb();
    WorkspaceDb(const WorkspaceDb &) = delete;
    WorkspaceDb &operator=(const WorkspaceDb &) = delete;

    // Opens the database at `path`, creating it empty when it is missing.
    // 0, with `e` set, when it cannot be opened or is not a workspace
    // database.
    int Open(const std::string &path, Error *e);
    void Close();

    // Replaces every workspace by the records of `file`, in one transaction.
    // 0, with `e` set and the database unchanged, on failure. `replaced`,
    // when given, is set to the number of workspaces the import removed.
    int Import(const WorkspaceFile &file, Error *e, int *replaced = nullptr);

    // Records that workspace `client` has map state `value`, adding the
    // field at the end of a record that lacked it. 1 when done (or already
    // so), 0 when no workspace has that name, -1 on failure with `e` set;
    // the row is then unchanged.
    int SetMapState(const std::string &client, const std::string &value, Error *e);

    enum Order
    {
        ByName,  // the server's order: by workspace name, nameless records first
        ByImport // the order of the file they were imported from
    };

    // Hands each workspace to `each` in `order` until it returns false. 0,
    // with `e` set, when the database fails; the records handed over until
    // then stand. ByImport reads one moment's workspaces, as an export must;
    // ByName reads batch by batch, each batch as it is when it is read, so
    // that a listing never holds back the updates made while it runs (an
    // import in the middle of it may show in its later batches).
    // Keys must come in strictly increasing order: a file whose b-tree is
    // out of order fails the listing (MsgServer::Database) where it shows.
    int List(Order order, const std::function<bool(const WorkspaceRecord &)> &each, Error *e);

    // Bounds, for every WorkspaceDb of the process, how long a statement
    // waits in all for a lock another process holds (ms; 0 restores the
    // default of ten seconds). For tests, which cannot wait that long.
    static void SetLockWait(int ms);

    // The connection, for tests that need to stop a process inside one of
    // its transactions.
    sqlite3 *Handle() const { return db; }

private:
    int Fail(Error *e);
    int Exec(const char *sql, Error *e);
    enum Contents
    {
        Empty,  // a new file: no schema yet
        Own,    // the server's schema, exactly
        Foreign // anything else
    };
    int Inspect(Contents &contents, Error *e);
    int ListBatches(Order order, const std::function<bool(const WorkspaceRecord &)> &each,
                    Error *e);

    sqlite3 *db = nullptr;
    sqlite3_stmt *update = nullptr; // SetMapState's, prepared at its first use
    std::string path;
};
