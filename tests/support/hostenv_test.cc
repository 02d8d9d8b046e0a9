// HostEnv against the real host: $PWD and $USER first, the system after;
// long working directories and host names.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "hostenv.h"
#include "strbuf.h"
#include "tempdir.h"

namespace
{

// The terminator is checked apart from the length, and the copy uses the length, so a zero byte
// inside the text would show up in a comparison instead of cutting it short.
std::string Text(const StrBuf &b)
{
    EXPECT_EQ('\0', b.Text()[b.Length()]);
    return std::string(b.Text(), b.Length());
}

TEST(HostEnvCwd, PwdIsTakenAsItIs)
{
    // A directory that does not exist, an empty value and a relative path all come back unchanged
    // with result 1. Set but empty still counts as set, so it must not fall through to the system.
    for (const char *pwd : {"/no/such/dir", "", "relative/../text"})
    {
        ScopedEnv env("PWD", pwd);
        StrBuf cwd;
        EXPECT_EQ(1, HostEnv().GetCwd(cwd));
        EXPECT_EQ(pwd, Text(cwd));
    }
}

TEST(HostEnvCwd, WithoutPwdTheSystemAnswers)
{
    TempDir dir;
    ScopedEnv env("PWD", nullptr);
    // Locals are destroyed in reverse order, so cd ends before dir does.
    ScopedCwd cd(dir.Path());
    ASSERT_TRUE(cd.Ok());
    StrBuf cwd;
    EXPECT_EQ(1, HostEnv().GetCwd(cwd));
    EXPECT_EQ(dir.Path(), Text(cwd));
}

TEST(HostEnvCwd, LongWorkingDirectoryComesBackWhole)
{
    TempDir dir;
    std::string rel;
    // Twelve names of 40 letters, 'a' to 'l', joined by 11 slashes make 491 characters, before the
    // temporary directory's own path is added.
    for (int i = 0; i < 12; i++)
        rel += (i ? "/" : "") + std::string(40, 'a' + i);
    std::string deep = dir.MkDirs(rel);
    ASSERT_GT(deep.size(), 256u);

    ScopedEnv env("PWD", nullptr);
    ScopedCwd cd(deep);
    ASSERT_TRUE(cd.Ok());
    StrBuf cwd;
    EXPECT_EQ(1, HostEnv().GetCwd(cwd));
    EXPECT_EQ(deep, Text(cwd));
}

TEST(HostEnvCwd, RemovedDirectoryGivesEmptyText)
{
    TempDir dir;
    std::string gone = dir.MkDirs("gone");
    ScopedEnv env("PWD", nullptr);
    ScopedCwd cd(gone);
    ASSERT_TRUE(cd.Ok());
    // The process still stands in the directory it removes here, so the system has no path left to
    // report.
    ASSERT_EQ(0, rmdir(gone.c_str()));
    StrBuf cwd;
    // The old text must be gone afterwards: the result is still 1, but with an empty buffer.
    cwd.Set("stale");
    EXPECT_EQ(1, HostEnv().GetCwd(cwd));
    EXPECT_EQ("", Text(cwd));
}

TEST(HostEnvUser, UserVariableFirst)
{
    for (const char *user : {"alice", ""})
    {
        ScopedEnv env("USER", user);
        StrBuf name;
        EXPECT_EQ(1, HostEnv().GetUser(name));
        EXPECT_EQ(user, Text(name));
    }
}

TEST(HostEnvUser, PasswordDatabaseWithoutUser)
{
    ScopedEnv env("USER", nullptr);
    struct passwd *pw = getpwuid(getuid());
    StrBuf name;
    name.Set("untouched");
    int uid = -1;
    // A user id may have no entry, as in some containers. Both calls must then return 0, and the
    // name buffer must keep its old text.
    if (!pw)
    {
        EXPECT_EQ(0, HostEnv().GetUser(name));
        EXPECT_EQ("untouched", Text(name));
        EXPECT_EQ(0, HostEnv().GetUid(uid));
        return;
    }
    EXPECT_EQ(1, HostEnv().GetUser(name));
    EXPECT_EQ(pw->pw_name, Text(name));
    EXPECT_EQ(1, HostEnv().GetUid(uid));
    EXPECT_EQ((int)getuid(), uid);
}

// A user id the password database does not know: only root can become one,
// in a child.
TEST(HostEnvUser, UnknownUserFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take on an unknown user id";
    uid_t unknown = 54321;
    // Steps past ids that happen to exist: if 54321 is taken, 54322 is tried next.
    while (getpwuid(unknown))
        unknown++;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Test macros in the child would not reach the parent's results, so the exit status carries
    // the answer: 0 for right, 1 for wrong, 2 when setuid failed. _exit also keeps the child from
    // running the parent's exit handlers.
    if (pid == 0)
    {
        // With USER set, GetUser would answer from it and not reach the password database.
        unsetenv("USER");
        if (setuid(unknown) != 0)
            _exit(2);
        StrBuf name;
        name.Set("untouched");
        int uid = 7;
        bool ok = HostEnv().GetUser(name) == 0 && name == "untouched" &&
                  HostEnv().GetUid(uid) == 0 && uid == 7;
        _exit(ok ? 0 : 1);
    }
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(HostEnvHost, MatchesTheSystem)
{
    char expected[256] = {0};
    // One byte less than the array is offered, so the last zero stays as terminator even when the
    // name is cut.
    ASSERT_EQ(0, gethostname(expected, sizeof(expected) - 1));
    StrBuf host;
    EXPECT_EQ(1, HostEnv().GetHost(host));
    EXPECT_EQ(expected, Text(host));
}

// A host name far past 64 bytes, set in a private name space of a child.
TEST(HostEnvHost, LongHostNameComesBackWhole)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        std::string name(100, 'h');
        name += ".example";
        // A new user name space grants the right to name the new host when
        // the process lacks it outright.
        if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0)
            _exit(77);
        if (sethostname(name.data(), name.size()) != 0)
            _exit(77);
        StrBuf host;
        bool ok = HostEnv().GetHost(host) == 1 && host.Length() == (int)name.size() &&
                  name == host.Text() && host.Text()[host.Length()] == '\0';
        _exit(ok ? 0 : 1);
    }
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot set a host name in a private name space here";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
