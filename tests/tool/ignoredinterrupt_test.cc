// A tool started to ignore interrupts (in the background by a shell without
// job control, or under `trap '' INT`) lets them pass it by: an interrupt
// while it waits for the server changes nothing, and the run ends as it
// would have without it.

#include "stdhdrs.h"

#include <sys/wait.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostilepeer.h"
#include "tempdir.h"

namespace
{

TEST(IgnoredInterrupt, TheToolCarriesOn)
{
    std::promise<pid_t> started;
    std::shared_future<pid_t> tool = started.get_future().share();
    HostilePeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Start(
        [tool](HostileConn &c)
        {
            // The interrupt comes while the tool waits for the listing.
            if (!c.ReadUntil("user-clients"))
                return;
            kill(tool.get(), SIGINT);
            c.SendMessage({}, "release");
            c.ReadUntil("release2");
        });

    TempDir dir;
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "ZQUSER=admin",
                                        "ZQPORT=" + peer.Address(), "ZQTIMEOUT=10"};
    std::vector<char *> env;
    for (std::string &v : envText)
        env.push_back(&v[0]);
    env.push_back(nullptr);
    char program[] = SETMAPSTATE_PATH;
    char *argv[] = {program, nullptr};

    pid_t pid = fork();
    if (pid == 0)
    {
        signal(SIGINT, SIG_IGN);
        AllowInterrupts();
        int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, 0);
        dup2(quiet, 1);
        execve(argv[0], argv, env.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    started.set_value(pid);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    peer.Join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
