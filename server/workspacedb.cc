#include "stdhdrs.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "error.h"
#include "msgserver.h"
#include "textfile.h"
#include "workspacedb.h"

// How long one statement waits in all for another process's write lock
// before it gives up with MsgServer::Locked. Updates hold the lock for well
// under a millisecond, so only a long import makes anyone wait at all; a
// client is not kept waiting for much longer than this.
static const int LockWaitMs = 10000;

// The pause before the first retry after SQLITE_BUSY, which grows with each.
// SQLite's own busy wait covers the ordinary case; a retry covers the cases
// where it reports the lock at once instead of waiting: a read snapshot that
// went stale before the write began, a log being recovered, processes that
// create the same database at the same moment.
static const int RetryPauseMs = 10;

// The lock wait in force: LockWaitMs but in tests.
static int lockWaitMs = LockWaitMs;

void WorkspaceDb::SetLockWait(int ms)
{
    lockWaitMs = ms > 0 ? ms : LockWaitMs;
}

static long NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void PauseMs(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR)
        ;
}

// Runs `attempt` (which returns an SQLite result code) on `db` until it is
// not refused for a lock held elsewhere, all within the lock wait: SQLite
// waits for the lock inside each attempt for no longer than what is left,
// and a refusal that came at once is tried again after a short pause.
template <typename Attempt> static int WithinLockWait(sqlite3 *db, Attempt attempt)
{
    long deadline = NowMs() + lockWaitMs;
    for (int retry = 0;; retry++)
    {
        long left = deadline - NowMs();
        sqlite3_busy_timeout(db, left > 0 ? (int)left : 1);
        int rc = attempt();
        left = deadline - NowMs();
        if ((rc & 0xff) != SQLITE_BUSY || left <= 0)
            return rc;
        PauseMs(std::min<long>(left, (long)RetryPauseMs * (retry + 1)));
    }
}

// Rows read in one read transaction of a listing: enough to make the cost of
// starting a transaction vanish, few enough that a slow client never holds
// back a checkpoint for long.
static const int ListBatch = 512;

// Marks the database as this server's, so that any other SQLite file is
// refused instead of being changed.
static const int SchemaVersion = 1;

// The table's columns are the fields of the file, named as in the file, in
// WorkspaceFieldId order; then the record's order of fields, one digit per
// present field.
static std::string Columns()
{
    std::string columns;
    for (int f = 0; f < WF_COUNT; f++)
        columns += std::string("\"") + workspaceFields[f].file + "\", ";
    return columns + "layout";
}

// A record's layout names field f by the character LayoutDigit0 + f.
static const char LayoutDigit0 = '0';

// The first step of `stmt` since its reset, tried again while another
// process holds the lock; the statement is reset before each retry.
static int FirstStep(sqlite3_stmt *stmt)
{
    bool again = false;
    return WithinLockWait(sqlite3_db_handle(stmt), [&] {
        if (again)
            sqlite3_reset(stmt);
        again = true;
        return sqlite3_step(stmt);
    });
}

class Statement
{
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    int Prepare(sqlite3 *db, const std::string &sql)
    {
        sqlite3_finalize(stmt);
        stmt = nullptr;
        started = false;
        return sqlite3_prepare_v2(db, sql.c_str(), (int)sql.size() + 1, &stmt, nullptr) ==
               SQLITE_OK;
    }

    void Text(int param, const char *text, size_t length)
    {
        sqlite3_bind_text(stmt, param, text, (int)length, SQLITE_TRANSIENT);
    }
    void Text(int param, const std::string &text) { Text(param, text.data(), text.size()); }

    // One step. The first step after a reset is tried again while another
    // process holds the lock; a later one is not, since starting over would
    // hand out the rows already stepped past a second time.
    int Step()
    {
        int rc = started ? sqlite3_step(stmt) : FirstStep(stmt);
        started = true;
        return rc;
    }

    void Reset()
    {
        sqlite3_reset(stmt);
        started = false;
    }
    sqlite3_stmt *Get() const { return stmt; }

private:
    sqlite3_stmt *stmt = nullptr;
    bool started = false; // stepped since the last reset
};

void WorkspaceRecord::Format(std::string &out) const
{
    for (int i = 0; i < fields; i++)
    {
        WorkspaceFieldId f = order[i];
        out += workspaceFields[f].file;
        out += ':';
        if (value[f].Length())
        {
            out += ' ';
            out.append(value[f].Text(), (size_t)value[f].Length());
        }
        out += '\n';
    }
}

WorkspaceDb::~WorkspaceDb()
{
    Close();
}

void WorkspaceDb::Close()
{
    sqlite3_finalize(update);
    update = nullptr;
    sqlite3_close_v2(db);
    db = nullptr;
}

