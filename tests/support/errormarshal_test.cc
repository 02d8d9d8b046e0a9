// The three error encodings: the worked example byte for byte, round trips,
// and decoders fed truncated and malformed input.

#include "stdhdrs.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "msgclient.h"
#include "msgos.h"
#include "msgrpc.h"
#include "msgsupp.h"
#include "strbuf.h"
#include "strdict.h"

namespace
{

// Encoded data contains NUL bytes, so the length decides where the string ends.
std::string Bytes(const StrPtr &s)
{
    return std::string(s.Text(), s.Length());
}

std::string Fmt(const Error &e, int opts = EF_PLAIN)
{
    StrBuf buf;
    e.Fmt(buf, opts);
    return Bytes(buf);
}

// The decoders must not read past their input: feed them a heap copy of
// exactly the given bytes, so that the sanitizers see any overrun.
struct Input
{
    // The view covers exactly the given bytes. Empty input still gets one byte of storage, but its
    // view has length 0.
    explicit Input(const std::string &bytes) : data(new char[bytes.size() ? bytes.size() : 1])
    {
        memcpy(data, bytes.data(), bytes.size());
        view.Set(data, static_cast<int>(bytes.size()));
    }
    // The view points into this block, so neither it nor anything that borrows from it may be used
    // after this. Copying an Input would free the block twice.
    ~Input() { delete[] data; }
    char *data;
    StrRef view;
};

// Lowest byte first, whatever the byte order of the machine: 0x22040401 becomes 01 04 04 22.
std::string Le32(unsigned v)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// The length goes in front and no NUL follows: "arg" takes seven bytes, 03 00 00 00 and the three
// letters.
std::string Counted4(const std::string &s)
{
    return Le32(static_cast<unsigned>(s.size())) + s;
}

// Added as a single character because a NUL written inside a literal would end the string when it
// is converted.
const char nul = '\0';

// The worked example: NoTransVar with client and 50%.
class WorkedExample : public testing::Test
{
protected:
    void SetUp() override
    {
        // The value ends in a percent sign on purpose: format 0 has to escape it, while formats 1
        // and 2 carry it as it is.
        e.Set(MsgSupp::NoTransVar) << "client"
                                   << "50%";
    }

    static std::string Text() { return "No Translation for parameter 'client' value '50%'!"; }

