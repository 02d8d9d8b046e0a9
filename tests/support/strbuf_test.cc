#include "stdhdrs.h"

#include <new>
#include <string>

#include <gtest/gtest.h>

#include "strbuf.h"

static std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), s.Length());
}

TEST(StrBuf, NewBufferSharesTheEmptyByte)
{
    StrBuf b;
    EXPECT_EQ(b.Text(), StrPtr::nullStrBuf);
    EXPECT_STREQ(b.Text(), "");
    EXPECT_EQ(b.Length(), 0);
    EXPECT_EQ(b.BufSize(), 0);

    // Reserving nothing stays on the shared byte; an empty C string does not,
    // since its NUL needs a byte of its own.
    b.Alloc(0);
    EXPECT_EQ(b.BufSize(), 0);
    b.Append("");
    EXPECT_NE(b.Text(), StrPtr::nullStrBuf);
    EXPECT_EQ(b.BufSize(), 2);
    EXPECT_EQ(StrPtr::nullStrBuf[0], '\0');
}

// The growth rule step by step: each row acts on the buffer the previous rows
// left, and gives the size allocated afterwards.
TEST(StrBuf, GrowthRule)
{
    struct Step
    {
        const char *what;
        void (*act)(StrBuf &);
        int size;
        int length;
    };
    const Step appends[] = {
        {"abc on a new buffer: text, NUL, one spare", [](StrBuf &b) { b.Append("abc"); }, 5, 3},
        {"one more byte fills it exactly", [](StrBuf &b) { b.Append("d", 1); }, 5, 4},
        {"then 4 more need 9", [](StrBuf &b) { b.Append("efgh"); }, (9 + 30) * 3 / 2, 8},
    };
    StrBuf b;
    for (const Step &s : appends)
    {
        s.act(b);
        EXPECT_EQ(b.BufSize(), s.size) << s.what;
        EXPECT_EQ(b.Length(), s.length) << s.what;
    }
    EXPECT_STREQ(b.Text(), "abcdefgh");

    const Step allocs[] = {
        {"Alloc(5000) on a new buffer is exact", [](StrBuf &b) { b.Alloc(5000); }, 5000, 5000},
        {"Terminate needs 5001", [](StrBuf &b) { b.Terminate(); }, (5001 + 30) * 3 / 2, 5000},
    };
    StrBuf big;
    for (const Step &s : allocs)
    {
        s.act(big);
        EXPECT_EQ(big.BufSize(), s.size) << s.what;
        EXPECT_EQ(big.Length(), s.length) << s.what;
    }
    EXPECT_EQ(big.Text()[5000], '\0');

    StrBuf edge;
    edge.Alloc(4095);
    EXPECT_EQ(edge.BufSize(), 4096);
    char *before = edge.Text();
    edge.Terminate();
    EXPECT_EQ(edge.BufSize(), 4096);
    EXPECT_EQ(edge.Text(), before);
    EXPECT_EQ(edge.Length(), 4095);
}

TEST(StrBuf, ClearKeepsStorageAndOldBytes)
{
    StrBuf b;
    b.Set("hello");
    int size = b.BufSize();
    b.Clear();
    EXPECT_EQ(b.Length(), 0);
    EXPECT_EQ(b.BufSize(), size);
    EXPECT_EQ(b.Text()[0], 'h'); // no NUL written by Clear
    b.Terminate();
    EXPECT_STREQ(b.Text(), "");
    b.Set("xy");
    EXPECT_STREQ(b.Text(), "xy");
    EXPECT_EQ(b.BufSize(), size);
}

TEST(StrBuf, CountedTextKeepsInnerNuls)
{
    StrBuf b;
    b.Append("a\0b", 3);
    b << "c" << 42 << StrRef("!");
    EXPECT_EQ(b.Length(), 7);
    EXPECT_EQ(Str(b), std::string("a\0bc42!", 7));
    EXPECT_EQ(b.Text()[b.Length()], '\0');

    StrBuf copy(b);
    EXPECT_EQ(Str(copy), Str(b));
    EXPECT_NE(copy.Text(), b.Text());
}

TEST(StrBuf, ExtendWritesNoNul)
{
    StrBuf b;
    b.Alloc(3);
    memcpy(b.Text(), "xyz", 3);
    b.Extend("12", 2);
    b.Extend('3');
    EXPECT_EQ(Str(b), "xyz123");
    b.Terminate();
    EXPECT_STREQ(b.Text(), "xyz123");
}

// Reservation pattern of system calls: reserve, let the call fill, count.
TEST(StrBuf, AllocThenSetLength)
{
    StrBuf b;
    b.Clear();
    char *p = b.Alloc(64);
    strcpy(p, "host");
    b.SetLength();
    EXPECT_EQ(Str(b), "host");
}

// Growing releases the old storage; appending a buffer to itself must copy
// out of it first (checked by the address sanitizer).
TEST(StrBuf, AppendOwnTextAcrossGrowth)
{
    StrBuf b;
    b.Set("abc");
    for (int i = 0; i < 6; ++i)
        b.Append(&b);
    EXPECT_EQ(b.Length(), 3 * 64);
    EXPECT_EQ(Str(b).substr(0, 9), "abcabcabc");

    StrBuf c;
    c.Alloc(4);
    memcpy(c.Text(), "wxyz", 4);
    c.Extend(c.Text(), c.Length());
    EXPECT_EQ(Str(c), "wxyzwxyz");

    b = b; // self-assignment keeps the text
    EXPECT_EQ(b.Length(), 3 * 64);
}

