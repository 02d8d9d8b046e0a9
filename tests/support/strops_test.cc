/*
 * Checks text helpers that split, recase, indent, replace and expand text, convert hex, and pack
 * or unpack integers and strings, followed by a sortable array of buffers. Most tests walk a table
 * of inputs with exact expected bytes, many containing NULs, so comparisons go by count. Splitting
 * works in place and yields pointers into the buffer. Packing appends to a StrBuf while unpacking
 * advances a StrRef over the same bytes, so fields must be read in the order they were written.
 * The expansion tests share a small dictionary set up by their fixture.
 */
#include "stdhdrs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strarray.h"
#include "strbuf.h"
#include "strdict.h"
#include "strops.h"

// Copies by count, so bytes after an inner NUL take part in comparisons.
static std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), s.Length());
}

// A view, not a copy: the string must outlive it. A temporary argument lasts just to the end of
// the full expression, enough for a direct call.
static StrRef Bytes(const std::string &s)
{
    return StrRef(s.data(), (int)s.size());
}

TEST(StrOps, Words)
{
    // Quotes and backslashes have no special meaning here. The byte 0xe9 is negative where char is
    // signed, and must still count as part of a word.
    const struct
    {
        const char *text;
        int max;
        std::vector<std::string> words;
    } cases[] = {
        {"  a  b\tc ", 10, {"a", "b", "c"}},
        {"  a  b\tc ", 2, {"a", "b"}},
        {"one", 10, {"one"}},
        {" \t\n ", 10, {}},
        {"", 10, {}},
        {"x y", 0, {}},
        {"\"quoted words\" back\\slash", 10, {"\"quoted", "words\"", "back\\slash"}},
        {"caf\xe9 bar", 10, {"caf\xe9", "bar"}},
    };
    for (const auto &c : cases)
    {
        StrBuf b;
        b.Set(c.text);
        // Holds as many pointers as the largest max in the table, since max is the limit on what
        // Words may store.
        char *vec[10];
        int n = StrOps::Words(b, vec, c.max);
        // The pointers lead into b, where NULs now end the words, so they are copied while b is
        // alive.
        std::vector<std::string> got(vec, vec + n);
        EXPECT_EQ(got, c.words) << "'" << c.text << "' max " << c.max;
    }

    // With max reached, the white space after the last word is still cut.
    StrBuf b;
    b.Set("a b c");
    char *vec[2];
    EXPECT_EQ(StrOps::Words(b, vec, 1), 1);
    // Only the byte at index 1 became NUL; the space between b and c is untouched.
    EXPECT_EQ(std::string(b.Text(), 5), std::string("a\0b c", 5));
}

TEST(StrOps, Lines)
{
    // A CR LF pair is one break, and a lone CR or LF also ends a line. A break at the very end
    // opens no further line, so "a\n" gives one line, while "\n" alone gives one empty line.
    const struct
    {
        std::string text;
        int max;
        std::vector<std::string> lines;
    } cases[] = {
        {"x\r\ny\nz", 10, {"x", "y", "z"}},
        {"a\rb", 10, {"a", "b"}},
        {"a\n", 10, {"a"}},
        {"a\r", 10, {"a"}},
        {"a\n\nb", 10, {"a", "", "b"}},
        {"\n", 10, {""}},
        {"a\nb\nc", 2, {"a", "b"}},
        {"", 10, {}},
        {"a\nb", 0, {}},
    };
    for (const auto &c : cases)
    {
        StrBuf b;
        b.Set(Bytes(c.text));
        char *vec[10];
        int n = StrOps::Lines(b, vec, c.max);
        std::vector<std::string> got(vec, vec + n);
        EXPECT_EQ(got, c.lines) << "max " << c.max;
    }
}

TEST(StrOps, Dump)
{
    // Dump prints to standard output, so the stream is captured around the call.
    testing::internal::CaptureStdout();
    // Bytes outside printable ASCII appear as two hex digits in angle brackets: 0x7e prints as ~
    // and 0x7f as <7f>. 0xff must not be widened with its sign.
    StrOps::Dump(Bytes(std::string("A\0\n~\x7f\xff", 6)));
    // Pushes text still buffered by stdio into the capture before it is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "A<00><0a>~<7f><ff>\n");
}

