// Debug levels: the category table and the setting syntax.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include "debug.h"

namespace
{

TEST(DebugTest, LevelsStartAtZero)
{
    for (int c = 0; c < DT_LAST; c++)
        EXPECT_EQ(0, zqdebug.Level(c)) << DebugNames[c];
    Debug d;
    EXPECT_EQ(0, d.Level(DT_RPC));
}

TEST(DebugTest, CategoryNamesInIndexOrder)
{
    const char *want[] = {"db",     "dbmap", "diff", "dm",   "handle",  "index",
                          "lbr",    "map",   "net",  "rcs",  "records", "rpc",
                          "server", "spec",  "ftp",  "proc", "app",     "wg"};
    ASSERT_EQ(18, DT_LAST);
    for (int c = 0; c < DT_LAST; c++)
        EXPECT_STREQ(want[c], DebugNames[c]);
    EXPECT_STREQ("handle", DebugNames[DT_HANDLE]);
    EXPECT_STREQ("net", DebugNames[DT_NET]);
    EXPECT_STREQ("records", DebugNames[DT_RECORDS]);
    EXPECT_STREQ("rpc", DebugNames[DT_RPC]);
}

TEST(DebugTest, SettingSyntax)
{
    struct
    {
        const char *setting;
        std::initializer_list<int> set; // categories that get the value
        int value;
    } cases[] = {
        {"rpc=5", {DT_RPC}, 5},
        {"net=3", {DT_NET}, 3},
        {"r=1", {DT_RCS, DT_RECORDS, DT_RPC}, 1},
        {"d=2", {DT_DB, DT_DBMAP, DT_DIFF, DT_DM}, 2},
        {"x=1", {}, 1},
        {"rpcx=1", {}, 1},
        {"handle=", {DT_HANDLE}, 0},
    };
    for (const auto &c : cases)
    {
        Debug d;
        d.SetLevel(-7); // a marker, so that setting 0 shows too
        d.SetLevel(c.setting);
        for (int cat = 0; cat < DT_LAST; cat++)
        {
            bool hit = false;
            for (int s : c.set)
                hit |= s == cat;
            EXPECT_EQ(hit ? c.value : -7, d.Level(cat)) << c.setting << " " << DebugNames[cat];
        }
    }
}

TEST(DebugTest, SettingWithoutNameSetsEveryCategory)
{
    for (const char *setting : {"3", "=3"})
    {
        Debug d;
        d.SetLevel("rpc=5");
        d.SetLevel(setting);
        for (int c = 0; c < DT_LAST; c++)
            EXPECT_EQ(3, d.Level(c)) << setting;
    }
    Debug d;
    d.SetLevel(4);
    EXPECT_EQ(4, d.Level(DT_WG));
    d.SetLevel(static_cast<const char *>(nullptr));
    EXPECT_EQ(4, d.Level(DT_WG));
}

TEST(DebugTest, UnknownCategoryReadsZero)
{
    Debug d;
    d.SetLevel(9);
    EXPECT_EQ(0, d.Level(-1));
    EXPECT_EQ(0, d.Level(DT_LAST));
}

} // namespace
