// Two Rpc peers over a real socket pair: one accepts on its own thread, the
// test drives the other.  And raw peers that send what they like.

#include "stdhdrs.h"

#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug.h"
#include "errorlog.h"
#include "msgrpc.h"
#include "msgsupp.h"
#include "netendpoint.h"
#include "netfakes.h"
#include "rpc.h"
#include "rpcpeer.h"
#include "rpcservice.h"

static std::string Str(const StrPtr *s)
{
    return s ? std::string(s->Text(), s->Length()) : std::string("(null)");
}

static int FirstCode(const Error *e)
{
    return e->GetId(0) ? e->GetId(0)->code : 0;
}

// A body of exactly `bytes` bytes once "func" = "sink" is added: a "pad"
// variable takes 9 + n bytes and "func" = "sink" 14.
static void PadTo(Rpc *rpc, int bytes)
{
    rpc->SetVar("pad", StrRef(std::string(bytes - 23, 'p').c_str()));
}

// A peer with a few functions of its own over RecordingRpc's table.
class TestPeer : public RecordingRpc
{
public:
    using RecordingRpc::RecordingRpc;

    // Acknowledge "flush1" at once, or hold it back.
    enum FlushMode
    {
        ANSWER,
        NOTE_AND_ANSWER_AT, // at flush1 number answerAt: send "note", then flush2
        RELEASE_AT,         // at flush1 number answerAt: send "release", never flush2
    } flushMode = ANSWER;
    int answerAt = 0;
    std::string answerFseq;
    int flushes = 0;

    // What "go" saw.
    size_t seenAfterSecond = 99, seenAfterThird = 99;
    std::string keptAfter;

    // What "hello" saw.
    int noPossCode = 0;

    static const RpcDispatch table[];
};

static void PeerFlush1(TestPeer *rpc, Error *e)
{
    rpc->Record();
    ++rpc->flushes;
    if (rpc->flushMode == TestPeer::ANSWER)
    {
        RpcServerFlush1(rpc, e);
        return;
    }
    if (rpc->flushes != rpc->answerAt)
        return;
    if (rpc->flushMode == TestPeer::RELEASE_AT)
    {
        rpc->Release();
        return;
    }
    rpc->Invoke("note");
    rpc->SetVar("fseq", rpc->answerFseq.c_str());
    rpc->Invoke("flush2");
}

// Answers with "hi-back" carrying a named and a positional value, then
// releases the caller.
static void PeerHello(TestPeer *rpc, Error *)
{
    rpc->Record();
    Error e;
    if (!rpc->GetArgi(1, &e))
        rpc->noPossCode = FirstCode(&e);
    rpc->SetVar("greeting", "hi");
    rpc->SetVar("", "pos");
    rpc->Invoke("hi-back");
    rpc->Release();
}

// Three 800-byte flow-controlled calls from inside a handler.
static void PeerGo(TestPeer *rpc, Error *)
{
    for (int i = 0; i < 3; ++i)
    {
        PadTo(rpc, 800);
        rpc->InvokeDuplex("sink");
        if (i == 1)
            rpc->seenAfterSecond = rpc->seen.size();
    }
    rpc->seenAfterThird = rpc->seen.size();
    rpc->keptAfter = Str(rpc->GetVar("x"));
    rpc->Invoke("done");
}

static void PeerDone(TestPeer *rpc, Error *)
{
    rpc->Record();
    rpc->Release();
}

static void PeerFailFatal(TestPeer *rpc, Error *e)
{
    rpc->Record();
    e->Set(MsgRpc::NoPoss);
}

static void PeerFailFailed(TestPeer *rpc, Error *e)
{
    rpc->Record();
    e->Set(MsgRpc::Closed);
}

static void PeerPing(TestPeer *rpc, Error *)
{
    rpc->Record();
    rpc->SetVar("data", StrRef(std::string(20000, 'z').c_str()));
    rpc->Invoke("pong");
    rpc->Release();
}

const RpcDispatch TestPeer::table[] = {
    {"flush1", RpcDispatchAs<TestPeer, PeerFlush1>},
    {"hello", RpcDispatchAs<TestPeer, PeerHello>},
    {"go", RpcDispatchAs<TestPeer, PeerGo>},
    {"done", RpcDispatchAs<TestPeer, PeerDone>},
    {"failFatal", RpcDispatchAs<TestPeer, PeerFailFatal>},
    {"failFailed", RpcDispatchAs<TestPeer, PeerFailFailed>},
    {"ping", RpcDispatchAs<TestPeer, PeerPing>},
    {nullptr, nullptr},
};

static void RecordProtocol(RecordingRpc *rpc, Error *)
{
    rpc->Record();
}

// Records "protocol" instead of ignoring it.
static const RpcDispatch recordProtocol[] = {
    {"protocol", RpcDispatchAs<RecordingRpc, RecordProtocol>},
    {nullptr, nullptr},
};