TEST(StrBuf, NegativeLengthsAddNothing)
{
    StrBuf b;
    b.Set("ab");
    b.Append("zzz", -1);
    b.Extend("zzz", -5);
    b.Alloc(-3);
    EXPECT_EQ(Str(b), "ab");
}

// A need past INT_MAX bytes fails as an allocation does, before anything
// is written; counted as an int it would wrap and look already met.
TEST(StrBuf, NeedPastIntMaxFailsAsAnAllocation)
{
    StrBuf b;
    b.Set("ab");
    const char *huge = b.Text(); // never read: the check comes first
    EXPECT_THROW(b.Append(huge, INT_MAX), std::bad_alloc);
    EXPECT_THROW(b.Extend(huge, INT_MAX - 1), std::bad_alloc);
    EXPECT_THROW(b.Alloc(INT_MAX - 1), std::bad_alloc);
    EXPECT_EQ(Str(b), "ab");
}

TEST(StrNum, DecimalText)
{
    const struct
    {
        int v;
        const char *text;
    } cases[] = {
        {0, "0"}, {7, "7"}, {-42, "-42"}, {2147483647, "2147483647"}, {INT_MIN, "-2147483648"},
    };
    for (const auto &c : cases)
    {
        StrNum n(c.v);
        EXPECT_STREQ(n.Text(), c.text);
        EXPECT_EQ(n.Length(), (int)strlen(c.text));
        StrBuf b;
        b << c.v;
        EXPECT_STREQ(b.Text(), c.text);
    }

    StrNum empty;
    EXPECT_STREQ(empty.Text(), "");
    StrNum copy(StrNum(-5));
    EXPECT_STREQ(copy.Text(), "-5");
    StrNum set;
    set.Set(99);
    copy = set;
    set.Set(1);
    EXPECT_STREQ(copy.Text(), "99");
}

TEST(StrPtr, Atoi)
{
    const struct
    {
        const char *text;
        int v;
    } cases[] = {{"12abc", 12}, {"  7", 7}, {"-3", -3}, {"abc", 0}, {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(StrRef(c.text).Atoi(), c.v) << c.text;
}

TEST(StrRef, SetAndAdvance)
{
    const char *text = "hello";
    StrRef r;
    EXPECT_EQ(r.Length(), 0);
    EXPECT_STREQ(r.Text(), "");

    r.Set(text);
    EXPECT_EQ(r.Length(), 5);
    r += 2;
    EXPECT_EQ(Str(r), "llo");
    r += r.Length();
    EXPECT_EQ(r.Length(), 0);
    EXPECT_EQ(r.Text(), text + 5);

    StrBuf b;
    b.Set("xyz");
    r = b;
    EXPECT_EQ(r.Text(), b.Text());
    r.Set(&b);
    EXPECT_EQ(r.Length(), 3);
    r.Set("abcdef", 2);
    EXPECT_EQ(Str(r), "ab");
    r.SetEnd(r.Text() + 1);
    EXPECT_EQ(r.Length(), 1);

    EXPECT_EQ(StrRef::Null().Length(), 0);
    EXPECT_EQ(StrRef::Null().Text(), StrPtr::nullStrBuf);
}

TEST(StrPtr, Comparisons)
{
    const struct
    {
        const char *a, *b;
        int exact, caseless, mixed; // signs of Compare, CCompare, XCompare
    } cases[] = {
        {"abc", "abc", 0, 0, 0},   {"abc", "abd", -1, -1, -1}, {"ab", "abc", -1, -1, -1},
        {"ABC", "abc", -1, 0, -1}, {"b", "A", 1, 1, 1},        {"", "", 0, 0, 0},
        {"\xe9", "e", 1, 1, 1}, // bytes above 0x7f sort high
    };
    auto sign = [](int v) { return v < 0 ? -1 : v > 0; };
    for (const auto &c : cases)
    {
        StrRef a(c.a), b(c.b);
        EXPECT_EQ(sign(a.Compare(b)), c.exact) << c.a << " " << c.b;
        EXPECT_EQ(sign(a.CCompare(b)), c.caseless) << c.a << " " << c.b;
        EXPECT_EQ(sign(a.XCompare(b)), c.mixed) << c.a << " " << c.b;
        EXPECT_EQ(a == b, c.exact == 0);
        EXPECT_EQ(a < c.b, c.exact < 0);
        EXPECT_EQ(a >= c.b, c.exact >= 0);
    }

    // Counted: a view shorter than its C string compares by its count.
    StrRef part("abcdef", 3);
    EXPECT_TRUE(part == "abc");
    EXPECT_TRUE(part != "abcdef");
}

TEST(StrPtr, ContainsAndCopies)
{
    StrRef text("find the needle here");
    EXPECT_EQ(text.Contains(StrRef("needle")), text.Text() + 9);
    EXPECT_EQ(text.Contains(StrRef("here")), text.Text() + 16);
    EXPECT_EQ(text.Contains(StrRef("nope")), nullptr);
    EXPECT_EQ(StrRef("ab").Contains(StrRef("abc")), nullptr);
    EXPECT_EQ(StrRef("abcdef", 3).Contains(StrRef("de")), nullptr);

    char out[32] = "x";
    StrRef("abcdef", 3).StrCat(out);
    EXPECT_STREQ(out, "xabc");
    StrRef("yz").StrCpy(out);
    EXPECT_STREQ(out, "yz");
}
