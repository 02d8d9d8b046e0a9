// Enviro: settings from the environment and from configuration files found
// from a nested working directory upwards, with real files in a temporary
// directory. HOME and PWD point into it, so nothing of the user's is read.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>
#include <vector>
#include <string>

#include "enviro.h"
#include "error.h"
#include "msgsupp.h"
#include "strbuf.h"
#include "tempdir.h"

namespace
{

// Every name the tests use, cleared from the environment for each test.
const char *const testNames[] = {"ZQCONFIG", "ZQPORT", "ZQUSER",    "ZQCLIENT", "ZQHOST",
                                 "ZQPASSWD", "ZQ_T1",  "ZQCHARSET", "ZQEDITOR", nullptr};

// Gives each test a private directory as HOME and PWD and an environment without the names in
// testNames. A test then sets what it needs with SetEnv and dir.Write, runs Config through
// ConfigAt and reads results through Value. The order matters, because an Enviro remembers a name
// once it has been looked up.
class EnviroTest : public ::testing::Test
{
protected:
    EnviroTest() : home("HOME", dir.Path().c_str()), pwd("PWD", dir.Path().c_str())
    {
        // The walk stops at the closing nullptr of testNames. A test that uses a further variable
        // must add it there, or a value from the caller's environment can leak into the result.
        for (const char *const *n = testNames; *n; n++)
            cleared.emplace_back(new ScopedEnv(*n, nullptr));
    }

    // The last argument makes setenv replace a value that is already there.
    void SetEnv(const char *name, const char *value) { setenv(name, value, 1); }

    // Config from dir/<rel>.
    void ConfigAt(Enviro &env, const std::string &rel)
    {
        // MkDirs makes the working directory on demand, so a test only writes the files that
        // matter. The string outlives the Config call that refers to it.
        std::string cwd = rel.empty() ? dir.Path() : dir.MkDirs(rel);
        env.Config(StrRef(cwd.c_str()));
    }

    // A std::string can't be built from a null pointer, so an unset variable is turned into a
    // visible marker that EXPECT_EQ can compare and print.
    static std::string Value(Enviro &env, const char *var)
    {
        const char *v = env.Get(var);
        return v ? v : "<null>";
    }

    // Must stay declared before home and pwd: members are initialised in declaration order, and
    // both take their value from dir.Path().
    TempDir dir;
    ScopedEnv home, pwd;
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

TEST_F(EnviroTest, EnvVarsTable)
{
    int n = 0;
    while (envVars[n])
        n++;
    EXPECT_EQ(26, n);
    EXPECT_STREQ("ZQCHARSET", envVars[0]);
    EXPECT_STREQ("ZQPASSWD", envVars[20]);
    EXPECT_STREQ("ZQTIMEOUT", envVars[23]);
    EXPECT_STREQ("ZQUSER", envVars[25]);
    // Strictly less, so this rules out duplicates as well as wrong order.
    for (int i = 1; i < n; i++)
        EXPECT_LT(strcmp(envVars[i - 1], envVars[i]), 0) << envVars[i];
}

TEST_F(EnviroTest, EnvironmentIsReadOncePerName)
{
    Enviro env;
    EXPECT_EQ("<null>", Value(env, "ZQPORT"));
    EXPECT_EQ(EIT_UNSET, env.GetType("ZQPORT"));
    // Set after the first lookup, so this instance keeps its remembered miss, while the fresh one
    // below finds the value.
    SetEnv("ZQPORT", "late:1666");
    EXPECT_EQ("<null>", Value(env, "ZQPORT")); // cached "not set"

    SetEnv("ZQUSER", "bob");
    EXPECT_EQ("bob", Value(env, "ZQUSER"));
    SetEnv("ZQUSER", "carol");
    EXPECT_EQ("bob", Value(env, "ZQUSER"));
    EXPECT_EQ(EIT_ENV, env.GetType("ZQUSER"));

    // An empty variable reads as null but still has the type EIT_ENV, so a null from Get doesn't
    // imply EIT_UNSET.
    SetEnv("ZQHOST", "");
    EXPECT_EQ("<null>", Value(env, "ZQHOST"));
    EXPECT_EQ(EIT_ENV, env.GetType("ZQHOST"));

    Enviro fresh;
    EXPECT_EQ("late:1666", Value(fresh, "ZQPORT"));
}

TEST_F(EnviroTest, NoConfigVariableReadsNoFile)
{
    // The file lies right in the working directory, yet it stays unread because the fixture
    // cleared ZQCONFIG and no file name is configured.
    dir.Write(".zqconfig", "ZQPORT=file:1\n");
    SetEnv("ZQPORT", "env:2");
    Enviro env;
    ConfigAt(env, "");
    EXPECT_EQ("env:2", Value(env, "ZQPORT"));
}

// Files N in /a and /a/b, working directory /a/b/c: only /a/b/N is read.
TEST_F(EnviroTest, NearestFileFromNestedDirectoryWins)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    dir.Write("a/.zqconfig", "ZQPORT=outer:1\nZQ_T1=outer-only\n");
    dir.Write("a/b/.zqconfig", "ZQPORT=inner:2\n");
    Enviro env;
    ConfigAt(env, "a/b/c");
    EXPECT_EQ("inner:2", Value(env, "ZQPORT"));
    EXPECT_EQ(EIT_CONFIG, env.GetType("ZQPORT"));
    // Files aren't merged along the path: a name found just in the outer file stays unset.
    EXPECT_EQ("<null>", Value(env, "ZQ_T1"));
}

TEST_F(EnviroTest, SearchClimbsSeveralLevels)
{
    SetEnv("ZQCONFIG", "zq.cfg");
    // Four levels above the working directory x/y/z/w.
    dir.Write("zq.cfg", "ZQUSER=top\n");
    Enviro env;
    ConfigAt(env, "x/y/z/w");
    EXPECT_EQ("top", Value(env, "ZQUSER"));
}

TEST_F(EnviroTest, FileWinsOverEnvironmentBeforeAndAfter)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    SetEnv("ZQCLIENT", "env-client");
    SetEnv("ZQUSER", "env-user");
    dir.Write(".zqconfig", "ZQCLIENT=file-client\nZQUSER=\n");
    Enviro env;
    // This lookup caches the environment's value, so the check after Config shows that the file
    // also replaces a cached entry.
    EXPECT_EQ("env-client", Value(env, "ZQCLIENT")); // asked before the file
    ConfigAt(env, "");
    EXPECT_EQ("file-client", Value(env, "ZQCLIENT"));
    // An empty value in the file hides the environment's.
    EXPECT_EQ("<null>", Value(env, "ZQUSER"));
    EXPECT_EQ(EIT_CONFIG, env.GetType("ZQUSER"));
}