// Puts `accepting` (in accept mode) and `connecting` on the two ends of the
// socket pair.
static void Wire(RpcService *accepting, RpcService *connecting, SocketPair *pair,
                 PairEndPoint **acceptEnd = nullptr, PairEndPoint **connectEnd = nullptr)
{
    PairEndPoint *a = new PairEndPoint(pair->Release(0));
    PairEndPoint *c = new PairEndPoint(pair->Release(1));
    accepting->SetEndpoint(a);
    connecting->SetEndpoint(c);
    Error e;
    accepting->Listen(&e);
    EXPECT_FALSE(e.Test());
    if (acceptEnd)
        *acceptEnd = a;
    if (connectEnd)
        *connectEnd = c;
}

// A socket pair with a service on each end: `serverSide` accepts, and
// `clientSide` connects.  Each service gets RecordingRpc's table and then
// TestPeer's.
class RpcPair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Wire(&serverSide, &clientSide, &pair, &serverEnd, &clientEnd);
        for (RpcService *s : {&serverSide, &clientSide})
        {
            s->Dispatcher(RecordingRpc::table);
            s->Dispatcher(TestPeer::table);
        }
    }

    SocketPair pair;
    PairEndPoint *serverEnd = nullptr, *clientEnd = nullptr;
    RpcService serverSide, clientSide;
};

// Dispatch until released.
static void Serve(Rpc *rpc)
{
    rpc->Dispatch();
}

TEST_F(RpcPair, OpeningMessageInvokeAndDispatch)
{
    clientSide.SetProtocol("cmpfile");
    clientSide.SetProtocol("client", "54");
    clientSide.SetProtocol("tag");
    serverSide.Dispatcher(recordProtocol);

    TestPeer server(&serverSide);
    RpcPeer peer(&server, Serve);

    TestPeer client(&clientSide);
    Error e;
    client.Connect(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    client.SetVar("", "//depot/foo");
    client.SetVar("name", "x");
    client.Invoke("hello");
    client.Dispatch(); // "hi-back", then the release

    ASSERT_EQ(1u, client.seen.size());
    EXPECT_EQ("hi-back", client.seen[0].func);
    EXPECT_EQ("hi", *client.seen[0].Get("greeting"));
    EXPECT_EQ(std::vector<std::string>{"pos"}, client.seen[0].args);
    EXPECT_FALSE(client.Dropped());

    client.ReleaseFinal();
    client.Disconnect();
    peer.Join();

    ASSERT_EQ(2u, server.seen.size());
    const SeenMessage &protocol = server.seen[0];
    EXPECT_EQ("protocol", protocol.func);
    std::vector<std::pair<std::string, std::string>> opening = {
        {"cmpfile", ""}, {"client", "54"}, {"tag", ""}, {"func", "protocol"}};
    EXPECT_EQ(opening, protocol.vars);

    const SeenMessage &hello = server.seen[1];
    EXPECT_EQ("hello", hello.func);
    EXPECT_EQ(std::vector<std::string>{"//depot/foo"}, hello.args);
    EXPECT_EQ("x", *hello.Get("name"));
    EXPECT_EQ(MsgRpc::NoPoss.code, server.noPossCode);
    EXPECT_FALSE(server.Dropped()) << ErrorText(*server.IoError());
}

TEST(RpcWire, TheOpeningFrameByteForByte)
{
    SocketPair pair;
    RpcService service;
    service.SetEndpoint(new PairEndPoint(pair.Release(0)));
    service.SetProtocol("cmpfile");
    service.SetProtocol("client", "54");
    {
        Rpc rpc(&service);
        Error e;
        rpc.Connect(&e);
        ASSERT_FALSE(e.Test());
    }
    const unsigned char expect[50] = {
        0x2d, 0x2d, 0x00, 0x00, 0x00,                                                // header
        0x63, 0x6d, 0x70, 0x66, 0x69, 0x6c, 0x65, 0x00, 0,   0, 0, 0,    0x00,       // cmpfile
        0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 2,    0,   0, 0, 0x35, 0x34, 0x00, // client
        0x66, 0x75, 0x6e, 0x63, 0x00, 8,    0,    0,    0,                           // func
        0x70, 0x72, 0x6f, 0x74, 0x6f, 0x63, 0x6f, 0x6c, 0x00};
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(expect), 50), ReadAll(pair.fd[1]));
}

TEST(RpcHandlers, FailuresGoToTheErrorHandler)
{
    // "errorHandler" but no "funcHandler".
    static const RpcDispatch errorsOnly[] = {
        {"errorHandler", RecordingRpc::table[1].handler},
        {nullptr, nullptr},
    };
    SocketPair pair;
    RpcService plain, caller;
    Wire(&plain, &caller, &pair);
    plain.Dispatcher(TestPeer::table);
    plain.Dispatcher(errorsOnly);

    TestPeer server(&plain);
    RpcPeer peer(&server, Serve);
    Rpc client(&caller);
    Error e;
    client.Connect(&e);
    client.Invoke("nosuch");
    client.Invoke("failFatal");
    client.Invoke("failFailed");
    client.Invoke("failFatal");
    client.Release();
    client.Disconnect();
    peer.Join();

    // Dispatching went on after every failure.
    ASSERT_EQ(3u, server.seen.size());
    ASSERT_EQ(4u, server.errors.size());
    EXPECT_EQ("Internal function 'nosuch' unregistered!", server.errors[0]);
    EXPECT_EQ("Operation 'failFatal' failed.\nRequired positional parameter missing!",
              server.errors[1]);
    EXPECT_EQ("Partner exited unexpectedly.", server.errors[2]);
    EXPECT_EQ(server.errors[1], server.errors[3]);
}

