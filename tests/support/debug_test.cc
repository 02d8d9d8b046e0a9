// Debug levels: the category table and the setting syntax.
//
// Test labels: threads

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tracecapture.h"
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

// Text traced in pieces reaches the sink as whole lines, one call each,
// without their newlines; with no sink the same bytes reach standard output.
TEST(DebugSink, TakesWholeLines)
{
    auto trace = []
    {
        Debug::Printf("first");
        Debug::Printf(" %d", 1);
        Debug::Write("\nsecond\n\nthird", 14);
        Debug::Printf("%s\n", "!");
        Debug::Printf("%s\n", std::string(2000, 'x').c_str()); // past any small buffer
        // A long line after a piece that waited for it stays whole...
        Debug::Printf("dump: ");
        Debug::Write((std::string(100000, 'd') + "\n").data(), 100001);
        // ...while text that never ends is cut into lines of 1 KiB.
        Debug::Write(std::string(3000, 'r').data(), 3000);
        Debug::Write("\n", 1);
    };
    const std::vector<std::string> want = {"first 1",
                                           "second",
                                           "",
                                           "third!",
                                           std::string(2000, 'x'),
                                           "dump: " + std::string(100000, 'd'),
                                           std::string(1024, 'r'),
                                           std::string(1024, 'r'),
                                           std::string(952, 'r')};

    {
        TraceLines got;
        CapturedStdout out;
        trace();
        EXPECT_EQ(out.Text(), "");
        EXPECT_EQ(got.Lines(), want);
    }

    CapturedStdout out;
    trace();
    std::string joined;
    for (const std::string &line : want)
        joined += line + "\n";
    EXPECT_EQ(out.Text(), joined);
}

// Lines traced in pieces by many threads at once come out whole, each
// thread's in its order; a sink that traces itself neither hangs nor loops.
TEST(DebugSink, LinesOfThreadsNeverMix)
{
    const int threads = 8, lines = 2000;
    TraceLines got;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++)
        running.emplace_back(
            [t]
            {
                for (int i = 0; i < lines; i++)
                {
                    Debug::Printf("thread %d ", t);
                    Debug::Printf("line %d", i);
                    Debug::Write("\n", 1);
                }
            });
    for (std::thread &r : running)
        r.join();

    struct Tracing
    {
        static void Take(void *ctx, const char *line)
        {
            Debug::Printf("from the sink\n");
            TraceLines::Take(ctx, line);
        }
    };
    Debug::SetSink(Tracing::Take, &got);
    Debug::Printf("last\n");

    std::vector<std::string> all = got.Lines();
    ASSERT_EQ(all.size(), (size_t)(threads * lines + 1));
    EXPECT_EQ(all.back(), "last");
    std::map<int, int> next;
    for (size_t n = 0; n + 1 < all.size(); n++)
    {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(all[n].c_str(), "thread %d line %d", &t, &i), 2) << all[n];
        EXPECT_EQ(all[n], "thread " + std::to_string(t) + " line " + std::to_string(i));
        EXPECT_EQ(i, next[t]++);
    }
}

} // namespace

// Text from outside as traces and terminals show it: what a terminal acts
// on, C1 controls in UTF-8 included, as \xHH; the rest, other UTF-8 and
// bytes that are no UTF-8 among it, as it is.
TEST(VisibleText, EscapesWhatATerminalActsOn)
{
    struct Case
    {
        std::string text;
        bool keepNewlines;
        const char *shown; // null: nothing to escape
    } cases[] = {
        {"plain text, caf\xc3\xa9 \xe2\x82\xac\ttab", false, nullptr},
        {"", false, nullptr},
        {"line\nfake line", false, "line\\x0afake line"},
        {"line\nkept\n", true, nullptr},
        {"\x1b[2J\r\x7f\x08", true, "\\x1b[2J\\x0d\\x7f\\x08"},
        {std::string("nul\0inside", 10), false, "nul\\x00inside"},
        {"csi \xc2\x9b"
         "2J, next line \xc2\x85, nbsp \xc2\xa0",
         false, "csi \\xc2\\x9b2J, next line \\xc2\\x85, nbsp \xc2\xa0"},
        {"cut \xc2", false, nullptr},
        {"lone \x9b", false, nullptr},
    };
    for (const Case &c : cases)
    {
        std::string shown = "untouched";
        bool escaped = VisibleText(c.text.data(), c.text.size(), c.keepNewlines, shown);
        EXPECT_EQ(escaped, c.shown != nullptr) << c.text;
        EXPECT_EQ(shown, c.shown ? c.shown : "untouched") << c.text;
    }
    EXPECT_EQ(VisibleText("a\nb"), "a\\x0ab");
}
