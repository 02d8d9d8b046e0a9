// The client against a hostile or broken server: a raw peer on a loopback
// port sends broken frames, lying lengths, malformed variables, built-in
// functions used wrongly, garbage error encodings, floods and random bytes,
// and closes in the middle of each. The client is driven as an application
// drives it (Init, Run, Final). It must not crash, hang or touch memory it
// does not own (these tests run under the sanitizers too), and Final must
// report a failure wherever the command could not complete. The HostileWire
// tests check that what the client sends is exact to the byte: the opening
// message, the command message, the flush2 and crypto answers, the
// acknowledgement and release2. Tests of faults whose fix is still due in
// another part of the kit are skipped with the fix they wait for.

#include "stdhdrs.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clientapi.h"
#include "hostilepeer.h"
#include "charcvt.h"
#include "debug.h"
#include "md5.h"

using std::string;

// A string literal with its embedded NUL bytes.
template <size_t N> static string Bytes(const char (&s)[N])
{
    return string(s, N - 1);
}

static string Fmt(const Error &e)
{
    StrBuf buf;
    e.Fmt(&buf, EF_PLAIN);
    return string(buf.Text(), buf.Length());
}

static const string Release = WireMessageBytes({}, "release");

// What one command against the peer came to.
struct Outcome
{
    int final = -1;                                 // Final's result
    string error;                                   // Final's error, formatted
    HostileUser ui;                                 // what reached the callback object
    std::vector<std::vector<WireMessage>> sessions; // what the peer received
    const std::vector<WireMessage> &Received() const { return sessions.at(0); }
    std::vector<string> Funcs() const
    {
        std::vector<string> f;
        for (const auto &m : Received())
            f.push_back(m.func);
        return f;
    }
};

// The identity every command carries here, fixed so that the command
// message can be checked byte for byte.
static void SetIdentity(ClientApi &api)
{
    api.SetClient("ws1");
    api.SetUser("bob");
    api.SetHost("box");
}

// Connects a client to a peer running `script`, runs `command` and finishes.
static void RunAgainst(Outcome &out, HostilePeer::Script script, const char *command = "info",
                       void (*setup)(ClientApi &) = nullptr)
{
    HostilePeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Start(std::move(script));

    ClientApi api;
    api.SetPort(peer.Address().c_str());
    SetIdentity(api);
    if (setup)
        setup(api);
    Error e;
    api.Init(&e);
    api.Run(command, &out.ui);
    out.final = api.Final(&e);
    out.error = Fmt(e);
    peer.Join();
    out.sessions = peer.sessions;
}

// The usual hostile server: waits for the command, then answers with `bytes`.
static HostilePeer::Script Answer(string bytes)
{
    return [bytes](HostileConn &c)
    {
        if (c.ReadUntil("user-info"))
            c.Send(bytes);
    };
}

// Frames that break the framing rules, each answering the command. The
// peer half-closes after them, so a client that tolerated one would still
// end with "Partner exited unexpectedly."; each expects its own error.
struct FrameCase
{
    const char *what;
    string bytes;
    const char *error; // in Final's error
};

static std::vector<FrameCase> FrameCases()
{
    const string func = WireVar("func", "client-OutputInfo");
    return {
        {"check byte wrong", string("\x01\x10\x00\x00\x00", 5) + string(16, 'x'),
         "partner is not a Kestrana client/server."},
        {"check byte wrong, no body follows", string("\xff\x01\x00\x00\x00", 5),
         "partner is not a Kestrana client/server."},
        {"declared length 0", WireHeader(0), "partial message read"},
        {"declared length 1", WireHeader(1) + "f", "partial message read"},
        {"declared length 0x7fffffff", WireHeader(0x7fffffffu) + func,
         "partner is not a Kestrana client/server."},
        {"declared length 0xffffffff", WireHeader(0xffffffffu) + func,
         "partner is not a Kestrana client/server."},
        {"declared length one above the largest a sender may send", WireHeader(536870911u) + func,
         "partner is not a Kestrana client/server."},
        {"header cut after 3 bytes", WireHeader(20).substr(0, 3), "Partner exited unexpectedly."},
        {"header cut after 4 bytes", WireHeader(20).substr(0, 4), "Partner exited unexpectedly."},
        {"body cut short", WireHeader(100) + func, "partial message read"},
        {"body declared 1 MB, 10 bytes sent", WireHeader(1u << 20) + func.substr(0, 10),
         "partial message read"},
        {"value length runs past the body", WireFrame(Bytes("data\0\x40\x00\x00\x00xy\0") + func),
         "partial message read"},
        {"value length 0xffffffff", WireFrame(Bytes("data\0\xff\xff\xff\xffxy\0") + func),
         "partial message read"},
        {"value length 0x7fffffff", WireFrame(func + Bytes("data\0\xff\xff\xff\x7fxy\0")),
         "partial message read"},
        {"value fills the body, no NUL after it",
         WireFrame(func + Bytes("data\0\x02\x00\x00\x00xy")), "partial message read"},
        {"name without NUL", WireFrame(func + "nonamestop"), "partial message read"},
        {"name only, NUL, no length", WireFrame(func + Bytes("data\0")), "partial message read"},
        {"length field cut", WireFrame(func + Bytes("data\0\x01\x00")), "partial message read"},
        {"body of NULs", WireFrame(string(7, '\0')), "partial message read"},
        {"message without func", WireFrame(WireVar("data", "x") + WireVar("", "pos")),
         "Required parameter 'func' not set!"},
        {"func only as a positional value", WireFrame(WireVar("", "func")),
         "Required parameter 'func' not set!"},
        {"func with a different case", WireFrame(WireVar("Func", "release")),
         "Required parameter 'func' not set!"},
    };
}

TEST(HostileFrames, BrokenFramesFailTheCommandWithoutCrashing)
{
    for (const FrameCase &c : FrameCases())
    {
        SCOPED_TRACE(c.what);
        Outcome out;
        RunAgainst(out, Answer(c.bytes));
        EXPECT_EQ(out.final, 1);
        EXPECT_NE(out.error.find(c.error), string::npos) << out.error;
        EXPECT_EQ(out.ui.finished, 1);
    }
}

// A peer that goes away at each point of the conversation: before anything,
// after the opening message, after the command, in the middle of a reply.
TEST(HostileFrames, PeerClosingAtAnyPointFailsTheCommand)
{
    const string info = WireMessageBytes({{"data", "hello"}, {"level", "1"}}, "client-OutputInfo");
    struct
    {
        const char *what;
        HostilePeer::Script script;
    } cases[] = {
        {"closes at once", [](HostileConn &) {}},
        {"closes after the opening message", [](HostileConn &c) { c.Read(); }},
        {"closes after the command", [](HostileConn &c) { c.ReadUntil("user-info"); }},
        {"closes after one reply", Answer(info)},
        {"closes inside the header of a reply", Answer(info.substr(0, 2))},
        {"closes after the header of a reply", Answer(info.substr(0, 5))},
        {"closes inside the body of a reply", Answer(info.substr(0, info.size() / 2))},
        {"closes one byte before the end of a reply", Answer(info.substr(0, info.size() - 1))},
        {"closes inside the release", Answer(info + Release.substr(0, Release.size() - 3))},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        Outcome out;
        RunAgainst(out, c.script);
        EXPECT_EQ(out.final, 1) << out.ui.All();
        EXPECT_FALSE(out.error.empty());
        EXPECT_EQ(out.ui.finished, 1);
    }
}

// Messages that are well framed but say something hostile or wrong. Each
// answers the command and is followed by a release, so that a client that
// handles it ends the command normally. `final` is Final's expected result
// (-1: either, the case only must not crash or hang); `saw` is a text that
// must reach the callback object.
struct FuncCase
{
    const char *what;
    string replies;
    int final;
    const char *saw;
};

static string Msg(const WireVars &vars, const string &func)
{
    return WireMessageBytes(vars, func);
}