TEST_F(RpcPair, FuncHandlerTakesUnknownNamesAndGetsOperatOnFatalFailure)
{
    static const RpcDispatch failingCatchAll[] = {
        {"funcHandler", RpcDispatchAs<TestPeer, PeerFailFatal>},
        {nullptr, nullptr},
    };
    serverSide.Dispatcher(failingCatchAll);
    TestPeer server(&serverSide);
    RpcPeer peer(&server, Serve);
    Rpc client(&clientSide);
    Error e;
    client.Connect(&e);
    client.Invoke("whatever");
    client.Release();
    client.Disconnect();
    peer.Join();

    ASSERT_EQ(1u, server.seen.size());
    EXPECT_EQ("whatever", server.seen[0].func);
    ASSERT_EQ(1u, server.errors.size());
    EXPECT_EQ("Operation 'funcHandler' failed.\nRequired positional parameter missing!",
              server.errors[0]);
}

TEST(RpcErrorLog, WithoutAnErrorHandlerTheLogGetsTheFailure)
{
    SocketPair pair;
    RpcService serverSide, clientSide;
    Wire(&serverSide, &clientSide, &pair);
    Error e;

    FILE *log = tmpfile();
    ASSERT_NE(nullptr, log);
    FILE *saved = ErrorLog::errorLog;
    ErrorLog::errorLog = log;
    {
        Rpc server(&serverSide);
        RpcPeer peer(&server, Serve);
        Rpc client(&clientSide);
        client.Connect(&e);
        client.Invoke("nosuch");
        client.Release();
        client.Disconnect();
        peer.Join();
    }
    ErrorLog::errorLog = saved;

    rewind(log);
    char text[256] = {0};
    size_t n = fread(text, 1, sizeof(text) - 1, log);
    fclose(log);
    EXPECT_EQ("Error error:\n\tInternal function 'nosuch' unregistered!\n", std::string(text, n));
}

TEST_F(RpcPair, ReleaseEndsOneDispatchLoop)
{
    TestPeer server(&serverSide);
    int loops = 0;
    RpcPeer peer(&server,
                 [&loops](Rpc *rpc)
                 {
                     rpc->Dispatch();
                     ++loops;
                     rpc->Dispatch();
                     ++loops;
                 });
    Rpc client(&clientSide);
    Error e;
    client.Connect(&e);
    client.Invoke("a");
    client.Release();
    client.Invoke("b");
    client.ReleaseFinal();
    client.Disconnect();
    peer.Join();

    EXPECT_EQ(2, loops);
    ASSERT_EQ(2u, server.seen.size());
    EXPECT_EQ("a", server.seen[0].func);
    EXPECT_EQ("b", server.seen[1].func);
}

// Flow control with a peer that acknowledges at once: the request goes out
// only above 700 unflushed bytes.
TEST_F(RpcPair, FlushRequestsAboveSevenHundredBytes)
{
    TestPeer server(&serverSide);
    RpcPeer peer(&server, Serve);
    TestPeer client(&clientSide);
    Error e;
    client.Connect(&e);

    PadTo(&client, 700);
    client.InvokeDuplex("sink"); // exactly 700: no request yet
    client.SetVar("fill", "y");  // 11 + 14 = 25 bytes
    client.InvokeDuplex("sink"); // 725: request
    PadTo(&client, 701);
    client.InvokeDuplex("sink"); // 701 at once: request, and no wait (1422)
    PadTo(&client, 701);
    client.InvokeDuplexRev("sink"); // counted both ways
    client.FlushDuplex();           // 1 more byte, and wait until all is acknowledged
    client.ReleaseFinal();
    client.Disconnect();
    peer.Join();

    std::vector<std::string> order;
    for (const SeenMessage &m : server.seen)
    {
        std::string line = m.func;
        if (const std::string *f = m.Get("fseq"))
            line += " fseq=" + *f;
        if (const std::string *r = m.Get("rseq"))
            line += " rseq=" + *r;
        order.push_back(line);
    }
    std::vector<std::string> expect = {"sink",
                                       "sink",
                                       "flush1 fseq=725",
                                       "sink",
                                       "flush1 fseq=701",
                                       "sink",
                                       "flush1 fseq=701 rseq=701",
                                       "flush1 fseq=1"};
    EXPECT_EQ(expect, order);
    EXPECT_FALSE(client.Dropped());
}

