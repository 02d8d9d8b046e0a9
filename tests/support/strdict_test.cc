/*
 * Checks how string dictionaries store, find, replace and remove variables, and how composed
 * names, view tables and pointer arrays grow and keep their bounds. The typed tests work through a
 * StrDict reference, so one body covers a dictionary that copies its texts and one that holds
 * views; texts handed over there must outlive their use. Results are mostly compared as a complete
 * list in storage order, which makes duplicates and positions count. The closing tests pass
 * variables through a temporary file, which must be rewound between writing and reading.
 */
#include "stdhdrs.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "strbuf.h"
#include "strdict.h"
#include "vararray.h"

// Name and value pairs as owned strings, so a snapshot stays valid after the dictionary changes.
typedef std::vector<std::pair<std::string, std::string>> Vars;

// Copies by count, so inner NULs and views without a terminator compare correctly.
static std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), s.Length());
}

// Every variable of a dictionary in storage order.
static Vars All(StrDict &d)
{
    Vars v;
    StrRef var, val;
    // The index form of GetVar returns 0 past the last entry, which ends the loop. var and val are
    // views, hence the copies.
    for (int i = 0; d.GetVar(i, var, val); ++i)
        v.emplace_back(Str(var), Str(val));
    return v;
}

// The two general dictionaries must behave alike; each test runs on both.
template <typename Dict> class DictTest : public testing::Test
{
protected:
    // Built anew for each test, so no variables carry over.
    Dict dict;
};
// A type added here runs through all the TYPED_TESTs; it needs a default constructor and must bind
// to a StrDict reference.
typedef testing::Types<StrBufDict, StrPtrDict> DictTypes;
TYPED_TEST_SUITE(DictTest, DictTypes);

TYPED_TEST(DictTest, SetAppendsAndLookupFindsOldest)
{
    // The this-> is required: the fixture is a dependent base class of the generated test, so a
    // bare dict would not be found.
    StrDict &d = this->dict;
    d.SetVar("a", "1");
    d.SetVar("a", "2");
    ASSERT_NE(d.GetVar("a"), nullptr);
    EXPECT_EQ(Str(*d.GetVar("a")), "1");
    EXPECT_EQ(All(d), (Vars{{"a", "1"}, {"a", "2"}}));

    // Takes out the oldest match and leaves the later one, which lookup then finds.
    d.RemoveVar("a");
    EXPECT_EQ(Str(*d.GetVar("a")), "2");
    EXPECT_EQ(d.GetVar("A"), nullptr); // names are case-sensitive
    EXPECT_EQ(d.GetVar("missing"), nullptr);
}

TYPED_TEST(DictTest, ReplaceAndNullValues)
{
    StrDict &d = this->dict;
    d.SetVar("a", "1");
    d.SetVar("b", "x");
    // Replacing is a removal followed by an append, so a moves behind b instead of keeping its
    // place.
    d.ReplaceVar("a", "2");
    EXPECT_EQ(All(d), (Vars{{"b", "x"}, {"a", "2"}}));

    // The casts pick the overload, since a bare nullptr would fit both pointer types. A null value
    // stores no entry at all.
    d.SetVar("c", (const char *)nullptr);
    d.SetVar("c", (const StrPtr *)nullptr);
    // Null must be detected before the removal, or the existing a would be lost.
    d.ReplaceVar("a", nullptr);
    EXPECT_EQ(All(d), (Vars{{"b", "x"}, {"a", "2"}}));

    d.ReplaceVar("new", "v"); // nothing to remove first
    EXPECT_EQ(Str(*d.GetVar("new")), "v");
}

// The new value may be the text of another variable of the same dictionary,
// which the removal of the old entry moves; it must be stored as it was.
TYPED_TEST(DictTest, ReplaceWithAnotherVariablesValue)
{
    StrDict &d = this->dict;
    d.SetVar("a", "1");
    d.SetVar("a", "4");
    d.SetVar("b", "2");
    d.SetVar("c", "3");
    // Only the oldest a, with value 1, is removed; a=4 stays and the new a=2 lands at the end.
    d.ReplaceVar("a", d.GetVar("b")->Text());
    EXPECT_EQ(All(d), (Vars{{"a", "4"}, {"b", "2"}, {"c", "3"}, {"a", "2"}}));
}