TEST(StrOps, CaseAndSubstitution)
{
    StrBuf b;
    b.Append("Mixed CASE\0Tail", 15);
    StrOps::Lower(b);
    EXPECT_EQ(Str(b), std::string("mixed case\0tail", 15)); // the whole length

    StrOps::Caps(b);
    EXPECT_EQ(b.Text()[0], 'M');
    StrBuf digit;
    // Caps does not search for the first letter: with a digit in front the text stays as it is.
    digit.Set("1abc");
    StrOps::Caps(digit);
    EXPECT_STREQ(digit.Text(), "1abc");
    // A new buffer has no first character and points at the shared empty byte, which must not be
    // changed.
    StrBuf empty;
    StrOps::Caps(empty);
    EXPECT_EQ(empty.Length(), 0);

    StrBuf path;
    // The NUL is at index 5, so the slash at index 6 lies beyond the reach of Sub.
    path.Append("a/b/c\0/d", 8);
    StrOps::Sub(path, '/', '\\');
    EXPECT_EQ(Str(path), std::string("a\\b\\c\0/d", 8)); // up to the first NUL
    // The end must be fixed before the first write; a scan that looked for the NUL as it went
    // would stop at its own replacement and leave the second backslash.
    StrOps::Sub(path, '\\', '\0');
    EXPECT_EQ(Str(path), std::string("a\0b\0c\0/d", 8)); // the end does not move
}

TEST(StrOps, Indent)
{
    // A last line without a newline gains one: "one" becomes tab, one, newline. A trailing newline
    // starts no extra line, and empty text gives nothing.
    const struct
    {
        const char *text, *out;
    } cases[] = {
        {"a\nb", "\ta\n\tb\n"}, {"a\n", "\ta\n"}, {"one", "\tone\n"},
        {"\n\n", "\t\n\t\n"},   {"", ""},
    };
    for (const auto &c : cases)
    {
        StrBuf out;
        // Text already present shows that Indent appends.
        out.Set(">");
        StrOps::Indent(out, StrRef(c.text));
        EXPECT_EQ(Str(out), std::string(">") + c.out) << c.text;
    }
}

TEST(StrOps, Replace)
{
    // Inserted text is not searched again: in "aaa" the first two letters become xaax and the
    // leftover a follows, giving xaaxa. Searching the result would find aa again without end.
    const struct
    {
        const char *text, *search, *with, *out;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"aaaa", "aa", "b", "bb"}, // occurrences do not overlap
        {"aaa", "aa", "xaax", "xaaxa"},
        {"none here", "zz", "y", "none here"},
        {"edge", "edge", "", ""},
        {"same", "", "x", "same"}, // an empty search matches nowhere
        {"", "a", "b", ""},
    };
    for (const auto &c : cases)
    {
        StrBuf out;
        // In contrast to Indent, Replace discards what the output held before.
        out.Set("stale");
        StrOps::Replace(out, StrRef(c.text), StrRef(c.search), StrRef(c.with));
        EXPECT_EQ(Str(out), c.out) << c.text << " / " << c.search;
    }

    // The output may be the text itself.
    StrBuf b;
    b.Set("x.y.z");
    // The result is longer than the source, so clearing or growing b before its text has been read
    // would destroy the input.
    StrOps::Replace(b, b, StrRef("."), StrRef("::"));
    EXPECT_STREQ(b.Text(), "x::y::z");
}

class ExpandTest : public testing::Test
{
protected:
    void SetUp() override
    {
        dict.SetVar("a", "1");
        dict.SetVar("rev", "5");
        dict.SetVar("user", "bob");
        // Set but empty, which Expand2 treats like a missing variable when it chooses between a
        // group's text and its alternative.
        dict.SetVar("empty", "");
    }

    // Passes the format by count, so an inner NUL reaches the expander instead of being lost on
    // the way.
    std::string Expand(const std::string &format)
    {
        StrBuf out;
        StrOps::Expand(out, Bytes(format), dict);
        return Str(out);
    }

    std::string Expand2(const std::string &format)
    {
        StrBuf out;
        StrOps::Expand2(out, Bytes(format), dict);
        return Str(out);
    }

    StrBufDict dict;
};

TEST_F(ExpandTest, Expand)
{
    // In "%a%-%%-%b%", a gives 1, the doubled sign gives a single %, and b is not set and gives
    // nothing, hence "1-%-". A percent sign without a partner is copied along with the text after
    // it.
    const struct
    {
        const char *format, *out;
    } cases[] = {
        {"%a%-%%-%b%", "1-%-"},
        {"100%", "100%"},
        {"%user% said 100%%", "bob said 100%"},
        {"no placeholders", "no placeholders"},
        {"%unclosed", "%unclosed"},
        {"x %a% y %a", "x 1 y %a"},
        {"[%rev%]", "[5]"}, // no groups in this flavour
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Expand(c.format), c.out) << c.format;
}

