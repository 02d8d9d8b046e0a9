// The configuration file that the search from the working directory upwards
// finds is used only when it is the user's or root's and no one else may
// write it: a shared directory above the working directory must not choose
// the user's settings (an "rsh:" address is a command). A file named by a
// full path is the user's own choice, taken as given.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "enviro.h"
#include "strbuf.h"
#include "tempdir.h"

namespace
{

// Standard error (descriptor 2) sent to a scratch file for the object's life.
class CapturedStderr
{
public:
    CapturedStderr() : saved(dup(2))
    {
        fflush(stderr);
        FILE *f = tmpfile();
        fd = dup(fileno(f));
        fclose(f);
        dup2(fd, 2);
    }
    ~CapturedStderr()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(fd);
    }
    std::string Text()
    {
        fflush(stderr);
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
            out.append(buf, (size_t)n);
        return out;
    }

private:
    int saved, fd;
};

class ConfigOwner : public ::testing::Test
{
protected:
    ConfigOwner()
        : home("HOME", dir.Path().c_str()), config("ZQCONFIG", ".zqconfig"), port("ZQPORT", "env:1")
    {
    }

    // ZQPORT as an Enviro sees it from dir/<rel>.
    std::string PortFrom(const std::string &rel)
    {
        Enviro env;
        env.Config(StrRef(dir.MkDirs(rel).c_str()));
        const char *v = env.Get("ZQPORT");
        EXPECT_EQ(env.ConfigError(), nullptr);
        return v ? v : "<null>";
    }

    TempDir dir;
    ScopedEnv home, config, port;
};

std::string Warning(const std::string &path)
{
    return "Warning: configuration file " + path +
           " skipped: it belongs to another user or others may write to it.\n";
}

TEST_F(ConfigOwner, SkipsAFoundFileOthersMayWriteWithOneWarning)
{
    dir.Write(".zqconfig", "ZQPORT=outer:1\n", 0644);
    std::string planted = dir.Write("shared/.zqconfig", "ZQPORT=rsh:/tmp/evil\n");
    chmod(planted.c_str(), 0666);
    std::string group = dir.Write("group/.zqconfig", "ZQPORT=rsh:/tmp/evil\n");
    chmod(group.c_str(), 0664);

    CapturedStderr err;
    // The search goes on above a file it skips.
    EXPECT_EQ(PortFrom("shared/work"), "outer:1");
    EXPECT_EQ(PortFrom("shared/work"), "outer:1");
    EXPECT_EQ(PortFrom("group"), "outer:1");
    EXPECT_EQ(err.Text(), Warning(planted) + Warning(group));

    // Named by its full path, the same file is the user's choice.
    ScopedEnv full("ZQCONFIG", planted.c_str());
    EXPECT_EQ(PortFrom("elsewhere"), "rsh:/tmp/evil");
    EXPECT_EQ(err.Text(), Warning(planted) + Warning(group));
}

TEST_F(ConfigOwner, SkipsAFoundFileOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a file of another user's takes root";
    const uid_t stranger = 65534;
    std::string planted = dir.Write("tmp/.zqconfig", "ZQPORT=rsh:/tmp/evil\n", 0644);
    ASSERT_EQ(chown(planted.c_str(), stranger, stranger), 0);
    // A link of another user's to a file of the user's own is planted too.
    std::string mine = dir.Write("mine.conf", "ZQPORT=mine:1\n", 0600);
    std::string link = dir.MkDirs("linked") + "/.zqconfig";
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), stranger, stranger), 0);
    std::string ownLink = dir.MkDirs("ownlink") + "/.zqconfig";
    ASSERT_EQ(symlink(mine.c_str(), ownLink.c_str()), 0);

    CapturedStderr err;
    EXPECT_EQ(PortFrom("tmp/sub"), "env:1");
    EXPECT_EQ(PortFrom("linked"), "env:1");
    EXPECT_EQ(PortFrom("ownlink"), "mine:1");
    EXPECT_EQ(err.Text(), Warning(planted) + Warning(link));

    ScopedEnv full("ZQCONFIG", planted.c_str());
    EXPECT_EQ(PortFrom("elsewhere"), "rsh:/tmp/evil");
}

} // namespace
