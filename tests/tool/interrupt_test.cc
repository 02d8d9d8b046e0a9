// setmapstate --jobs 8 interrupted (SIGINT) at points spread over its whole
// run, again and again, over TCP and through rsh: each run must end at once
// with status 255 (or 0, when it finished first), never hang, and leave no
// rsh: child behind. The test process is the subreaper of what the tool
// starts, so a child the tool left running is the test's child the moment
// the tool has exited. The number of runs is KS_INTERRUPT_RUNS (default 40;
// the stress run is KS_INTERRUPT_RUNS=200 ctest -R Interrupt).
//
// The delays before each interrupt only spread the points at which the
// program is interrupted; nothing waits on them for anything to be ready.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tempdir.h"
#include "zqdharness.h"

namespace
{

const int Workspaces = 300;

// The longest a run may take to end once interrupted before it counts as
// hung: far beyond what a run takes, even under the sanitizers.
const int HangMs = 30000;

struct Outcome
{
    int status = -1;        // as ProgramResult gives it; -1: hung
    int leftBehind = 0;     // processes it started that outlived it
    std::string leftNames;  // their command lines
    std::string err;
};

std::string CommandLine(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char &c : text)
        c = c ? c : ' ';
    return text;
}

// The processes whose parent is this one.
std::set<pid_t> Children()
{
    std::set<pid_t> found;
    DIR *proc = opendir("/proc");
    while (struct dirent *entry = proc ? readdir(proc) : nullptr)
    {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold blanks and parens.
        size_t close = line.rfind(')');
        char state;
        int ppid;
        if (close != std::string::npos &&
            sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            found.insert(pid);
    }
    if (proc)
        closedir(proc);
    return found;
}

int RunsWanted()
{
    const char *n = getenv("KS_INTERRUPT_RUNS");
    return n && atoi(n) > 0 ? atoi(n) : 40;
}

// Reads what is there; false at the end of the stream.
bool Drain(int fd, std::string *into)
{
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
        {
            into->append(buf, n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Runs the tool with `env` and interrupts it after `delayUs` (never, when
// negative), then waits for it to end and reads its outputs.
Outcome RunTool(const std::vector<std::string> &env, long delayUs, const std::string &cwd)
{
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
    std::vector<std::string> argvText = {SETMAPSTATE_PATH, "-j", "8"};
    std::vector<char *> argv, envp;
    for (std::string &a : argvText)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (const std::string &v : env)
        envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);

    std::set<pid_t> before = Children();
    pid_t pid = fork();
    if (pid == 0)
    {
        int in = open("/dev/null", O_RDONLY);
        // Both outputs non-blocking for the reader only.
        fcntl(out[1], F_SETFL, 0);
        fcntl(err[1], F_SETFL, 0);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
            chdir(cwd.c_str()) < 0)
            _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    int exited = (int)syscall(SYS_pidfd_open, pid, 0);
    EXPECT_GE(exited, 0);

    if (delayUs >= 0)
    {
        usleep((useconds_t)delayUs);
        kill(pid, SIGINT);
    }

    Outcome o;
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangMs);
    bool ended = false;
    while (!ended)
    {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        struct pollfd fds[3] = {{exited, POLLIN, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        poll(fds, 3, (int)left);
        ended = fds[0].revents != 0;
        Drain(out[0], &text);
        Drain(err[0], &o.err);
    }
    if (!ended)
        kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    if (ended)
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // What it left running is ours now; it is counted and ended.
    for (pid_t child : Children())
    {
        if (before.count(child))
            continue;
        ++o.leftBehind;
        o.leftNames += "[" + CommandLine(child) + "] ";
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // Those that had ended by then are our zombies.
    for (pid_t gone; (gone = waitpid(-1, nullptr, WNOHANG)) > 0;)
    {
        ++o.leftBehind;
        o.leftNames += "[ended] ";
    }
    Drain(out[0], &text);
    Drain(err[0], &o.err);
    close(out[0]);
    close(err[0]);
    close(exited);
    return o;
}

TEST(Interrupt, JobsRunEndsCleanlyWhereverItIsInterrupted)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    std::string file;
    for (int i = 0; i < Workspaces; i++)
        file += "Client: ws" + std::to_string(i) + "\nOwner: ann\nMapState: 0\n\n";
    dir.Write("ws.txt", file);
    std::string db = dir.File("ws.db");
    ImportWorkspaces(ZQD_PATH, db, dir.File("ws.txt"));
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", db}, dir.File("zqd.err")));

    // An interrupted run ends in the middle of its work, holding what it
    // holds: a leak check there means nothing, and the checker's own helper
    // process would outlive the run (a sanitizer build is otherwise asked
    // nothing different).
    std::vector<std::string> base = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(),
                                     "PWD=" + dir.Path(), "ZQUSER=admin", "ZQTIMEOUT=60",
                                     "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<std::string> transports[2] = {base, base};
    transports[0].push_back("ZQPORT=" + server.Address());
    transports[1].push_back("ZQPORT=rsh:" + std::string(ZQD_PATH) + " -i -d " + db);

    // How long a whole run takes: the interrupts fall within it.
    long wholeUs[2];
    for (int t = 0; t < 2; t++)
    {
        auto start = std::chrono::steady_clock::now();
        Outcome whole = RunTool(transports[t], -1, dir.Path());
        wholeUs[t] = (long)std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
        ASSERT_EQ(whole.status, 0) << whole.err;
        ImportWorkspaces(ZQD_PATH, db, dir.File("ws.txt"));
    }

    const unsigned seed = 20261221;
    std::mt19937 random(seed);
    int runs = RunsWanted(), interrupted = 0;
    for (int n = 0; n < runs; n++)
    {
        int t = n % 2;
        // Three quarters of a whole run measured once: a loaded machine
        // makes later runs faster or slower than that one, and points past
        // the end would interrupt nothing.
        long delay = std::uniform_int_distribution<long>(0, wholeUs[t] * 3 / 4)(random);
        SCOPED_TRACE("run " + std::to_string(n) + (t ? " (rsh)" : " (tcp)") + ", interrupted after " +
                     std::to_string(delay) + " us of " + std::to_string(wholeUs[t]) +
                     ", seed " + std::to_string(seed));
        Outcome o = RunTool(transports[t], delay, dir.Path());
        ASSERT_NE(o.status, -1) << "hung";
        // 130: interrupted before the program had set up its handler.
        EXPECT_TRUE(o.status == 255 || o.status == 0 || o.status == 130)
            << o.status << ": " << o.err;
        EXPECT_EQ(o.leftBehind, 0) << "processes it started outlived it: " << o.leftNames;
        interrupted += o.status == 255;
        if (o.status != 255)
            continue;
        ImportWorkspaces(ZQD_PATH, db, dir.File("ws.txt"));
    }
    // Enough interrupts fall inside the run for the test to mean something,
    // however the machine's load moved the runs' length.
    EXPECT_GT(interrupted, runs / 4);
    printf("%d runs, %d interrupted; a whole run takes %ld us over TCP, %ld us through rsh\n", runs,
           interrupted, wholeUs[0], wholeUs[1]);
    EXPECT_EQ(server.Stop(), 0);
}

} // namespace