// Three 800-byte calls from inside a handler: each sends a request; the
// peer holds them back, and only after the third (2400 unacknowledged) does
// the caller read: the peer's "note", then a "flush2" for 800 bytes that
// brings the count to 1600.  The message the handler works on survives.
TEST_F(RpcPair, WaitsAboveTwoThousandUnacknowledgedBytes)
{
    TestPeer server(&serverSide);
    server.flushMode = TestPeer::NOTE_AND_ANSWER_AT;
    server.answerAt = 3;
    server.answerFseq = "800";
    RpcPeer peer(&server,
                 [](Rpc *rpc)
                 {
                     rpc->SetVar("x", "keep");
                     rpc->Invoke("go");
                     rpc->Dispatch();
                 });

    TestPeer client(&clientSide);
    Error e;
    client.Connect(&e);
    client.Dispatch(); // "go" runs the three calls, then "done" releases us
    client.ReleaseFinal();
    client.Disconnect();
    peer.Join();

    EXPECT_EQ(0u, client.seenAfterSecond) << "waited at 1600 bytes";
    EXPECT_EQ(1u, client.seenAfterThird) << "did not wait at 2400 bytes";
    ASSERT_FALSE(client.seen.empty());
    EXPECT_EQ("note", client.seen[0].func);
    EXPECT_EQ("keep", client.keptAfter);
    EXPECT_EQ(3, server.flushes);
    for (const SeenMessage &m : server.seen)
    {
        if (m.func == "flush1")
        {
            EXPECT_EQ("800", *m.Get("fseq"));
        }
    }
}

// Exactly 2000 unacknowledged bytes do not make the sender wait: the note
// and acknowledgement the peer sends at the second request stay unread
// until the caller dispatches.
TEST_F(RpcPair, ExactlyTwoThousandDoesNotWait)
{
    TestPeer server(&serverSide);
    server.flushMode = TestPeer::NOTE_AND_ANSWER_AT;
    server.answerAt = 2;
    server.answerFseq = "2000";
    RpcPeer peer(&server, Serve);

    TestPeer client(&clientSide);
    Error e;
    client.Connect(&e);
    PadTo(&client, 1000);
    client.InvokeDuplex("sink");
    PadTo(&client, 1000);
    client.InvokeDuplex("sink");
    EXPECT_TRUE(client.seen.empty()) << "waited at exactly 2000 bytes";

    client.Invoke("done"); // the peer releases us after its note and flush2
    client.Dispatch();
    ASSERT_EQ(1u, client.seen.size());
    EXPECT_EQ("note", client.seen[0].func);
    client.ReleaseFinal();
    client.Disconnect();
    peer.Join();
}

// A peer that never acknowledges but releases the waiting sender: the
// release ends the flow-control loop, later loops do nothing (no request is
// sent), and the next Dispatch returns at once.
TEST_F(RpcPair, ReleaseInsideTheFlowControlLoop)
{
    TestPeer server(&serverSide);
    server.flushMode = TestPeer::RELEASE_AT;
    server.answerAt = 3;
    RpcPeer peer(&server, Serve);

    TestPeer client(&clientSide);
    Error e;
    client.Connect(&e);
    for (int i = 0; i < 4; ++i)
    {
        PadTo(&client, 800);
        client.InvokeDuplex("sink");
    }
    client.Dispatch(); // returns at once, clearing the release
    client.Invoke("done");
    client.Dispatch(); // now waits for the peer's release
    client.ReleaseFinal();
    client.Disconnect();
    peer.Join();

    std::vector<std::string> funcs;
    for (const SeenMessage &m : server.seen)
        funcs.push_back(m.func);
    std::vector<std::string> expect = {"sink", "flush1", "sink", "flush1",
                                       "sink", "flush1", "sink", "done"};
    EXPECT_EQ(expect, funcs);
    EXPECT_FALSE(client.Dropped());
}

static std::string BigData()
{
    return std::string(20000, 'z');
}

TEST_F(RpcPair, CompressionStartedByTheConnectingSide)
{
    TestPeer server(&serverSide);
    RpcPeer peer(&server, Serve);
    TestPeer client(&clientSide);
    Error e;
    client.Connect(&e);
    client.StartCompression(&e);
    client.SetVar("data", BigData().c_str());
    client.Invoke("sink");
    client.Invoke("ping"); // answered with a 20000-byte "pong" and a release
    client.Dispatch();
    client.ReleaseFinal();
    client.Disconnect();
    peer.Join();

    EXPECT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(2u, server.seen.size());
    EXPECT_EQ(BigData(), *server.seen[0].Get("data"));
    ASSERT_EQ(1u, client.seen.size());
    EXPECT_EQ("pong", client.seen[0].func);
    EXPECT_EQ(BigData(), *client.seen[0].Get("data"));
    // Both directions went compressed.
    EXPECT_LT(clientEnd->BytesSent(), 5000);
    EXPECT_LT(clientEnd->BytesReceived(), 5000);
    EXPECT_FALSE(client.Dropped());
    EXPECT_FALSE(server.Dropped());
}

