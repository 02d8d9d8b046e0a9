// Character-set converters: names, the converter table, conversions of the
// published encodings, the three error codes and the buffer rules of
// FastCvt and CvtBuffer.

#include "stdhdrs.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "charcvt.h"

using CS = CharSetCvt::CharSet;

namespace
{

// UTF-16 text in host byte order, from its 16-bit units.
std::string Utf16(std::initializer_list<uint16_t> units)
{
    // Each unit is appended as its two bytes lie in memory, so on a little-endian machine 'A'
    // becomes 41 00.
    std::string s;
    for (uint16_t u : units)
        s.append(reinterpret_cast<const char *>(&u), 2);
    return s;
}

// The caller owns the converter, and the result is null for a pair that has none.
std::unique_ptr<CharSetCvt> Find(CS from, CS to)
{
    return std::unique_ptr<CharSetCvt>(CharSetCvt::FindCvt(from, to));
}

struct Converted
{
    // False when the call returned null; `text` is then empty and `err` says why.
    bool ok;
    std::string text;
    int err;
};

Converted Fast(CharSetCvt *c, const std::string &in)
{
    // Starting from -1 shows that the call really stored a length.
    int len = -1;
    char *out = c->FastCvt(in.data(), (int)in.size(), &len);
    if (!out)
        return {false, "", c->LastErr()};
    // Two zero bytes must follow the text, so that UTF-16 output also ends with a complete zero
    // unit.
    EXPECT_EQ(out[len], '\0');
    EXPECT_EQ(out[len + 1], '\0');
    // The buffer belongs to the converter and is used again by the next FastCvt, so the text is
    // copied at once.
    return {true, std::string(out, len), c->LastErr()};
}

// Does the same as Fast for CvtBuffer, whose result is a new array that the caller has to release
// with delete[].
Converted Buffer(CharSetCvt *c, const std::string &in)
{
    int len = -1;
    char *out = c->CvtBuffer(in.data(), (int)in.size(), &len);
    if (!out)
        return {false, "", c->LastErr()};
    EXPECT_EQ(out[len], '\0');
    EXPECT_EQ(out[len + 1], '\0');
    Converted r{true, std::string(out, len), c->LastErr()};
    delete[] out;
    return r;
}

// Real Japanese text with ASCII in it: "Japanese text, version 2 (half-width
// katakana)".
const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE"
                              "\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 v2 "
                              "(\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85) a\\b~c";

} // namespace

