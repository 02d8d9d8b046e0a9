// PathUNIX: joining, cutting and comparing paths; the PathSys factory.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "error.h"
#include "msgsupp.h"
#include "pathsys.h"
#include "strbuf.h"

namespace
{

// One call of ToParent: the path before, what stays in the object, what is handed out as the cut
// part, and the result, 0 when nothing could be cut.
struct ParentCase
{
    const char *path;
    const char *parent;
    const char *file;
    int removed;
};

TEST(PathUnix, ToParentTable)
{
    // The root keeps its slash, so "/a" leaves "/" and not an empty path. A trailing slash goes
    // with the last name, as "b/" shows, and of a double slash just one is taken: "/a//b" leaves
    // "/a/".
    const ParentCase cases[] = {
        {"/a/b", "/a", "b", 1},   {"/a", "/", "a", 1}, {"/", "/", "", 0},
        {"a/b", "a", "b", 1},     {"a", "", "a", 1},   {"", "", "", 0},
        {"/a/b/", "/a", "b/", 1}, {"//", "/", "/", 1}, {"/a//b", "/a/", "b", 1},
        {"a/", "", "a/", 1},
    };
    for (const ParentCase &c : cases)
    {
        PathUNIX p;
        p = c.path;
        StrBuf file;
        EXPECT_EQ(c.removed, p.ToParent(&file)) << c.path;
        EXPECT_STREQ(c.parent, p.Text()) << c.path;
        EXPECT_EQ((int)strlen(c.parent), p.Length()) << c.path;
        EXPECT_EQ(std::string(c.file), std::string(file.Text(), file.Length())) << c.path;
    }
}

TEST(PathUnix, ToParentWalksToTheRoot)
{
    PathUNIX p;
    p = "/x/y/z";
    std::string seen;
    // The path is recorded before the cut, so the root is listed once and the 0 returned there
    // ends the loop.
    do
        seen += std::string(p.Text()) + ";";
    while (p.ToParent());
    EXPECT_EQ("/x/y/z;/x/y;/x;/;", seen);
}

struct RootedCase
{
    const char *root;
    const char *local;
    const char *result;
};

TEST(PathUnix, SetRootedLocalTable)
{
    // Dots are resolved at the front of the local path alone: "../c" climbs, "c/../d" stays as it
    // is, and "..c" is an ordinary name. Climbing stops at the root, so "/a/b" with "../../../c"
    // gives "/c". An absolute local path replaces the root altogether.
    const RootedCase cases[] = {
        {"/a/b", "../c", "/a/c"},
        {"/a/b", "./c", "/a/b/c"},
        {"/a/b", "/x", "/x"},
        {"", "c", "/c"},
        {"/", "c", "/c"},
        {"/a/b", "../../c", "/c"},
        {"/a/b", "../../../c", "/c"},
        {"/a/b", "./../c", "/a/c"},
        {"/a/b", "..", "/a"},
        {"/a/b", ".", "/a/b"},
        {"/a/b", "", "/a/b"},
        {"/a/b/", "c", "/a/b/c"},
        {"/a/b", "..c", "/a/b/..c"},
        {"/a/b", ".c", "/a/b/.c"},
        {"/a/b", "c/../d", "/a/b/c/../d"},
        {"a", "..", "/"},
    };
    for (const RootedCase &c : cases)
    {
        PathUNIX p;
        StrRef root(c.root);
        p.SetRootedLocal(&root, c.local);
        EXPECT_STREQ(c.result, p.Text()) << c.root << " + " << c.local;
    }
}

TEST(PathUnix, SetRootedLocalMayExtendItself)
{
    PathUNIX p;
    p = "/a/b";
    // Root and target are the same object here, so the root's text must not be lost while the
    // result is built in its place.
    p.SetRootedLocal(&p, "../c");
    EXPECT_STREQ("/a/c", p.Text());
}

TEST(PathUnix, SetRootedCanonTable)
{
    // Unlike SetRootedLocal, dots are not resolved: "../d" is joined as text. A slash is added
    // just where the root lacks one.
    const RootedCase cases[] = {
        {"/ws", "d/f", "/ws/d/f"},
        {"/ws/", "d", "/ws/d"},
        {"", "d", "/d"},
        {"/ws", "../d", "/ws/../d"},
    };
    for (const RootedCase &c : cases)
    {
        PathUNIX p;
        StrRef root(c.root);
        p.SetRootedCanon(&root, c.local);
        EXPECT_STREQ(c.result, p.Text()) << c.root << " + " << c.local;
    }
}

TEST(PathUnix, AppendUnrootedCanonTable)
{
    struct Case
    {
        const char *path;
        const char *root;
        int under;
        const char *appended;
    } cases[] = {
        {"/ws/d/f", "/ws", 1, "/d/f"}, {"/ws/d/f", "/w", 0, ""}, {"/ws", "/ws", 1, ""},
        {"/ws/d", "/ws/", 1, "/d"},    {"/wsx/d", "/ws", 0, ""}, {"/ws/d", "/", 1, "/ws/d"},
    };
    for (const Case &c : cases)
    {
        PathUNIX p;
        p = c.path;
        StrRef root(c.root);
        StrBuf target;
        // The "T" proves that text is appended and not replaced, and that a result of 0 leaves the
        // target as it was.
        target = "T";
        EXPECT_EQ(c.under, p.AppendUnrootedCanon(&root, &target)) << c.path << " " << c.root;
        EXPECT_EQ(std::string("T") + c.appended, target.Text()) << c.path << " " << c.root;
    }
}

TEST(PathSysFactory, NamesAndClasses)
{
    EXPECT_STREQ("UNIX", PathSys::GetOS());
    EXPECT_STREQ("UNIX", osNames[0]);
    EXPECT_STREQ("vms", osNames[1]);
    EXPECT_STREQ("NT", osNames[2]);
    EXPECT_STREQ("Mac", osNames[3]);
    // The null entry marks the end of the names.
    EXPECT_EQ(nullptr, osNames[4]);

    std::unique_ptr<PathSys> p(PathSys::Create());
    ASSERT_NE(nullptr, p);
    EXPECT_NE(nullptr, dynamic_cast<PathUNIX *>(p.get()));
    EXPECT_EQ(0, p->Length());

    Error e;
    std::unique_ptr<PathSys> q(PathSys::Create(StrRef("UNIX"), &e));
    EXPECT_FALSE(e.Test());
    EXPECT_NE(nullptr, dynamic_cast<PathUNIX *>(q.get()));
}

TEST(PathSysFactory, UnknownOrUnavailableSystem)
{
    // Names match by exact case, so "unix" fails. "NT" is listed in osNames but has no class to
    // create here, and gives the same error.
    for (const char *name : {"unix", "", "Plan9", "NT"})
    {
        Error e;
        EXPECT_EQ(nullptr, PathSys::Create(StrRef(name), &e)) << name;
        ASSERT_TRUE(e.Test()) << name;
        EXPECT_EQ(MsgSupp::BadOS.code, e.GetId(0)->code);
        StrBuf text;
        e.Fmt(text);
        EXPECT_EQ(std::string("Don't know how to translate paths for OS '") + name + "'!",
                  text.Text());
    }
}

TEST(PathSysFactoryDeathTest, OutOfRangeAborts)
{
    // The call runs in a child process, whose error output must contain "current". Index 7 lies
    // beyond the four names and their null end mark.
    EXPECT_EXIT(PathSys::Create(7), ::testing::ExitedWithCode(255), "current");
}

} // namespace
