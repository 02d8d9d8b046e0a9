// Signaler: cleanup actions run newest first on a real SIGINT, the process
// exits with status 255, and an application's own handler stays in force.
// Each case runs in a forked child, which reports what happened through a
// pipe; the parent checks the report and the exit status.
//
// Test labels: threads

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "signaler.h"
#include "tempdir.h"

namespace
{

int reportFd = -1;

void Report(const char *text)
{
    if (write(reportFd, text, strlen(text)) < 0)
        _exit(4);
}

// An action that writes its tag (a C string) to the report pipe.
void Tag(void *tag)
{
    Report(static_cast<const char *>(tag));
}

struct ChildResult
{
    int status; // exit status, or -1 if the child did not exit normally
    std::string report;
};

// Runs `body` in a child; the child exits with 0 if `body` returns.
ChildResult RunChild(const std::function<void()> &body)
{
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    pid_t pid = fork();
    if (pid == 0)
    {
        AllowInterrupts();
        close(fds[0]);
        reportFd = fds[1];
        body();
        _exit(0);
    }
    close(fds[1]);
    ChildResult r;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        r.report.append(buf, n);
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Signaler, InterruptRunsActionsNewestFirstAndExits255)
{
    ChildResult r = RunChild(
        []
        {
            signaler.OnIntr(Tag, (void *)"A");
            signaler.OnIntr(Tag, (void *)"B");
            signaler.OnIntr(Tag, (void *)"C");
            raise(SIGINT);
            Report("survived");
        });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("CBA", r.report);
}

TEST(Signaler, DeleteOnIntrRemovesTheNewestMatchOnly)
{
    static const char *const a = "a", *const b = "b";
    ChildResult r = RunChild(
        []
        {
            signaler.OnIntr(Tag, (void *)a);
            signaler.OnIntr(Tag, (void *)b);
            signaler.OnIntr(Tag, (void *)a);
            signaler.DeleteOnIntr((void *)a);    // the newer "a" goes
            signaler.DeleteOnIntr((void *)"zz"); // never registered: no change
            raise(SIGINT);
        });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ba", r.report);
}

// Actions remove their own entries (as the kit's do, through destructors);
// the walk must survive that.
void RemoveSelf(void *tag)
{
    signaler.DeleteOnIntr(tag);
    Report(static_cast<const char *>(tag));
}

TEST(Signaler, ActionMayRemoveItsOwnEntry)
{
    ChildResult r = RunChild(
        []
        {
            signaler.OnIntr(RemoveSelf, (void *)"1");
            signaler.OnIntr(RemoveSelf, (void *)"2");
            raise(SIGINT);
        });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("21", r.report);
}

TEST(Signaler, NothingRegisteredStillExits255)
{
    ChildResult r = RunChild([] { raise(SIGINT); });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.report);
}

void OwnHandler(int)
{
    Report("own;");
}

TEST(Signaler, ApplicationHandlerStaysInForce)
{
    ChildResult r = RunChild(
        []
        {
            signal(SIGINT, OwnHandler);
            Signaler local; // installed after the application's handler
            local.OnIntr(Tag, (void *)"cleanup;");
            raise(SIGINT);
            Report("continued");
        });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("own;continued", r.report);
}

void ReportDisposition(void *)
{
    struct sigaction sa;
    sigaction(SIGINT, nullptr, &sa);
    Report(sa.sa_handler == SIG_IGN ? "ign;" : "other;");
}

// Between Block and Catch an interrupt is ignored; after Catch the
// disposition Block left (ignore) is what an interrupt restores.
TEST(Signaler, BlockThenCatch)
{
    ChildResult r = RunChild(
        []
        {
            signaler.OnIntr(ReportDisposition, nullptr);
            signaler.Block();
            raise(SIGINT);
            Report("blocked;");
            signaler.Catch();
            raise(SIGINT);
            Report("survived");
        });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("blocked;ign;", r.report);
}

