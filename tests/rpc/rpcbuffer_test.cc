// Message bodies: the encoding of variables, parsing, and parsing bodies
// that a hostile peer made up.

#include "stdhdrs.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debug.h"
#include "error.h"
#include "msgrpc.h"
#include "rpcbuffer.h"
#include "netfakes.h"
#include "rpcpeer.h"
#include "rpctrans.h"

static std::string Bytes(const StrPtr &s)
{
    return std::string(s.Text(), s.Length());
}

static StrRef Ref(const std::string &s)
{
    return StrRef(s.data(), static_cast<int>(s.size()));
}

// Fills a receive buffer with `body` and parses it.
static void ParseBody(RpcRecvBuffer &recv, const std::string &body, Error *e)
{
    recv.GetBody()->Set(body.data(), static_cast<int>(body.size()));
    recv.Parse(e);
}

TEST(RpcSendBuffer, EncodesEachVariableAsNameZeroLengthValueZero)
{
    struct Case
    {
        std::string name, value, wire;
    } cases[] = {
        {"cmpfile", "", std::string("cmpfile\0\0\0\0\0\0", 13)},
        {"client", "54",
         std::string("client\0\x02\0\0\0"
                     "54\0",
                     14)},
        // A positional value: the empty name.
        {"", "//depot/foo", std::string("\0\x0b\0\0\0//depot/foo\0", 17)},
        {"v", std::string("a\0b", 3), std::string("v\0\x03\0\0\0a\0b\0", 10)},
        {"big", std::string(300, 'x'),
         std::string("big\0\x2c\x01\0\0", 8) + std::string(300, 'x') + std::string(1, '\0')},
    };
    for (const Case &c : cases)
    {
        RpcSendBuffer send;
        send.SetVar(Ref(c.name), Ref(c.value));
        EXPECT_EQ(Bytes(*send.GetBody()), c.wire) << "name '" << c.name << "'";
        EXPECT_EQ(static_cast<int>(c.name.size() + c.value.size() + 6), send.GetLength());
        EXPECT_FALSE(send.IsOpen());
    }
}

// A value may be a view of the body being built (its storage moves as it
// grows): it is appended as it was when SetVar was called.
TEST(RpcSendBuffer, AValueTakenFromTheBodyItselfIsCopiedWhole)
{
    RpcSendBuffer send;
    send.SetVar(StrRef("a"), StrRef("xyz"));
    std::string expect = Bytes(*send.GetBody());
    for (int i = 0; i < 6; ++i)
    {
        std::string before = Bytes(*send.GetBody());
        send.SetVar(StrRef("b"), StrRef(*send.GetBody()));
        expect = before + RpcVar("b", before);
        ASSERT_EQ(expect, Bytes(*send.GetBody())) << i;
    }
}

TEST(RpcSendBuffer, MakeVarLetsTheCallerAppendInPlaceAndBackPatchesTheLength)
{
    RpcSendBuffer send;
    StrBuf *body = send.MakeVar(StrRef("data"));
    EXPECT_TRUE(send.IsOpen());
    body->Append("abc");
    body->Append("de");
    // Opening the next variable closes the open one.
    send.MakeVar(StrRef("x"))->Append("1");
    send.CloseVar();
    send.CloseVar(); // nothing open: no effect

    EXPECT_EQ(Bytes(*send.GetBody()), std::string("data\0\x05\0\0\0abcde\0x\0\x01\0\0\0"
                                                  "1\0",
                                                  23));

    send.Clear();
    EXPECT_EQ(0, send.GetLength());
    EXPECT_FALSE(send.IsOpen());
}

