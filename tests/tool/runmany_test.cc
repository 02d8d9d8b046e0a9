// The poll-loop example (examples/poll/runmany.cc) against zqd: three
// connections stepped from one loop print the same listing, each in its
// block in the order named, and a server that cannot be reached is
// reported with its name while the others still answer.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>

#include "zqdharness.h"

namespace
{

const char Workspaces[] = "Client: ws1\nOwner: ann\nHost: h1\nMapState: 0\n\n"
                          "Client: ws2\nOwner: bob\nMapState: 1\n";

TEST(RunMany, StepsSeveralConnectionsFromOneLoop)
{
    TempDir dir;
    dir.Write("ws.txt", Workspaces);
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db")}, dir.File("zqd.err")));
    ClosedPort closed;
    std::string nowhere = "127.0.0.1:" + std::to_string(closed.Port());

    std::string a = server.Address();
    ProgramResult r = RunProgram({RUNMANY_PATH, "-t", "5", "clients", "--", a, nowhere, a, a},
                                 {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin"},
                                 dir.Path());

    std::string listing = r.out.substr(r.out.find('\n') + 1);
    listing = listing.substr(0, listing.find("== "));
    EXPECT_NE(listing.find("client ws1\n"), std::string::npos) << r.out;
    EXPECT_NE(listing.find("client ws2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out, "== " + a + "\n" + listing + "== " + nowhere + "\n== " + a + "\n" + listing +
                         "== " + a + "\n" + listing);
    EXPECT_EQ(r.err.rfind(nowhere + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

} // namespace
