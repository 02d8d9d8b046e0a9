// End to end: how the built setmapstate ends its connections. After its
// "release2" it must let the server close first and read what the server
// still sends, so that every connection ends with an orderly close: one
// closed with the server's bytes unread ends with a reset, which a server
// logs as a fault. The server here (singlethreadpeer.h) greets every
// connection with its own opening, which an idle inner connection never
// reads, and still writes after the farewell.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "singlethreadpeer.h"
#include "zqdharness.h"

namespace
{

const std::vector<ListedWorkspace> everyoneSet = {
    {"ws1", "ann", "h1", "1"}, {"ws2", "bob", "h2", "1"}, {"ws3", "cy", "h3", "1"}};
const std::vector<ListedWorkspace> nobody;

struct Case
{
    const char *name;
    const std::vector<ListedWorkspace> *listing; // null: the peer's own
    int jobs;                                    // 0: without --jobs
    bool compress;
};

class ConnectionEnds : public ::testing::TestWithParam<Case>
{
};

TEST_P(ConnectionEnds, EveryConnectionEndsWithAnOrderlyClose)
{
    const Case &c = GetParam();
    SingleThreadOptions options;
    options.inner = std::max(c.jobs, 1);
    options.compress = c.compress;
    options.watchEnds = true;
    options.listing = c.listing;
    SingleThreadPeer peer(options);
    peer.Start();

    TempDir dir;
    std::vector<std::string> argv = {SETMAPSTATE_PATH};
    if (c.jobs)
        argv.insert(argv.end(), {"--jobs", std::to_string(c.jobs)});
    ProgramResult r =
        RunProgram(argv,
                   {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "PWD=" + dir.Path(), "ZQUSER=admin",
                    "ZQHOST=toolhost", "ZQPORT=" + peer.Address(), "ZQTIMEOUT=5"},
                   dir.Path());
    peer.Join();

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(peer.problems, std::vector<std::string>());
    std::vector<std::string> expect(options.inner, "inner fin");
    expect.push_back("listing fin");
    std::sort(peer.ends.begin(), peer.ends.end());
    EXPECT_EQ(peer.ends, expect);
}

INSTANTIATE_TEST_SUITE_P(Runs, ConnectionEnds,
                         ::testing::Values(Case{"IdleInnerConnection", &everyoneSet, 0, false},
                                           Case{"IdleInnerConnectionsCompressed", &everyoneSet, 2,
                                                true},
                                           Case{"EmptyListing", &nobody, 0, false},
                                           Case{"EmptyListingJobs", &nobody, 2, false},
                                           Case{"NormalRun", nullptr, 0, false},
                                           Case{"NormalRunJobsCompressed", nullptr, 2, true}),
                         [](const ::testing::TestParamInfo<Case> &info)
                         { return std::string(info.param.name); });

} // namespace