TYPED_TEST(DictTest, SetVarForms)
{
    StrDict &d = this->dict;
    StrBuf value;
    value.Set("val");
    // Without a value the variable still exists, holding an empty terminated text; that differs
    // from a null result for a missing name.
    d.SetVar("n");
    d.SetVar("p", &value);
    d.SetVar("r", value);
    d.SetVar(StrRef("s"), value);

    StrPtr *n = d.GetVar("n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Length(), 0);
    EXPECT_STREQ(n->Text(), "");
    EXPECT_EQ(Str(*d.GetVar("p")), "val");
    EXPECT_EQ(Str(*d.GetVar(StrRef("r"))), "val");
    EXPECT_EQ(Str(*d.GetVar(StrRef("s"))), "val");

    d.SetVar("fmt3", "three");
    d.SetVar("cell1,2", "pair");
    // The numbers become part of the name looked up: fmt with 3 gives fmt3, cell with 1 and 2
    // gives cell1,2.
    EXPECT_EQ(Str(*d.GetVar(StrRef("fmt"), 3)), "three");
    EXPECT_EQ(Str(*d.GetVar(StrRef("cell"), 1, 2)), "pair");
}

TYPED_TEST(DictTest, SetArgvMakesEmptyNames)
{
    StrDict &d = this->dict;
    char x[] = "x", y[] = "y";
    char *const argv[] = {x, y};
    d.SetArgv(2, argv);
    EXPECT_EQ(All(d), (Vars{{"", "x"}, {"", "y"}}));
    // All arguments share the empty name, so lookup by name reaches the first; the later ones need
    // the index form.
    EXPECT_EQ(Str(*d.GetVar("")), "x");
}

// These forms hand the dictionary texts made on the spot, which only a
// copying dictionary keeps.
TEST(StrBufDict, SetVarVAndNumbers)
{
    StrBufDict d;
    // The split is at the first equals sign: k=v=w gives name k and value v=w. Without an equals
    // sign the whole text is the name.
    d.SetVarV("k=v=w");
    d.SetVarV("e=");
    d.SetVarV("bare");
    // A lone integer is the value. In the calls below, integers followed by a StrRef extend the
    // name instead.
    d.SetVar("i", -17);
    d.SetVar(StrRef("code"), 0, StrRef("c0"));
    d.SetVar("fmt", 3, StrRef("f3"));
    d.SetVar("cell", 1, 2, StrRef("c12"));
    EXPECT_EQ(All(d), (Vars{{"k", "v=w"},
                            {"e", ""},
                            {"bare", ""},
                            {"i", "-17"},
                            {"code0", "c0"},
                            {"fmt3", "f3"},
                            {"cell1,2", "c12"}}));
}

TYPED_TEST(DictTest, RemoveEdgesAndIndexBounds)
{
    StrDict &d = this->dict;
    d.RemoveVar("a"); // empty: nothing happens
    d.SetVar("a", "1");
    d.SetVar("b", "2");
    d.SetVar("c", "3");
    d.RemoveVar("zz");
    // b sits in the middle, so c must close up from index 2 to index 1.
    d.RemoveVar("b");
    EXPECT_EQ(All(d), (Vars{{"a", "1"}, {"c", "3"}}));

    StrRef var, val;
    // Two entries remain, so 2 is the first index past the end.
    EXPECT_EQ(d.GetVar(2, var, val), 0);
    EXPECT_EQ(d.GetVar(-1, var, val), 0);
    EXPECT_EQ(d.GetVar(1, var, val), 1);
    EXPECT_EQ(Str(var), "c");
}

TYPED_TEST(DictTest, GrowsInStepsKeepingOrder)
{
    StrDict &d = this->dict;
    Vars want;
    for (int i = 0; i < 25; ++i)
        want.emplace_back("v" + std::to_string(i), std::to_string(i));
    // Kept apart from want, whose erase below shifts its strings and would change the texts that
    // StrPtrDict points to.
    const Vars stored = want; // the texts a dictionary of views points to
    for (const auto &v : stored)
        d.SetVar(v.first.c_str(), v.second.c_str());
    EXPECT_EQ(All(d), want);
    EXPECT_EQ(Str(*d.GetVar("v10")), "10");
    // Removing the first entry moves all the others, and they must keep their order.
    d.RemoveVar("v0");
    want.erase(want.begin());
    EXPECT_EQ(All(d), want);
}

// A value taken from the dictionary itself and stored again under another
// name, at every fill level: the store that grows the array must still read
// the value it was handed, which lives in the array being replaced.
TYPED_TEST(DictTest, StoringOwnValueAcrossGrowth)
{
    StrDict &d = this->dict;
    d.SetVar("a", "first");
    // All names are built before the first store, because a push_back in between could move
    // strings that StrPtrDict already points to.
    std::vector<std::string> names;
    for (int i = 0; i < 25; ++i)
        names.push_back("copy" + std::to_string(i));
    for (const std::string &name : names)
    {
        d.SetVar(StrRef(name.c_str()), *d.GetVar("a"));
        ASSERT_EQ(Str(*d.GetVar(name.c_str())), "first") << name;
    }
    EXPECT_EQ(Str(*d.GetVar("a")), "first");
}

// A missing required variable is recorded in the error, name in the text.
TYPED_TEST(DictTest, RequiredVariable)
{
    StrDict &d = this->dict;
    d.SetVar("func", "x");
    Error e;
    EXPECT_NE(d.GetVar("func", &e), nullptr);
    EXPECT_FALSE(e.Test());

    // The call reports the failure twice, by a null result and by a fatal error.
    EXPECT_EQ(d.GetVar("client", &e), nullptr);
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    StrBuf text;
    e.Fmt(text, EF_PLAIN);
    EXPECT_STREQ(text.Text(), "Required parameter 'client' not set!");

    EXPECT_EQ(d.GetVar("client", nullptr), nullptr); // no error to fill: no crash
}

TEST(StrPtrDict, HoldsViewsAndClears)
{
    StrBuf value;
    value.Set("one");
    StrPtrDict d;
    d.SetVar("k", value);
    EXPECT_EQ(d.GetVar("k")->Text(), value.Text()); // a view, not a copy
    // The dictionary stays usable after Clear, and the next variable becomes its first entry.
    d.Clear();
    EXPECT_EQ(d.GetVar("k"), nullptr);
    d.SetVar("k2", value);
    EXPECT_EQ(All(d), (Vars{{"k2", "one"}}));
}

TEST(StrBufDict, CopiesAndClear)
{
    StrBuf value;
    value.Set("one");
    StrPtrDict views;
    views.SetVar("k", value);
    views.SetVar("bin", StrRef("a\0b", 3));

    StrBufDict copy(views);
    // Changing the source text shows that the copy owns its own; a view would now see the new
    // contents.
    value.Set("changed");
    EXPECT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(Str(*copy.GetVar("k")), "one");
    EXPECT_EQ(Str(*copy.GetVar("bin")), "a"); // copied as a C string

    StrBufDict other;
    other.SetVar("old", "x");
    // Assignment replaces rather than merges, so old=x is gone.
    other = copy;
    EXPECT_EQ(All(other), (Vars{{"k", "one"}, {"bin", "a"}}));
    // Clearing the target before reading the source would lose everything here.
    other = other; // copying from itself keeps it
    EXPECT_EQ(other.GetCount(), 2);
    StrBufDict third(other);
    EXPECT_EQ(All(third), All(other));

    // A pointer taken before Clear may later show another variable's value: this one ends up at
    // the value of z.
    StrBuf *kept = (StrBuf *)third.GetVar("k");
    third.Clear();
    EXPECT_EQ(third.GetCount(), 0);
    third.SetVar("z", "1");
    EXPECT_EQ((StrBuf *)third.GetVar("z"), kept); // the entry is reused
}

TEST(StrVarName, Composition)
{
    EXPECT_EQ(Str(StrVarName(StrRef("code"), 0)), "code0");
    EXPECT_EQ(Str(StrVarName(StrRef("code"), 1, 2)), "code1,2");
    EXPECT_EQ(Str(StrVarName("lfmt", -3)), "lfmt-3");
    EXPECT_EQ(Str(StrVarName("fmt", 12, 34)), "fmt12,34");

    // The text lives inside the object, so a copied pointer would still refer to the source's
    // array and dangle once the source is gone.
    StrVarName a("depotFile", 7);
    StrVarName b(a);
    EXPECT_NE(b.Text(), a.Text()); // each views its own array
    EXPECT_EQ(Str(b), "depotFile7");
}

// Composed names never run past the 64-byte array: they are cut at 63.
TEST(StrVarName, LongNamesAreCut)
{
    // Traced against the limit of 63: 61 letters leave room for both digits of 12, 62 for one, 63
    // for none. INT_MIN takes 11 characters, so 52 letters plus the first number fill the name and
    // the comma is lost. With 41 letters, 11 + 1 + 10 more fit, which drops the final 8 of the
    // second number.
    const struct
    {
        int nameLen, x, y;
        // Selects the two-number constructor; y is ignored when false.
        bool pair;
        std::string want;
    } cases[] = {
        {61, 12, 0, false, std::string(61, 'n') + "12"},
        {62, 12, 0, false, std::string(62, 'n') + "1"},
        {63, 5, 0, false, std::string(63, 'n')},
        {200, 5, 0, false, std::string(63, 'n')},
        {52, INT_MIN, INT_MIN, true, std::string(52, 'n') + "-2147483648"},
        {41, INT_MIN, INT_MIN, true, std::string(41, 'n') + "-2147483648,-214748364"},
    };
    for (const auto &c : cases)
    {
        std::string name(c.nameLen, 'n');
        StrVarName v = c.pair ? StrVarName(name.c_str(), c.x, c.y) : StrVarName(name.c_str(), c.x);
        EXPECT_EQ(Str(v), c.want) << c.nameLen;
        // The terminator must survive the cut, as the last of the 64 bytes.
        EXPECT_EQ(v.Text()[v.Length()], '\0');
        StrVarName w = c.pair ? StrVarName(StrRef(name.c_str()), c.x, c.y)
                              : StrVarName(StrRef(name.c_str()), c.x);
        EXPECT_EQ(Str(w), c.want) << c.nameLen;
    }
}

TEST(StrPtrTable, AppendsViews)
{
    StrPtrTable t;
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.Get(0), nullptr);
    // Filled completely before the table sees it, since the table keeps pointers to these texts.
    std::vector<std::string> texts;
    for (int i = 0; i < 23; ++i)
        texts.push_back("arg" + std::to_string(i));
    for (const std::string &s : texts)
        t.SetVar(StrRef(s.c_str()));
    EXPECT_EQ(t.count, 23);
    // Capacity runs ahead of count, so slots from 23 on are not entries and Get must check against
    // count.
    EXPECT_EQ(t.capacity, 30);
    for (int i = 0; i < 23; ++i)
        EXPECT_EQ(t.entries[i].Text(), texts[i].c_str());
    EXPECT_EQ(t.Get(23), nullptr);
    EXPECT_EQ(t.Get(-1), nullptr);
    t.Clear();
    EXPECT_EQ(t.Count(), 0);
}