TEST_F(ExpandTest, Expand2Groups)
{
    // A group yields its text before the bar when its placeholder has a non-empty value, otherwise
    // the part after the bar, or nothing if there is no bar. Blanks belong to the parts: "[%user%
    // | none]" gives bob with a space, and the empty variable gives a space before none.
    const struct
    {
        const char *format, *out;
    } cases[] = {
        {"[rev %rev%|none]", "rev 5"},
        {"[rev %norev%|none]", "none"},
        {"[rev %norev%]", ""},
        {"[%user% | none]", "bob "},
        {"[%empty% | none]", " none"}, // an empty value takes the alternative
        {"[%empty%]", ""},
        {"%user% said 100%%", "bob said 100%"},
        {"100%", "100%"},
        {"%a%-%%-%b%", "1-%-"},
        {"file %a% [at %rev%][ by %user%|] done", "file 1 at 5 by bob done"},
        {"pre [x %rev% y|alt] post", "pre x 5 y post"},
        {"[unclosed %rev% group", "[unclosed %rev% group"}, // copied literally
        {"lone %", "lone %"},
        {"%%[%rev%]", "%5"},
        {"[a|b %rev%]", "a|b 5"}, // a '|' before the name is group text
        {"]%rev%[", "]5["},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Expand2(c.format), c.out) << c.format;
}

// A placeholder's group opens at the last "[" before it that no "]" has
// closed; brackets of plain text before it do not open one.
TEST_F(ExpandTest, Expand2LiteralBracketsBeforeAPlaceholder)
{
    // Added for this test alone; missing stays unset, so its group takes the alternative.
    dict.SetVar("alpha", "A");
    // Brackets vanish when they form a group and stay when they are plain text. In "[note] [at
    // %alpha%|none] [x]" the middle pair goes and the outer two pairs remain.
    const struct
    {
        const char *format, *out;
    } cases[] = {
        {"[note] %alpha%", "[note] A"},
        {"[note] %alpha% [x]", "[note] A [x]"},
        {"[note] [at %alpha%|none] [x]", "[note] at A [x]"},
        {"[note] [at %missing%|none]", "[note] none"},
        {"[a [b] %alpha%]", "a [b] A"},    // the inner pair is text of the outer group
        {"[a [b %alpha%] c]", "[a b A c]"}, // the nearest open "[" is the group's
        {"x] %alpha% ]", "x] A ]"},
        {"[x]] [y %alpha%]", "[x]] y A"},
        {"[note] %alpha% [%rev%|none]", "[note] A 5"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Expand2(c.format), c.out) << c.format;
}

// A format can come from a server, so a placeholder name of any length must
// stay inside the 64-byte name area: it is cut to 63 bytes and looked up so.
TEST_F(ExpandTest, LongPlaceholderNamesAreCut)
{
    std::string name63(63, 'n');
    // The key has exactly 63 bytes, so a longer run of the same letter finds it once cut to that
    // length.
    dict.SetVar(name63.c_str(), "hit");
    // 63 is the longest name that needs no cut and 64 the shortest that does.
    for (int len : {63, 64, 65, 200, 5000})
    {
        std::string format = "<%" + std::string(len, 'n') + "%>";
        EXPECT_EQ(Expand(format), "<hit>") << len;
        EXPECT_EQ(Expand2(format), "<hit>") << len;
        // substr drops the angle brackets: starting at index 1, len + 2 characters are the name
        // with its two percent signs.
        EXPECT_EQ(Expand2("[" + format.substr(1, len + 2) + "|none]"), "hit") << len;
    }
    // The closing percent sign must be consumed even though the name was cut before it, or
    // leftover letters would appear between the angle brackets.
    std::string miss = "<%" + std::string(100, 'm') + "%>";
    EXPECT_EQ(Expand(miss), "<>");
    EXPECT_EQ(Expand2(miss), "<>");
}

// The format ends at its count even without a NUL there, and at a NUL inside.
TEST_F(ExpandTest, FormatBounds)
{
    std::string raw = "%a% and %user% more";
    // The string goes on after the ninth byte, so reading past the count would pair that percent
    // sign with the one after user.
    StrRef view(raw.data(), 9); // "%a% and %": the last '%' is unmatched
    StrBuf out;
    StrOps::Expand2(out, view, dict);
    EXPECT_EQ(Str(out), "1 and %");
    out.Clear();
    StrOps::Expand(out, view, dict);
    EXPECT_EQ(Str(out), "1 and %");

    // The NUL at index 3 ends the format; the second placeholder would otherwise make this 11.
    EXPECT_EQ(Expand2(std::string("%a%\0%a%", 7)), "1");
}

TEST(StrOps, Hex)
{
    const unsigned char bytes[] = {0x00, 0xab, 0xff, 0x5c};
    StrBuf hex;
    // A prefix shows that OtoX appends its digits.
    hex.Set("#");
    StrOps::OtoX(bytes, 3, hex);
    EXPECT_EQ(Str(hex), "#00ABFF");
    EXPECT_EQ(hex.Text()[hex.Length()], '\0');

    unsigned char back[4] = {1, 1, 1, 1};
    // Skips the prefix. The count is in output bytes, so 3 consumes six digits.
    StrOps::XtoO(hex.Text() + 1, back, 3);
    EXPECT_EQ(memcmp(back, bytes, 3), 0);
    // The fourth byte keeps its old value: no more than the requested count is written.
    EXPECT_EQ(back[3], 1);

    StrBuf all;
    StrOps::OtoX(bytes, 4, all);
    EXPECT_STREQ(all.Text(), "00ABFF5C");

    // Lower-case digits are accepted, though OtoX writes capitals.
    char lower[] = "abff";
    StrOps::XtoO(lower, back, 2);
    EXPECT_EQ(back[0], 0xab);
    EXPECT_EQ(back[1], 0xff);

    // Garbage digits count as 0; a short text fills the rest with 0.
    char junk[] = "zZ7";
    // Preset to 9 so that a byte left unwritten would show. zZ gives 0x00, the 7 becomes the high
    // half of 0x70 with nothing after it, and the third byte is past the text.
    unsigned char out[3] = {9, 9, 9};
    StrOps::XtoO(junk, out, 3);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x70);
    EXPECT_EQ(out[2], 0x00);

    StrBuf none;
    StrOps::OtoX(bytes, 0, none);
    EXPECT_STREQ(none.Text(), "");
}