static string Repeat(const string &s, int n)
{
    string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

static std::vector<FuncCase> FuncCases()
{
    std::vector<FuncCase> cases = {
        // Functions no table has, or built-ins used wrongly.
        {"unknown function", Msg({}, "client-Bogus") + Release, 1,
         "Internal function 'client-Bogus' unregistered!"},
        {"function name in the wrong case", Msg({{"data", "x"}}, "client-outputinfo") + Release, 1,
         "Fatal client error; disconnecting."},
        {"empty function name", Msg({}, "") + Release, 1, "Internal function '' unregistered!"},
        {"function name of 64 KiB", Msg({}, string(65536, 'F')) + Release, 1, "FFFFFFFF"},
        {"funcHandler named directly", Msg({}, "funcHandler") + Release, 1, "unregistered"},
        {"errorHandler named directly", Msg({}, "errorHandler") + Release, 1,
         "Fatal client error; disconnecting."},
        {"release as the first reply", Release + Msg({{"data", "late"}}, "client-OutputInfo"), 0,
         nullptr},
        {"release2 ends the command too", Msg({}, "release2"), 0, nullptr},
        {"flush1 without fseq", Msg({}, "flush1") + Release, 0, nullptr},
        {"flush1 with garbage counts",
         Msg({{"fseq", "-99999999999"}, {"rseq", "zz"}}, "flush1") + Release, 0, nullptr},
        {"flush2 nobody asked for",
         Msg({{"fseq", "99999999999"}, {"rseq", "-7"}}, "flush2") + Release, -1, nullptr},
        {"flush2 that opens a window the client never used",
         Msg({{"fseq", "-5000"}, {"rseq", "1"}}, "flush2") + Release, -1, nullptr},
        {"2000 flush1 in a row", Repeat(Msg({{"fseq", "1"}}, "flush1"), 2000) + Release, 0,
         nullptr},
        {"compress1, then plain bytes",
         Msg({}, "compress1") + Msg({{"data", "plain"}}, "client-OutputInfo"), 1, nullptr},
        {"compress2 without compress1", Msg({}, "compress2") + Release, 1, nullptr},
        {"protocol with garbage numbers",
         Msg({{"xfiles", "abc"}, {"server2", "99999999999999999999"}, {"nocase", ""}}, "protocol") +
             Release,
         0, nullptr},
        {"protocol with negative level", Msg({{"server", "-2147483648"}}, "protocol") + Release, 0,
         nullptr},

        // Output callbacks with odd values.
        {"OutputInfo without level", Msg({{"data", "plain text"}}, "client-OutputInfo") + Release,
         0, "info 0 plain text"},
        {"OutputInfo with an empty level",
         Msg({{"data", "x"}, {"level", ""}}, "client-OutputData") + Release, 0, "info"},
        {"OutputInfo without data", Msg({{"level", "1"}}, "client-OutputInfo") + Release, 1,
         "Required parameter 'data' not set!"},
        {"OutputText with NUL bytes",
         Msg({{"data", Bytes("a\0b\0c")}}, "client-OutputText") + Release, 0, "text a"},
        {"OutputBinary of 1 MiB",
         Msg({{"data", string(1 << 20, '\xee')}}, "client-OutputBinary") + Release, 0, "binary"},
        {"OutputBinary without data", Msg({}, "client-OutputBinary") + Release, 1,
         "Operation 'client-OutputBinary' failed."},
        {"OutputError counts", Msg({{"data", "bad"}}, "client-OutputError") + Release, 1,
         "error bad"},
        {"OutputError as a warning does not",
         Msg({{"data", "meh"}, {"warning", ""}}, "client-OutputError") + Release, 0, "error meh"},
        {"ErrorPause", Msg({{"data", "wait"}}, "client-ErrorPause") + Release, 0,
         "Hit return to continue..."},
        {"ErrorPause without data", Msg({}, "client-ErrorPause") + Release, 1, "'data'"},
        {"FstatInfo with only func", Msg({}, "client-FstatInfo") + Release, 0, "stat 1 "},

        // Acknowledgements and the password store.
        {"Ack with a garbage handle",
         Msg({{"confirm", "dm-Ok"}, {"handle", Bytes("\xff\0\x01zz")}}, "client-Ack") + Release, 0,
         nullptr},
        {"Ack with a 64 KiB handle",
         Msg({{"confirm", "dm-Ok"}, {"handle", string(65536, 'h')}}, "client-Ack") + Release, 0,
         nullptr},
        {"Ack with an empty confirm", Msg({{"confirm", ""}}, "client-Ack") + Release, 0, nullptr},
        {"Ack without confirm", Msg({{"handle", "h"}}, "client-Ack") + Release, 1,
         "Required parameter 'confirm' not set!"},
        {"SetPassword", Msg({{"data", "newsecret"}}, "client-SetPassword") + Release, 0, nullptr},
        {"SetPassword without data", Msg({}, "client-SetPassword") + Release, 1, "'data'"},
        {"Crypto without token", Msg({{"confirm", "dm-Login"}}, "client-Crypto") + Release, 1,
         "Required parameter 'token' not set!"},
        {"Crypto without confirm", Msg({{"token", "T0KEN"}}, "client-Crypto") + Release, 1,
         "Required parameter 'confirm' not set!"},
        {"Crypto with a 1 MiB token",
         Msg({{"token", string(1 << 20, 't')}, {"confirm", "dm-Login"}}, "client-Crypto") + Release,
         0, nullptr},

        // The file side never touches a local file for a server.
        {"OpenFile of a path outside the workspace",
         Msg({{"path", "../../../../tmp/hostile-was-here"}, {"handle", "h"}}, "client-OpenFile") +
             Release,
         1, "is not supported by this client"},
        {"DeleteFile", Msg({{"path", "/tmp/hostile-was-here"}}, "client-DeleteFile") + Release, 1,
         "no local file was changed"},
        {"Prompt without confirm", Msg({{"data", "Password: "}}, "client-Prompt") + Release, 1,
         "'confirm'"},
        {"InputData", Msg({{"confirm", "dm-Input"}}, "client-InputData") + Release, 0, nullptr},
        {"Prompt for a secret",
         Msg({{"data", "Password: "}, {"confirm", "dm-P"}, {"noecho", ""}}, "client-Prompt") +
             Release,
         0, "prompt 1 Password: "},
    };
    return cases;
}

TEST(HostileFunctions, WrongOrHostileMessagesNeverCrashAndFailWhenTheyMust)
{
    for (const FuncCase &c : FuncCases())
    {
        SCOPED_TRACE(c.what);
        Outcome out;
        RunAgainst(out, Answer(c.replies));
        if (c.final >= 0)
        {
            EXPECT_EQ(out.final, c.final) << out.error << "\n" << out.ui.All();
        }
        if (c.saw)
        {
            EXPECT_TRUE(out.ui.Saw(c.saw)) << out.ui.All();
        }
        EXPECT_EQ(out.ui.finished, 1);
    }
}

// The same messages cut at every interesting point, the peer closing there.
TEST(HostileFunctions, PeerClosingInsideEachMessageFailsTheCommand)
{
    for (const FuncCase &c : FuncCases())
    {
        // The first message only: what follows it would complete the command.
        const string &all = c.replies;
        size_t first =
            5 + (static_cast<unsigned char>(all[1]) | static_cast<unsigned char>(all[2]) << 8 |
                 static_cast<unsigned char>(all[3]) << 16);
        for (size_t cut : {size_t(1), size_t(5), size_t(6), first / 2, first - 1})
        {
            if (cut >= first)
                continue;
            SCOPED_TRACE(string(c.what) + ", cut at " + std::to_string(cut));
            Outcome out;
            RunAgainst(out, Answer(all.substr(0, cut)));
            EXPECT_EQ(out.final, 1);
            EXPECT_EQ(out.ui.finished, 1);
        }
    }
}

// A release that arrives before the command is taken as the end of the
// command's answer: the client cannot tell it from an empty answer. The
// command's real answer is then never read; nothing breaks.
TEST(HostileFunctions, ReleaseBeforeAnyCommandEndsTheCommandEmpty)
{
    Outcome out;
    RunAgainst(out,
               [](HostileConn &c)
               {
                   c.Send(Release);
                   if (c.ReadUntil("user-info"))
                       c.Send(Msg({{"data", "answer"}}, "client-OutputInfo") + Release);
               });
    EXPECT_EQ(out.final, 0) << out.error;
    EXPECT_TRUE(out.ui.events.empty()) << out.ui.All();
    EXPECT_EQ(out.ui.finished, 1);
}

// Names compare exactly, byte for byte; a function name with a NUL inside
// names no function of any table.
TEST(HostileFunctions, FunctionNameWithANulInsideIsNoFunction)
{
    Outcome out;
    RunAgainst(out, Answer(Msg({}, Bytes("release\0junk")) + Release));
    EXPECT_EQ(out.final, 1);
    EXPECT_TRUE(out.ui.Saw("unregistered")) << out.ui.All();
}

// "client-Message": the error travels as code<i>, fmt<i> and its variables.
// Code words of any value: a severity outside the five counts as fatal, so
// that garbage never reads as success.
struct MessageCase
{
    const char *what;
    WireVars vars;
    int final;
    const char *saw; // an event of the callback object
};

TEST(HostileErrors, MessageWithAnyCodeWordOrFormat)
{
    const MessageCase cases[] = {
        {"code 0", {{"code0", "0"}, {"fmt0", "zero"}}, 0, nullptr},
        {"code not a number", {{"code0", "abc"}, {"fmt0", "letters"}}, 0, nullptr},
        {"code -1", {{"code0", "-1"}, {"fmt0", "minus one"}}, 1, "handle 4 minus one"},
        {"code 4294967295",
         {{"code0", "4294967295"}, {"fmt0", "all bits"}},
         1,
         "handle 4 all bits"},
        {"code beyond any integer",
         {{"code0", "99999999999999999999"}, {"fmt0", "huge"}},
         1,
         "huge"},
        {"code with severity 5", {{"code0", "1342177280"}, {"fmt0", "five"}}, 1, "handle 4 five"},
        {"info, generic 0",
         {{"code0", "268435456"}, {"fmt0", "note %x%"}, {"x", "7"}},
         0,
         "info 0 note 7"},
        {"info, generic 1", {{"code0", "268500992"}, {"fmt0", "one"}}, 0, "info 1 one"},
        {"info, generic 255", {{"code0", "285147136"}, {"fmt0", "odd level"}}, 0, "odd level"},
        {"warning", {{"code0", "536870912"}, {"fmt0", "careful"}}, 0, "handle 2 careful"},
        {"failed", {{"code0", "805306368"}, {"fmt0", "broken"}}, 1, "handle 3 broken"},
        {"unterminated placeholder",
         {{"code0", "805306368"}, {"fmt0", "cut %name"}},
         1,
         "cut %name"},
        {"lone percent at the end", {{"code0", "805306368"}, {"fmt0", "100%"}}, 1, "100%"},
        {"placeholder of a missing variable",
         {{"code0", "805306368"}, {"fmt0", "[%nope%]"}},
         1,
         "handle 3"},
        {"unterminated alternative",
         {{"code0", "805306368"}, {"fmt0", "a[%x%|b"}, {"x", "X"}},
         1,
         "handle 3"},
        {"alternative taken", {{"code0", "805306368"}, {"fmt0", "a[<%x%>|none]z"}}, 1, "anonez"},
        {"lfmt unterminated",
         {{"code0", "805306368"}, {"fmt0", "f"}, {"lfmt0", "local %oops"}},
         1,
         "local %oops"},
        {"lfmt empty", {{"code0", "805306368"}, {"fmt0", "f"}, {"lfmt0", ""}}, 1, "handle 3"},
        {"lfmt without fmt", {{"code0", "805306368"}, {"lfmt0", "orphan"}}, 0, nullptr},
        {"code without fmt", {{"code0", "805306368"}}, 0, nullptr},
        {"code1 without code0", {{"code1", "805306368"}, {"fmt1", "second"}}, 0, nullptr},
        {"placeholder naming func",
         {{"code0", "805306368"}, {"fmt0", "%func%!"}},
         1,
         "client-Message!"},
        {"placeholder naming itself", {{"code0", "805306368"}, {"fmt0", "%fmt0%"}}, 1, "%fmt0%"},
        {"format with NUL bytes",
         {{"code0", "805306368"}, {"fmt0", Bytes("be\0fore")}},
         1,
         "handle 3 be"},
        {"no variables at all", {}, 0, nullptr},
    };
    for (const MessageCase &c : cases)
    {
        SCOPED_TRACE(c.what);
        Outcome out;
        RunAgainst(out, Answer(Msg(c.vars, "client-Message") + Release));
        EXPECT_EQ(out.final, c.final) << out.ui.All();
        if (c.saw)
        {
            EXPECT_TRUE(out.ui.Saw(c.saw)) << out.ui.All();
        }
        EXPECT_EQ(out.ui.finished, 1);
    }
}

TEST(HostileErrors, MessageWithManyMessagesKeepsEight)
{
    WireVars vars;
    for (int i = 0; i < 20; ++i)
    {
        vars.push_back({"code" + std::to_string(i), "805306368"});
        vars.push_back({"fmt" + std::to_string(i), "m" + std::to_string(i)});
    }
    Outcome out;
    RunAgainst(out, Answer(Msg(vars, "client-Message") + Release));
    EXPECT_EQ(out.final, 1);
    // Newest first: the last message took the eighth place.
    EXPECT_TRUE(out.ui.Saw("handle 3 m19\nm6\nm5\nm4\nm3\nm2\nm1\nm0")) << out.ui.All();
}

// "client-HandleError": a format-0 error in "data". Garbage of every kind
// decodes to a bounded error; a severity outside the five is fatal.
TEST(HostileErrors, FormatZeroGarbageDecodesSafely)
{
    const struct
    {
        const char *what;
        string data;
        int final;
        const char *saw;
    } cases[] = {
        {"empty", "", 0, nullptr},
        {"severity without NUL", "3", 0, nullptr},
        {"count far beyond the data",
         Bytes("3\0"
               "0\0"
               "999999999\0"),
         0, nullptr},
        {"negative count",
         Bytes("3\0"
               "0\0"
               "-4\0"),
         0, nullptr},
        {"offset outside the block",
         Bytes("3\0"
               "0\0"
               "1\0"
               "0\0"
               "99999\0"
               "4\0abc\0"),
         1, "handle 3 "},
        {"negative offset",
         Bytes("3\0"
               "0\0"
               "1\0"
               "0\0"
               "-5\0"
               "4\0abc\0"),
         1, "handle 3 "},
        {"block length negative",
         Bytes("3\0"
               "0\0"
               "1\0"
               "0\0"
               "0\0"
               "-7\0abc\0"),
         1, "handle 3"},
        {"block length beyond the data",
         Bytes("3\0"
               "0\0"
               "1\0"
               "0\0"
               "0\0"
               "900\0abc"),
         1, "handle 3 abc"},
        {"block without NUL",
         Bytes("3\0"
               "0\0"
               "1\0"
               "0\0"
               "0\0"
               "3\0abc"),
         1, "handle 3 abc"},
        {"placeholder with nothing to fill it",
         Bytes("3\0"
               "0\0"
               "1\0"
               "0\0"
               "0\0"
               "12\0can't open %s"),
         1, "handle 3 can't open "},
        {"filled placeholders",
         Bytes("3\0"
               "0\0"
               "1\0"
               "0\0"
               "0\0"
               "14\0a%xb%yc\0"
               "1\0"
               "2\0"),
         1, "handle 3 a1b2c"},
        {"percent at the very end",
         Bytes("3\0"
               "0\0"
               "1\0"
               "0\0"
               "0\0"
               "3\0ab%"),
         1, "handle 3 ab%"},
        {"severity 9",
         Bytes("9\0"
               "0\0"
               "1\0"
               "0\0"
               "0\0"
               "2\0x\0"),
         1, "handle 4 x"},
        {"severity -3",
         Bytes("-3\0"
               "0\0"
               "1\0"
               "0\0"
               "0\0"
               "2\0x\0"),
         1, "handle 4 x"},
        {"severity info",
         Bytes("1\0"
               "7\0"
               "1\0"
               "0\0"
               "0\0"
               "3\0hi\0"),
         0, "hi"},
        {"generic out of range",
         Bytes("3\0"
               "99999\0"
               "1\0"
               "0\0"
               "0\0"
               "2\0x\0"),
         1, "handle 3 x"},
        {"digits that are not digits",
         Bytes("3x\0"
               "\xff\0"
               "1\0"
               "0\0"
               "0\0"
               "2\0x\0"),
         -1, nullptr},
        {"twenty messages",
         Bytes("3\0"
               "0\0"
               "20\0") +
             Repeat(Bytes("0\0"
                          "0\0"),
                    20) +
             Bytes("2\0m\0"),
         1, "handle 3 m\nm"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        Outcome out;
        RunAgainst(out, Answer(Msg({{"data", c.data}}, "client-HandleError") + Release));
        if (c.final >= 0)
        {
            EXPECT_EQ(out.final, c.final) << out.ui.All();
        }
        if (c.saw)
        {
            EXPECT_TRUE(out.ui.Saw(c.saw)) << out.ui.All();
        }
        EXPECT_EQ(out.ui.finished, 1);
    }

    Outcome missing;
    RunAgainst(missing, Answer(Msg({}, "client-HandleError") + Release));
    EXPECT_EQ(missing.final, 1);
    EXPECT_TRUE(missing.ui.Saw("Required parameter 'data' not set!")) << missing.ui.All();
}

// A record of thousands of fields reaches OutputStat whole.
TEST(HostileErrors, FstatInfoWithThousandsOfVariables)
{
    WireVars vars;
    for (int i = 0; i < 5000; ++i)
        vars.push_back({"field" + std::to_string(i), std::to_string(i)});
    vars.push_back({"client", "last"});
    Outcome out;
    RunAgainst(out, Answer(Msg(vars, "client-FstatInfo") + Release));
    EXPECT_EQ(out.final, 0);
    EXPECT_TRUE(out.ui.Saw("stat 5002 ")) << out.ui.All();
    EXPECT_TRUE(out.ui.Saw("client=last")) << out.ui.All();
}

// One format may repeat a placeholder of a long value: a message of a few
// hundred kilobytes must not expand to gigabytes. What the placeholders
// add to one formatting is bounded (a megabyte); the rest expands to
// nothing.
TEST(HostileErrors, PlaceholdersExpandToABoundedText)
{
    const string value(65536, 'v');
    const string fmt = "<" + Repeat("%v%", 2000) + ">";
    Outcome out;
    RunAgainst(out,
               Answer(Msg({{"code0", "805306368"}, {"fmt0", fmt}, {"v", value}}, "client-Message") +
                      Release));
    EXPECT_EQ(out.final, 1);
    ASSERT_EQ(out.ui.events.size(), 1u);
    const string &shown = out.ui.events[0];
    EXPECT_EQ(shown, "handle 3 <" + Repeat(value, 16) + ">");
}

// An error of more messages than any server sends is read only up to 32 of
// them: reading each costs two linear lookups in a message the peer may have
// filled with millions of variables. The eighth place holds the last one
// read.
TEST(HostileErrors, MessageOfThousandsOfMessagesIsReadUpToABound)
{
    WireVars vars;
    for (int i = 0; i < 100000; ++i)
    {
        vars.push_back({"code" + std::to_string(i), i < 40 ? "805306368" : "1073741824"});
        vars.push_back({"fmt" + std::to_string(i), "m" + std::to_string(i)});
    }
    Outcome out;
    RunAgainst(out, Answer(Msg(vars, "client-Message") + Release));
    EXPECT_EQ(out.final, 1);
    EXPECT_TRUE(out.ui.Saw("handle 3 m31\nm6\nm5\nm4\nm3\nm2\nm1\nm0")) << out.ui.All();
}

// Growing a message's dictionary must not cost time quadratic in the number
// of its variables: a peer may send hundreds of thousands of them.
TEST(HostileErrors, RecordOfHundredsOfThousandsOfVariables)
{
    WireVars vars(300000, {"f", ""});
    vars.push_back({"client", "end"});
    Outcome out;
    RunAgainst(out, Answer(Msg(vars, "client-FstatInfo") + Release));
    EXPECT_EQ(out.final, 0);
    EXPECT_TRUE(out.ui.Saw("stat 300002 300029 client=end")) << out.ui.All();
}

// With translation active, values reach the handlers converted to the local
// character set (here ISO 8859-1); what cannot be converted is reported,
// never passed on half-converted, and a failure never turns into success.
static void Latin1(ClientApi &api)
{
    api.SetTrans(CharSetCvt::CS_ISO8859_1);
}

TEST(HostileTranslation, UnconvertibleTextIsReportedAndCounted)
{
    const string failed = "805306368";
    const struct
    {
        const char *what;
        string reply;
        const char *saw;
    } cases[] = {
        {"message whose format has a character outside the local set",
         Msg({{"code0", failed}, {"fmt0", "can't open \xe6\x97\xa5"}}, "client-Message"),
         "handle 3 can't open \xe6\x97\xa5"},
        {"message whose format is not UTF-8",
         Msg({{"code0", failed}, {"fmt0", "bad \xff\xfe"}}, "client-Message"),
         "handle 3 bad \xff\xfe"},
        {"message whose value has a character outside the local set",
         Msg({{"code0", failed}, {"fmt0", "can't open %file%"}, {"file", "\xe6\x97\xa5"}},
             "client-Message"),
         "handle 3 can't open "},
        {"information that is not UTF-8", Msg({{"data", "\xff"}}, "client-OutputInfo"),
         "No Translation for parameter 'data' value 'FF'!"},
        {"a format-0 error that is not UTF-8",
         Msg({{"data", Bytes("3\0"
                             "0\0"
                             "1\0"
                             "0\0"
                             "0\0"
                             "2\0\xff\0")}},
             "client-HandleError"),
         "No Translation for parameter 'data'"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        Outcome out;
        RunAgainst(out, Answer(c.reply + Release), "info", Latin1);
        EXPECT_EQ(out.final, 1) << out.ui.All();
        EXPECT_TRUE(out.ui.Saw(c.saw)) << out.ui.All();
    }
}

// A record is walked through the translating dictionary: each field must be
// read once, as it is (a repeated name keeps each of its values), and the
// walk must take time linear in the record's size.
TEST(HostileTranslation, RecordWalkIsLinearAndKeepsRepeatedNames)
{
    WireVars vars = {{"a", "1"}, {"a", "22"}};
    for (int i = 0; i < 100000; ++i)
        vars.push_back({"f" + std::to_string(i), ""});
    Outcome out;
    RunAgainst(out, Answer(Msg(vars, "client-FstatInfo") + Release), "info", Latin1);
    EXPECT_EQ(out.final, 0);
    // a=1, a=22, the fields, func=client-FstatInfo.
    size_t bytes = 1 + 1 + 1 + 2 + 4 + 16;
    for (int i = 0; i < 100000; ++i)
        bytes += 1 + std::to_string(i).size();
    EXPECT_TRUE(out.ui.Saw("stat 100003 " + std::to_string(bytes))) << out.ui.All();
}

// What the client sends, byte for byte.

static string Hex(const string &s)
{
    static const char digits[] = "0123456789abcdef";
    string out;
    for (unsigned char c : s)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs `command` against a peer that answers it with `replies` (release
// included as the caller wants) and gives what the peer received, with the
// client's cwd and os for building the expected identity.
struct Exchange
{
    Outcome out;
    string cwd, os;
    std::vector<WireMessage> Received() const { return out.Received(); }
};

// `setup` runs before Init, `beforeRun` between Init and Run (the opening
// message empties the outgoing one, so arguments are set after Init).
static void Converse(Exchange &x, HostilePeer::Script script, const char *command = "info",
                     void (*setup)(ClientApi &) = nullptr, void (*beforeRun)(ClientApi &) = nullptr)
{
    HostilePeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Start(std::move(script));
    ClientApi api;
    api.SetPort(peer.Address().c_str());
    SetIdentity(api);
    if (setup)
        setup(api);
    x.cwd = string(api.GetCwd().Text(), api.GetCwd().Length());
    x.os = string(api.GetOs().Text(), api.GetOs().Length());
    Error e;
    api.Init(&e);
    if (beforeRun)
        beforeRun(api);
    api.Run(command, &x.out.ui);
    x.out.final = api.Final(&e);
    x.out.error = Fmt(e);
    peer.Join();
    x.out.sessions = peer.sessions;
}

static WireVars Identity(const Exchange &x)
{
    return {{"client", "ws1"}, {"cwd", x.cwd}, {"host", "box"}, {"os", x.os}, {"user", "bob"}};
}

TEST(HostileWire, OpeningMessageIsTheWorkedExample)
{
    Exchange x;
    Converse(x, Answer(Release));
    ASSERT_GE(x.Received().size(), 1u);
    // cmpfile = "", client = "54", func = "protocol": 50 bytes.
    EXPECT_EQ(Hex(x.Received()[0].frame), "2d2d000000"
                                          "636d7066696c65000000000000"
                                          "636c69656e74000200000035340"
                                          "0"
                                          "66756e6300080000007072"
                                          "6f746f636f6c00");

    Exchange tagged;
    Converse(tagged, Answer(Release), "info",
             [](ClientApi &api)
             {
                 api.SetProtocol("tag", "");
                 api.SetProtocolV("api=99");
             });
    ASSERT_GE(tagged.Received().size(), 1u);
    EXPECT_EQ(Hex(tagged.Received()[0].frame),
              Hex(WireMessageBytes({{"cmpfile", ""}, {"client", "54"}, {"tag", ""}, {"api", "99"}},
                                   "protocol")));
}

TEST(HostileWire, CommandMessageCarriesArgumentsThenIdentityInOrder)
{
    const struct
    {
        const char *what;
        const char *command;
        void (*setup)(ClientApi &);
        void (*beforeRun)(ClientApi &);
        WireVars before, after; // around the identity: arguments; unicode
        const char *language;
    } cases[] = {
        {"plain", "info", nullptr, nullptr, {}, {}, nullptr},
        {"null command is help", nullptr, nullptr, nullptr, {}, {}, nullptr},
        {"arguments first",
         "fstat",
         nullptr,
         [](ClientApi &api)
         {
             char a0[] = "//depot/foo", a1[] = "-x";
             char *argv[] = {a0, a1};
             api.SetArgv(2, argv);
         },
         {{"", "//depot/foo"}, {"", "-x"}},
         {},
         nullptr},
        {"language after host",
         "info",
         [](ClientApi &api) { api.SetLanguage("fr"); },
         nullptr,
         {},
         {},
         "fr"},
        {"unicode last when translating", "info", Latin1, nullptr, {}, {{"unicode", ""}}, nullptr},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        const string func = string("user-") + (c.command ? c.command : "help");
        Exchange x;
        Converse(
            x,
            [func](HostileConn &conn)
            {
                if (conn.ReadUntil(func))
                    conn.Send(Release);
            },
            c.command, c.setup, c.beforeRun);
        EXPECT_EQ(x.out.final, 0) << x.out.error;
        ASSERT_GE(x.Received().size(), 2u);
        WireVars vars = c.before;
        for (const auto &v : Identity(x))
        {
            vars.push_back(v);
            if (v.first == "host" && c.language)
                vars.push_back({"language", c.language});
        }
        vars.insert(vars.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(Hex(x.Received()[1].frame), Hex(WireMessageBytes(vars, func)));
        EXPECT_EQ(x.out.Funcs(), (std::vector<string>{"protocol", func, "release2"}));
    }
}

TEST(HostileWire, Flush2EchoesTheCountsAndRelease2EndsTheConnection)
{
    Exchange x;
    Converse(x, Answer(Msg({{"fseq", "123"}, {"data", "zzz"}, {"rseq", "45"}, {"other", "x"}},
                           "flush1") +
                       Msg({}, "flush1") + Release));
    EXPECT_EQ(x.out.final, 0) << x.out.error;
    ASSERT_EQ(x.Received().size(), 5u);
    EXPECT_EQ(Hex(x.Received()[2].frame),
              Hex(WireMessageBytes({{"fseq", "123"}, {"rseq", "45"}, {"other", "x"}}, "flush2")));
    EXPECT_EQ(Hex(x.Received()[3].frame), Hex(WireMessageBytes({}, "flush2")));
    EXPECT_EQ(Hex(x.Received()[4].frame), Hex(WireMessageBytes({}, "release2")));
}

// The crypto answer: MD5 of the token followed by the MD5 of the password,
// in upper-case hexadecimal (MD5("secret") = 5EBE2294ECD0E0F08EAB7690D2A6EE69,
// MD5("T0KEN5EBE...E69") = 2B101FC8A6B83BB3689D24ACB55C7F00).
TEST(HostileWire, CryptoAnswerIsExact)
{
    const string answer = "2B101FC8A6B83BB3689D24ACB55C7F00";
    const string challenge = Msg({{"token", "T0KEN"}, {"confirm", "dm-Login"}}, "client-Crypto");
    const struct
    {
        const char *what;
        void (*setup)(ClientApi &);
        string replies;
        string token;
    } cases[] = {
        {"password in clear", [](ClientApi &api) { api.SetPassword("secret"); }, challenge, answer},
        {"password as its digest",
         [](ClientApi &api) { api.SetPassword("5EBE2294ECD0E0F08EAB7690D2A6EE69"); }, challenge,
         answer},
        {"password stored by the server", [](ClientApi &api) { api.SetPassword("other"); },
         Msg({{"data", "secret"}}, "client-SetPassword") + challenge, answer},
        {"password hashed in the server's character set",
         [](ClientApi &api)
         {
             Latin1(api);
             api.SetPassword("s\xe9"
                             "cret");
         },
         challenge, "3336128D66CDB7FF92416A2E4B2CE5B1"},
        {"no password",
         [](ClientApi &api)
         {
             unsetenv("ZQPASSWD");
             api.SetPassword("");
         },
         challenge, ""},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        Exchange x;
        const string replies = c.replies;
        Converse(
            x,
            [replies](HostileConn &conn)
            {
                if (conn.ReadUntil("user-info"))
                    conn.Send(replies);
                if (conn.ReadUntil("dm-Login"))
                    conn.Send(Release);
            },
            "info", c.setup);
        EXPECT_EQ(x.out.final, 0) << x.out.error << x.out.ui.All();
        ASSERT_EQ(x.Received().size(), 4u);
        EXPECT_EQ(Hex(x.Received()[2].frame),
                  Hex(WireMessageBytes({{"token", c.token}}, "dm-Login")));
    }
}

// client-Ack answers with the function the server named: for servers of
// level 5 or less the identity first, then the received variables except
// "data" up to "func".
TEST(HostileWire, AckAnswerIsExact)
{
    const string ack =
        Msg({{"confirm", "dm-Ok"}, {"data", "d"}, {"x", "1"}, {"handle", Bytes("\xff\0h")}},
            "client-Ack");
    const WireVars copied = {{"confirm", "dm-Ok"}, {"x", "1"}, {"handle", Bytes("\xff\0h")}};
    for (bool modern : {false, true})
    {
        SCOPED_TRACE(modern ? "server level 6" : "server level 0");
        const string replies = (modern ? Msg({{"server2", "6"}}, "protocol") : string()) + ack;
        Exchange x;
        Converse(x,
                 [replies](HostileConn &conn)
                 {
                     if (conn.ReadUntil("user-info"))
                         conn.Send(replies);
                     if (conn.ReadUntil("dm-Ok"))
                         conn.Send(Release);
                 });
        EXPECT_EQ(x.out.final, 0) << x.out.error;
        ASSERT_EQ(x.Received().size(), 4u);
        WireVars vars = modern ? WireVars() : Identity(x);
        vars.insert(vars.end(), copied.begin(), copied.end());
        EXPECT_EQ(Hex(x.Received()[2].frame), Hex(WireMessageBytes(vars, "dm-Ok")));
    }
}

// The compression switch: the client answers "compress1" with "compress2"
// before it compresses, decompresses what follows, and a second
// "compress1" is answered again without switching twice.
TEST(HostileWire, CompressionSwitchEvenTwice)
{
    Exchange x;
    Converse(x,
             [](HostileConn &c)
             {
                 if (!c.ReadUntil("user-info"))
                     return;
                 c.Send(Msg({}, "compress1"));
                 c.StartSendDeflate();
                 c.Send(Msg({{"data", "squeezed"}}, "client-OutputInfo") + Msg({}, "compress1") +
                        Msg({{"data", string(100000, 'z')}}, "client-OutputText") + Release);
                 WireMessage m;
                 if (!c.Read(&m) || m.func != "compress2")
                     return;
                 c.StartRecvInflate();
             });
    EXPECT_EQ(x.out.final, 0) << x.out.error;
    EXPECT_TRUE(x.out.ui.Saw("info 0 squeezed")) << x.out.ui.All();
    EXPECT_TRUE(x.out.ui.Saw("text zzzz")) << x.out.ui.All();
    ASSERT_EQ(x.Received().size(), 5u);
    EXPECT_EQ(Hex(x.Received()[2].frame), Hex(WireMessageBytes({}, "compress2")));
    EXPECT_EQ(x.out.Funcs(),
              (std::vector<string>{"protocol", "user-info", "compress2", "compress2", "release2"}));
}

// Sends standard output and standard error to a temporary file and reads
// standard input from /dev/null while it lives, so that the default
// callbacks can print (and prompt) without a terminal.
class QuietStdio
{
public:
    QuietStdio() : sink(tmpfile())
    {
        fflush(stdout);
        fflush(stderr);
        for (int fd = 0; fd < 3; ++fd)
            saved[fd] = dup(fd);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
        clearerr(stdin);
        if (sink)
        {
            dup2(fileno(sink), 1);
            dup2(fileno(sink), 2);
        }
    }
    ~QuietStdio()
    {
        fflush(stdout);
        fflush(stderr);
        for (int fd = 0; fd < 3; ++fd)
        {
            dup2(saved[fd], fd);
            close(saved[fd]);
        }
        clearerr(stdin);
        if (sink)
            fclose(sink);
    }

private:
    FILE *sink;
    int saved[3];
};

// Random conversations from a deterministic generator with fixed seeds:
// mostly well-framed messages of the protocol's own functions and variables
// with random values, some of them corrupted, cut short or replaced by raw
// random bytes. The client must survive every one, finish the command, and
// succeed only where a release reached it.
class HostileGenerator
{
public:
    explicit HostileGenerator(unsigned seed) : rng(seed) {}

    // One answer to the command; `released` tells whether it holds an
    // intact release (the only way a command may end in success).
    string Conversation(bool *released)
    {
        *released = false;
        string out;
        int messages = Below(7);
        for (int i = 0; i < messages; ++i)
        {
            string m = Message();
            switch (Below(20))
            {
            case 0:
            case 1:
            case 2:
                if (!m.empty())
                    m[Below(static_cast<int>(m.size()))] ^= static_cast<char>(1 + Below(255));
                out += m;
                break;
            case 3:
            case 4:
                out += m.substr(0, Below(static_cast<int>(m.size())));
                return out; // the peer closes inside it
            case 5:
                out += RandomBytes(Below(64));
                break;
            case 6:
                out += WireHeader(static_cast<unsigned>(rng())) + RandomBytes(Below(32));
                break;
            default:
                out += m;
                break;
            }
        }
        if (Below(2))
        {
            out += Release;
            *released = true;
        }
        return out;
    }

private:
    int Below(int n) { return n > 0 ? static_cast<int>(rng() % static_cast<unsigned>(n)) : 0; }

    template <size_t N> const char *Pick(const char *const (&list)[N]) { return list[Below(N)]; }

    string RandomBytes(int n)
    {
        string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(rng());
        return s;
    }

    string Value()
    {
        static const char *const formats[] = {
            "%data%",    "%%",     "%",        "[%x%|y]", "[%x%",
            "a%code0%b", "%fmt0%", "%lfmt0%%", "[|]",     "[%%|%]",
        };
        switch (Below(8))
        {
        case 0:
            return std::to_string(static_cast<int>(rng()));
        case 1:
            return Pick(formats);
        case 2:
            return RandomBytes(Below(40));
        case 3:
            return "";
        case 4:
        {
            // A format-0 error, roughly right.
            string s = std::to_string(Below(6)) + '\0' + std::to_string(Below(300)) + '\0';
            int n = Below(12);
            s += std::to_string(n) + '\0';
            for (int i = 0; i < n; ++i)
                s += std::to_string(rng()) + '\0' + std::to_string(Below(40) - 5) + '\0';
            string block = RandomBytes(Below(30)) + '\0' + "%s" + '\0';
            return s + std::to_string(static_cast<int>(block.size()) - Below(4)) + '\0' + block;
        }
        case 5:
            return std::to_string(Below(16) << 28 | Below(256) << 16);
        default:
            return string(Pick(formats)) + RandomBytes(Below(8));
        }
    }

    string Message()
    {
        static const char *const funcs[] = {
            "client-Message",
            "client-Message",
            "client-HandleError",
            "client-OutputInfo",
            "client-OutputData",
            "client-OutputText",
            "client-OutputBinary",
            "client-OutputError",
            "client-FstatInfo",
            "client-Ack",
            "client-Crypto",
            "client-SetPassword",
            "client-ErrorPause",
            "client-Prompt",
            "client-InputData",
            "client-OpenFile",
            "client-WriteFile",
            "client-CloseFile",
            "client-CheckFile",
            "client-ScanDir",
            "protocol",
            "flush1",
            "flush2",
            "compress1",
            "compress2",
            "release2",
            "funcHandler",
            "errorHandler",
            "client-Nothing",
            "",
        };
        static const char *const names[] = {
            "data",  "level",   "code0",   "fmt0",   "lfmt0",  "code1", "fmt1",   "code2",   "fmt2",
            "token", "confirm", "decline", "handle", "fseq",   "rseq",  "trans",  "warning", "path",
            "type",  "xfiles",  "server2", "server", "nocase", "x",     "noecho", "",        "func",
        };
        string func = Pick(funcs);
        WireVars vars;
        int n = Below(9);
        for (int i = 0; i < n; ++i)
            vars.push_back({Pick(names), Value()});
        // A release2 would be a release: keep the bookkeeping honest.
        if (func == "release2" || func.empty())
            func = "client-Nothing";
        return Msg(vars, func);
    }

    std::mt19937 rng;
};

// Runs `count` conversations of the generator seeded with `seed` and
// describes each one the client got wrong.
static std::vector<string> Fuzz(unsigned seed, int count)
{
    HostileGenerator gen(seed);
    std::vector<string> plans(count);
    std::vector<bool> released(count);
    for (int k = 0; k < count; ++k)
    {
        bool r;
        plans[k] = gen.Conversation(&r);
        released[k] = r;
    }

    std::vector<string> wrong;
    HostilePeer peer;
    if (!peer.Listening())
        return {"the peer cannot listen"};
    // Every fourth conversation is compressed after a "compress1".
    int next = 0;
    peer.Start(
        [&plans, &next](HostileConn &c)
        {
            bool compressed = next % 4 == 3;
            const string &plan = plans[next++];
            if (!c.ReadUntil("user-info"))
                return;
            if (compressed)
            {
                c.Send(Msg({}, "compress1"));
                c.StartSendDeflate();
            }
            c.Send(plan);
        },
        count);

    for (int k = 0; k < count; ++k)
    {
        HostileUser ui;
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        SetIdentity(api);
        Error e;
        api.Init(&e);
        if (e.Test())
        {
            wrong.push_back("Init failed: " + Fmt(e));
            break;
        }
        api.Run("info", &ui);
        int result = api.Final(&e);
        if (ui.finished != 1 || (result != 0 && result != 1) || (!released[k] && result != 1))
            wrong.push_back("seed " + std::to_string(seed) + ", conversation " + std::to_string(k) +
                            ": result " + std::to_string(result) + ", finished " +
                            std::to_string(ui.finished) + ", sent " + Hex(plans[k]) + "\n" +
                            ui.All());
    }
    peer.Join();
    return wrong;
}

TEST(HostileFuzz, RandomConversationsNeverCrashAndSucceedOnlyWhenReleased)
{
    for (unsigned seed : {1u, 20261221u, 0xdecafbadu})
    {
        std::vector<string> wrong = Fuzz(seed, 1000);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong; the first: " << wrong[0];
    }
}

// The same with every trace line of the kit switched on, so that the trace
// code sees hostile names and values too.
TEST(HostileFuzz, RandomConversationsWithEveryTraceOn)
{
    std::vector<string> wrong;
    {
        QuietStdio quiet;
        zqdebug.SetLevel("9");
        wrong = Fuzz(77, 300);
        zqdebug.SetLevel("0");
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong; the first: " << wrong[0];
}

// The kit's own default callbacks (a plain ClientUser) print and prompt;
// they must survive the same hostile messages.
TEST(HostileFunctions, DefaultCallbacksSurviveHostileMessages)
{
    std::vector<std::pair<string, int>> results;
    const std::vector<FuncCase> cases = FuncCases();
    {
        QuietStdio quiet;
        for (const FuncCase &c : cases)
        {
            HostilePeer peer;
            if (!peer.Listening())
                break;
            peer.Start(Answer(c.replies));
            ClientUser ui;
            ClientApi api;
            api.SetPort(peer.Address().c_str());
            SetIdentity(api);
            Error e;
            api.Init(&e);
            api.Run("info", &ui);
            results.push_back({c.what, api.Final(&e)});
            peer.Join();
        }
    }
    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        // The default prompts meet end of input, which fails the command.
        const string what = cases[i].what;
        int expected = what == "ErrorPause" || what == "Prompt for a secret" ? 1 : cases[i].final;
        if (expected >= 0)
        {
            EXPECT_EQ(results[i].second, expected);
        }
    }
}

// The format-0 and format-2 decoders fed random and truncated bytes: every
// result formats, copies and encodes again without reading outside its
// input (format 2 reaches no handler of the client, but it decodes what a
// peer sends all the same).
TEST(HostileErrors, DecodersOfRandomBytes)
{
    std::mt19937 rng(8472);
    auto bytes = [&rng](int n)
    {
        string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(rng() % 4 ? rng() % 16 : rng());
        return s;
    };
    // A well-formed start makes the decoders go deeper than pure noise.
    Error sample;
    sample.Set(E_FAILED, "can't %op% %path%: 50%%") << "open"
                                                    << "/tmp/x";
    StrBuf zero, two;
    sample.Marshall0(zero);
    sample.Marshall2(two);
    const string seeds[] = {string(zero.Text(), zero.Length()), string(two.Text(), two.Length())};

    for (int i = 0; i < 4000; ++i)
    {
        string data;
        switch (i % 4)
        {
        case 0:
            data = bytes(static_cast<int>(rng() % 64));
            break;
        case 1:
        case 2:
        {
            data = seeds[i % 2];
            for (int flips = 1 + rng() % 4; flips > 0; --flips)
                data[rng() % data.size()] = static_cast<char>(rng());
            break;
        }
        default:
            data = seeds[rng() % 2].substr(0, rng() % seeds[0].size());
            break;
        }
        // Exactly the bytes, in storage of exactly that size, so that the
        // sanitizer sees any read past them.
        std::unique_ptr<char[]> exact(new char[data.size() ? data.size() : 1]);
        memcpy(exact.get(), data.data(), data.size());
        StrRef in(exact.get(), static_cast<int>(data.size()));
        for (int format : {0, 2})
        {
            Error e;
            if (format == 0)
                e.UnMarshall0(in);
            else
                e.UnMarshall2(in);
            StrBuf text, again;
            e.Fmt(text, EF_NEWLINE);
            Error copy = e;
            copy.Fmt(text, EF_INDENT);
            copy.Marshall0(again);
            copy.Marshall2(again);
            EXPECT_LE(e.GetSeverity(), E_FATAL);
        }
    }
}

// A peer that acknowledges bytes the client never sent ("flush2" with a
// negative "fseq") tries to open a flow-control window that would make the
// client's next invoke (the "release2" of Final) wait and dispatch. Any
// callback dispatched after every command has finished must reach no
// callback object of a finished command: those may be gone. (Both the
// window and the ring are guarded; this checks the pair.)
TEST(HostileFunctions, CallbackAfterEveryCommandFinishedReachesNoFinishedCommand)
{
    HostilePeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Start(
        [](HostileConn &c)
        {
            for (int i = 0; i < 3; ++i)
                if (c.ReadUntil("user-info"))
                    c.Send(Release);
            if (!c.ReadUntil("user-info"))
                return;
            c.Send(Msg({{"fseq", "-5000"}, {"rseq", "1"}}, "flush2") + Release);
            if (c.ReadUntil("release2"))
                c.Send(Msg({{"data", "after the end"}}, "client-OutputInfo") + Release);
        });
    ClientApi api;
    api.SetPort(peer.Address().c_str());
    SetIdentity(api);
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // Four commands fill the ring once; each callback object is gone after
    // its command.
    for (int i = 0; i < 4; ++i)
    {
        std::unique_ptr<HostileUser> ui(new HostileUser);
        api.Run("info", ui.get());
        EXPECT_EQ(ui->finished, 1);
    }
    HostileUser late;
    api.SetUi(&late);
    {
        QuietStdio quiet; // the default callbacks may print the late text
        api.Final(&e);
    }
    peer.Join();
}

// The built-in "exit" ends the process of whoever receives it. A server
// must not be able to end the process of an application that uses the kit:
// to the client, "exit" should be a function it does not carry out.
TEST(HostileFunctions, ServerCannotEndTheClientProcess)
{
    EXPECT_EXIT(
        {
            Outcome out;
            RunAgainst(out, Answer(Msg({}, "exit") + Release));
            exit(out.final == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Pipelined commands against a server that miscounts its releases: every
// callback object is finished exactly once, and a server that goes away in
// the middle fails the commands still outstanding.
TEST(HostileFunctions, PipelinedCommandsAgainstMiscountedReleases)
{
    const struct
    {
        const char *what;
        string answers; // to the three pipelined commands, sent at once
        int final;
    } cases[] = {
        {"one release each", Release + Release + Release, 0},
        {"a release too many", Release + Release + Release + Release, 0},
        {"the first answer released twice",
         Release + Release + Msg({{"data", "x"}}, "client-OutputInfo") + Release, 0},
        {"the last release missing", Release + Release, 1},
        {"closes after the first", Release, 1},
        {"garbage after the first", Release + WireHeader(5) + "junk!", 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        HostilePeer peer;
        ASSERT_TRUE(peer.Listening());
        const string answers = c.answers;
        peer.Start(
            [answers](HostileConn &conn)
            {
                if (conn.ReadUntil("user-info"))
                    conn.Send(Release);
                if (conn.ReadUntil("user-c"))
                    conn.Send(answers);
            });
        ClientApi api;
        api.SetPort(peer.Address().c_str());
        SetIdentity(api);
        Error e;
        api.Init(&e);
        HostileUser first, a, b, cc;
        api.Run("info", &first); // the ring is ready after one command
        api.RunTag("a", &a);
        api.RunTag("b", &b);
        api.RunTag("c", &cc);
        api.WaitTag();
        int final = api.Final(&e);
        peer.Join();
        EXPECT_EQ(final, c.final) << Fmt(e);
        for (HostileUser *ui : {&first, &a, &b, &cc})
            EXPECT_EQ(ui->finished, 1);
    }
}

// Under translation the identity that travels through the translating
// dictionary (client, cwd, user) is sent in UTF-8; host and os go as they
// are.
TEST(HostileWire, TranslatedIdentityIsSentInUtf8)
{
    Exchange x;
    Converse(x, Answer(Release), "info",
             [](ClientApi &api)
             {
                 Latin1(api);
                 api.SetClient("w\xe9");
                 api.SetUser("b\xe9");
                 api.SetHost("h\xe9");
             });
    EXPECT_EQ(x.out.final, 0) << x.out.error;
    ASSERT_GE(x.Received().size(), 2u);
    EXPECT_EQ(Hex(x.Received()[1].frame), Hex(WireMessageBytes({{"client", "w\xc3\xa9"},
                                                                {"cwd", x.cwd},
                                                                {"host", "h\xe9"},
                                                                {"os", x.os},
                                                                {"user", "b\xc3\xa9"},
                                                                {"unicode", ""}},
                                                               "user-info")));
}

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_ASAN 1
#endif
#endif

// Limits this process's address space to what it uses now plus `extra`
// bytes, so that a test run in a child can show what a message costs.
static void LimitAddressSpace(rlim_t extra)
{
    long pages = 0;
    if (FILE *f = fopen("/proc/self/statm", "r"))
    {
        if (fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + extra;
    setrlimit(RLIMIT_AS, &limit);
}

// The memory a frame costs must follow the bytes that arrive, not the
// length the peer declares: five bytes announcing 512 MB must not make the
// client reserve 512 MB. Checked in a child whose address space is limited
// to what it uses plus 256 MB (not under the address sanitizer, which
// reserves far more address space than that).
TEST(HostileFrames, DeclaredLengthCostsNoMemoryBeforeTheBytesArrive)
{
#ifdef HOSTILE_ASAN
    GTEST_SKIP() << "address-space limits do not work under the address sanitizer";
#endif
    EXPECT_EXIT(
        {
            LimitAddressSpace(256u << 20);
            Outcome out;
            RunAgainst(out, Answer(WireHeader(536870910u) + WireVar("func", "release")));
            exit(out.final == 1 && out.error.find("partial message read") != string::npos ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A server started as a command ("rsh:") that is not a server at all: one
// that says nothing, one that cannot be run, one that writes zeros, text or
// the client's own messages back. Each fails the command; none hangs.
TEST(HostileFrames, CommandThatIsNoServer)
{
    const struct
    {
        const char *port;
        const char *error; // in Final's error, or null
        const char *saw;   // reaching the callback object, or null
    } cases[] = {
        // End of stream, or a reset when the child leaves the client's
        // opening message unread.
        {"rsh:true", nullptr, nullptr},
        {"rsh:/nonexistent/zq-server", nullptr, nullptr},
        // A child that wrote its zeros and left could reset the client's
        // first write before the zeros are read; one that never stops
        // writing is still there when the client writes.
        {"rsh:cat /dev/zero", "partial message read", nullptr},
        {"rsh:yes", "partner is not a Kestrana client/server.", nullptr},
        {"rsh:cat", nullptr, "Internal function 'user-info' unregistered!"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.port);
        HostileUser ui;
        ClientApi api;
        api.SetPort(c.port);
        SetIdentity(api);
        Error e;
        api.Init(&e);
        api.Run("info", &ui);
        EXPECT_EQ(api.Final(&e), 1);
        // The reflecting peer fails the command through the error handler
        // (counted, the connection sound), the others through the
        // connection (in e).
        if (c.saw)
        {
            EXPECT_FALSE(e.Test()) << Fmt(e);
        }
        else
        {
            EXPECT_TRUE(e.Test());
        }
        if (c.error)
        {
            EXPECT_NE(Fmt(e).find(c.error), string::npos) << Fmt(e);
        }
        if (c.saw)
        {
            EXPECT_TRUE(ui.Saw(c.saw)) << ui.All();
        }
        EXPECT_EQ(ui.finished, 1);
    }
}

// A peer acknowledges only what was sent: an acknowledgement of bytes never
// sent, or a negative one, must not open a window that makes the client's
// "release2" wait for the peer (a silent peer would hang Final) nor drive
// the counts past the int range.
TEST(HostileFunctions, AcknowledgementOfBytesNeverSentChangesNothing)
{
    for (const char *fseq : {"-5000", "-2147483648", "2147483647"})
    {
        SCOPED_TRACE(fseq);
        const string bogus = Msg({{"fseq", fseq}, {"rseq", "1"}}, "flush2");
        Outcome out;
        RunAgainst(out,
                   [bogus](HostileConn &c)
                   {
                       if (c.ReadUntil("user-info"))
                           c.Send(bogus + Release);
                       c.ReadUntil("release2");
                   });
        EXPECT_EQ(out.final, 0) << out.error;
        EXPECT_EQ(out.Funcs(), (std::vector<string>{"protocol", "user-info", "release2"}));
    }
}

// A record field whose value cannot be converted must not end the walk of
// the record: the fields after it would be lost without a word (the
// map-state tool would miss a workspace's MapState that way).
TEST(HostileTranslation, UnconvertibleFieldDoesNotHideTheRestOfTheRecord)
{
    Outcome out;
    RunAgainst(out,
               Answer(Msg({{"bad", "\xff\xfe"}, {"MapState", "0"}, {"client", "end"}},
                          "client-FstatInfo") +
                      Release),
               "info", Latin1);
    // bad, MapState, client and func.
    EXPECT_TRUE(out.ui.Saw("stat 4 ")) << out.ui.All();
}

// Compression multiplies what a peer's bytes cost: a frame of 100 MB of
// zero bytes deflates to about 100 KB, and parses into some 17 million
// empty positional values, 16 bytes of table each. What one message may
// cost must stay within a small multiple of its body. Checked in a child
// whose address space is limited to what it uses plus 400 MB.
TEST(HostileFrames, CompressedFrameOfEmptyValuesCostsLittleMoreThanItsBody)
{
#ifdef HOSTILE_ASAN
    GTEST_SKIP() << "address-space limits do not work under the address sanitizer";
#endif
    EXPECT_EXIT(
        {
            LimitAddressSpace(400u << 20);
            Outcome out;
            RunAgainst(out,
                       [](HostileConn &c)
                       {
                           if (!c.ReadUntil("user-info"))
                               return;
                           c.Send(Msg({}, "compress1"));
                           c.StartSendDeflate();
                           const unsigned size = 100u << 20;
                           c.Send(WireHeader(size));
                           const string zeros(1 << 20, '\0');
                           for (unsigned i = 0; i < size / zeros.size(); ++i)
                               c.Send(zeros);
                       });
            exit(out.final == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}