TEST(StrPtrTable, StoringOwnEntryAcrossGrowth)
{
    StrPtrTable t;
    const char *text = "arg";
    t.SetVar(StrRef(text));
    // The argument refers to entry 0 inside the table's own array, so growth must read it before
    // the old array is released.
    for (int i = 0; i < 25; ++i)
        t.SetVar(*t.Get(0));
    ASSERT_EQ(t.Count(), 26);
    for (int i = 0; i < t.Count(); ++i)
        EXPECT_EQ(t.Get(i)->Text(), text) << i;
}

TEST(VarArray, GrowthAndAccess)
{
    VarArray a;
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Capacity(), 0);
    EXPECT_EQ(a.Get(0), nullptr);

    // Only the addresses are used, as distinct pointers to store.
    static int items[400];
    // calls is a running total, not a number per step. The capacities fit (old + 50) * 3 / 2 in
    // integer arithmetic: 0 gives 75, 75 gives 187, 187 gives 355. Rows on both sides of a limit
    // show that growth waits until the array is full.
    const struct
    {
        int calls, capacity;
    } steps[] = {{1, 75}, {75, 75}, {76, 187}, {187, 187}, {188, 355}};
    int made = 0;
    for (const auto &s : steps)
    {
        // New hands out a slot that the caller fills at once; a later call may grow the array.
        while (made < s.calls)
        {
            *a.New() = &items[made];
            ++made;
        }
        EXPECT_EQ(a.Capacity(), s.capacity) << s.calls << " calls";
    }
    EXPECT_EQ(a.Count(), 188);
    for (int i = 0; i < 188; ++i)
        ASSERT_EQ(a.Get(i), &items[i]);
    EXPECT_EQ(a.Get(188), nullptr);
    EXPECT_EQ(a.Get(-1), nullptr);
}

