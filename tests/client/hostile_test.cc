// The client against a hostile or broken server: a raw peer on a loopback
// port sends broken frames, lying lengths, malformed variables, built-in
// functions used wrongly, garbage error encodings, floods and random bytes,
// and closes in the middle of each. The client is driven as an application
// drives it (Init, Run, Final). It must not crash, hang or touch memory it
// does not own (these tests run under the sanitizers too), and Final must
// report a failure wherever the command could not complete. The second half
// checks that what the client sends is exact to the byte: the opening
// message, the command message, the flush2 and crypto answers, the
// acknowledgement and release2.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "clientapi.h"
#include "hostilepeer.h"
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
