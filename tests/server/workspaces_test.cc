// The workspace file: parsing literal and malformed texts, changing a map
// state without disturbing the rest of the file, and concurrent servers
// updating one file without losing an update. The users file beside it.

#include "stdhdrs.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "strbuf.h"
#include "error.h"
#include "../../server/users.h"
#include "../../server/workspaces.h"
#include "zqdharness.h"

namespace
{

std::string Field(const WorkspaceFile &file, int i, WorkspaceFieldId f)
{
    StrRef value;
    if (!file.Get(i, f, value))
        return "<absent>";
    return std::string(value.Text(), value.Length());
}

std::string Formatted(const Error &e)
{
    StrBuf text;
    e.Fmt(text, EF_PLAIN);
    return text.Text();
}

TEST(WorkspaceFile, ParsesRecordsSeparatedByBlankLines)
{
    WorkspaceFile file;
    Error e;
    ASSERT_TRUE(file.Parse("# header\n"
                           "Client: ws1\n"
                           "Owner:  jo  \n"
                           "Host:\n"
                           "  # a comment inside a record\n"
                           "Description: a: b\r\n"
                           " \t\n"
                           "\n"
                           "Client: ws2\n"
                           "MapState: 2x",
                           "ws.txt", &e))
        << Formatted(e);
    ASSERT_EQ(file.Count(), 2);
    EXPECT_EQ(Field(file, 0, WF_CLIENT), "ws1");
    EXPECT_EQ(Field(file, 0, WF_OWNER), "jo");
    EXPECT_EQ(Field(file, 0, WF_HOST), "");
    EXPECT_EQ(Field(file, 0, WF_MAPSTATE), "<absent>");
    EXPECT_EQ(Field(file, 0, WF_DESCRIPTION), "a: b");
    EXPECT_EQ(Field(file, 1, WF_MAPSTATE), "2x");
    EXPECT_EQ(file.Find("ws2"), 1);
    EXPECT_EQ(file.Find("ws3"), -1);

    ASSERT_TRUE(file.Parse("", "ws.txt", &e));
    EXPECT_EQ(file.Count(), 0);
}

TEST(WorkspaceFile, RefusesMalformedTexts)
{
    struct Case
    {
        const char *text;
        const char *message;
    } cases[] = {
        {"Client ws1\n", "ws.txt, line 1: expected a field, 'Name: value'"},
        {"Client: ws1\nowner: jo\n", "ws.txt, line 2: unknown field 'owner'"},
        {"Client: ws1\nHost: a\nHost: b\n",
         "ws.txt, line 3: field 'Host' given twice in one record"},
        {"Client: ws1\n\nClient: ws1\n", "ws.txt, line 3: workspace 'ws1' is defined twice"},
        {": value\n", "ws.txt, line 1: unknown field ''"},
        {"\x01\xff:\n", "ws.txt, line 1: unknown field '\x01\xff'"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text);
        WorkspaceFile file;
        Error e;
        EXPECT_FALSE(file.Parse(c.text, "ws.txt", &e));
        EXPECT_EQ(Formatted(e), c.message);
        EXPECT_EQ(file.Count(), 0);
    }
}

TEST(WorkspaceFile, ChangesOnlyTheMapState)
{
    struct Case
    {
        const char *before, *client, *after;
    } cases[] = {
        {"# c\nClient: a\nMapState: 0 \n# d\n", "a", "# c\nClient: a\nMapState: 1 \n# d\n"},
        {"Client: a\nMapState:\n", "a", "Client: a\nMapState: 1\n"},
        {"Client: a\nOwner: o\n\nClient: b\n", "a",
         "Client: a\nOwner: o\nMapState: 1\n\nClient: b\n"},
        {"Client: a\nOwner: o", "a", "Client: a\nOwner: o\nMapState: 1\n"},
        {"Client: a\n\n# last\nClient: b\n", "b", "Client: a\n\n# last\nClient: b\nMapState: 1\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.before);
        WorkspaceFile file;
        Error e;
        ASSERT_TRUE(file.Parse(c.before, "ws.txt", &e));
        EXPECT_EQ(file.WithMapState(file.Find(c.client), "1"), c.after);
    }
}

TEST(WorkspaceStore, UpdatesAndReportsUnknownWorkspaces)
{
    TempDir dir;
    dir.Write("ws.txt", "Client: a\nMapState: 0\n");
    chmod(dir.File("ws.txt").c_str(), 0640);
    WorkspaceStore store(dir.File("ws.txt"));
    Error e;
    EXPECT_EQ(store.SetMapState("a", "1", &e), 1);
    EXPECT_EQ(store.SetMapState("a", "1", &e), 1);
    EXPECT_EQ(store.SetMapState("zz", "1", &e), 0);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(dir.Read("ws.txt"), "Client: a\nMapState: 1\n");
    struct stat st;
    ASSERT_EQ(stat(dir.File("ws.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"ws.txt"});

    // A file that no longer parses is left alone and the failure named.
    dir.Write("ws.txt", "Client: a\nBogus: 1\n");
    EXPECT_EQ(store.SetMapState("a", "1", &e), -1);
    EXPECT_EQ(Formatted(e), "Can't record the map state of workspace 'a'.\n" + dir.File("ws.txt") +
                                ", line 2: unknown field 'Bogus'");
    EXPECT_EQ(dir.Read("ws.txt"), "Client: a\nBogus: 1\n");

    WorkspaceStore missing(dir.File("none.txt"));
    e.Clear();
    WorkspaceFile file;
    EXPECT_FALSE(missing.Load(file, &e));
    EXPECT_NE(Formatted(e).find("No such file or directory"), std::string::npos);
}

// Servers of concurrent connections updating different workspaces of one
// file: every update survives, and no temporary file is left behind.
TEST(WorkspaceStore, ConcurrentWritersLoseNoUpdate)
{
    const int writers = 6, each = 30;
    TempDir dir;
    std::string text;
    for (int i = 0; i < writers * each; i++)
        text += "Client: ws" + std::to_string(i) + "\nMapState: 0\n\n";
    dir.Write("ws.txt", text);

    // All writers start together, when the pipe is closed.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; w++)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR)
                ;
            WorkspaceStore store(dir.File("ws.txt"));
            int failures = 0;
            for (int i = 0; i < each; i++)
            {
                Error e;
                if (store.SetMapState("ws" + std::to_string(i * writers + w), "1", &e) != 1)
                {
                    failures++;
                    fprintf(stderr, "writer %d: %s\n", w, Formatted(e).c_str());
                }
            }
            _exit(failures ? 1 : 0);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : pids)
    {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    WorkspaceFile file;
    Error e;
    ASSERT_TRUE(WorkspaceStore(dir.File("ws.txt")).Load(file, &e));
    ASSERT_EQ(file.Count(), writers * each);
    for (int i = 0; i < file.Count(); i++)
        EXPECT_EQ(Field(file, i, WF_MAPSTATE), "1") << i;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"ws.txt"});
}

TEST(UserTable, HoldsDigestsOnly)
{
    StrBuf digest;
    UserTable::DigestOf(StrRef(""), digest);
    EXPECT_STREQ(digest.Text(), "D41D8CD98F00B204E9800998ECF8427E");
    UserTable::DigestOf(StrRef("0123456789abcdef0123456789abcdef"), digest);
    EXPECT_STREQ(digest.Text(), "0123456789abcdef0123456789abcdef");

    TempDir dir;
    dir.Write("users", "# who\n\n  jo D41D8CD98F00B204E9800998ECF8427E\n");
    UserTable users;
    Error e;
    ASSERT_TRUE(users.Load(dir.File("users").c_str(), &e));
    ASSERT_NE(users.Digest("jo"), nullptr);
    EXPECT_EQ(*users.Digest("jo"), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(users.Digest("al"), nullptr);

    struct Case
    {
        const char *text, *reason;
    } cases[] = {
        {"jo\n", "expected a user name and a password digest"},
        {"jo secret\n", "a password digest has 32 characters"},
        {"jo D41D8CD98F00B204E9800998ECF8427E extra\n",
         "expected a user name and a password digest"},
        {"jo D41D8CD98F00B204E9800998ECF8427E\njo D41D8CD98F00B204E9800998ECF8427E\n",
         "the user is named twice"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text);
        dir.Write("users", c.text);
        e.Clear();
        EXPECT_FALSE(users.Load(dir.File("users").c_str(), &e));
        EXPECT_NE(Formatted(e).find(c.reason), std::string::npos) << Formatted(e);
        EXPECT_EQ(users.Digest("jo"), nullptr);
    }
}

} // namespace