TEST(RpcRecvBuffer, ParsesNamedAndPositionalValuesInOrder)
{
    RpcSendBuffer send;
    send.SetVar(StrRef(""), StrRef("arg0"));
    send.SetVar(StrRef("a"), StrRef("1"));
    send.SetVar(StrRef("nul"), StrRef("x\0y", 3));
    send.SetVar(StrRef(""), StrRef("arg1"));
    send.SetVar(StrRef("a"), StrRef("2"));
    send.SetVar(StrRef("func"), StrRef("f"));

    RpcRecvBuffer recv;
    Error e;
    ParseBody(recv, Bytes(*send.GetBody()), &e);
    ASSERT_FALSE(e.Test());

    // The first of a repeated name wins; zero bytes inside a value stay.
    ASSERT_NE(nullptr, recv.GetVar(StrRef("a")));
    EXPECT_EQ("1", Bytes(*recv.GetVar(StrRef("a"))));
    EXPECT_EQ(std::string("x\0y", 3), Bytes(*recv.GetVar(StrRef("nul"))));
    EXPECT_EQ(nullptr, recv.GetVar(StrRef("A")));

    StrRef name, value;
    std::string order;
    for (int i = 0; recv.GetVar(i, name, value); ++i)
        order += Bytes(name) + "=" + Bytes(value).substr(0, 1) + ";";
    EXPECT_EQ("a=1;nul=x;a=2;func=f;", order);

    ASSERT_EQ(2, recv.GetArgc());
    EXPECT_EQ("arg0", Bytes(recv.GetArgv()[0]));
    EXPECT_EQ("arg1", Bytes(*recv.GetArgi(1)));
    EXPECT_EQ(nullptr, recv.GetArgi(2));
    EXPECT_EQ(nullptr, recv.GetArgi(-1));

    // A new parse starts afresh.
    ParseBody(recv, RpcVar("only", "v"), &e);
    EXPECT_EQ(0, recv.GetArgc());
    EXPECT_EQ(nullptr, recv.GetVar(StrRef("a")));
    EXPECT_EQ("v", Bytes(*recv.GetVar(StrRef("only"))));
}

TEST(RpcSendBuffer, CopyVarsSkipsDataAndStopsAtFunc)
{
    RpcRecvBuffer recv;
    Error e;
    ParseBody(recv,
              RpcVar("", "pos") + RpcVar("fseq", "701") + RpcVar("data", "d") +
                  RpcVar("rseq", "5") + RpcVar("func", "flush1") + RpcVar("after", "x"),
              &e);

    RpcSendBuffer send;
    send.CopyVars(&recv);
    EXPECT_EQ(RpcVar("fseq", "701") + RpcVar("rseq", "5"), Bytes(*send.GetBody()));
}

// Bodies no sender makes.  Each stops the parse with MsgRpc::Read at the bad
// variable and keeps the ones before it.
TEST(RpcRecvBuffer, StopsAtAVariableThatDoesNotFitTheBody)
{
    const std::string good = RpcVar("a", "1");
    struct Case
    {
        const char *what;
        std::string body;
    } cases[] = {
        {"name without its zero byte", good + "abc"},
        {"length field cut off", good + std::string("b\0\x01\0", 4)},
        {"value runs past the end", good + std::string("b\0\x0a\0\0\0xyz\0", 10)},
        {"value without its zero byte", good + std::string("b\0\x03\0\0\0xyz", 9)},
        {"length near 2^32", good + std::string("b\0\xff\xff\xff\xff"
                                                "abc",
                                                9)},
        {"length of exactly what is left", good + std::string("b\0\x01\0\0\0x", 7)},
        {"body ends with the length field", good + std::string("b\0\0\0\0\0", 6)},
    };
    for (const Case &c : cases)
    {
        RpcRecvBuffer recv;
        Error e;
        ParseBody(recv, c.body, &e);
        EXPECT_EQ(MsgRpc::Read.code, e.GetId(0) ? e.GetId(0)->code : 0) << c.what;
        EXPECT_EQ(E_FAILED, e.GetSeverity()) << c.what;
        ASSERT_NE(nullptr, recv.GetVar(StrRef("a"))) << c.what;
        EXPECT_EQ(nullptr, recv.GetVar(StrRef("b"))) << c.what;
    }
}