int WorkspaceDb::Fail(Error *e)
{
    if (!db)
    {
        e->Set(MsgServer::Database) << path.c_str() << "out of memory";
        return 0;
    }
    int rc = sqlite3_extended_errcode(db);
    if ((rc & 0xff) == SQLITE_BUSY)
    {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%g", lockWaitMs / 1000.0);
        e->Set(MsgServer::Locked) << path.c_str() << seconds;
        return 0;
    }
    // SQLite calls every failed read or write a "disk I/O error"; the
    // system's reason (a full disk, say) is what the operator can act on.
    std::string reason = sqlite3_errmsg(db);
    int sysErrno = sqlite3_system_errno(db);
    if ((rc & 0xff) == SQLITE_IOERR && sysErrno > 0)
        reason += std::string(" (") + strerror(sysErrno) + ")";
    e->Set(MsgServer::Database) << path.c_str() << reason.c_str();
    return 0;
}

int WorkspaceDb::Exec(const char *sql, Error *e)
{
    int rc = WithinLockWait(db, [&] { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); });
    return rc == SQLITE_OK ? 1 : Fail(e);
}

// The statement that makes the table. SQLite keeps its text as the table's
// definition, so a table whose stored text is this one is the server's own:
// the same columns, declared types and constraints.
static std::string CreateTable()
{
    std::string create = "CREATE TABLE workspace (id INTEGER PRIMARY KEY";
    for (int f = 0; f < WF_COUNT; f++)
        create += std::string(", \"") + workspaceFields[f].file + "\" TEXT" +
                  (f == WF_CLIENT ? " UNIQUE" : "");
    return create + ", layout TEXT NOT NULL)";
}