TEST_F(RpcPair, CompressionStartedByTheAcceptingSideMidConversation)
{
    TestPeer server(&serverSide);
    RpcPeer peer(&server,
                 [](Rpc *rpc)
                 {
                     rpc->Dispatch(); // plain: until the first release
                     Error e;
                     rpc->StartCompression(&e);
                     rpc->SetVar("data", BigData().c_str());
                     rpc->Invoke("big");
                     rpc->Release();
                     rpc->Dispatch();
                 });
    TestPeer client(&clientSide);
    Error e;
    client.Connect(&e);
    client.SetVar("data", "plain");
    client.Invoke("before");
    client.Release();
    client.Dispatch(); // "compress1" (answered by the built-in), "big", release
    client.SetVar("data", BigData().c_str());
    client.Invoke("after");
    client.ReleaseFinal();
    client.Disconnect();
    peer.Join();

    ASSERT_EQ(1u, client.seen.size());
    EXPECT_EQ("big", client.seen[0].func);
    EXPECT_EQ(BigData(), *client.seen[0].Get("data"));
    ASSERT_EQ(2u, server.seen.size());
    EXPECT_EQ("plain", *server.seen[0].Get("data"));
    EXPECT_EQ(BigData(), *server.seen[1].Get("data"));
    EXPECT_LT(clientEnd->BytesSent(), 5000);
    EXPECT_LT(clientEnd->BytesReceived(), 5000);
}

TEST_F(RpcPair, EchoPrintsItsArgument)
{
    TestPeer server(&serverSide);
    StdoutCapture out;
    {
        RpcPeer peer(&server, Serve);
        Rpc client(&clientSide);
        Error e;
        client.Connect(&e);
        client.SetVar("arg", "hello");
        client.Invoke("echo");
        client.Invoke("echo");
        client.Release();
        client.Disconnect();
        peer.Join();
    }
    EXPECT_EQ("hello\n\n", out.Text());
}

TEST_F(RpcPair, ConnectTwiceKeepsTheConnection)
{
    TestPeer server(&serverSide);
    RpcPeer peer(&server, Serve);
    TestPeer client(&clientSide);
    Error e;
    client.Connect(&e);
    Error again;
    client.Connect(&again);
    EXPECT_EQ(MsgRpc::Reconn.code, FirstCode(&again));
    client.Invoke("still");
    client.Release();
    client.Disconnect();
    peer.Join();
    ASSERT_EQ(1u, server.seen.size());
    EXPECT_EQ("still", server.seen[0].func);
}

TEST(RpcConnect, AFailedConnectLeavesTheConnectionDropped)
{
    RpcService used;
    used.SetEndpoint(new PairEndPoint(-1)); // nothing to hand out
    Rpc rpc(&used);
    Error e;
    rpc.Connect(&e);
    EXPECT_EQ(MsgRpc::TcpConnect.code, FirstCode(&e));
    EXPECT_TRUE(rpc.Dropped());
    EXPECT_EQ(MsgRpc::TcpConnect.code, FirstCode(rpc.IoError()));
    EXPECT_EQ(nullptr, rpc.GetAddress(0));
    // Everything else does nothing.
    rpc.SetVar("a", "1");
    rpc.InvokeDuplex("x");
    rpc.FlushDuplex();
    rpc.Dispatch();
    rpc.StartCompression(&e);
    rpc.Disconnect();

    RpcService unopened;
    Error le;
    unopened.Listen(&le); // no endpoint: unopened
    Rpc never(&unopened);
    Error ce;
    never.Connect(&ce);
    EXPECT_EQ(MsgRpc::Unconn.code, FirstCode(&ce));
    EXPECT_TRUE(never.Dropped());
}

// Raw peers: what the connecting side makes of frames no peer should send.
TEST(RpcRawPeer, BadFramesEndTheDispatch)
{
    const std::string good = RpcFrame(RpcVar("func", "flush2"));
    struct Case
    {
        const char *what;
        std::string input;
        int code;
    } cases[] = {
        {"peer exits", "", MsgRpc::Closed.code},
        {"peer exits after a message", good, MsgRpc::Closed.code},
        {"wrong check byte", std::string("\x07\x06\0\0\0", 5) + "abcdef", MsgRpc::NotZQ.code},
        {"oversized length", std::string("\0\xff\xff\xff\xff", 5), MsgRpc::NotZQ.code},
        {"truncated variable", RpcFrame(std::string("func\0\x09\0\0\0flush2\0", 15)),
         MsgRpc::Read.code},
        {"name without zero byte", RpcFrame("func"), MsgRpc::Read.code},
        {"no func", RpcFrame(RpcVar("a", "1")), MsgSupp::NoParm.code},
    };
    for (const Case &c : cases)
    {
        SocketPair pair;
        RpcService service;
        service.SetEndpoint(new PairEndPoint(pair.Release(0)));
        Rpc rpc(&service);
        Error e;
        rpc.Connect(&e);
        ASSERT_TRUE(WriteAll(pair.fd[1], c.input));
        shutdown(pair.fd[1], SHUT_WR);

        rpc.Dispatch();
        EXPECT_TRUE(rpc.Dropped()) << c.what;
        EXPECT_EQ(c.code, FirstCode(rpc.IoError())) << c.what;
        if (c.code == MsgSupp::NoParm.code)
        {
            EXPECT_EQ("Required parameter 'func' not set!", ErrorText(*rpc.IoError()));
        }

        // Nothing more is sent once the receiving side failed.
        rpc.SetVar("a", "1");
        rpc.Invoke("x");
        rpc.Disconnect();
        std::string sent = ReadAll(pair.fd[1]);
        EXPECT_EQ(RpcFrame(RpcVar("func", "protocol")), sent) << c.what;
    }
}