TEST(CharSetCvtLookup, NamesAreExactAndCaseSensitive)
{
    // The names with -1 differ from a known one by case, a hyphen, a trailing blank or extra
    // digits, so neither folding nor prefix matching would pass.
    const struct
    {
        const char *name;
        int code;
    } cases[] = {
        {"none", 0},  {"utf8", 1},    {"iso8859-1", 2},   {"utf16", 3},     {"shiftjis", 4},
        {"eucjp", 5}, {"winansi", 6}, {"winoem", 7},      {"UTF8", -1},     {"utf-8", -1},
        {"", -1},     {"utf8 ", -1},  {"iso8859-15", -1}, {"ShiftJIS", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CharSetCvt::Lookup(c.name), c.code) << c.name;
    EXPECT_EQ(CharSetCvt::Lookup(nullptr), CharSetCvt::CS_NOTFOUND);
}

TEST(CharSetCvtFind, TableOfPairsWithClonesAndReverses)
{
    const struct
    {
        CS from, to;
        // `type` is the class expected from FindCvt and from Clone, `reverse` the one expected
        // from ReverseCvt. Objects named by typeid live as long as the program, so references to
        // them are fine.
        const std::type_info &type;
        const std::type_info &reverse;
    } cases[] = {
        {CS::CS_UTF8, CS::CS_ISO8859_1, typeid(CharSetCvtUTF8to8859_1),
         typeid(CharSetCvt8859_1toUTF8)},
        {CS::CS_ISO8859_1, CS::CS_UTF8, typeid(CharSetCvt8859_1toUTF8),
         typeid(CharSetCvtUTF8to8859_1)},
        {CS::CS_UTF8, CS::CS_UTF16, typeid(CharSetCvtUTF816), typeid(CharSetCvtUTF168)},
        {CS::CS_UTF16, CS::CS_UTF8, typeid(CharSetCvtUTF168), typeid(CharSetCvtUTF816)},
        {CS::CS_UTF8, CS::CS_SHIFTJIS, typeid(CharSetCvtUTF8toShiftJis),
         typeid(CharSetCvtShiftJistoUTF8)},
        {CS::CS_SHIFTJIS, CS::CS_UTF8, typeid(CharSetCvtShiftJistoUTF8),
         typeid(CharSetCvtUTF8toShiftJis)},
        {CS::CS_UTF8, CS::CS_EUCJP, typeid(CharSetCvtUTF8toEUCJP), typeid(CharSetCvtEUCJPtoUTF8)},
        {CS::CS_EUCJP, CS::CS_UTF8, typeid(CharSetCvtEUCJPtoUTF8), typeid(CharSetCvtUTF8toEUCJP)},
        {CS::CS_UTF8, CS::CS_WINANSI, typeid(CharSetCvtUTF8toWINANSI),
         typeid(CharSetCvtWINANSItoUTF8)},
        {CS::CS_WINANSI, CS::CS_UTF8, typeid(CharSetCvtWINANSItoUTF8),
         typeid(CharSetCvtUTF8toWINANSI)},
        {CS::CS_UTF8, CS::CS_WINOEM, typeid(CharSetCvtUTF8toWINCP), typeid(CharSetCvtWINCPtoUTF8)},
        {CS::CS_WINOEM, CS::CS_UTF8, typeid(CharSetCvtWINCPtoUTF8), typeid(CharSetCvtUTF8toWINCP)},
        {CS::CS_UTF8, CS::CS_UTF8, typeid(CharSetCvt), typeid(CharSetCvt)},
        {CS::CS_SHIFTJIS, CS::CS_SHIFTJIS, typeid(CharSetCvt), typeid(CharSetCvt)},
        {CS::CS_NONE, CS::CS_NONE, typeid(CharSetCvt), typeid(CharSetCvt)},
    };
    for (const auto &c : cases)
    {
        auto cvt = Find(c.from, c.to);
        // This is fatal because typeid applied to a null pointer's target throws.
        ASSERT_TRUE(cvt) << c.from << " " << c.to;
        EXPECT_EQ(typeid(*cvt), c.type);
        EXPECT_EQ(cvt->LastErr(), 0);
        // Clone and ReverseCvt hand over new objects. Were either the converter itself, two owners
        // would delete it, hence the pointer checks below.
        std::unique_ptr<CharSetCvt> clone(cvt->Clone());
        std::unique_ptr<CharSetCvt> reverse(cvt->ReverseCvt());
        EXPECT_EQ(typeid(*clone), c.type);
        EXPECT_EQ(typeid(*reverse), c.reverse);
        EXPECT_NE(clone.get(), cvt.get());
        EXPECT_NE(reverse.get(), cvt.get());
    }

    auto oem = Find(CS::CS_UTF8, CS::CS_WINOEM);
    // CodePage is not part of the base class, so the pointer is cast down. The OEM converter uses
    // code page 437 unless told otherwise.
    EXPECT_EQ(static_cast<CharSetCvtIconv *>(oem.get())->CodePage(), 437);

    const struct
    {
        // Plain ints, because -1, 8 and 99 are not character sets; 8 is one past the last code
        // that Lookup knows. The other rows show that a pair without UTF-8 has no converter unless
        // both sides are the same, and that "none" pairs only with itself.
        int from, to;
    } none[] = {
        {CS::CS_ISO8859_1, CS::CS_SHIFTJIS},
        {CS::CS_EUCJP, CS::CS_SHIFTJIS},
        {CS::CS_NONE, CS::CS_UTF8},
        {CS::CS_UTF8, CS::CS_NONE},
        {-1, CS::CS_UTF8},
        {CS::CS_UTF8, -1},
        {CS::CS_UTF8, 8},
        {99, CS::CS_UTF8},
    };
    for (const auto &c : none)
        EXPECT_FALSE(Find((CS)c.from, (CS)c.to)) << c.from << " " << c.to;
}

// Each row converts `in` from one set to another: `out` is the expected
// text, or null with the expected error.
TEST(CharSetCvtConvert, PublishedEncodingsAndErrors)
{
    const struct
    {
        // In `err`, 1 means that a character cannot be converted and 2 that it is incomplete. The
        // euro sign has no place in ISO 8859-1 and gives 1, while "abc" with a lone lead byte C3
        // gives 2. Conversions to and from UTF-16 give 2 for invalid input as well.
        CS from, to;
        std::string in;
        bool ok;
        std::string out;
        int err;
    } cases[] = {
        // ISO 8859-1.
        {CS::CS_UTF8, CS::CS_ISO8859_1, "caf\xC3\xA9", true, "caf\xE9", 0},
        {CS::CS_ISO8859_1, CS::CS_UTF8, "caf\xE9", true, "caf\xC3\xA9", 0},
        {CS::CS_UTF8, CS::CS_ISO8859_1, "x\xE2\x82\xAC", false, "", 1},
        {CS::CS_UTF8, CS::CS_ISO8859_1, "abc\xC3", false, "", 2},
        {CS::CS_UTF8, CS::CS_ISO8859_1,
         "ab\xFF"
         "cd",
         false, "", 1},
        // Code page 1252: the euro sign, and a byte with no character.
        {CS::CS_UTF8, CS::CS_WINANSI, "5 \xE2\x82\xAC", true, "5 \x80", 0},
        {CS::CS_WINANSI, CS::CS_UTF8, "\x80\x93q\x94", true,
         "\xE2\x82\xAC\xE2\x80\x9Cq\xE2\x80\x9D", 0},
        {CS::CS_WINANSI, CS::CS_UTF8, "a\x81", false, "", 1},
        // One byte that makes three: no attempt with too little room for
        // the character decides that it cannot be converted.
        {CS::CS_WINANSI, CS::CS_UTF8, "\x80", true, "\xE2\x82\xAC", 0},
        {CS::CS_SHIFTJIS, CS::CS_UTF8, "\xB1", true, "\xEF\xBD\xB1", 0},
        // Code page 437: box drawing.
        {CS::CS_UTF8, CS::CS_WINOEM, "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97", true, "\xC9\xCD\xBB",
         0},
        {CS::CS_WINOEM, CS::CS_UTF8, "\xB3\xC4\xDA", true, "\xE2\x94\x82\xE2\x94\x80\xE2\x94\x8C",
         0},
        {CS::CS_UTF8, CS::CS_WINOEM, "\xE2\x82\xAC", false, "", 1},
        // UTF-16 in host order, a pair of surrogates included; every failure
        // is a partial character.
        {CS::CS_UTF8, CS::CS_UTF16, "A\xC3\xA9\xF0\x9F\x98\x80", true,
         Utf16({'A', 0xE9, 0xD83D, 0xDE00}), 0},
        {CS::CS_UTF16, CS::CS_UTF8, Utf16({'A', 0xE9, 0xD83D, 0xDE00}), true,
         "A\xC3\xA9\xF0\x9F\x98\x80", 0},
        {CS::CS_UTF16, CS::CS_UTF8, Utf16({'A'}) + "B", false, "", 2},
        {CS::CS_UTF16, CS::CS_UTF8, Utf16({'A', 0xD83D}), false, "", 2},
        {CS::CS_UTF8, CS::CS_UTF16, "A\xFF", false, "", 2},
        // Shift_JIS and EUC-JP, with a half-width katakana each.
        {CS::CS_UTF8, CS::CS_SHIFTJIS, "\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBD\xB1", true,
         "\x93\xFA\x96\x7B\xB1", 0},
        {CS::CS_SHIFTJIS, CS::CS_UTF8, "\x93\xFA\x96\x7B\xB1", true,
         "\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBD\xB1", 0},
        {CS::CS_SHIFTJIS, CS::CS_UTF8, "ab\x93", false, "", 2},
        {CS::CS_UTF8, CS::CS_EUCJP, "\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBD\xB1", true,
         "\xC6\xFC\xCB\xDC\x8E\xB1", 0},
        {CS::CS_EUCJP, CS::CS_UTF8, "\xC6\xFC\xCB\xDC\x8E\xB1", true,
         "\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBD\xB1", 0},
        {CS::CS_EUCJP, CS::CS_UTF8, "a\xC6", false, "", 2},
        {CS::CS_UTF8, CS::CS_EUCJP, "\xC3\xA9", true, "\x8F\xAB\xB1", 0},
        {CS::CS_UTF8, CS::CS_EUCJP, "\xE2\x82\xAC", false, "", 1},
        {CS::CS_UTF8, CS::CS_SHIFTJIS, "\xC3\xA9", false, "", 1},
        // Shift_JIS keeps ASCII: backslash and tilde stay themselves, and
        // the yen sign and the overline have no single-byte code.
        {CS::CS_SHIFTJIS, CS::CS_UTF8, "C:\\x~y", true, "C:\\x~y", 0},
        {CS::CS_UTF8, CS::CS_SHIFTJIS, "C:\\x~y", true, "C:\\x~y", 0},
        {CS::CS_UTF8, CS::CS_SHIFTJIS, "100\xC2\xA5", false, "", 1},
        {CS::CS_UTF8, CS::CS_SHIFTJIS, "a\xE2\x80\xBE", false, "", 1},
        {CS::CS_UTF8, CS::CS_SHIFTJIS, "\xEF\xBF\xA5", true, "\x81\x8F", 0}, // full-width yen
        // The identity copies anything.
        {CS::CS_UTF8, CS::CS_UTF8, "\xFF\xC3", true, "\xFF\xC3", 0},
        // Empty text converts to empty text.
        {CS::CS_UTF8, CS::CS_SHIFTJIS, "", true, "", 0},
    };
    for (const auto &c : cases)
    {
        auto cvt = Find(c.from, c.to);
        ASSERT_TRUE(cvt);
        // Both calls run one after the other on the same converter and have to agree on result,
        // error and text.
        for (auto convert : {Fast, Buffer})
        {
            Converted r = convert(cvt.get(), c.in);
            EXPECT_EQ(r.ok, c.ok) << c.from << "->" << c.to << " " << c.in;
            EXPECT_EQ(r.err, c.err) << c.from << "->" << c.to << " " << c.in;
            if (c.ok)
            {
                EXPECT_EQ(r.text, c.out) << c.from << "->" << c.to << " " << c.in;
            }
        }
    }
}

TEST(CharSetCvtConvert, JapaneseAndLatinRoundTrips)
{
    std::string latin;
    // All 256 values are used, zero included, so a conversion that stopped at a zero byte instead
    // of going by the length would be caught.
    for (int b = 0; b < 256; ++b)
        latin += (char)b;

    const struct
    {
        CS set;
        std::string utf8;
    } cases[] = {
        {CS::CS_SHIFTJIS, kJapanese},
        {CS::CS_EUCJP, kJapanese},
        {CS::CS_UTF16, kJapanese},
    };
    for (const auto &c : cases)
    {
        auto out = Find(CS::CS_UTF8, c.set);
        auto back = Find(c.set, CS::CS_UTF8);
        // FastCvt goes one way and CvtBuffer the other, so the round trip covers both.
        Converted local = Fast(out.get(), c.utf8);
        ASSERT_TRUE(local.ok) << c.set;
        // Guards against a converter that merely copies, which would pass the round trip too.
        EXPECT_NE(local.text, c.utf8);
        Converted server = Buffer(back.get(), local.text);
        ASSERT_TRUE(server.ok) << c.set;
        EXPECT_EQ(server.text, c.utf8) << c.set;
    }

    // Every byte of ISO 8859-1 comes back as itself.
    auto up = Find(CS::CS_ISO8859_1, CS::CS_UTF8);
    auto down = Find(CS::CS_UTF8, CS::CS_ISO8859_1);
    Converted u = Fast(up.get(), latin);
    ASSERT_TRUE(u.ok);
    // The 128 ASCII characters stay one byte each and the other 128 become two: 128 + 256 = 384.
    EXPECT_EQ(u.text.size(), 128u + 2 * 128u);
    Converted d = Fast(down.get(), u.text);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.text, latin);
}

