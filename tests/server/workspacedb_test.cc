// The workspace database: what a file imports to and exports as, map
// states recorded row by row, listings in the server's order across many
// batches, and the two promises made to concurrent servers: many processes
// updating at once lose no update, and a process that dies inside a
// transaction leaves no trace of it.

#include "stdhdrs.h"

#include <sqlite3.h>
#include <time.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "strbuf.h"
#include "error.h"
#include "../../server/workspacedb.h"
#include "../../server/workspaces.h"
#include "zqdharness.h"

namespace
{

std::string Formatted(const Error &e)
{
    StrBuf text;
    e.Fmt(text, EF_PLAIN);
    return text.Text();
}

// Parses `text` and imports it into the database at `path`.
void Import(const std::string &path, const std::string &text)
{
    WorkspaceFile file;
    WorkspaceDb db;
    Error e;
    ASSERT_TRUE(file.Parse(text, "ws.txt", &e)) << Formatted(e);
    ASSERT_TRUE(db.Open(path, &e)) << Formatted(e);
    ASSERT_TRUE(db.Import(file, &e)) << Formatted(e);
}

// The database as zqd --export prints it.
std::string Export(const std::string &path)
{
    WorkspaceDb db;
    Error e;
    std::string text;
    EXPECT_TRUE(db.Open(path, &e)) << Formatted(e);
    EXPECT_TRUE(db.List(WorkspaceDb::ByImport,
                        [&](const WorkspaceRecord &r) {
                            if (!text.empty())
                                text += '\n';
                            r.Format(text);
                            return true;
                        },
                        &e))
        << Formatted(e);
    return text;
}

// The workspace names of a listing in the server's order ("-" for none).
std::vector<std::string> Names(WorkspaceDb &db, int stopAfter = -1)
{
    std::vector<std::string> names;
    Error e;
    EXPECT_TRUE(db.List(WorkspaceDb::ByName,
                        [&](const WorkspaceRecord &r) {
                            names.push_back(r.present[WF_CLIENT]
                                                ? std::string(r.value[WF_CLIENT].Text(),
                                                              r.value[WF_CLIENT].Length())
                                                : "-");
                            return (int)names.size() != stopAfter;
                        },
                        &e))
        << Formatted(e);
    return names;
}

TEST(WorkspaceDb, ExportsWhatWasImported)
{
    struct Case
    {
        const char *name, *file, *exported;
    } cases[] = {
        {"canonical, fields in the record's own order, comments aside",
         "# Jo's workspaces\n"
         "Client: ws1\nOwner: jo\nHost: hostA\nMapState: 0\nUpdate: 2026/12/01 10:00:00\n"
         "Access: 2026/12/20 09:12:00\nRoot: /home/jo/ws1\nDescription: Jo's main workspace\n"
         "\n"
         "Owner: al\nClient: ws0\nHost:\nMapState:\n"
         "\n"
         "# a record without a name, and one named ''\n"
         "Owner: nobody\n\nClient:\nDescription: a: b\n",
         "Client: ws1\nOwner: jo\nHost: hostA\nMapState: 0\nUpdate: 2026/12/01 10:00:00\n"
         "Access: 2026/12/20 09:12:00\nRoot: /home/jo/ws1\nDescription: Jo's main workspace\n"
         "\n"
         "Owner: al\nClient: ws0\nHost:\nMapState:\n"
         "\n"
         "Owner: nobody\n\nClient:\nDescription: a: b\n"},
        {"loose layout", "\n\n  Client:ws1  \r\nOwner :\tjo\n\n\n\n# x\n\nClient: ws2",
         "Client: ws1\nOwner: jo\n\nClient: ws2\n"},
        {"bytes kept as they are", "Client: \xC3\xBC\x01x\nRoot: a\rb\n",
         "Client: \xC3\xBC\x01x\nRoot: a\rb\n"},
        {"empty", "# nothing yet\n", ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Import(dir.File("ws.db"), "Client: old\n");
        Import(dir.File("ws.db"), c.file);
        std::string exported = Export(dir.File("ws.db"));
        EXPECT_EQ(exported, c.exported);
        Import(dir.File("ws.db"), exported);
        EXPECT_EQ(Export(dir.File("ws.db")), exported);
    }
}

TEST(WorkspaceDb, RecordsMapStatesRowByRow)
{
    TempDir dir;
    Import(dir.File("ws.db"), "Client: a\nMapState: 0\nOwner: o\n\nClient: b\nOwner: p\n");
    WorkspaceDb db;
    Error e;
    ASSERT_TRUE(db.Open(dir.File("ws.db"), &e));
    EXPECT_EQ(db.SetMapState("a", "1", &e), 1);
    EXPECT_EQ(db.SetMapState("b", "1", &e), 1);
    EXPECT_EQ(db.SetMapState("b", "1", &e), 1);
    EXPECT_EQ(db.SetMapState("zz", "1", &e), 0);
    EXPECT_FALSE(e.Test()) << Formatted(e);
    // A field that was there keeps its place; a new one ends the record.
    EXPECT_EQ(Export(dir.File("ws.db")),
              "Client: a\nMapState: 1\nOwner: o\n\nClient: b\nOwner: p\nMapState: 1\n");
}

TEST(WorkspaceDb, RefusesFilesThatAreNotItsOwn)
{
    TempDir dir;
    dir.Write("text", "Client: a\n");
    {
        sqlite3 *other;
        ASSERT_EQ(sqlite3_open(dir.File("other.db").c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    }
    struct Case
    {
        std::string path, message;
    } cases[] = {
        {dir.File("text"), "Database " + dir.File("text") + ": file is not a database."},
        {dir.File("other.db"), dir.File("other.db") + " is not a workspace database."},
        {dir.File("none/ws.db"),
         "Database " + dir.File("none/ws.db") + ": unable to open database file."},
    };
    for (const Case &c : cases)
    {
        WorkspaceDb db;
        Error e;
        EXPECT_FALSE(db.Open(c.path, &e));
        EXPECT_EQ(Formatted(e), c.message);
    }
    EXPECT_EQ(dir.Read("text"), "Client: a\n");

    // The other program's database is left as it was, in its own journal mode.
    sqlite3 *other;
    ASSERT_EQ(sqlite3_open(dir.File("other.db").c_str(), &other), SQLITE_OK);
    sqlite3_stmt *mode;
    ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(mode, 0), "delete");
    sqlite3_finalize(mode);
    sqlite3_close(other);
}

// Runs `sql` on the database at `path` with SQLite alone, as another program
// would.
void Tamper(const std::string &path, const std::string &sql)
{
    sqlite3 *other;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    char *why = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, &why), SQLITE_OK) << why;
    sqlite3_free(why);
    sqlite3_close(other);
}

// A database in the server's own format but altered by other hands is
// refused as foreign, whatever user_version says; stored values of an
// unexpected type are served, each once, and the listing ends.
TEST(WorkspaceDb, DistrustsWhatOtherHandsChanged)
{
    TempDir dir;
    std::string ownTable;
    {
        std::string path = dir.File("probe.db");
        Import(path, "");
        sqlite3 *probe;
        ASSERT_EQ(sqlite3_open(path.c_str(), &probe), SQLITE_OK);
        sqlite3_stmt *sql;
        ASSERT_EQ(sqlite3_prepare_v2(probe, "SELECT sql FROM sqlite_master WHERE type = 'table'",
                                     -1, &sql, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(sql), SQLITE_ROW);
        ownTable = (const char *)sqlite3_column_text(sql, 0);
        sqlite3_finalize(sql);
        sqlite3_close(probe);
    }
    std::string numericLayout = ownTable;
    numericLayout.replace(numericLayout.find("layout TEXT"), 11, "layout NUMERIC");
    struct Case
    {
        const char *name;
        std::string sql; // run on a fresh database, or one holding the own table
        bool fresh;
    } cases[] = {
        {"layout without text affinity", numericLayout + "; PRAGMA user_version=1", true},
        {"an update trigger",
         "CREATE TABLE log (x); CREATE TRIGGER t AFTER UPDATE ON workspace BEGIN INSERT INTO "
         "log VALUES (1); END",
         false},
        {"an extra index", "CREATE INDEX byOwner ON workspace (\"Owner\")", false},
        {"a view", "CREATE VIEW v AS SELECT 1", false},
        {"no user_version", "PRAGMA user_version=0", false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = dir.File(std::string(c.name) + ".db");
        if (!c.fresh)
            Import(path, "Client: a\nOwner: o\n");
        Tamper(path, c.sql);
        WorkspaceDb db;
        Error e;
        EXPECT_FALSE(db.Open(path, &e));
        EXPECT_EQ(Formatted(e), path + " is not a workspace database.");
    }

    // Names stored as BLOBs sort after every text; more of them than one
    // batch holds, beside text names and nameless records.
    const int blobs = 600;
    std::string path = dir.File("blobs.db");
    Import(path, "Client: text1\n\nOwner: nobody\n\nClient: text2\n");
    Tamper(path, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(blobs - 1) +
                     ") INSERT INTO workspace (\"Client\", layout) "
                     "SELECT CAST(printf('b%04d', i) AS BLOB), '0' FROM n");
    WorkspaceDb db;
    Error e;
    ASSERT_TRUE(db.Open(path, &e)) << Formatted(e);
    std::vector<std::string> expected = {"-", "text1", "text2"};
    for (int i = 0; i < blobs; i++)
    {
        char name[16];
        snprintf(name, sizeof name, "b%04d", i);
        expected.push_back(name);
    }
    // Stops a listing that repeats itself rather than running for ever.
    EXPECT_EQ(Names(db, (int)expected.size() * 2), expected);
}

// An update or an import held up by another process's write lock waits for
// the lock wait in all, not for a multiple of it, then fails saying so and
// changes nothing.
TEST(WorkspaceDb, GivesUpOnALockHeldTooLong)
{
    TempDir dir;
    std::string path = dir.File("ws.db");
    Import(path, "Client: a\nMapState: 0\n");
    WorkspaceFile file;
    Error e;
    ASSERT_TRUE(file.Parse("Client: b\n", "b.txt", &e));

    sqlite3 *holder;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const int waitMs = 200;
    WorkspaceDb::SetLockWait(waitMs);
    WorkspaceDb db;
    ASSERT_TRUE(db.Open(path, &e)) << Formatted(e);
    struct Case
    {
        const char *name;
        std::function<bool(Error *)> attempt; // true when it failed
    } cases[] = {
        {"update", [&](Error *e) { return db.SetMapState("a", "1", e) < 0; }},
        {"import", [&](Error *e) { return !db.Import(file, e); }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Error failed;
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_TRUE(c.attempt(&failed));
        clock_gettime(CLOCK_MONOTONIC, &end);
        EXPECT_EQ(Formatted(failed), "Database " + path +
                                         " stayed locked by another process for 0.2 seconds; "
                                         "gave up.");
        // Retries that each wait the whole time again would take 20 times as long.
        double seconds = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
        EXPECT_GE(seconds, waitMs / 1000.0 * 0.9);
        EXPECT_LT(seconds, waitMs / 1000.0 * 10);
    }
    WorkspaceDb::SetLockWait(0);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(Export(path), "Client: a\nMapState: 0\n");
}

// More rows than one batch reads, in name order (bytes compared, nameless
// records first), each exactly once, with updates landing in the middle.
TEST(WorkspaceDb, ListsByNameAcrossBatches)
{
    TempDir dir;
    const int records = 1300;
    std::string text = "Owner: x\n\nOwner: y\n\n";
    std::vector<std::string> expected = {"-", "-"};
    for (int i = records - 1; i >= 0; i--)
        text += "Client: ws" + std::to_string(i) + "\n\n";
    for (int i = 0; i < records; i++)
        expected.push_back("ws" + std::to_string(i));
    std::sort(expected.begin() + 2, expected.end());
    Import(dir.File("ws.db"), text);

    WorkspaceDb db, writer;
    Error e;
    ASSERT_TRUE(db.Open(dir.File("ws.db"), &e));
    ASSERT_TRUE(writer.Open(dir.File("ws.db"), &e));
    std::vector<std::string> names;
    ASSERT_TRUE(db.List(WorkspaceDb::ByName,
                        [&](const WorkspaceRecord &r) {
                            names.push_back(r.present[WF_CLIENT]
                                                ? std::string(r.value[WF_CLIENT].Text(),
                                                              r.value[WF_CLIENT].Length())
                                                : "-");
                            // A writer is never held up by the listing.
                            EXPECT_EQ(writer.SetMapState("ws" + std::to_string(names.size() % records),
                                                         "1", &e),
                                      1)
                                << Formatted(e);
                            return true;
                        },
                        &e))
        << Formatted(e);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(Names(db, 3), std::vector<std::string>(expected.begin(), expected.begin() + 3));
}

// An export is a copy of one moment, even when an import replaces the
// workspaces while it is being read.
TEST(WorkspaceDb, AnExportIsOneMoment)
{
    TempDir dir;
    std::string text;
    for (int i = 0; i < 1300; i++)
        text += "Client: ws" + std::to_string(i) + "\n\n";
    Import(dir.File("ws.db"), text);
    WorkspaceFile other;
    Error e;
    ASSERT_TRUE(other.Parse("Client: new\n", "new.txt", &e));

    WorkspaceDb db, writer;
    ASSERT_TRUE(db.Open(dir.File("ws.db"), &e));
    ASSERT_TRUE(writer.Open(dir.File("ws.db"), &e));
    int listed = 0;
    ASSERT_TRUE(db.List(WorkspaceDb::ByImport,
                        [&](const WorkspaceRecord &r) {
                            EXPECT_EQ(std::string(r.value[WF_CLIENT].Text()),
                                      "ws" + std::to_string(listed));
                            if (listed++ == 0)
                            {
                                EXPECT_TRUE(writer.Import(other, &e)) << Formatted(e);
                            }
                            return true;
                        },
                        &e));
    EXPECT_EQ(listed, 1300);
    EXPECT_EQ(Export(dir.File("ws.db")), "Client: new\n");
}

// Runs `child` in `count` processes at once, each on a connection of its
// own; the number that exited 0.
template <typename Child> int Together(int count, Child child)
{
    int gate[2];
    if (pipe(gate) != 0)
        return 0;
    std::vector<pid_t> pids;
    for (int w = 0; w < count; w++)
    {
        pid_t pid = fork();
        if (pid == 0)
        {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR)
                ;
            _exit(child(w) ? 0 : 1);
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    int succeeded = 0;
    for (pid_t pid : pids)
    {
        int status;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            succeeded++;
    }
    return succeeded;
}

TEST(WorkspaceDb, ConcurrentWritersLoseNoUpdate)
{
    const int writers = 8, each = 40;
    TempDir dir;
    std::string path = dir.File("ws.db");

    // Processes that find the database missing all create it at once.
    EXPECT_EQ(Together(writers,
                       [&](int) {
                           WorkspaceDb db;
                           Error e;
                           if (db.Open(path, &e))
                               return true;
                           fprintf(stderr, "%s\n", Formatted(e).c_str());
                           return false;
                       }),
              writers);

    std::string text;
    for (int i = 0; i < writers * each; i++)
        text += "Client: ws" + std::to_string(i) + "\nOwner: o\nMapState: 0\n\n";
    Import(path, text);
    EXPECT_EQ(Together(writers,
                       [&](int w) {
                           WorkspaceDb db;
                           Error e;
                           if (!db.Open(path, &e))
                               return false;
                           int done = 0;
                           for (int i = 0; i < each; i++)
                               done += db.SetMapState("ws" + std::to_string(i * writers + w),
                                                      std::to_string(w + 1), &e) == 1;
                           if (e.Test())
                               fprintf(stderr, "writer %d: %s\n", w, Formatted(e).c_str());
                           return done == each;
                       }),
              writers);

    std::string expected;
    for (int i = 0; i < writers * each; i++)
        expected += std::string(i ? "\n" : "") + "Client: ws" + std::to_string(i) +
                    "\nOwner: o\nMapState: " + std::to_string(i % writers + 1) + "\n";
    EXPECT_EQ(Export(path), expected);
}

// Runs `work` in a child that kills itself, inside the database (checking
// every `steps` steps of a statement), once the log holds more than
// `walBytes` of what it is writing; the child's connection is on `path`.
// True when the child died that way.
bool DiesInside(const std::string &path, int steps, long walBytes,
                const std::function<void(WorkspaceDb &)> &work)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        static std::string wal;
        static long limit;
        wal = path + "-wal";
        limit = walBytes;
        WorkspaceDb db;
        Error e;
        if (!db.Open(path, &e))
            _exit(1);
        // A small cache makes a big transaction spill its pages into the
        // log before it commits.
        sqlite3_exec(db.Handle(), "PRAGMA cache_size=20", nullptr, nullptr, nullptr);
        sqlite3_progress_handler(
            db.Handle(), steps,
            [](void *) {
                struct stat st;
                if (stat(wal.c_str(), &st) == 0 && st.st_size > limit)
                    kill(getpid(), SIGKILL);
                return 0;
            },
            nullptr);
        work(db);
        _exit(0);
    }
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

TEST(WorkspaceDb, AProcessThatDiesMidImportLeavesTheOldWorkspaces)
{
    TempDir dir;
    std::string path = dir.File("ws.db");
    Import(path, "Client: a\nMapState: 0\n\nClient: b\n");
    std::string before = Export(path);

    std::string big;
    for (int i = 0; i < 20000; i++)
        big += "Client: ws" + std::to_string(i) + "\nOwner: o\nDescription: " +
               std::string(100, 'd') + "\n\n";
    WorkspaceFile file;
    Error e;
    ASSERT_TRUE(file.Parse(big, "big.txt", &e));
    EXPECT_TRUE(DiesInside(path, 100, 256 * 1024, [&](WorkspaceDb &db) {
        Error ignored;
        db.Import(file, &ignored);
    }));

    EXPECT_EQ(Export(path), before);
    WorkspaceDb db;
    ASSERT_TRUE(db.Open(path, &e));
    EXPECT_EQ(db.SetMapState("b", "1", &e), 1);
    EXPECT_EQ(Export(path), "Client: a\nMapState: 0\n\nClient: b\nMapState: 1\n");
}

TEST(WorkspaceDb, AProcessThatDiesMidUpdateLeavesTheRowAsItWas)
{
    TempDir dir;
    std::string path = dir.File("ws.db");
    Import(path, "Client: a\nOwner: o\n");
    for (int steps : {1, 5, 10})
    {
        SCOPED_TRACE(steps);
        EXPECT_TRUE(DiesInside(path, steps, -1, [](WorkspaceDb &db) {
            Error ignored;
            db.SetMapState("a", "1", &ignored);
        }));
        EXPECT_EQ(Export(path), "Client: a\nOwner: o\n");
    }
}

} // namespace
