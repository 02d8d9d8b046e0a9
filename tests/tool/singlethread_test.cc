// End to end: the built setmapstate against a server that serves all of the
// tool's connections from one thread and waits for every acknowledgement
// (singlethreadpeer.h). Whatever the tool owes on one connection must have
// left before it waits on another: an acknowledgement held back while a
// record's command waits on the inner connection, or an opening message
// held back until a connection's first command, stalls such a server or
// gets the connection dropped.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "singlethreadpeer.h"
#include "zqdharness.h"

namespace
{

struct Case
{
    const char *name;
    int jobs; // 0: without --jobs
    bool compress;
    int openingMs; // the peer drops a connection silent this long; 0: never
};

class SingleThreadServer : public ::testing::TestWithParam<Case>
{
};

// The bound on each of the tool's waits: far above what the run needs, and
// below the peer's own deadline, so that a stall shows as the tool's error.
const char ToolTimeout[] = "ZQTIMEOUT=5";

TEST_P(SingleThreadServer, TheToolFinishes)
{
    const Case &c = GetParam();
    SingleThreadPeer peer({std::max(c.jobs, 1), c.compress, c.openingMs});
    peer.Start();

    TempDir dir;
    std::vector<std::string> argv = {SETMAPSTATE_PATH};
    if (c.jobs)
        argv.insert(argv.end(), {"--jobs", std::to_string(c.jobs)});
    ProgramResult r =
        RunProgram(argv,
                   {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "PWD=" + dir.Path(), "ZQUSER=admin",
                    "ZQHOST=toolhost", "ZQPORT=" + peer.Address(), ToolTimeout},
                   dir.Path());
    peer.Join();

    std::string lines;
    std::vector<std::string> commands;
    for (const ListedWorkspace &w : SingleThreadPeer::Listing())
        if (w.mapState == "0")
        {
            lines += "Executing zq -c " + w.client + " -u " + w.owner + " -H " + w.host +
                     " fstat //depot/foo\n";
            commands.push_back(w.client + " " + w.owner + " " + w.host);
        }
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // The inner connections may answer in any order.
    std::sort(peer.updated.begin(), peer.updated.end());
    EXPECT_EQ(peer.updated, commands);
    EXPECT_EQ(peer.dropped, 0);
    EXPECT_EQ(peer.problems, std::vector<std::string>());
}

// The opening bound is short beside the tool's timeout, and long beside the
// moment between a connect and its opening message.
INSTANTIATE_TEST_SUITE_P(
    Runs, SingleThreadServer,
    ::testing::Values(Case{"Serial", 0, false, 0}, Case{"SerialCompressed", 0, true, 0},
                      Case{"Jobs", 2, false, 0}, Case{"JobsCompressed", 2, true, 0},
                      Case{"SerialOpeningBound", 0, false, 2000},
                      Case{"JobsCompressedOpeningBound", 2, true, 2000}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