// Output longer than the input makes FastCvt double its buffer, and the
// same buffer then serves the next, shorter call.
TEST(CharSetCvtFast, GrowsForLongerOutputAndReusesItsBuffer)
{
    const struct
    {
        CS from, to;
        std::string in;
        // The expected size in bytes: 100 letters make 200 in UTF-16, and 500 half-width katakana
        // of one byte make 1500 at three bytes each in UTF-8.
        size_t outSize;
    } cases[] = {
        {CS::CS_UTF8, CS::CS_UTF16, std::string(100, 'a'), 200},
        {CS::CS_UTF8, CS::CS_UTF16, std::string(1, 'a'), 2},
        {CS::CS_SHIFTJIS, CS::CS_UTF8, std::string(500, '\xB1'), 1500},
        {CS::CS_ISO8859_1, CS::CS_UTF8, std::string(9000, '\xE9'), 18000},
    };
    for (const auto &c : cases)
    {
        auto cvt = Find(c.from, c.to);
        Converted r = Fast(cvt.get(), c.in);
        ASSERT_TRUE(r.ok) << c.from << "->" << c.to;
        EXPECT_EQ(r.text.size(), c.outSize);
        // CvtBuffer has to produce the same text as FastCvt, however far the output had to grow.
        Converted b = Buffer(cvt.get(), c.in);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.text, r.text);

        // The first byte of each input is a complete character, so a length of 1 converts cleanly.
        // A null length pointer is allowed.
        char *first = cvt->FastCvt(c.in.data(), 1, nullptr);
        char *second = cvt->FastCvt(c.in.data(), 1, nullptr);
        // The buffer already has room from the longer conversion, so the second call returns the
        // same address.
        EXPECT_EQ(first, second);
    }
}

