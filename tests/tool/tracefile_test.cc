// setmapstate --trace FILE as a hostile local user would prepare FILE: a
// link planted in a shared directory, a file that others may write, a FIFO.
// Each is refused at once, before anything connects, and left as it was.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tempdir.h"
#include "zqdharness.h"

namespace
{

TEST(TraceFileOption, RefusesLinksFilesOthersMayWriteAndFifos)
{
    TempDir dir;
    dir.Write("kept", "kept\n", 0600);
    ASSERT_EQ(symlink(dir.File("kept").c_str(), dir.File("link").c_str()), 0);
    dir.Write("open", "", 0666);
    chmod(dir.File("open").c_str(), 0666);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);

    const std::string prefix = "setmapstate: can't write the traces: ";
    struct
    {
        const char *file;
        std::string err;
    } cases[] = {
        {"link", prefix + "link is a symbolic link; it is not followed.\n"},
        {"open",
         prefix + "open belongs to another user or others may write to it; it is not used.\n"},
        {"fifo", prefix + "fifo is not a regular file.\n"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.file);
        // A tool that waited on the FIFO would be ended by the timeout.
        ProgramResult r =
            RunProgram({"/usr/bin/timeout", "60", SETMAPSTATE_PATH, "--trace", c.file, "-n"},
                       {"ZQDEBUG=rpc=3", "ZQPORT=127.0.0.1:1"}, dir.Path());
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(dir.Read("kept"), "kept\n");
    EXPECT_EQ(dir.Read("open"), "");

    // A file of the user's own is appended to.
    dir.Write("mine", "before\n", 0600);
    ProgramResult r = RunProgram({SETMAPSTATE_PATH, "--trace", "mine", "-n"},
                                 {"ZQDEBUG=rpc=3", "ZQPORT=127.0.0.1:1"}, dir.Path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(dir.Read("mine").compare(0, 7, "before\n"), 0);
}

} // namespace