TEST_F(EnviroTest, FileFormat)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    std::string longValue(5000, 'v');
    dir.Write(".zqconfig", "ZQPORT = h:1\n"
                           "#ZQUSER=x\n"
                           "just text\n"
                           "=empty-name\n"
                           "a=b=c\n"
                           "zqport=lower\n"
                           "ZQHOST=crlf\r\n"
                           "ZQ_T1=first\n"
                           "ZQ_T1=second\n"
                           "ZQCLIENT=" +
                               longValue +
                               "\n"
                               "ZQEDITOR=no newline");
    Enviro env;
    ConfigAt(env, "");
    // The name is everything before the first '=', spaces included: "ZQPORT = h:1" defines "ZQPORT
    // " with the value " h:1". The later "zqport=lower" doesn't count either, since names are
    // case-sensitive.
    EXPECT_EQ("<null>", Value(env, "ZQPORT"));
    EXPECT_EQ(" h:1", Value(env, "ZQPORT "));
    // A leading '#' starts no comment; it is simply part of the name.
    EXPECT_EQ("x", Value(env, "#ZQUSER"));
    EXPECT_EQ("<null>", Value(env, "ZQUSER"));
    EXPECT_EQ("empty-name", Value(env, ""));
    EXPECT_EQ("b=c", Value(env, "a"));
    EXPECT_EQ("lower", Value(env, "zqport"));
    // Only the newline ends a line, so the carriage return of a CRLF file stays in the value.
    EXPECT_EQ("crlf\r", Value(env, "ZQHOST"));
    EXPECT_EQ("second", Value(env, "ZQ_T1"));
    EXPECT_EQ("no newline", Value(env, "ZQEDITOR"));
    EXPECT_EQ(longValue, Value(env, "ZQCLIENT"));
    // A line without '=' defines nothing.
    EXPECT_EQ(EIT_UNSET, env.GetType("just text"));
}