// Save and Load through an anonymous temporary file.
class SaveLoadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // An anonymous file opened for both reading and writing, which disappears when closed.
        file = tmpfile();
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override { fclose(file); }

    void Write(const std::string &text)
    {
        fwrite(text.data(), 1, text.size(), file);
        // C requires a repositioning call between writing and reading, and Load must start at the
        // first byte.
        rewind(file);
    }

    // Leaves the position at the end, so a caller that wants to read again must rewind.
    std::string Contents()
    {
        rewind(file);
        std::string s;
        // An int, so that EOF stays distinct from the byte 0xff.
        int c;
        while ((c = getc(file)) != EOF)
            s += (char)c;
        return s;
    }

    FILE *file = nullptr;
};

TEST_F(SaveLoadTest, LoadSkipsCommentsAndLinesWithoutEquals)
{
    // The comment line holds an equals sign, so it is the leading # that rules it out; c and the
    // blank line fall out for having none.
    Write("#a=1\nb=2\nc\n\n");
    StrBufDict d;
    EXPECT_EQ(d.Load(file), 1);
    EXPECT_EQ(All(d), (Vars{{"b", "2"}}));
}

TEST_F(SaveLoadTest, LoadLastLineWithoutNewlineAndEmptyParts)
{
    // A leading equals sign gives an empty name, k==v keeps the second sign in the value, and the
    // last line counts without its newline.
    Write("=novalue\nk==v\nempty=\n\n\nlast=x");
    StrBufDict d;
    d.Load(file);
    EXPECT_EQ(All(d), (Vars{{"", "novalue"}, {"k", "=v"}, {"empty", ""}, {"last", "x"}}));
}