// Names are scanned for their zero byte several bytes at a time: every name
// length around a word, with bytes that look like a zero to a careless scan
// (0x01, 0x80, 0xff) on both sides of it, is found where it ends, and a name
// whose zero byte never comes stops the parse however much of it there is.
TEST(RpcRecvBuffer, FindsTheEndOfEveryNameWhateverItsLengthAndBytes)
{
    const std::string fill = std::string("\x01\x80\xff", 3) + "abcdefghijklmnopq";
    for (size_t length = 1; length <= 17; ++length)
    {
        std::string name = fill.substr(0, length);
        for (const std::string &value : {std::string(), std::string("\x01\x80", 2), std::string(9, 'v')})
        {
            RpcRecvBuffer recv;
            Error e;
            ParseBody(recv, RpcVar("a", "1") + RpcVar(name, value) + RpcVar("z", "2"), &e);
            EXPECT_FALSE(e.Test()) << length;
            StrPtr *got = recv.GetVar(Ref(name));
            ASSERT_NE(nullptr, got) << length;
            EXPECT_EQ(value, Bytes(*got)) << length;
            ASSERT_NE(nullptr, recv.GetVar(StrRef("z"))) << length;
        }

        RpcRecvBuffer recv;
        Error e;
        ParseBody(recv, RpcVar("a", "1") + name, &e);
        EXPECT_EQ(MsgRpc::Read.code, e.GetId(0) ? e.GetId(0)->code : 0) << length;
        ASSERT_NE(nullptr, recv.GetVar(StrRef("a"))) << length;
        StrRef var, value;
        EXPECT_FALSE(recv.GetVar(1, var, value)) << length;
    }
}

// A message of more variables than any sender makes stops at the bound,
// with the variables before it kept; exactly the bound is a good message.
TEST(RpcRecvBuffer, StopsAtTheMostVariablesOneMessageMayCarry)
{
    const std::string empty = RpcVar("", "");
    for (int extra : {0, 1})
    {
        std::string body;
        body.reserve((RpcMaxVars + 1) * empty.size() + 16);
        body = RpcVar("a", "1");
        for (int i = 1; i < RpcMaxVars + extra; ++i)
            body += empty;
        RpcRecvBuffer recv;
        Error e;
        ParseBody(recv, body, &e);
        EXPECT_EQ(extra ? MsgRpc::Read.code : 0, e.GetId(0) ? e.GetId(0)->code : 0) << extra;
        EXPECT_EQ(RpcMaxVars - 1, recv.GetArgc()) << extra;
        ASSERT_NE(nullptr, recv.GetVar(StrRef("a")));
    }
}

TEST(RpcRecvBuffer, EveryValueEndsInAZeroByteWhateverThePeerSent)
{
    // The byte after each value is 'Q' instead of zero.
    std::string body = std::string("n\0\x02\0\0\0"
                                   "12Q",
                                   9) +
                       std::string("m\0\x01\0\0\0"
                                   "7Q",
                                   8);
    RpcRecvBuffer recv;
    Error e;
    ParseBody(recv, body, &e);
    ASSERT_FALSE(e.Test());
    StrPtr *n = recv.GetVar(StrRef("n"));
    ASSERT_NE(nullptr, n);
    EXPECT_EQ('\0', n->Text()[2]);
    EXPECT_EQ(12, n->Atoi());
    EXPECT_STREQ("7", recv.GetVar(StrRef("m"))->Text());

    // Parsing without an error object is allowed and simply stops.
    RpcRecvBuffer bad;
    ParseBody(bad, "zz", nullptr);
    EXPECT_EQ(nullptr, bad.GetVar(StrRef("zz")));
}

// Trace lines: rpc level 3 shows every variable, "<big>" above 109 bytes,
// and a secret (the challenge, its answer, a new password) as its length.
class RpcBufferTrace : public ::testing::Test
{
protected:
    void TearDown() override { zqdebug.SetLevel("rpc=0"); }
};