// What the open database holds. Own: the schema version and exactly the
// server's table with the index of its UNIQUE column, nothing else (no
// trigger, view or further index, which would change what the statements
// here do). 0, with `e` set, when it cannot be read.
int WorkspaceDb::Inspect(Contents &contents, Error *e)
{
    Statement version, objects;
    if (!version.Prepare(db, "PRAGMA user_version") || version.Step() != SQLITE_ROW ||
        !objects.Prepare(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"))
        return Fail(e);
    int schema = sqlite3_column_int(version.Get(), 0);

    struct Object
    {
        const char *type, *name, *table;
        std::string sql; // empty: none, as for an index SQLite makes itself
    };
    const Object own[] = {
        {"index", "sqlite_autoindex_workspace_1", "workspace", ""},
        {"table", "workspace", "workspace", CreateTable()},
    };
    auto column = [&](int i) {
        const char *text = (const char *)sqlite3_column_text(objects.Get(), i);
        return std::string(text ? text : "");
    };
    size_t found = 0;
    bool same = true;
    int rc;
    while ((rc = objects.Step()) == SQLITE_ROW)
    {
        const Object *want = found < sizeof own / sizeof own[0] ? &own[found] : nullptr;
        same = same && want && column(0) == want->type && column(1) == want->name &&
               column(2) == want->table && column(3) == want->sql &&
               (sqlite3_column_type(objects.Get(), 3) == SQLITE_NULL) == want->sql.empty();
        found++;
    }
    if (rc != SQLITE_DONE)
        return Fail(e);
    if (schema == 0 && found == 0)
        contents = Empty;
    else if (schema == SchemaVersion && same && found == sizeof own / sizeof own[0])
        contents = Own;
    else
        contents = Foreign;
    return 1;
}

int WorkspaceDb::Open(const std::string &at, Error *e)
{
    Close();
    path = at;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
    {
        Fail(e);
        Close();
        return 0;
    }

    // Another program's database, or one whose schema was changed, is
    // refused before anything in it changes, its journal mode included.
    Contents contents = Foreign;
    int ok = Inspect(contents, e);
    if (ok && contents == Foreign)
        e->Set(MsgServer::NotDatabase) << path.c_str();

    // The write-ahead log lets listings read while updates write; it is a
    // property of the file, kept once set.
    ok = ok && contents != Foreign && Exec("PRAGMA journal_mode=WAL", e) &&
         Exec("PRAGMA synchronous=NORMAL", e);

    // An empty file gets the table. Others may be doing the same at this
    // moment, so it is looked at again under the write lock.
    if (ok && contents == Empty)
    {
        ok = Exec("BEGIN IMMEDIATE", e) && Inspect(contents, e);
        if (ok && contents == Empty)
            ok = Exec((CreateTable() + "; PRAGMA user_version=" + std::to_string(SchemaVersion))
                          .c_str(),
                      e);
        if (ok && contents == Foreign)
            e->Set(MsgServer::NotDatabase) << path.c_str();
        if (ok && contents != Foreign)
            ok = Exec("COMMIT", e);
        else
        {
            Error ignored;
            Exec("ROLLBACK", &ignored);
        }
    }
    if (!ok || contents == Foreign)
    {
        Close();
        return 0;
    }
    return 1;
}

int WorkspaceDb::Import(const WorkspaceFile &file, Error *e, int *replaced)
{
    if (!Exec("BEGIN IMMEDIATE", e))
        return 0;
    std::string sql = "INSERT INTO workspace (" + Columns() + ") VALUES (";
    for (int f = 0; f <= WF_COUNT; f++)
        sql += f ? ", ?" : "?";
    sql += ")";
    Statement insert;
    int ok = Exec("DELETE FROM workspace", e);
    if (ok && replaced)
        *replaced = sqlite3_changes(db);
    ok = ok && insert.Prepare(db, sql);
    for (int i = 0; ok && i < file.Count(); i++)
    {
        insert.Reset();
        sqlite3_clear_bindings(insert.Get());
        WorkspaceFieldId order[WF_COUNT];
        int fields = file.Fields(i, order);
        std::string layout;
        for (int k = 0; k < fields; k++)
        {
            StrRef value;
            file.Get(i, order[k], value);
            insert.Text(order[k] + 1, value.Text(), (size_t)value.Length());
            layout += (char)(LayoutDigit0 + order[k]);
        }
        insert.Text(WF_COUNT + 1, layout);
        ok = insert.Step() == SQLITE_DONE;
    }
    if (!ok || !Exec("COMMIT", e))
    {
        if (ok || !e->Test())
            Fail(e);
        Error ignored;
        Exec("ROLLBACK", &ignored);
        return 0;
    }
    return 1;
}

int WorkspaceDb::SetMapState(const std::string &client, const std::string &value, Error *e)
{
    // One statement, so one transaction: the field joins the end of the
    // record's layout only when the record had none.
    std::string sql = std::string("UPDATE workspace SET \"MapState\" = ?1, layout = CASE WHEN "
                                  "\"MapState\" IS NULL THEN layout || '") +
                      (char)(LayoutDigit0 + WF_MAPSTATE) +
                      "' ELSE layout END WHERE \"Client\" = ?2";
    // A server answers one update after another, so the statement is kept.
    if (!update && sqlite3_prepare_v2(db, sql.c_str(), -1, &update, nullptr) != SQLITE_OK)
    {
        Fail(e);
        return -1;
    }
    sqlite3_reset(update);
    sqlite3_bind_text(update, 1, value.data(), (int)value.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text(update, 2, client.data(), (int)client.size(), SQLITE_TRANSIENT);
    if (FirstStep(update) != SQLITE_DONE)
    {
        sqlite3_reset(update);
        Fail(e);
        return -1;
    }
    int changed = sqlite3_changes(db) > 0;
    sqlite3_reset(update);
    return changed;
}

// Reads the current row of `s` (the columns of Columns()) into `r`. Fields
// the layout leaves out follow in the usual order, and digits that name no
// field or repeat one are passed over, so a row edited by other hands still
// lists every field once.
static long ReadRow(sqlite3_stmt *s, WorkspaceRecord &r)
{
    long bytes = 0;
    r.fields = 0;
    for (int f = 0; f < WF_COUNT; f++)
    {
        r.present[f] = sqlite3_column_type(s, f) != SQLITE_NULL;
        const char *text = (const char *)sqlite3_column_text(s, f);
        int length = sqlite3_column_bytes(s, f);
        r.value[f].Set(text ? text : "", text ? length : 0);
        bytes += length;
    }
    bool placed[WF_COUNT] = {};
    const char *layout = (const char *)sqlite3_column_text(s, WF_COUNT);
    int length = sqlite3_column_bytes(s, WF_COUNT);
    for (int i = 0; layout && i < length; i++)
    {
        int f = layout[i] - LayoutDigit0;
        if (f >= 0 && f < WF_COUNT && r.present[f] && !placed[f])
        {
            placed[f] = true;
            r.order[r.fields++] = (WorkspaceFieldId)f;
        }
    }
    for (int f = 0; f < WF_COUNT; f++)
        if (r.present[f] && !placed[f])
            r.order[r.fields++] = (WorkspaceFieldId)f;
    return bytes;
}

int WorkspaceDb::List(Order order, const std::function<bool(const WorkspaceRecord &)> &each,
                      Error *e)
{
    if (order == ByName)
        return ListBatches(order, each, e);
    // One read transaction around the batches: a copy of one moment.
    if (!Exec("BEGIN", e))
        return 0;
    int ok = ListBatches(order, each, e);
    Error ignored;
    Exec("COMMIT", &ignored);
    return ok;
}

// How two keys of a listing compare in SQLite's own order (BINARY
// collation): NULL, then numbers, then texts, then BLOBs. Negative, zero or
// positive as `a` sorts before, with or after `b`.
static int CompareKeys(sqlite3_value *a, sqlite3_value *b)
{
    auto rank = [](int type) {
        switch (type)
        {
        case SQLITE_NULL:
            return 0;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return 1;
        case SQLITE_TEXT:
            return 2;
        default:
            return 3;
        }
    };
    int ra = rank(sqlite3_value_type(a)), rb = rank(sqlite3_value_type(b));
    if (ra != rb)
        return ra - rb;
    if (ra == 0)
        return 0;
    if (ra == 1)
    {
        double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
        return x < y ? -1 : x > y;
    }
    const void *x = ra == 2 ? (const void *)sqlite3_value_text(a) : sqlite3_value_blob(a);
    const void *y = ra == 2 ? (const void *)sqlite3_value_text(b) : sqlite3_value_blob(b);
    int lx = sqlite3_value_bytes(a), ly = sqlite3_value_bytes(b);
    int c = lx && ly ? memcmp(x, y, (size_t)std::min(lx, ly)) : 0;
    return c ? c : lx - ly;
}

int WorkspaceDb::ListBatches(Order order,
                             const std::function<bool(const WorkspaceRecord &)> &each, Error *e)
{
    // Each batch starts after the last row of the one before, so a batch is
    // a range of the index, whatever changes between batches.
    struct Phase
    {
        const char *first; // the condition of the first batch
        const char *after; // ... of the later ones, after the key ?1
        bool byId;         // the key is the row's id, else its name
    };
    static const Phase byName[] = {
        {"\"Client\" IS NULL", "\"Client\" IS NULL AND id > ?1", true},
        {"\"Client\" IS NOT NULL", "\"Client\" > ?1", false},
    };
    static const Phase byImport[] = {{"1", "id > ?1", true}};
    const Phase *phases = order == ByName ? byName : byImport;
    int count = order == ByName ? 2 : 1;

    WorkspaceRecord record;
    for (int p = 0; p < count; p++)
    {
        const Phase &phase = phases[p];
        std::string tail = std::string(" ORDER BY ") + (phase.byId ? "id" : "\"Client\"") +
                           " LIMIT " + std::to_string(ListBatch);
        std::string select = "SELECT " + Columns() + ", id FROM workspace WHERE ";
        Statement first, after;
        if (!first.Prepare(db, select + phase.first + tail) ||
            !after.Prepare(db, select + phase.after + tail))
            return Fail(e);

        // The last name is kept as the value it is stored as, not as text:
        // other hands may have stored names as BLOBs, which sort after every
        // text, so a text key would start each batch at the same BLOB again.
        // Every key must come after the one before: a file whose b-tree is
        // out of order (damaged, or made so) would otherwise start a batch
        // before rows already listed, and list them again, for ever.
        sqlite3_int64 lastId = 0;
        bool any = false;
        std::unique_ptr<sqlite3_value, void (*)(sqlite3_value *)> lastName(nullptr,
                                                                           sqlite3_value_free);
        for (Statement *batch = &first;; batch = &after)
        {
            batch->Reset();
            if (batch == &after)
            {
                if (phase.byId)
                    sqlite3_bind_int64(after.Get(), 1, lastId);
                else
                    sqlite3_bind_value(after.Get(), 1, lastName.get());
            }
            int rows = 0, rc;
            while ((rc = batch->Step()) == SQLITE_ROW)
            {
                rows++;
                sqlite3_int64 id = sqlite3_column_int64(batch->Get(), WF_COUNT + 1);
                bool ordered =
                    !any || (phase.byId
                                 ? id > lastId
                                 : CompareKeys(sqlite3_column_value(batch->Get(), WF_CLIENT),
                                               lastName.get()) > 0);
                if (!ordered)
                {
                    batch->Reset();
                    e->Set(MsgServer::Database)
                        << path.c_str() << "rows out of order; the file is damaged";
                    return 0;
                }
                any = true;
                lastId = id;
                // Copied before reading the row turns it into text.
                if (!phase.byId)
                {
                    lastName.reset(
                        sqlite3_value_dup(sqlite3_column_value(batch->Get(), WF_CLIENT)));
                    if (!lastName)
                    {
                        batch->Reset();
                        e->Set(MsgServer::Database) << path.c_str() << "out of memory";
                        return 0;
                    }
                }
                if (ReadRow(batch->Get(), record) > MaxTextFile)
                {
                    batch->Reset();
                    e->Set(MsgServer::TooBig) << path.c_str() << (int)MaxTextFile;
                    return 0;
                }
                if (!each(record))
                {
                    batch->Reset();
                    return 1;
                }
            }
            if (rc != SQLITE_DONE)
                return Fail(e);
            // Ends the batch's read transaction before the next begins.
            batch->Reset();
            if (rows < ListBatch)
                break;
        }
    }
    return 1;
}
