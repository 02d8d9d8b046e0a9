// NoEcho on a real pseudo-terminal: echo is off while it lives, and back on
// after its destructor or after an interrupt (exit status 255). Each case
// runs in a child whose standard input is the terminal's slave side and
// whose standard output is a pipe, so the line feed can be checked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <termios.h>

#include "noecho.h"
#include "signaler.h"
#include "tempdir.h"

namespace
{

class Pty
{
public:
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            return;
        const char *name = ptsname(master);
        if (name)
            slave = open(name, O_RDWR | O_NOCTTY);
    }
    ~Pty()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    bool Ok() const { return slave >= 0; }
    bool Echo() const
    {
        struct termios t;
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO);
    }

    int master = -1;
    int slave = -1;
};

struct ChildResult
{
    int status;
    std::string out;
};

// `body` runs with the terminal as standard input; it writes 'E' or 'e' to
// standard output to tell whether echo is on at the moment it asks.
ChildResult RunOnTerminal(int in, const std::function<void()> &body)
{
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
    {
        AllowInterrupts();
        dup2(in, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    ChildResult r;
    char buf[64];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        r.out.append(buf, n);
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

void SayEcho()
{
    struct termios t;
    tcgetattr(0, &t);
    fputc((t.c_lflag & ECHO) ? 'E' : 'e', stdout);
    fflush(stdout);
}

TEST(NoEcho, EchoOffForItsLifetime)
{
    Pty pty;
    if (!pty.Ok())
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(pty.Echo());
    ChildResult r = RunOnTerminal(pty.slave,
                                  []
                                  {
                                      SayEcho();
                                      {
                                          NoEcho quiet;
                                          SayEcho();
                                      }
                                      SayEcho();
                                  });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Ee\nE", r.out);
    EXPECT_TRUE(pty.Echo());
}

TEST(NoEcho, InterruptRestoresEcho)
{
    Pty pty;
    if (!pty.Ok())
        GTEST_SKIP() << "no pseudo-terminal available";
    ChildResult r =
        RunOnTerminal(pty.slave,
                      []
                      {
                          new NoEcho; // as the prompt does: an interrupt may come while it lives
                          SayEcho();
                          raise(SIGINT);
                          fputs("survived", stdout);
                      });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("e\n", r.out);
    EXPECT_TRUE(pty.Echo());
}

TEST(NoEcho, NestedGuardsRestoreTheOriginal)
{
    Pty pty;
    if (!pty.Ok())
        GTEST_SKIP() << "no pseudo-terminal available";
    ChildResult r = RunOnTerminal(pty.slave,
                                  []
                                  {
                                      NoEcho *outer = new NoEcho;
                                      new NoEcho;
                                      (void)outer;
                                      raise(SIGINT);
                                  });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("\n\n", r.out);
    EXPECT_TRUE(pty.Echo());
}

TEST(NoEcho, NotATerminalChangesNothing)
{
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    ChildResult r = RunOnTerminal(devnull,
                                  []
                                  {
                                      NoEcho *n = new NoEcho;
                                      EchoCleanup(n); // outside an interrupt: deletes it
                                      EchoCleanup(nullptr);
                                  });
    close(devnull);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("\n", r.out);
}

} // namespace