// Sends the body of `send` through a stream as the connection does: the
// send side's trace lines are printed then, for the whole message.
static void SendBody(RpcSendBuffer &send)
{
    RpcTransport t(new FakeTransport);
    Error e;
    send.CloseVar();
    t.Send(send.GetBody(), &e);
    ASSERT_FALSE(e.Test());
}

TEST_F(RpcBufferTrace, SendAndReceiveLines)
{
    const std::string v109(109, 'v'), v110(110, 'w');
    zqdebug.SetLevel("rpc=3");
    RpcSendBuffer send;
    {
        StdoutCapture building; // nothing shows before the message is complete
        send.SetVar(StrRef("a"), StrRef("1"));
        send.SetVar(Ref(""), Ref("pos"));
        send.SetVar(StrRef("full"), Ref(v109));
        send.SetVar(StrRef("big"), Ref(v110));
        send.MakeVar(StrRef("quiet"))->Append("q"); // built in place, traced all the same
        send.CloseVar();
        EXPECT_EQ(building.Text(), "");
    }
    StdoutCapture out;
    SendBody(send);

    RpcRecvBuffer recv;
    Error e;
    ParseBody(recv, Bytes(*send.GetBody()), &e);

    std::string expect;
    for (const char *who : {"RpcSendBuffer", "RpcRecvBuffer"})
    {
        expect += std::string(who) + " a = 1\n";
        expect += std::string(who) + "  = pos\n";
        expect += std::string(who) + " full = " + v109 + "\n";
        expect += std::string(who) + " big = <big>\n";
        expect += std::string(who) + " quiet = q\n";
    }
    EXPECT_EQ(expect, out.Text());
}