// A line is one setting however long: the tail of a long value never
// becomes a setting of its own. Past the longest line kept, the value is cut
// and the rest of the line skipped.
TEST_F(EnviroTest, LongLinesAreOneSetting)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    const std::string tail = "ZQPORT=host:9";
    // The bound of 1 MiB covers the whole line, so the 7 bytes of "ZQUSER=" leave 1048576 - 7 =
    // 1048569 for the value.
    const size_t kept = (1 << 20) - strlen("ZQUSER=");
    struct
    {
        // Number of 'u' characters before the 13-byte tail. With kept - 13 the line fills the
        // bound exactly and the tail survives; with kept the tail is the first thing cut.
        size_t length;
        std::string user;
    } cases[] = {
        {4096 - 7, std::string(4096 - 7, 'u') + tail}, // the tail starts at byte 4096
        {5000, std::string(5000, 'u') + tail},
        {kept - tail.size(), std::string(kept - tail.size(), 'u') + tail},
        {kept, std::string(kept, 'u')},
        {3 << 20, std::string(kept, 'u')},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.length);
        dir.Write(".zqconfig", "ZQUSER=" + std::string(c.length, 'u') + tail + "\nZQCLIENT=after\n");
        Enviro env;
        ConfigAt(env, "");
        // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of
        // text.
        EXPECT_TRUE(Value(env, "ZQUSER") == c.user) << Value(env, "ZQUSER").size();
        EXPECT_EQ("<null>", Value(env, "ZQPORT"));
        EXPECT_EQ(EIT_UNSET, env.GetType("ZQPORT"));
        // Shows that reading resumes at the next line after the rest of a long one was skipped.
        EXPECT_EQ("after", Value(env, "ZQCLIENT"));
    }
}

// Every Enviro of the process shares what was read of a file until the
// file changes. A file is kept only once it is read at a later second than
// its last change (see enviro.h), which the test waits for: the file
// system's clock, not another party, is what it waits on.
TEST_F(EnviroTest, FileIsReadOncePerProcessUntilItChanges)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    std::string file = dir.Write(".zqconfig", "ZQPORT=first:1\nZQ_T1=" + std::string(50000, 't') + "\n");
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // Polls until the clock has passed the second of the file's last change; without this the
    // first read might not be kept and the second Config would read again.
    while (time(nullptr) <= st.st_ctim.tv_sec)
        usleep(10000);

    Enviro first;
    ConfigAt(first, "");
    // A base value, since other tests in the process read files too; the checks below look at the
    // difference.
    int reads = EnviroConfigReads();
    Enviro second;
    ConfigAt(second, "");
    EXPECT_EQ(reads, EnviroConfigReads());
    EXPECT_EQ("first:1", Value(second, "ZQPORT"));
    EXPECT_EQ(EIT_CONFIG, second.GetType("ZQ_T1"));

    // Rewritten in place to the same size: only its times tell it changed.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "ZQPORT=again:2\nZQ_T1=" << std::string(50000, 't') << "\n";
    Enviro third;
    ConfigAt(third, "");
    EXPECT_EQ(reads + 1, EnviroConfigReads());
    EXPECT_EQ("again:2", Value(third, "ZQPORT"));
    // An Enviro keeps the settings it has loaded; a later read by another instance doesn't alter
    // them.
    EXPECT_EQ("first:1", Value(first, "ZQPORT"));
}

TEST_F(EnviroTest, AbsoluteConfigName)
{
    // The file lies outside the path from some/where upwards, so only the absolute name can lead
    // to it.
    std::string file = dir.Write("elsewhere/settings", "ZQPORT=abs:3\n");
    SetEnv("ZQCONFIG", file.c_str());
    Enviro env;
    ConfigAt(env, "some/where");
    EXPECT_EQ("abs:3", Value(env, "ZQPORT"));
}

// The nearest file named by ZQCONFIG is the configuration even when it is
// no file to read: a FIFO (whose open would wait for a writer), a device
// that never ends, a directory, a file beyond the bound. Each is refused
// at once with the reason, gives no settings, and stops the search.
TEST_F(EnviroTest, ConfigurationThatIsNoFileIsRefusedAtOnce)
{
    // Sits above the fifo, folder and big directories. If the search went on after a refusal,
    // ZQPORT would read "outer:1" instead of null.
    dir.Write(".zqconfig", "ZQPORT=outer:1\n");
    std::string fifo = dir.MkDirs("fifo") + "/.zqconfig";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = dir.MkDirs("folder/.zqconfig");
    std::string big = dir.Write("big/.zqconfig", "ZQPORT=big:1\n");
    // One byte over the bound: 64 * 1048576 + 1 = 67108865.
    ASSERT_EQ(truncate(big.c_str(), (64LL << 20) + 1), 0); // sparse: costs no disk

    struct
    {
        const char *config; // ZQCONFIG
        std::string cwd;    // below the scratch directory
        std::string error;
    } cases[] = {
        {".zqconfig", "fifo", "Configuration file " + fifo + " is not a regular file."},
        {"/dev/zero", "", "Configuration file /dev/zero is not a regular file."},
        {".zqconfig", "folder", "Configuration file " + folder + " is not a regular file."},
        {".zqconfig", "big",
         "Configuration file " + dir.Path() + "/big/.zqconfig is larger than 64 MiB."},
        {".zqconfig", "", ""},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.error);
        SetEnv("ZQCONFIG", c.config);
        Enviro env;
        ConfigAt(env, c.cwd);
        const Error *e = env.ConfigError();
        // The last case has an ordinary file and checks that the refusals before it don't affect a
        // new Enviro.
        if (c.error.empty())
        {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ("outer:1", Value(env, "ZQPORT"));
            continue;
        }
        ASSERT_NE(e, nullptr);
        StrBuf text;
        e->Fmt(text);
        EXPECT_EQ(c.error, text.Text());
        EXPECT_TRUE(e->IsFatal());
        EXPECT_EQ("<null>", Value(env, "ZQPORT"));
    }
}