// A character cut by the end of the input is error 2 however much room
// FastCvt had; the converter stays usable afterwards.
TEST(CharSetCvtFast, PartialCharacterAtTheEnd)
{
    auto cvt = Find(CS::CS_UTF8, CS::CS_ISO8859_1);
    // The last input has 5000 characters that convert and then two of the three bytes of a
    // character, so the cut comes after much output has been made.
    for (std::string in :
         {std::string("\xC3"), std::string("ab\xC3"), std::string(5000, 'x') + "\xE2\x82"})
    {
        EXPECT_EQ(cvt->FastCvt(in.data(), (int)in.size(), nullptr), nullptr);
        EXPECT_EQ(cvt->LastErr(), 2);
        EXPECT_EQ(cvt->CvtBuffer(in.data(), (int)in.size(), nullptr), nullptr);
        EXPECT_EQ(cvt->LastErr(), 2);
    }
    // ResetErr is not called in between: FastCvt has to clear the error of the previous call
    // itself.
    Converted ok = Fast(cvt.get(), "\xC3\xA9");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.text, "\xE9");
    EXPECT_EQ(ok.err, 0);

    // A negative length is refused with null by both calls.
    EXPECT_EQ(cvt->FastCvt("x", -1, nullptr), nullptr);
    EXPECT_EQ(cvt->CvtBuffer("x", -1, nullptr), nullptr);
}