    Error e;
};

TEST_F(WorkedExample, FormatZeroIs73Bytes)
{
    StrBuf out;
    e.Marshall0(out);
    // Format 0 sends expanded text that the decoder reads as a format again, so the percent sign
    // of the value is doubled. That makes 51 characters, 52 with the NUL.
    std::string escaped = "No Translation for parameter 'client' value '50%%'!";
    // Severity, generic and count, then code and offset for the message, then the block length and
    // the block. The numbers take 21 bytes with their NULs, and 21+52 = 73. The code is 570688513
    // less 2<<24, since the expanded text has no arguments left.
    std::string want = std::string("2") + nul + "4" + nul + "1" + nul + "537134081" + nul + "0" +
                       nul + "52" + nul + escaped + nul;
    EXPECT_EQ(73, out.Length());
    EXPECT_EQ(want, Bytes(out));
}

TEST_F(WorkedExample, FormatZeroDecodesToTheExpandedText)
{
    StrBuf out;
    e.Marshall0(out);
    Input in(Bytes(out));

    Error d;
    d.UnMarshall0(in.view);
    EXPECT_EQ(E_WARN, d.GetSeverity());
    EXPECT_EQ(4, d.GetGeneric());
    ASSERT_NE(nullptr, d.GetId(0));
    EXPECT_EQ(nullptr, d.GetId(1));
    // The decoded code keeps severity 2 and generic 4 but not the identity of the message:
    // 537134081 less 1*1024+1 is 537133056.
    EXPECT_EQ(537133056, d.GetId(0)->code);
    EXPECT_EQ(Text(), Fmt(d));
    EXPECT_EQ(0, d.GetId(0)->ArgCount());
}

TEST_F(WorkedExample, FormatOneSetsFourVariablesInOrder)
{
    StrBufDict out;
    e.Marshall1(out);
    // Format 1 keeps the placeholders, so its code still counts two arguments. The message comes
    // first, then the values in the order they were supplied.
    const char *want[][2] = {
        {"code0", "570688513"},
        {"fmt0", "No Translation for parameter '%arg%' value '%value%'!"},
        {"arg", "client"},
        {"value", "50%"},
    };
    StrRef var, val;
    int i = 0;
    for (; out.GetVar(i, var, val); i++)
    {
        // Stops the test before an unexpected fifth variable would index past the table.
        ASSERT_LT(i, 4);
        EXPECT_EQ(want[i][0], Bytes(var));
        EXPECT_EQ(want[i][1], Bytes(val));
    }
    EXPECT_EQ(4, i);

    Error d;
    d.UnMarshall1(out);
    EXPECT_EQ(E_WARN, d.GetSeverity());
    EXPECT_EQ(4, d.GetGeneric());
    EXPECT_EQ(Text(), Fmt(d));
}

TEST_F(WorkedExample, FormatTwoIs107Bytes)
{
    StrBuf out;
    e.Marshall2(out);
    std::string fmt = "No Translation for parameter '%arg%' value '%value%'!";
    // Severity, generic, count, code and format length take 20 bytes. The format has 53 characters
    // (0x35) and a NUL, and the counted names and values take 7+10+9+7 = 33, so 20+54+33 = 107.
    // Values are kept apart from the format, so 50% needs no doubling.
    std::string want = Le32(2) + Le32(4) + Le32(1) + std::string("\x01\x04\x04\x22", 4) +
                       std::string("\x35\0\0\0", 4) + fmt + nul + Counted4("arg") +
                       Counted4("client") + Counted4("value") + Counted4("50%");
    EXPECT_EQ(107, out.Length());
    EXPECT_EQ(want, Bytes(out));
}

TEST_F(WorkedExample, FormatTwoRoundTrips)
{
    StrBuf out;
    e.Marshall2(out);
    Error d;
    {
        Input in(Bytes(out));
        d.UnMarshall2(in.view);
    }
    // The decoded error keeps its own copies: the input is gone.
    EXPECT_EQ(E_WARN, d.GetSeverity());
    EXPECT_EQ(4, d.GetGeneric());
    ASSERT_NE(nullptr, d.GetId(0));
    EXPECT_EQ(MsgSupp::NoTransVar.code, d.GetId(0)->code);
    EXPECT_STREQ(MsgSupp::NoTransVar.fmt, d.GetId(0)->fmt);
    EXPECT_EQ(Text(), Fmt(d));

    // Encoding the decoded error gives the same bytes, which also shows that the order of the
    // variables survives.
    StrBuf again;
    d.Marshall2(again);
    EXPECT_EQ(Bytes(out), Bytes(again));
}

TEST(ErrorMarshalTest, EmptyErrorInEveryFormat)
{
    Error empty;
    StrBuf f0, f2;
    StrBufDict f1;
    empty.Marshall0(f0);
    empty.Marshall1(f1);
    empty.Marshall2(f2);
    EXPECT_EQ(std::string("0") + nul, Bytes(f0));
    EXPECT_EQ(std::string(4, nul), Bytes(f2));
    EXPECT_EQ(0, f1.GetCount());

    Error d;
    // Set again before each decode, so that an empty result proves the decoder removed the old
    // message rather than found nothing to do.
    d.Set(MsgRpc::Closed);
    d.UnMarshall0(f0);
    EXPECT_EQ(E_EMPTY, d.GetSeverity());
    d.Set(MsgRpc::Closed);
    d.UnMarshall1(f1);
    EXPECT_EQ(E_EMPTY, d.GetSeverity());
    d.Set(MsgRpc::Closed);
    d.UnMarshall2(f2);
    EXPECT_EQ(E_EMPTY, d.GetSeverity());
    EXPECT_EQ("", Fmt(d));
}

TEST(ErrorMarshalTest, FormatZeroChainRoundTrips)
{
    Error e;
    e.Set(MsgOs::Sys) << "connect"
                      << "db:1666"
                      << "100% refused";
    e.Set(MsgRpc::TcpConnect) << "db:1666";
    e.Set(MsgClient::Connect);

    StrBuf out;
    e.Marshall0(out);
    Error d;
    d.UnMarshall0(out);
    EXPECT_EQ(E_FATAL, d.GetSeverity());
    EXPECT_EQ(0x26, d.GetGeneric());
    EXPECT_EQ(Fmt(e, EF_NEWLINE), Fmt(d, EF_NEWLINE));

    // Re-encoding a decoded error reproduces the texts.
    StrBuf again;
    // The decoded text is back to a single percent sign, so this encoding has to escape it once
    // more.
    d.Marshall0(again);
    Error d2;
    d2.UnMarshall0(again);
    EXPECT_EQ(Fmt(e), Fmt(d2));
}

TEST(ErrorMarshalTest, FormatZeroFillsPercentSequencesFromFollowingStrings)
{
    // A %s takes the next NUL-terminated string in the block. The block is 13+1+6+1 = 21 bytes
    // long, and the message starts at offset 0.
    std::string block = std::string("can't open %s") + nul + "/tmp/x" + nul;
    std::string data = std::string("3") + nul + "33" + nul + "1" + nul + "0" + nul + "0" + nul +
                       std::to_string(block.size()) + nul + block;
    Input in(data);
    Error d;
    d.UnMarshall0(in.view);
    EXPECT_EQ(E_FAILED, d.GetSeverity());
    EXPECT_EQ(33, d.GetGeneric());
    EXPECT_EQ("can't open /tmp/x", Fmt(d));
}

TEST(ErrorMarshalTest, CopyOfADecodedErrorOutlivesIt)
{
    StrBuf out;
    {
        Error e;
        e.Set(MsgRpc::TcpHost) << "db";
        e.Marshall0(out);
    }
    Error copy;
    {
        Error d;
        d.UnMarshall0(out);
        // The decoded error is destroyed right after this, so the copy must not depend on storage
        // that belongs to it.
        copy = d;
    }
    EXPECT_EQ("db: host unknown.", Fmt(copy));
}

// Malformed format 0: each input decodes to a bounded, defined result.
TEST(ErrorMarshalTest, FormatZeroMalformedInput)
{
    // Writes each number as text with its closing NUL, the form in which format 0 carries its
    // header.
    auto ints = [](std::initializer_list<const char *> v)
    {
        std::string s;
        for (const char *p : v)
            s += std::string(p) + nul;
        return s;
    };
    // Damage to the text does not undo the severity: a bad offset gives E_FAILED with no text. A
    // missing or negative count gives an empty error even though the severity says 3. A block
    // length of 1000 is cut to the five bytes present, and severity 9 becomes fatal.
    struct
    {
        const char *what;
        std::string data;
        ErrorSeverity severity;
        std::string text;
    } cases[] = {
        {"empty input", "", E_EMPTY, ""},
        {"severity only", ints({"3"}), E_EMPTY, ""},
        {"offset past the block", ints({"3", "0", "1", "0", "99", "2"}) + "ab", E_FAILED, ""},
        {"negative offset", ints({"3", "0", "1", "0", "-5", "2"}) + "ab", E_FAILED, ""},
        {"block without NUL", ints({"3", "0", "1", "0", "0", "5"}) + "a %s", E_FAILED, "a %s"},
        {"lone percent at end", ints({"3", "0", "1", "0", "0", "4"}) + "ab%" + nul, E_FAILED,
         "ab%"},
        {"sequence without string", ints({"3", "0", "1", "0", "0", "7"}) + "x %s y" + nul, E_FAILED,
         "x  y"},
        {"length beyond data", ints({"3", "0", "1", "0", "0", "1000"}) + "short", E_FAILED,
         "short"},
        {"huge count", ints({"3", "0", "2147483647", "0", "0"}), E_FAILED, ""},
        {"negative count", ints({"3", "0", "-4"}), E_EMPTY, ""},
        {"severity out of range", ints({"9", "0", "1", "0", "0", "2"}) + "x" + nul, E_FATAL, "x"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        Input in(c.data);
        Error d;
        d.UnMarshall0(in.view);
        EXPECT_EQ(c.severity, d.GetSeverity());
        EXPECT_EQ(c.text, Fmt(d));
    }
}

TEST(ErrorMarshalTest, FormatZeroKeepsEightMessages)
{
    std::string data = std::string("3") + nul + "0" + nul + "10" + nul;
    std::string block;
    // Each string takes three bytes, so the offsets run 0, 3, 6 up to 27. Ten messages meet eight
    // slots: m8 replaces m7 in the last one, and m9 then replaces m8.
    for (int i = 0; i < 10; i++)
    {
        data += std::string("0") + nul + std::to_string(block.size()) + nul;
        block += "m" + std::to_string(i) + nul;
    }
    data += std::to_string(block.size()) + nul + block;
    Input in(data);
    Error d;
    d.UnMarshall0(in.view);
    EXPECT_EQ(nullptr, d.GetId(8));
    EXPECT_EQ("m9\nm6\nm5\nm4\nm3\nm2\nm1\nm0", Fmt(d));
}

TEST(ErrorMarshalTest, FormatOneStopsAtTheFirstMissingIndex)
{
    StrBufDict one;
    one.SetVar("code0", StrNum(MsgRpc::Closed.code));
    one.SetVar("fmt0", MsgRpc::Closed.fmt);
    // Without code1 the format is not read, since the code is what announces a message.
    one.SetVar("fmt1", "no code1");
    Error d;
    d.UnMarshall1(one);
    EXPECT_EQ(nullptr, d.GetId(1));
    EXPECT_EQ("Partner exited unexpectedly.", Fmt(d));

    // Decoding starts at index 0, so code1 alone yields nothing. The message left in the error
    // from the decode above is removed as well.
    StrBufDict gap;
    gap.SetVar("code1", StrNum(MsgRpc::Closed.code));
    gap.SetVar("fmt1", MsgRpc::Closed.fmt);
    d.UnMarshall1(gap);
    EXPECT_EQ(E_EMPTY, d.GetSeverity());
}

TEST(ErrorMarshalTest, FormatOneTakesTheWorstSeverity)
{
    // Format 1 has no field for the overall severity, so it is worked out from the codes, and the
    // generic value comes from the same worst message.
    StrBufDict msg;
    msg.SetVar("code0", StrNum(MsgRpc::Closed.code)); // failed, 0x26
    msg.SetVar("fmt0", "first");
    msg.SetVar("code1", StrNum(MsgSupp::NoParm.code)); // fatal, 0x21
    msg.SetVar("fmt1", "second %arg%");
    msg.SetVar("arg", "user");
    Error d;
    d.UnMarshall1(msg);
    EXPECT_EQ(E_FATAL, d.GetSeverity());
    EXPECT_EQ(0x21, d.GetGeneric());
    EXPECT_EQ("second user\nfirst", Fmt(d));

    Error copy = d;
    EXPECT_EQ("second user\nfirst", Fmt(copy));
}

// A decoded error, and every copy of it, owns what it formats: kept after
// its input and the decoded original are gone, a copy still formats the
// whole text, in each of the three encodings.
TEST(ErrorMarshalTest, CopiesOfDecodedErrorsOutliveTheirInput)
{
    const std::string text = "//depot/foo - no such file(s).";
    Error source;
    source.Set(MsgSupp::NoTransVar) << "//depot/foo" << "x";
    StrBuf f0, f2;
    source.Marshall0(f0);
    source.Marshall2(f2);

    std::vector<Error> kept;
    for (int format : {0, 1, 2})
    {
        // On the heap, and freed at the end of each pass, so that a copy still pointing into the
        // decoded error would be caught by the sanitizers.
        auto d = std::make_unique<Error>();
        if (format == 1)
        {
            auto msg = std::make_unique<StrBufDict>();
            msg->SetVar("code0", StrNum(MsgSupp::NoTransVar.code));
            msg->SetVar("fmt0", "%depotFile% - no such file(s).");
            msg->SetVar("depotFile", "//depot/foo");
            // The bracket offers a second text for when its variable is absent: rev is not set, so
            // "keine Datei" is printed.
            msg->SetVar("lfmt0", "%depotFile% - [%rev%|keine Datei].");
            d->UnMarshall1(*msg);
        }
        else
        {
            Input in(Bytes(format ? f2 : f0));
            format ? d->UnMarshall2(in.view) : d->UnMarshall0(in.view);
        }
        kept.push_back(*d);
        // Overwrites the original after the copy was taken, to show that the two share no
        // messages.
        d->Set(MsgRpc::Closed);
    }

    std::string full = "No Translation for parameter '//depot/foo' value 'x'!";
    EXPECT_EQ(full, Fmt(kept[0]));
    EXPECT_EQ("//depot/foo - keine Datei.", Fmt(kept[1]));
    EXPECT_EQ(text, Fmt(kept[1], EF_NOXLATE));
    EXPECT_EQ(full, Fmt(kept[2]));

    // A copy passes on the values it formats from, in every encoding.
    Error copy = kept[1];
    StrBuf again;
    // The result of format 2 is compared with EF_NOXLATE, so against fmt0. Format 1 below also
    // hands on the translation, which the last check prints.
    copy.Marshall2(again);
    Error back;
    back.UnMarshall2(again);
    EXPECT_EQ(text, Fmt(back, EF_NOXLATE));
    StrBufDict one;
    copy.Marshall1(one);
    back.UnMarshall1(one);
    EXPECT_EQ("//depot/foo - keine Datei.", Fmt(back));
}

// A borrowed decoding formats, encodes and copies as the decoding that
// keeps its values, while its input stays as it was; a copy of it then
// owns what it formats and outlives the input.
TEST(ErrorMarshalTest, BorrowedDecodingActsAsTheKeptOneAndItsCopiesOwnTheirValues)
{
    auto msg = std::make_unique<StrBufDict>();
    msg->SetVar("code0", StrNum(MsgSupp::NoTransVar.code));
    msg->SetVar("fmt0", "%depotFile% - no such file(s).");
    msg->SetVar("depotFile", "//depot/foo");
    msg->SetVar("lfmt0", "%depotFile% - [%rev%|keine Datei].");
    // No format names this variable. It is here to show that encoding a borrowed error does not
    // pass on the rest of the message.
    msg->SetVar("func", "client-Message");

    Error kept, borrowed;
    kept.UnMarshall1(*msg);
    // The borrowed error reads its values from the message, so the message has to stay alive and
    // unchanged while this error is formatted, encoded or copied.
    borrowed.UnMarshall1Borrowed(*msg);
    EXPECT_EQ(kept.GetSeverity(), borrowed.GetSeverity());
    // The cast gives both entries the type int; the list could not deduce one type from an
    // enumerator and an integer.
    for (int opts : {int(EF_PLAIN), EF_NOXLATE | EF_NEWLINE})
        EXPECT_EQ(Fmt(kept, opts), Fmt(borrowed, opts)) << opts;

    // Encoded, it carries what the error formats from, not the message.
    StrBuf k2, b2;
    kept.Marshall2(k2);
    borrowed.Marshall2(b2);
    EXPECT_EQ(std::string(k2.Text(), k2.Length()), std::string(b2.Text(), b2.Length()));
    StrBufDict k1, b1;
    kept.Marshall1(k1);
    borrowed.Marshall1(b1);
    EXPECT_EQ(nullptr, b1.GetVar("func"));
    StrRef var, val, kvar, kval;
    int i = 0;
    // Walks both dictionaries in step, so names, values and order must agree. The check after the
    // loop rules out extra entries in the kept one.
    for (; b1.GetVar(i, var, val); i++)
    {
        ASSERT_TRUE(k1.GetVar(i, kvar, kval)) << i;
        EXPECT_TRUE(var == kvar && val == kval) << i;
    }
    EXPECT_FALSE(k1.GetVar(i, kvar, kval));

    Error copy = borrowed;
    Error assigned;
    // Gives the target a message of its own, so that the assignment has something to replace.
    assigned.Set(MsgRpc::Closed);
    assigned = borrowed;
    // The message goes first and the borrowed error is emptied next, so from here on the two
    // copies have just their own values to format from.
    msg.reset();
    borrowed.Clear();
    for (const Error *e : {&copy, &assigned})
    {
        EXPECT_EQ("//depot/foo - keine Datei.", Fmt(*e));
        EXPECT_EQ("//depot/foo - no such file(s).", Fmt(*e, EF_NOXLATE));
    }
}

// The values kept are what formatting would read, cut as it would cut
// them: a copy of an error whose value is larger than any formatting shows
// formats exactly as the original did and keeps no more than that.
TEST(ErrorMarshalTest, KeptValuesFormatLikeTheMessage)
{
    StrBufDict msg;
    msg.SetVar("code0", StrNum(MsgRpc::Closed.code));
    // The values printed share a limit of 1<<20 bytes. Three go to v, the first big gets the
    // remaining (1<<20)-3 and the second gets none. The three bars do not count, hence a total of
    // (1<<20)+3.
    msg.SetVar("fmt0", "%v%|%big%|%big%|%missing%");
    // The temporary string of 3 MiB is gone after this statement, so the dictionary has to hold
    // its own copy.
    msg.SetVar("big", StrRef(std::string(3 << 20, 'b').c_str()));
    msg.SetVar("v", StrRef("a\0b", 3));
    Error d;
    d.UnMarshall1(msg);
    std::string original = Fmt(d);
    Error copy = d;
    // Decoding a bare severity of 0 empties the original and leaves the copy to stand alone.
    d.UnMarshall0(StrRef("0"));
    EXPECT_EQ(original, Fmt(copy));
    EXPECT_EQ((1u << 20) + 3, original.size());

    StrBufDict out;
    copy.Marshall1(out);
    ASSERT_NE(nullptr, out.GetVar("big"));
    // The copy keeps the cut value, not the 3 MiB of the message, and a name without a value is
    // not stored.
    EXPECT_EQ((1 << 20) - 3, out.GetVar("big")->Length());
    ASSERT_NE(nullptr, out.GetVar("v"));
    EXPECT_EQ(std::string("a\0b", 3), Bytes(*out.GetVar("v")));
    EXPECT_EQ(nullptr, out.GetVar("missing"));
}

TEST(ErrorMarshalTest, FormatOneServerSeverityOutOfRangeIsFatal)
{
    StrBufDict msg;
    // The top four bits hold the severity, here 7, which is above the highest defined one and so
    // is lowered to fatal.
    msg.SetVar("code0", StrNum(static_cast<int>(0x70000000)));
    msg.SetVar("fmt0", "odd");
    Error d;
    d.UnMarshall1(msg);
    EXPECT_EQ(E_FATAL, d.GetSeverity());
    EXPECT_STREQ("error", d.FmtSeverity());
}

// Malformed format 2: truncated and unterminated data.
TEST(ErrorMarshalTest, FormatTwoMalformedInput)
{
    // The header says severity 3 although the code belongs to a fatal message. The expected
    // E_FAILED shows that format 2 trusts the header, where format 1 goes by the codes.
    std::string head = Le32(3) + Le32(7) + Le32(1) + Le32(MsgRpc::TcpHost.code);
    // Lengths are cut to the bytes that remain: 500 still gives the whole format, and 99 gives
    // "abc". 0x80000000 is negative as a signed number and gives no text. Without the NUL after
    // the format no variables are read, so %host% prints as nothing.
    struct
    {
        const char *what;
        std::string data;
        ErrorSeverity severity;
        std::string text;
    } cases[] = {
        {"empty input", "", E_EMPTY, ""},
        {"short severity", std::string("\x03\0", 2), E_EMPTY, ""},
        {"format not followed by NUL", head + Counted4("%host%!"), E_FAILED, "!"},
        {"format length beyond data", head + Le32(500) + "%host%?", E_FAILED, "?"},
        {"negative format length", head + Le32(0x80000000u) + "zz", E_FAILED, ""},
        {"stray bytes after variables",
         head + Counted4("%host%") + nul + Counted4("host") + Counted4("h") + "\x01\x02", E_FAILED,
         "h"},
        {"value length beyond data",
         head + Counted4("%host%") + nul + Counted4("host") + Le32(99) + "abc", E_FAILED, "abc"},
        {"huge count", Le32(3) + Le32(0) + Le32(0x7fffffff), E_FAILED, ""},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        Input in(c.data);
        Error d;
        d.UnMarshall2(in.view);
        EXPECT_EQ(c.severity, d.GetSeverity());
        EXPECT_EQ(c.text, Fmt(d));
    }
}

TEST(ErrorMarshalTest, FormatTwoVariableLimit)
{
    // The message asks for v9, the tenth variable and so the one in the last slot, which later
    // variables overwrite.
    std::string data = Le32(3) + Le32(0) + Le32(1) + Le32(0) + Counted4("%v9%") + nul;
    for (int i = 0; i < 12; i++)
        data += Counted4("v" + std::to_string(i)) + Counted4(std::to_string(i));
    Input in(data);
    Error d;
    d.UnMarshall2(in.view);
    // The eleventh and twelfth replace the tenth in turn: v9 is gone.
    EXPECT_EQ("", Fmt(d));
    StrBuf out;
    d.Marshall2(out);
    std::string bytes = Bytes(out);
    // The length in front of each name makes the search exact: v1 cannot match the start of v11.
    EXPECT_NE(std::string::npos, bytes.find(Counted4("v11") + Counted4("11")));
    EXPECT_EQ(std::string::npos, bytes.find(Counted4("v9")));
}

TEST(ErrorMarshalTest, EscapePercents)
{
    // Percent signs before the offset stay single: in "%x%y" with offset 2 just the second is
    // doubled. Pairs already doubled get no special treatment, so two become four. An offset past
    // the end or below zero leaves the text alone.
    struct
    {
        const char *in;
        int offset;
        const char *out;
    } cases[] = {
        {"100%", 0, "100%%"}, {"%a%", 0, "%%a%%"}, {"%x%y", 2, "%x%%y"}, {"none", 0, "none"},
        {"", 0, ""},          {"%%", 0, "%%%%"},   {"ab", 5, "ab"},      {"a%", -1, "a%"},
    };
    for (const auto &c : cases)
    {
        StrBuf b;
        b.Set(c.in);
        EscapePercents(b, c.offset);
        EXPECT_STREQ(c.out, b.Text()) << c.in;
        EXPECT_EQ(static_cast<int>(strlen(c.out)), b.Length());
    }

    // Escaping stops at a NUL inside the text, as a string search would.
    StrBuf b;
    // The length is given because the text holds a NUL. The first percent sign is doubled and the
    // one after the NUL is not, so five bytes become six.
    b.Set("a%\0b%", 5);
    EscapePercents(b, 0);
    EXPECT_EQ(std::string("a%%\0b%", 6), Bytes(b));
}

} // namespace