TEST_F(SaveLoadTest, SaveThenLoadRoundTrips)
{
    StrBufDict d;
    d.SetVar("user", "bob");
    // The percent sign must come out unchanged, so a value cannot serve as a printf format.
    d.SetVar("pct", "100%");
    d.SetVar("empty", "");
    EXPECT_EQ(d.Save(file), 1);
    EXPECT_EQ(Contents(), "user=bob\npct=100%\nempty=\n");

    // Contents stopped at the end of the file; without this Load would find nothing.
    rewind(file);
    StrBufDict back;
    back.Load(file);
    EXPECT_EQ(All(back), All(d));
}

// A line of more than 4096 characters is cut there; the rest of that line is
// skipped, so no part of a long value can turn into a variable of its own.
TEST_F(SaveLoadTest, OverlongLinesAreCut)
{
    std::string longValue(5000, 'v');
    // The first line keeps a= and 4094 of the v characters. The second loses its equals sign in
    // the cut and so yields no variable. The last is exactly 4096 characters long, 4095 for the
    // name plus the equals sign, and fits whole.
    Write("a=" + longValue + "=tail\n" + std::string(4096, 'k') + "=late\nb=2\n" +
          std::string(4095, 'c') + "=\n");
    StrBufDict d;
    d.Load(file);
    Vars got = All(d);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, "a");
    EXPECT_EQ(got[0].second, std::string(4094, 'v'));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>("b", "2")));
    EXPECT_EQ(got[2].first, std::string(4095, 'c'));
    EXPECT_EQ(got[2].second, "");
}
