// The files zqd writes (--log, --trace) and reads (--tls-cert, --tls-key)
// as its operator names them: a planted link, a file of someone else's and
// a FIFO are refused at start, with a message, instead of being written
// through, written into or waited on.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tempdir.h"
#include "zqdharness.h"

namespace
{

ProgramResult Zqd(const TempDir &dir, const std::vector<std::string> &args)
{
    // A server that waits for ever fails the test (status 124) instead of
    // hanging it.
    std::vector<std::string> argv = {"/usr/bin/timeout", "60", ZQD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {"PATH=/usr/bin:/bin"}, dir.Path());
}

TEST(ZqdFiles, RefusesLinksForeignFilesAndFifos)
{
    TempDir dir;
    dir.Write("kept", "kept\n", 0600);
    ASSERT_EQ(symlink(dir.File("kept").c_str(), dir.File("link").c_str()), 0);
    dir.Write("open", "", 0666);
    chmod(dir.File("open").c_str(), 0666);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);

    const char notOwn[] = " belongs to another user or others may write to it; it is not used.\n";
    struct Case
    {
        std::vector<std::string> args;
        std::string firstLine;
    } cases[] = {
        {{"--log", "link"}, "zqd: link is a symbolic link; it is not followed.\n"},
        {{"--log", "open"}, "zqd: open" + std::string(notOwn)},
        {{"--log", "fifo"}, "zqd: fifo is not a regular file.\n"},
        {{"--trace", "link"}, "zqd: link is a symbolic link; it is not followed.\n"},
        {{"--trace", "open"}, "zqd: open" + std::string(notOwn)},
        {{"--trace", "fifo"}, "zqd: fifo is not a regular file.\n"},
        {{"-p", "0", "--tls-cert", "fifo", "--tls-key", "fifo"},
         "zqd: TLS: can't use the certificate 'fifo': it is not a regular file.\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> args = {"-i", "-d", "ws.db"};
        if (c.args[0] == "-p")
            args = {"-d", "ws.db"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = Zqd(dir, args);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.firstLine);
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(dir.Read("kept"), "kept\n");
    EXPECT_EQ(dir.Read("open"), "");
}

TEST(ZqdFiles, RefusesALogOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a file of another user's takes root";
    TempDir dir;
    std::string log = dir.Write("log", "", 0644);
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    for (const char *option : {"--log", "--trace"})
    {
        ProgramResult r = Zqd(dir, {"-i", "-d", "ws.db", option, "log"});
        EXPECT_EQ(r.err, "zqd: log belongs to another user or others may write to it; it is not "
                         "used.\n");
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(dir.Read("log"), "");
}

} // namespace