TEST_F(EnviroTest, LaterConfigAddsAndOverrides)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    dir.Write("d1/.zqconfig", "ZQHOST=h1\nZQPORT=p1\n");
    dir.Write("d2/.zqconfig", "ZQPORT=p2\n");
    Enviro env;
    ConfigAt(env, "d1");
    ConfigAt(env, "d2");
    // The second file doesn't name ZQHOST, so the value from the first one remains.
    EXPECT_EQ("h1", Value(env, "ZQHOST"));
    EXPECT_EQ("p2", Value(env, "ZQPORT"));
}

TEST_F(EnviroTest, UpdateWinsUntilNextConfig)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    SetEnv("ZQUSER", "env");
    dir.Write(".zqconfig", "ZQUSER=file\n");
    Enviro env;
    // Made before Config on purpose: the file's value then replaces the program's.
    env.Update("ZQUSER", "program");
    EXPECT_EQ("program", Value(env, "ZQUSER"));
    EXPECT_EQ(EIT_UPDATE, env.GetType("ZQUSER"));
    ConfigAt(env, "");
    EXPECT_EQ("file", Value(env, "ZQUSER"));
}

TEST_F(EnviroTest, SetAndSaveReportNoRegistry)
{
    SetEnv("ZQUSER", "kept");
    Enviro env;
    Error e;
    env.Set("ZQUSER", "x", &e);
    ASSERT_TRUE(e.IsWarning());
    EXPECT_EQ(MsgSupp::NoUnixReg.code, e.GetId(0)->code);
    // The failed Set leaves the value as it was.
    EXPECT_EQ("kept", Value(env, "ZQUSER"));

    Error s;
    const char *const vars[] = {"ZQUSER", "ZQPORT", nullptr};
    env.Save(vars, &s);
    ASSERT_TRUE(s.Test());
    StrBuf text;
    s.Fmt(text);
    EXPECT_STREQ("Can't set registry on UNIX.", text.Text());
}

std::string Printed(const std::function<void()> &f)
{
    // Flushes text already buffered so that it isn't counted as output of f; the second flush
    // pushes f's own output out before the capture is read.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(EnviroTest, ListPrintsOnlySetNames)
{
    SetEnv("ZQPORT", "ssl:9");
    Enviro env;
    EXPECT_EQ("ZQPORT=ssl:9\n", Printed([&] { env.List(); }));

    SetEnv("ZQCONFIG", ".zqconfig");
    dir.Write(".zqconfig", "ZQPORT=cfg:1\n");
    Enviro fromFile;
    ConfigAt(fromFile, "");
    // ZQCONFIG came from the environment and so lacks the "(config)" mark.
    EXPECT_EQ("ZQCONFIG=.zqconfig\nZQPORT=cfg:1 (config)\n", Printed([&] { fromFile.List(); }));

    fromFile.Update("ZQUSER", "u");
    // A value set by Update isn't printed, even when asked for by name.
    EXPECT_EQ("", Printed([&] { fromFile.Print("ZQUSER"); }));
}

TEST_F(EnviroTest, PasswordIsNeverPrintedInTheClear)
{
    SetEnv("ZQPASSWD", "hunter2");
    Enviro env;
    std::string listed = Printed([&] { env.List(); });
    EXPECT_EQ(std::string::npos, listed.find("hunter2"));
    // The mask has eight stars for the seven characters of this password and for the six of the
    // next, so it doesn't give away the length.
    EXPECT_EQ("ZQPASSWD=********\n", listed);

    SetEnv("ZQCONFIG", ".zqconfig");
    dir.Write(".zqconfig", "ZQPASSWD=s3cret\n");
    Enviro fromFile;
    ConfigAt(fromFile, "");
    std::string printed = Printed([&] { fromFile.Print("ZQPASSWD"); });
    EXPECT_EQ("ZQPASSWD=******** (config)\n", printed);
    // Only printing masks the password; Get returns the real value.
    EXPECT_EQ("s3cret", Value(fromFile, "ZQPASSWD"));
}

TEST_F(EnviroTest, SaveConfigRewritesTheFileInCwd)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    SetEnv("ZQPORT", "host:1666");
    dir.Write("w/.zqconfig", "ZQCLIENT=gone\n");
    // Saving must not climb like reading does: this file has to stay untouched.
    dir.Write(".zqconfig", "ZQHOST=parent\n");
    Enviro env;
    const char *const vars[] = {"ZQPORT", "ZQUSER", nullptr};
    Error e;
    std::string cwd = dir.File("w");
    env.SaveConfig(vars, &e, StrRef(cwd.c_str()));
    ASSERT_FALSE(e.Test());
    // The old ZQCLIENT line is gone because the file is replaced, not merged, and the unset ZQUSER
    // is written with an empty value.
    EXPECT_EQ("ZQPORT=host:1666\nZQUSER=\n", dir.Read("w/.zqconfig"));
    EXPECT_EQ("ZQHOST=parent\n", dir.Read(".zqconfig"));
    struct stat sb;
    ASSERT_EQ(0, stat(dir.File("w/.zqconfig").c_str(), &sb));
    EXPECT_NE(0, sb.st_mode & S_IWUSR);
}