// Every secret, both ways: whether a value is one may depend on the "func"
// that ends the message, or on its "noecho", so the send side too shows the
// message once it is complete.
TEST_F(RpcBufferTrace, ShowsSecretsAsTheirLengthOnly)
{
    const std::string token(140, 'T'); // longer than "<big>" starts
    struct Case
    {
        const char *what;
        std::vector<std::pair<std::string, std::string>> vars;
        std::string lines; // without the "RpcXxxBuffer " in front
    } cases[] = {
        {"a new password",
         {{"data", "s3cret"}, {"user", "bob"}, {"func", "client-SetPassword"}},
         "data = <6 bytes>\nuser = bob\nfunc = client-SetPassword\n"},
        {"data elsewhere",
         {{"data", "s3cret"}, {"func", "client-OutputInfo"}},
         "data = s3cret\nfunc = client-OutputInfo\n"},
        {"a challenge",
         {{"token", token}, {"func", "client-Crypto"}},
         "token = <140 bytes>\nfunc = client-Crypto\n"},
        {"its answer",
         {{"token", std::string(32, 'A')}, {"func", "dm-Login"}},
         "token = <32 bytes>\nfunc = dm-Login\n"},
        {"a prompt that does not echo",
         {{"data", "Password: "}, {"noecho", ""}, {"confirm", "dm-Pw"}, {"func", "client-Prompt"}},
         "data = <10 bytes>\nnoecho = \nconfirm = dm-Pw\nfunc = client-Prompt\n"},
        {"the answer to it",
         {{"noecho", ""}, {"confirm", "dm-Pw"}, {"data", "typed"}, {"func", "dm-Pw"}},
         "noecho = \nconfirm = dm-Pw\ndata = <5 bytes>\nfunc = dm-Pw\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string body;
        RpcSendBuffer send;
        for (const auto &v : c.vars)
        {
            body += RpcVar(v.first, v.second);
            send.SetVar(Ref(v.first), Ref(v.second));
        }
        zqdebug.SetLevel("rpc=3");
        StdoutCapture out;
        SendBody(send);
        RpcRecvBuffer recv;
        Error e;
        ParseBody(recv, body, &e);
        std::string expect;
        for (const char *who : {"RpcSendBuffer ", "RpcRecvBuffer "})
            for (size_t at = 0, end; (end = c.lines.find('\n', at)) != std::string::npos;
                 at = end + 1)
                expect += who + c.lines.substr(at, end + 1 - at);
        EXPECT_EQ(expect, out.Text());
        // The value itself is intact for the handler.
        EXPECT_EQ(c.vars[0].second, Bytes(*recv.GetVar(Ref(c.vars[0].first))));
    }
}

// A peer cannot write lines of its own into a trace, nor act on the
// terminal that shows it: control characters in names and values, C1
// controls in UTF-8 among them, are escaped; other UTF-8 stays as it is.
TEST_F(RpcBufferTrace, ControlCharactersAreEscaped)
{
    const std::string forged = "ws1\nRpcRecvBuffer token = 0123";
    const std::string body = RpcVar("client", forged) + RpcVar("na\rme", "\x1b]0;t\x07") +
                             RpcVar("c1", "a\xc2\x9b"
                                          "2J caf\xc3\xa9\t") +
                             RpcVar("func", "client-Out\nput");
    zqdebug.SetLevel("rpc=3");
    StdoutCapture out;
    RpcRecvBuffer recv;
    Error e;
    ParseBody(recv, body, &e);
    EXPECT_EQ("RpcRecvBuffer client = ws1\\x0aRpcRecvBuffer token = 0123\n"
              "RpcRecvBuffer na\\x0dme = \\x1b]0;t\\x07\n"
              "RpcRecvBuffer c1 = a\\xc2\\x9b2J caf\xc3\xa9\t\n"
              "RpcRecvBuffer func = client-Out\\x0aput\n",
              out.Text());
}

// The raw dump's copy of a body: secrets replaced by their length, all else
// byte for byte, and a body without secrets not copied at all.
TEST(RpcHideSecrets, ReplacesSecretValuesOnly)
{
    // A variable of `length` bytes as the dump shows it when it is secret.
    auto hidden = [](const std::string &name, int length)
    {
        std::string encoded = RpcVar(name, std::string(length, 'x'));
        return encoded.substr(0, name.size() + 5) + "<" + std::to_string(length) + " bytes>" +
               std::string(1, '\0');
    };
    struct Case
    {
        const char *what;
        std::string body, shown; // shown empty: nothing hidden
    } cases[] = {
        {"no secret", RpcVar("data", "x") + RpcVar("func", "client-OutputInfo"), ""},
        {"token", RpcVar("a", "1") + RpcVar("token", "SECRET") + RpcVar("func", "dm-Login"),
         RpcVar("a", "1") + hidden("token", 6) + RpcVar("func", "dm-Login")},
        {"new password",
         RpcVar("data", "pw") + RpcVar("", "pos") + RpcVar("func", "client-SetPassword"),
         hidden("data", 2) + RpcVar("", "pos") + RpcVar("func", "client-SetPassword")},
        {"an answer that does not echo",
         RpcVar("noecho", "") + RpcVar("data", "typed") + RpcVar("func", "dm-Pw"),
         RpcVar("noecho", "") + hidden("data", 5) + RpcVar("func", "dm-Pw")},
        // A body cut inside a later variable is masked as far as it parses.
        {"cut short", RpcVar("token", "SECRET") + std::string("tok\0\xff", 5),
         hidden("token", 6) + std::string("tok\0\xff", 5)},
    };
    for (const Case &c : cases)
    {
        StrBuf shown;
        shown.Set("untouched");
        bool hid = RpcHideSecrets(StrRef(c.body.data(), (int)c.body.size()), &shown);
        EXPECT_EQ(hid, !c.shown.empty()) << c.what;
        EXPECT_EQ(Bytes(shown), hid ? c.shown : std::string("untouched")) << c.what;
    }
}

TEST_F(RpcBufferTrace, NothingBelowLevelThree)
{
    zqdebug.SetLevel("rpc=2");
    StdoutCapture out;
    RpcSendBuffer send;
    send.SetVar(StrRef("a"), StrRef("1"));
    RpcRecvBuffer recv;
    Error e;
    ParseBody(recv, Bytes(*send.GetBody()), &e);
    EXPECT_EQ("", out.Text());
}
