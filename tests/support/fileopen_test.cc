// FileOpenChecked and the trace file: a file someone names is opened
// without waiting on a FIFO, never written through a symbolic link, and
// never written when it belongs to someone else or others may write to it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "debug.h"
#include "error.h"
#include "fileopen.h"
#include "strbuf.h"
#include "tempdir.h"

namespace
{

// An owner other than the test's, for the cases that need root to make.
const uid_t Stranger = 65534;

std::string Text(const Error &e)
{
    StrBuf text;
    e.Fmt(text);
    return text.Text();
}

const int Append = O_WRONLY | O_CREAT | O_APPEND;

TEST(FileOpenChecked, RefusesWhatIsNoRegularFileWithoutWaiting)
{
    TempDir dir;
    std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO that someone reads can be opened for writing at once; it is
    // refused all the same.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string folder = dir.MkDirs("folder");

    struct
    {
        std::string path;
        int flags;
        FileOpenRule rule;
    } cases[] = {
        {fifo, O_RDONLY, FOR_REGULAR},        {fifo, Append, FOR_MINE},
        {"/dev/null", Append, FOR_MINE},      {folder, O_RDONLY, FOR_REGULAR},
        {"/dev/zero", O_RDONLY, FOR_TRUSTED},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.path);
        Error e;
        EXPECT_EQ(FileOpenChecked(c.path.c_str(), c.flags, 0600, c.rule, &e), -2);
        EXPECT_EQ(Text(e), c.path + " is not a regular file.");
    }
    close(reader);

    // And with no reader at all, where open() alone would wait for one.
    Error e;
    EXPECT_EQ(FileOpenChecked(fifo.c_str(), Append, 0600, FOR_MINE, &e), -2);
    EXPECT_EQ(Text(e), fifo + " is not a regular file.");
}

TEST(FileOpenChecked, WritesOnlyToAFileOfTheUsersOwn)
{
    TempDir dir;
    std::string target = dir.Write("target", "kept\n", 0600);
    std::string link = dir.File("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string open = dir.Write("open", "", 0666);
    chmod(open.c_str(), 0666);
    std::string group = dir.Write("group", "", 0620);
    chmod(group.c_str(), 0620);

    struct
    {
        std::string path;
        int status;
        std::string message;
    } cases[] = {
        {link, -2, link + " is a symbolic link; it is not followed."},
        {open, -3, open + " belongs to another user or others may write to it; it is not used."},
        {group, -3, group + " belongs to another user or others may write to it; it is not used."},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.path);
        Error e;
        EXPECT_EQ(FileOpenChecked(c.path.c_str(), Append, 0600, FOR_MINE, &e), c.status);
        EXPECT_EQ(Text(e), c.message);
    }
    EXPECT_EQ(dir.Read("target"), "kept\n");

    // A new file is the user's own, readable by nobody else; an existing
    // private one is appended to.
    for (const char *name : {"new", "new"})
    {
        Error e;
        int fd = FileOpenChecked(dir.File(name).c_str(), Append, 0600, FOR_MINE, &e);
        ASSERT_GE(fd, 0) << Text(e);
        EXPECT_EQ(write(fd, "x", 1), 1);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
    }
    EXPECT_EQ(dir.Read("new"), "xx");
    struct stat st;
    ASSERT_EQ(stat(dir.File("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileOpenChecked, OwnersOfFilesAndOfLinksToThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a file of another user's takes root";
    TempDir dir;
    std::string foreign = dir.Write("foreign", "ZQPORT=x\n", 0644);
    ASSERT_EQ(chown(foreign.c_str(), Stranger, Stranger), 0);
    std::string mine = dir.Write("mine", "ZQPORT=x\n", 0644);
    std::string plantedLink = dir.File("planted");
    ASSERT_EQ(symlink(mine.c_str(), plantedLink.c_str()), 0);
    ASSERT_EQ(lchown(plantedLink.c_str(), Stranger, Stranger), 0);

    struct
    {
        std::string path;
        int flags;
        FileOpenRule rule;
        int status;
    } cases[] = {
        {foreign, Append, FOR_MINE, -3},         {foreign, O_RDONLY, FOR_TRUSTED, -3},
        {foreign, O_RDONLY, FOR_REGULAR, 0},     {plantedLink, O_RDONLY, FOR_TRUSTED, -3},
        {plantedLink, O_RDONLY, FOR_REGULAR, 0}, {mine, O_RDONLY, FOR_TRUSTED, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.path + " " + std::to_string(c.rule));
        Error e;
        int fd = FileOpenChecked(c.path.c_str(), c.flags, 0600, c.rule, &e);
        if (c.status == 0)
        {
            EXPECT_GE(fd, 0) << Text(e);
            close(fd);
        }
        else
        {
            EXPECT_EQ(fd, c.status);
        }
    }
    EXPECT_EQ(dir.Read("foreign"), "ZQPORT=x\n");
}

// The trace file of the tool and of zqd (--trace) is opened this way.
TEST(TraceFile, RefusesLinksForeignFilesAndFifos)
{
    TempDir dir;
    std::string target = dir.Write("target", "kept\n", 0600);
    std::string link = dir.File("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string open = dir.Write("open", "", 0666);
    chmod(open.c_str(), 0666);
    std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {link, open, fifo})
    {
        SCOPED_TRACE(path);
        Error e;
        Debug::SetTraceFile(path.c_str(), &e);
        EXPECT_TRUE(e.Test());
    }
    EXPECT_EQ(dir.Read("target"), "kept\n");
    EXPECT_EQ(dir.Read("open"), "");
}

} // namespace