TEST_F(EnviroTest, SaveConfigKeepsAPasswordFromOtherUsers)
{
    SetEnv("ZQCONFIG", ".zqconfig");
    SetEnv("ZQPASSWD", "s3cret");
    SetEnv("ZQPORT", "host:1666");
    // Readable by everyone before, as an older file may be.
    dir.Write(".zqconfig", "ZQPORT=old\n");
    ASSERT_EQ(0, chmod(dir.File(".zqconfig").c_str(), 0644));

    struct Case
    {
        std::vector<const char *> vars;
        // Expected permission bits for group and others, as masked with 0077.
        mode_t otherBits;
    };
    // The order matters: the first case must tighten a file of mode 0644, the second must open it
    // again once no password is saved.
    const Case cases[] = {
        {{"ZQPORT", "ZQPASSWD", nullptr}, 0},
        {{"ZQPORT", nullptr}, 0044},
    };
    for (const Case &c : cases)
    {
        // Fixes the umask so that the expected 0044 doesn't depend on the caller's. It is restored
        // before the assertions, which may leave the test early.
        mode_t old = umask(022);
        Enviro env;
        Error e;
        env.SaveConfig(c.vars.data(), &e, StrRef(dir.Path().c_str()));
        umask(old);
        ASSERT_FALSE(e.Test());
        struct stat sb;
        ASSERT_EQ(0, stat(dir.File(".zqconfig").c_str(), &sb));
        EXPECT_EQ(c.otherBits, sb.st_mode & 0077) << c.vars[1];
        EXPECT_EQ(0600u, sb.st_mode & 0600);
    }
    EXPECT_EQ("ZQPORT=host:1666\n", dir.Read(".zqconfig"));
}

TEST_F(EnviroTest, SaveConfigErrors)
{
    Enviro env;
    const char *const vars[] = {"ZQPORT", nullptr};
    Error e;
    env.SaveConfig(vars, &e, StrRef(dir.Path().c_str()));
    ASSERT_TRUE(e.IsWarning());
    EXPECT_EQ(MsgSupp::NoZQConfig.code, e.GetId(0)->code);

    // A relative name is joined to the given directory, and missing directories aren't created.
    SetEnv("ZQCONFIG", "no/such/dir/.zqconfig");
    // A new instance, since the first one may have remembered ZQCONFIG as not set.
    Enviro env2;
    Error f;
    env2.SaveConfig(vars, &f, StrRef(dir.Path().c_str()));
    ASSERT_TRUE(f.Test());
    StrBuf text;
    f.Fmt(text);
    EXPECT_EQ("open for write: " + dir.File("no/such/dir/.zqconfig") +
                  ": No such file or directory",
              text.Text());
}

TEST_F(EnviroTest, GlobalInstanceExists)
{
    // Must come before the global instance is first asked for this name, because it too would
    // remember a miss.
    SetEnv("ZQ_T1", "global");
    EXPECT_STREQ("global", enviro.Get("ZQ_T1"));
}

} // namespace