TEST(StrOps, PackedLayouts)
{
    // PackInt writes four bytes with the lowest first, so 0x01020304 becomes 4, 3, 2, 1. PackIntA
    // writes decimal digits and a NUL. PackStringA and PackString put a length of the matching
    // kind before the text. PackChar stops after a NUL, whereas PackOctet copies straight through
    // one.
    const struct
    {
        const char *what;
        void (*pack)(StrBuf &);
        // Built with an explicit count where NULs occur, since a plain literal would end at the
        // first.
        std::string bytes;
    } cases[] = {
        {"PackInt 1", [](StrBuf &b) { StrOps::PackInt(b, 1); }, std::string("\1\0\0\0", 4)},
        {"PackInt 0x01020304", [](StrBuf &b) { StrOps::PackInt(b, 0x01020304); }, "\4\3\2\1"},
        {"PackIntA -12", [](StrBuf &b) { StrOps::PackIntA(b, -12); }, std::string("-12\0", 4)},
        {"PackIntA 0", [](StrBuf &b) { StrOps::PackIntA(b, 0); }, std::string("0\0", 2)},
        {"PackStringA abc", [](StrBuf &b) { StrOps::PackStringA(b, StrRef("abc")); },
         std::string("3\0abc", 5)},
        {"PackString abc", [](StrBuf &b) { StrOps::PackString(b, StrRef("abc")); },
         std::string("\3\0\0\0abc", 7)},
        {"PackChar stops after NUL", [](StrBuf &b) { StrOps::PackChar(b, "ab\0cd", 5); },
         std::string("ab\0", 3)},
        {"PackChar without NUL", [](StrBuf &b) { StrOps::PackChar(b, "abcd", 3); }, "abc"},
        {"PackOctet", [](StrBuf &b) { StrOps::PackOctet(b, (const unsigned char *)"\0\1", 2); },
         std::string("\0\1", 2)},
    };
    for (const auto &c : cases)
    {
        StrBuf b;
        c.pack(b);
        EXPECT_EQ(Str(b), c.bytes) << c.what;
    }
}