// Block and Catch around a child program put the application's own handler
// back, not the kit's.
TEST(Signaler, BlockThenCatchKeepsTheApplicationsHandler)
{
    ChildResult r = RunChild(
        []
        {
            signal(SIGINT, OwnHandler);
            Signaler local; // installed after the application's handler
            local.OnIntr(Tag, (void *)"cleanup;");
            local.Block();
            raise(SIGINT);
            local.Catch();
            raise(SIGINT);
            Report("continued");
        });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("own;continued", r.report);
}

// Catching twice must not take our own handler for the application's.
TEST(Signaler, CatchTwiceStillCleansUp)
{
    ChildResult r = RunChild(
        []
        {
            signaler.Catch();
            signaler.Catch();
            signaler.OnIntr(Tag, (void *)"done");
            raise(SIGINT);
        });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("done", r.report);
}

TEST(Signaler, InInterruptOnlyDuringActions)
{
    EXPECT_FALSE(Signaler::InInterrupt());
    ChildResult r = RunChild(
        []
        {
            signaler.OnIntr([](void *) { Report(Signaler::InInterrupt() ? "in" : "out"); },
                            nullptr);
            raise(SIGINT);
        });
    EXPECT_EQ("in", r.report);
}

// Threads that register and remove actions all the time leave the list
// whole: after them only the action registered beside them is left, and an
// interrupt that comes in the middle of their work finds a whole list, runs
// it and exits 255 (a thread's own action writes nothing).
TEST(Signaler, ThreadsChangeTheListWhileAnInterruptComes)
{
    for (bool midway : {false, true})
    {
        ChildResult r = RunChild(
            [midway]
            {
                signaler.OnIntr(Tag, (void *)"A");
                std::vector<std::thread> threads;
                for (int t = 0; t < 8; t++)
                    threads.emplace_back(
                        []
                        {
                            int mine[4];
                            for (int i = 0; i < 20000; i++)
                            {
                                signaler.OnIntr([](void *) {}, &mine[i % 4]);
                                if (i % 2)
                                {
                                    signaler.DeleteOnIntr(&mine[(i - 1) % 4]);
                                    signaler.DeleteOnIntr(&mine[i % 4]);
                                }
                            }
                        });
                if (midway)
                    raise(SIGINT);
                for (std::thread &t : threads)
                    t.join();
                raise(SIGINT);
            });
        EXPECT_EQ(255, r.status) << midway;
        EXPECT_EQ("A", r.report) << midway;
    }
}

// What a process started with SIGINT ignored does, run by the test below
// in such a process: an interrupt stays ignored, also after Block and
// Catch, and no action runs. It reports as RunChild's children do, through
// the descriptor named in the environment.
TEST(Signaler, DISABLED_StartedIgnoringInterrupts)
{
    reportFd = atoi(getenv("KS_SIGNALER_REPORT"));
    AllowInterrupts();
    EXPECT_TRUE(Signaler::IgnoredAtStart());
    signaler.OnIntr(Tag, (void *)"action;");
    ReportDisposition(nullptr);
    raise(SIGINT);
    signaler.Block();
    signaler.Catch();
    ReportDisposition(nullptr);
    raise(SIGINT);
    Report("survived");
}

// A process started to ignore interrupts (in the background by a shell
// without job control, or under `trap '' INT`) keeps ignoring them: the kit
// does not take SIGINT over.
TEST(Signaler, AnInterruptIgnoredAtStartStaysIgnored)
{
    EXPECT_FALSE(Signaler::IgnoredAtStart());
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        signal(SIGINT, SIG_IGN);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        setenv("KS_SIGNALER_REPORT", std::to_string(fds[1]).c_str(), 1);
        execl("/proc/self/exe", "signaler_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=Signaler.DISABLED_StartedIgnoringInterrupts", (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("ign;ign;survived", report);
}

} // namespace