// Cvt itself: the output limit, the error persisting until ResetErr, and
// pointers advanced past exactly what was converted.
TEST(CharSetCvtCvt, StopsAtTheOutputLimit)
{
    const struct
    {
        CS from, to;
        std::string in;
        // `room` is the space offered, `consumed` and `produced` are how far the two pointers must
        // move. In the Shift_JIS row the first character takes 2 bytes in and 3 out. The second
        // also needs 3 but has 1 left, so Cvt stops at 2 and 3 with error 2.
        int room;
        int consumed;
        int produced;
        int err;
    } cases[] = {
        // 'A' fits, 'B' does not fit in the 1 byte left: a cut character.
        {CS::CS_UTF8, CS::CS_UTF16, "AB", 3, 1, 2, 2},
        // Exactly full between two characters: no error.
        {CS::CS_UTF8, CS::CS_UTF16, "AB", 2, 1, 2, 0},
        {CS::CS_UTF8, CS::CS_UTF16, "AB", 0, 0, 0, 0},
        {CS::CS_SHIFTJIS, CS::CS_UTF8, "\x93\xFA\x96\x7B", 4, 2, 3, 2},
        {CS::CS_UTF8, CS::CS_ISO8859_1,
         "a\xE2\x82\xAC"
         "b",
         10, 1, 1, 1},
        {CS::CS_UTF8, CS::CS_UTF8, "abcdef", 4, 4, 4, 0},
        {CS::CS_UTF8, CS::CS_UTF8, "ab", 4, 2, 2, 0},
    };
    for (const auto &c : cases)
    {
        auto cvt = Find(c.from, c.to);
        // The extra byte keeps the vector from being empty when `room` is 0.
        std::vector<char> out(c.room + 1);
        const char *s = c.in.data();
        char *d = out.data();
        // The return value is 0 even when Cvt stops early. How far it got and why shows only in
        // the pointers and in LastErr.
        EXPECT_EQ(cvt->Cvt(&s, c.in.data() + c.in.size(), &d, out.data() + c.room), 0);
        EXPECT_EQ(s - c.in.data(), c.consumed) << c.in;
        EXPECT_EQ(d - out.data(), c.produced) << c.in;
        EXPECT_EQ(cvt->LastErr(), c.err) << c.in;

        // The error stays until it is reset.
        const char *e = c.in.data() + c.in.size();
        // This call has no input and no room, so it has nothing to do and must leave the earlier
        // error as it was.
        cvt->Cvt(&e, e, &d, d);
        EXPECT_EQ(cvt->LastErr(), c.err);
        cvt->ResetErr();
        EXPECT_EQ(cvt->LastErr(), 0);
    }
}

TEST(CharSetCvtDebug, PrintmapWritesOneLinePerCharacter)
{
    auto cvt = Find(CS::CS_UTF8, CS::CS_WINANSI);
    // printmap writes to standard output, so the output is captured for the comparison.
    testing::internal::CaptureStdout();
    cvt->printmap(0x20AC);
    // With two arguments both 0x41 and 0x42 get a line.
    cvt->printmap(0x41, 0x42);
    CharSetCvt identity;
    // The identity prints its result as a four-digit character, where the converter to code page
    // 1252 prints the bytes it made, such as 80 for 20AC.
    identity.printmap(0x41);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "20AC -> 80\n0041 -> 41\n0042 -> 42\n0041 -> 0041\n");
    EXPECT_EQ(cvt->LastErr(), 0);
}