TEST(StrOps, UnpackIntegers)
{
    StrBuf b;
    StrOps::PackInt(b, 1);
    StrOps::PackInt(b, 0x01020304);
    StrOps::PackInt(b, -2);
    StrOps::PackIntA(b, -12);
    StrOps::PackIntA(b, INT_MAX);
    StrOps::PackIntA(b, INT_MIN);
    // Reads the buffer in place, so b must not grow while the view is in use.
    StrRef in(b);
    EXPECT_EQ(StrOps::UnpackInt(in), 1);
    EXPECT_EQ(StrOps::UnpackInt(in), 0x01020304);
    EXPECT_EQ(StrOps::UnpackInt(in), -2);
    EXPECT_EQ(StrOps::UnpackIntA(in), -12);
    // Three 4-byte integers take 12 bytes, and -12 with its NUL takes 4 more.
    EXPECT_EQ(in.Text(), b.Text() + 16); // just after the NUL
    EXPECT_EQ(StrOps::UnpackIntA(in), INT_MAX);
    EXPECT_EQ(StrOps::UnpackIntA(in), INT_MIN);
    EXPECT_EQ(in.Length(), 0);

    // Short data: 0 and nothing consumed for the 4-byte form.
    StrRef three("\1\2\3", 3);
    // A packed zero also returns 0, so the unchanged length is what tells the short field apart.
    EXPECT_EQ(StrOps::UnpackInt(three), 0);
    EXPECT_EQ(three.Length(), 3);
    StrRef empty("", 0);
    EXPECT_EQ(StrOps::UnpackIntA(empty), 0);

    // A decimal without its NUL ends at the view; absurd digits wrap, never trap.
    StrRef noNul("42", 2);
    EXPECT_EQ(StrOps::UnpackIntA(noNul), 42);
    EXPECT_EQ(noNul.Length(), 0);
    std::string huge(40, '9');
    StrRef wide = Bytes(huge);
    // The result is left unchecked; what counts is that all 40 digits are consumed.
    StrOps::UnpackIntA(wide);
    EXPECT_EQ(wide.Length(), 0);
}

TEST(StrOps, UnpackStrings)
{
    StrBuf b;
    StrOps::PackStringA(b, StrRef("abc"));
    StrOps::PackString(b, Bytes(std::string("x\0y", 3)));
    StrRef in(b);
    StrBuf s;
    StrOps::UnpackStringA(in, s);
    EXPECT_STREQ(s.Text(), "abc");
    StrRef view;
    // Unpacking into a StrRef copies nothing, so the view is valid no longer than b's storage.
    StrOps::UnpackString(in, view);
    EXPECT_EQ(Str(view), std::string("x\0y", 3));
    // The first string took 5 bytes, two for its length field and three for abc; the 4-byte length
    // of the second brings the offset to 9.
    EXPECT_EQ(view.Text(), b.Text() + 9); // in place
    EXPECT_EQ(in.Length(), 0);

    // A length that says 10 with 4 bytes left gives those 4 bytes.
    std::string shortData("\12\0\0\0wxyz", 8);
    in = Bytes(shortData);
    // The octal escape \12 is the length 10. s still holds abc from above, which the unpacking
    // must replace.
    StrOps::UnpackString(in, s);
    EXPECT_EQ(Str(s), "wxyz");
    EXPECT_EQ(in.Length(), 0);
}

// Lengths from a peer: negative ones give an empty string and consume only the
// length field; oversized ones are cut to the data left.
TEST(StrOps, UnpackStringBadLengths)
{
    // 4294967295 wraps to -1 as a 32-bit int, so that row loses its 11-byte length field and keeps
    // 2 bytes. A 4-byte length field with 2 bytes present is not consumed at all. The literals are
    // split before abc because a hex escape would swallow those letters as further digits.
    const struct
    {
        const char *what;
        std::string data;
        bool decimal;
        std::string value;
        // Bytes that must remain in the input, where the next field would be read.
        int left;
    } cases[] = {
        {"4-byte negative",
         std::string("\xff\xff\xff\xff"
                     "abc",
                     7),
         false, "", 3},
        {"4-byte INT_MIN",
         std::string("\0\0\0\x80"
                     "abc",
                     7),
         false, "", 3},
        {"4-byte huge",
         std::string("\xff\xff\xff\x7f"
                     "abc",
                     7),
         false, "abc", 0},
        {"decimal negative", std::string("-5\0abc", 6), true, "", 3},
        {"decimal huge", std::string("2147483647\0ab", 13), true, "ab", 0},
        {"decimal wraps negative", std::string("4294967295\0ab", 13), true, "", 2},
        {"decimal no data", std::string("7\0", 2), true, "", 0},
        {"length field cut", std::string("\5\0", 2), false, "", 2},
    };
    for (const auto &c : cases)
    {
        // Both output kinds must agree on value and consumption, although one copies and the other
        // views.
        for (bool intoBuf : {true, false})
        {
            StrRef in = Bytes(c.data);
            std::string got;
            if (intoBuf)
            {
                StrBuf out;
                // Old contents must be gone even when the length is bad.
                out.Set("stale");
                c.decimal ? StrOps::UnpackStringA(in, out) : StrOps::UnpackString(in, out);
                got = Str(out);
            }
            else
            {
                StrRef out;
                c.decimal ? StrOps::UnpackStringA(in, out) : StrOps::UnpackString(in, out);
                got = Str(out);
            }
            EXPECT_EQ(got, c.value) << c.what;
            EXPECT_EQ(in.Length(), c.left) << c.what;
        }
    }
}