// The connection's own trace lines (the message buffers' are tested with
// them), one side against a raw peer.
TEST(RpcTrace, InvokeDispatchAndFlowControlLines)
{
    SocketPair pair;
    RpcService service;
    service.SetEndpoint(new PairEndPoint(pair.Release(0)));
    ASSERT_TRUE(WriteAll(pair.fd[1], RpcFrame(RpcVar("fseq", "701") + RpcVar("func", "flush2"))));
    shutdown(pair.fd[1], SHUT_WR);

    zqdebug.SetLevel("rpc=5");
    StdoutCapture out;
    {
        Rpc rpc(&service);
        Error e;
        rpc.Connect(&e);
        PadTo(&rpc, 701);
        rpc.InvokeDuplex("sink");
        rpc.DispatchOne();
    }
    std::string text = out.Text();
    zqdebug.SetLevel("rpc=0");

    // Only the connection's lines, not each variable's.
    std::string lines;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at + 1);
        if (line.compare(0, 13, "RpcSendBuffer") && line.compare(0, 13, "RpcRecvBuffer"))
            lines += line;
        at = end + 1;
    }
    EXPECT_EQ("Rpc invoking protocol\n"
              "Rpc invoking sink\n"
              ">>> Dispatch Duplex 701/701 0/0\n"
              "Rpc flush 701 bytes\n"
              "<<< Dispatch Duplex 0/701 0/0\n"
              "Rpc dispatch flush2\n",
              lines);
}