TEST(StrOps, UnpackCharAndOctet)
{
    std::string data("ab\0cd", 5);
    StrRef in = Bytes(data);
    char out[8];
    memset(out, 'x', sizeof(out));
    // Stops by the NUL, not by the count of 8, and copies it too; the x after it proves that the
    // rest of the array is not padded.
    StrOps::UnpackChar(in, out, 8);
    EXPECT_EQ(std::string(out, 4), std::string("ab\0x", 4)); // stops after the NUL
    EXPECT_EQ(in.Length(), 2);

    memset(out, 'x', sizeof(out));
    // A caller that needs a C string must terminate the result itself in this case.
    StrOps::UnpackChar(in, out, 8); // no NUL met: none added
    EXPECT_EQ(std::string(out, 3), "cdx");
    EXPECT_EQ(in.Length(), 0);

    in = Bytes(data);
    unsigned char oct[8];
    StrOps::UnpackOctet(in, oct, 3);
    EXPECT_EQ(memcmp(oct, "ab\0", 3), 0);
    // The count exceeds both the array and the input; the two bytes left in the input bound the
    // copy.
    StrOps::UnpackOctet(in, oct, 100);
    EXPECT_EQ(memcmp(oct, "cd", 2), 0);
    EXPECT_EQ(in.Length(), 0);
    // Negative counts copy and consume nothing, even on an empty view.
    StrOps::UnpackOctet(in, oct, -4);
    StrOps::UnpackChar(in, out, -4);
    EXPECT_EQ(in.Length(), 0);
}

TEST(StrArray, PutGetSort)
{
    StrArray a;
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Get(0), nullptr);

    const char *names[] = {"beta", "Alpha", "gamma", "alpha", "Beta"};
    for (const char *n : names)
    {
        // Put adds an empty buffer and returns it for the caller to fill.
        StrBuf *s = a.Put();
        EXPECT_EQ(s->Length(), 0);
        s->Set(n);
    }
    EXPECT_EQ(a.Count(), 5);
    EXPECT_STREQ(a.Get(2)->Text(), "gamma");
    EXPECT_EQ(a.Get(5), nullptr);
    EXPECT_EQ(a.Get(-1), nullptr);

    // Captures the array by reference, so a call after a sort reads the current order.
    auto order = [&a]
    {
        std::vector<std::string> v;
        for (int i = 0; i < a.Count(); ++i)
            v.push_back(a.Get(i)->Text());
        return v;
    };
    // Case-sensitive byte order, which puts capitals before lower-case letters.
    a.Sort(0);
    EXPECT_EQ(order(), (std::vector<std::string>{"Alpha", "Beta", "alpha", "beta", "gamma"}));
    a.Sort(1);
    // With case folded, Alpha and alpha compare equal and may come out in either order, so the
    // checks ignore case.
    std::vector<std::string> folded = order();
    EXPECT_EQ(strcasecmp(folded[0].c_str(), "alpha"), 0);
    EXPECT_EQ(strcasecmp(folded[1].c_str(), "alpha"), 0);
    EXPECT_EQ(strcasecmp(folded[2].c_str(), "beta"), 0);
    EXPECT_EQ(folded[4], "gamma");

    // Past the first growth of the pointer array.
    StrArray many;
    // The subtraction binds tighter than <<, so the buffer receives the number 199 - i as decimal
    // text, from 199 down to 0.
    for (int i = 0; i < 200; ++i)
        *many.Put() << 199 - i;
    many.Sort(0);
    // The order is that of text, not of numbers: 99 comes after 199 and so ends up last.
    EXPECT_STREQ(many.Get(0)->Text(), "0");
    EXPECT_STREQ(many.Get(199)->Text(), "99");
}