// The same conversation over loopback TCP on a port the system picks.
TEST(RpcLoopback, ConnectingAndAcceptingOverTcp)
{
    RpcService serverSide, clientSide;
    Error e;
    serverSide.SetEndpoint("127.0.0.1:0", &e);
    serverSide.Listen(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string address = Str(serverSide.GetEndpoint()->GetListenAddress(2));
    clientSide.SetEndpoint(address.c_str(), &e);
    for (RpcService *s : {&serverSide, &clientSide})
    {
        s->Dispatcher(RecordingRpc::table);
        s->Dispatcher(TestPeer::table);
    }

    TestPeer server(&serverSide);
    RpcPeer peer(&server, Serve);
    TestPeer client(&clientSide);
    client.Connect(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(address, Str(client.GetPeerAddress(2)));
    EXPECT_EQ("127.0.0.1", Str(client.GetAddress(0)));
    client.SetVar("", "a1");
    client.Invoke("hello");
    client.Dispatch();
    client.ReleaseFinal();
    client.Disconnect();
    EXPECT_EQ(nullptr, client.GetAddress(0));
    peer.Join();
    serverSide.Unlisten();

    ASSERT_EQ(1u, client.seen.size());
    EXPECT_EQ("hi-back", client.seen[0].func);
    ASSERT_EQ(1u, server.seen.size());
    EXPECT_EQ(std::vector<std::string>{"a1"}, server.seen[0].args);
}

// Acknowledgements a peer makes up cannot overflow the window's counts.
TEST(RpcRawPeer, HostileAcknowledgementsAreBounded)
{
    SocketPair pair;
    RpcService service;
    service.SetEndpoint(new PairEndPoint(pair.Release(0)));
    Rpc rpc(&service);
    Error e;
    rpc.Connect(&e);
    std::string ack = RpcFrame(RpcVar("fseq", "-2147483648") + RpcVar("rseq", "-2147483648") +
                               RpcVar("func", "flush2"));
    ASSERT_TRUE(WriteAll(pair.fd[1], ack + ack + RpcFrame(RpcVar("func", "release"))));
    rpc.Dispatch();
    EXPECT_FALSE(rpc.Dropped());
    shutdown(pair.fd[1], SHUT_WR);
    rpc.Dispatch();
    EXPECT_EQ(MsgRpc::Closed.code, FirstCode(rpc.IoError()));
}

// A peer acknowledges only what is outstanding: a made-up acknowledgement
// neither opens the window beyond what was sent nor shrinks it.
TEST(RpcRawPeer, AcknowledgementsCountOnlyWhatIsOutstanding)
{
    const std::string release = RpcFrame(RpcVar("func", "release"));
    struct Case
    {
        const char *what;
        int sentBefore; // a flow-controlled body sent before the acknowledgement
        std::string ack;
        int sentAfter; // and one sent after it
        bool waits;    // whether that second send waits (here: meets end of stream)
    } cases[] = {
        {"more than was sent", 1500, RpcVar("fseq", "99999"), 2100, true},
        {"negative", 0, RpcVar("fseq", "-5000") + RpcVar("rseq", "1"), 0, false},
        {"exactly what was sent", 1500, RpcVar("fseq", "1500"), 2000, false},
    };
    for (const Case &c : cases)
    {
        SocketPair pair;
        RpcService service;
        service.SetEndpoint(new PairEndPoint(pair.Release(0)));
        Rpc rpc(&service);
        Error e;
        rpc.Connect(&e);
        if (c.sentBefore)
        {
            PadTo(&rpc, c.sentBefore);
            rpc.InvokeDuplex("sink");
        }
        ASSERT_TRUE(WriteAll(pair.fd[1], RpcFrame(c.ack + RpcVar("func", "flush2")) + release));
        shutdown(pair.fd[1], SHUT_WR);
        rpc.Dispatch();
        ASSERT_FALSE(rpc.Dropped()) << c.what;

        // Invoke waits only with reverse bytes outstanding, InvokeDuplex
        // above 2000 unacknowledged bytes.
        if (c.sentAfter)
        {
            PadTo(&rpc, c.sentAfter);
            rpc.InvokeDuplex("sink");
        }
        else
        {
            rpc.Invoke("sink");
        }
        EXPECT_EQ(c.waits, rpc.Dropped() != 0) << c.what;
        if (c.waits)
        {
            EXPECT_EQ(MsgRpc::Closed.code, FirstCode(rpc.IoError())) << c.what;
        }
    }
}

// Rows are named by C strings: a function name with a zero byte inside is
// no function, not the one its first part names.
TEST(RpcRawPeer, AFunctionNameWithAZeroByteInsideIsNoFunction)
{
    static const RpcDispatch errorsOnly[] = {
        {"errorHandler", RecordingRpc::table[1].handler},
        {nullptr, nullptr},
    };
    SocketPair pair;
    RpcService service;
    service.SetEndpoint(new PairEndPoint(pair.Release(0)));
    service.Dispatcher(errorsOnly);
    RecordingRpc rpc(&service);
    Error e;
    rpc.Connect(&e);
    ASSERT_TRUE(WriteAll(pair.fd[1], RpcFrame(RpcVar("func", std::string("release\0junk", 12))) +
                                         RpcFrame(RpcVar("func", "release"))));
    shutdown(pair.fd[1], SHUT_WR);

    rpc.Dispatch(); // ends at the real "release"
    ASSERT_EQ(1u, rpc.errors.size());
    EXPECT_EQ(0u, rpc.errors[0].find("Internal function 'release")) << rpc.errors[0];
    EXPECT_FALSE(rpc.Dropped());
    rpc.Dispatch();
    EXPECT_EQ(MsgRpc::Closed.code, FirstCode(rpc.IoError()));
}

// A lookup finds the first variable of a name, "func" included: a message
// that names two functions runs the first, not the release behind it.
TEST(RpcRawPeer, AMessageWithTwoFuncsRunsTheFirst)
{
    SocketPair pair;
    RpcService service;
    service.SetEndpoint(new PairEndPoint(pair.Release(0)));
    service.Dispatcher(RecordingRpc::table);
    RecordingRpc rpc(&service);
    Error e;
    rpc.Connect(&e);
    ASSERT_TRUE(WriteAll(pair.fd[1], RpcFrame(RpcVar("func", "first") + RpcVar("func", "release")) +
                                         RpcFrame(RpcVar("func", "release"))));
    shutdown(pair.fd[1], SHUT_WR);

    rpc.Dispatch();
    ASSERT_EQ(1u, rpc.seen.size());
    EXPECT_EQ("first", rpc.seen[0].func);
    EXPECT_TRUE(rpc.errors.empty());
    EXPECT_FALSE(rpc.Dropped()) << "the dispatch ended at the second message";
}

// Output waits in the buffer only while the RPC layer keeps control.  The
// opening message leaves at once; acknowledgements made while the peer's
// messages are at hand leave together, but before an application's handler
// runs (it may wait elsewhere for ever); an answer leaves before Dispatch
// returns.  Acknowledgements alone, after the peer's release, go ahead of
// the next command.  Each write is one packet here, so the peer sees how
// the bytes were cut.
static int seqPeer = -1;
static std::vector<std::string> packetsAtApp;

// The packets the peer can read now, in order.
static std::vector<std::string> Packets(int fd)
{
    std::vector<std::string> packets;
    struct pollfd ready = {fd, POLLIN, 0};
    char packet[4096];
    while (poll(&ready, 1, 0) == 1)
    {
        ssize_t n = read(fd, packet, sizeof packet);
        if (n <= 0)
            break;
        packets.emplace_back(packet, n);
    }
    return packets;
}

// What the peer holds when the application's handler runs; then answers.
static void SeqApp(Rpc *rpc, Error *)
{
    packetsAtApp = Packets(seqPeer);
    rpc->Invoke("answer");
}

TEST(RpcRawPeer, OutputWaitsOnlyWhileTheRpcLayerKeepsControl)
{
    using Cut = std::vector<std::string>;
    static const RpcDispatch appTable[] = {{"app", SeqApp}, {nullptr, nullptr}};
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
    seqPeer = fds[1];
    RpcService service;
    service.SetEndpoint(new PairEndPoint(fds[0]));
    service.Dispatcher(appTable);
    Rpc rpc(&service);
    Error e;
    rpc.Connect(&e);
    EXPECT_EQ(Cut{RpcFrame(RpcVar("func", "protocol"))}, Packets(fds[1]));

    auto command = [&rpc](const char *arg)
    {
        rpc.SetVar("", arg);
        rpc.Invoke("user-fstat");
        return RpcFrame(RpcVar("", arg) + RpcVar("func", "user-fstat"));
    };
    auto flush = [](const char *func, const char *fseq)
    { return RpcFrame(RpcVar("fseq", fseq) + RpcVar("func", func)); };
    const std::string release = RpcFrame(RpcVar("func", "release"));

    std::string first = command("//depot/a");
    EXPECT_EQ(Cut{}, Packets(fds[1])) << "a command waits for its dispatch";
    ASSERT_TRUE(WriteAll(fds[1], flush("flush1", "7") + flush("flush1", "9") +
                                     RpcFrame(RpcVar("func", "app")) + flush("flush1", "11") +
                                     release));
    rpc.Dispatch();
    EXPECT_EQ((Cut{first, flush("flush2", "7") + flush("flush2", "9")}), packetsAtApp);
    EXPECT_EQ(Cut{RpcFrame(RpcVar("func", "answer")) + flush("flush2", "11")}, Packets(fds[1]))
        << "an answer held when Dispatch returned";

    std::string second = command("//depot/b");
    ASSERT_TRUE(WriteAll(fds[1], flush("flush1", "13") + release));
    rpc.Dispatch();
    EXPECT_EQ(Cut{second}, Packets(fds[1]));
    std::string third = command("//depot/c");
    shutdown(fds[1], SHUT_WR);
    rpc.Dispatch(); // writes, then meets the end of the stream
    EXPECT_EQ(Cut{flush("flush2", "13") + third}, Packets(fds[1]));
    rpc.Disconnect();
    close(fds[1]);
}

// A flow-control wait whose acknowledgement is already at hand never
// blocks, and its handlers answer nothing: the caller's output stays in the
// buffer, as at any point where the connection does not wait, instead of
// leaving in a write of its own (a compressed stream grows at every cut).
TEST(RpcRawPeer, AWaitThatFindsItsAcknowledgementAtHandWritesNothing)
{
    using Cut = std::vector<std::string>;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
    RpcService service;
    service.SetEndpoint(new PairEndPoint(fds[0]));
    Rpc rpc(&service);
    Error e;
    rpc.Connect(&e);
    Packets(fds[1]); // the opening message
    auto ack = [] { return RpcFrame(RpcVar("fseq", "800") + RpcVar("func", "flush2")); };
    // Two acknowledgements in one packet: one read takes both.
    ASSERT_TRUE(WriteAll(fds[1], ack() + ack()));
    for (int i = 0; i < 3; i++)
    {
        PadTo(&rpc, 800);
        rpc.InvokeDuplex("sink"); // the third waits, reads both, uses one
    }
    EXPECT_EQ(1u, Packets(fds[1]).size()) << "written in one before the read";
    PadTo(&rpc, 800);
    rpc.InvokeDuplex("sink"); // waits again: the second is at hand
    EXPECT_EQ(Cut{}, Packets(fds[1])) << "no write where the wait did not block";
    rpc.Disconnect();
    EXPECT_EQ(1u, Packets(fds[1]).size());
    close(fds[1]);
}

// A failed send leaves the connection standing while bytes are still
// unacknowledged: the peer's answers to them (typically its error reports)
// are still to be read.  Once nothing is outstanding it is dropped.
TEST(RpcRawPeer, ASendFailureDropsOnlyWhenNothingIsUnacknowledged)
{
    SocketPair pair;
    RpcService service;
    service.SetEndpoint(new PairEndPoint(pair.Release(0)));
    Rpc rpc(&service);
    Error e;
    rpc.Connect(&e);
    shutdown(pair.fd[1], SHUT_RD); // every write from now on fails

    PadTo(&rpc, 1500);
    rpc.InvokeDuplex("sink"); // 1500 unacknowledged, below the wait
    ASSERT_TRUE(WriteAll(pair.fd[1], RpcFrame(RpcVar("func", "release"))));
    rpc.Dispatch(); // the flush fails, the release is read
    ASSERT_TRUE(rpc.IoError()->Test());
    EXPECT_NE(std::string::npos, ErrorText(*rpc.IoError()).find("TCP send failed")) << ErrorText(*rpc.IoError());
    EXPECT_FALSE(rpc.Dropped());

    ASSERT_TRUE(WriteAll(pair.fd[1], RpcFrame(RpcVar("fseq", "1500") + RpcVar("func", "flush2")) +
                                         RpcFrame(RpcVar("func", "release"))));
    rpc.Dispatch();
    EXPECT_TRUE(rpc.Dropped());
    shutdown(pair.fd[1], SHUT_WR);
}
