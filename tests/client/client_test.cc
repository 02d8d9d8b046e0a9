// The connection lifecycle over a real loopback connection to FakeServer:
// the opening and command messages, the protocol answer, the error count and
// Final, the ring of pipelined commands, a server that goes away, a failed
// Init, the re-sent identity of Confirm, and the file-type helpers.

#include "stdhdrs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "clientapi.h"
#include "fakeserver.h"
#include "msgclient.h"
#include "msgrpc.h"
#include "msgsupp.h"

using Names = std::vector<std::string>;

// The std::string is built from pointer and length, not from a terminator, and it is a copy, so a
// result stays usable after the StrPtr it came from changes.
static std::string Str(const StrPtr &p)
{
    return std::string(p.Text(), p.Length());
}

// EF_PLAIN yields the bare message text that the tests compare literally, such as "Partner exited
// unexpectedly."; the same text explains a failed assertion.
static std::string Fmt(const Error &e)
{
    StrBuf buf;
    e.Fmt(&buf, EF_PLAIN);
    return Str(buf);
}

// Starts the server and connects `api` to it.
static void Connect(ClientApi &api, FakeServer &server)
{
    // ASSERT_ macros return from the function they stand in, which is why this helper returns
    // void. They leave only the helper: the calling test goes on after a failure here.
    ASSERT_TRUE(server.Listening()) << Fmt(server.ListenError());
    server.Start();
    // The port must be set before Init, since Init is the step that connects. The address comes
    // from the server object itself, so each test talks to its own server.
    api.SetPort(server.Address().c_str());
    Error e;
    api.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
}

// The same steps for a bare Client, for the tests that need Dispatcher, GetErrors or GetUi on it.
static void Connect(Client &client, FakeServer &server)
{
    ASSERT_TRUE(server.Listening()) << Fmt(server.ListenError());
    server.Start();
    client.SetPort(server.Address().c_str());
    Error e;
    client.Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
}

// The application's variables keep the order in which they were set, after the built-in cmpfile
// and client and before the closing func. They must be set before the connection opens, because
// they travel in its first message.
TEST(ClientConnection, OpeningMessageCarriesProtocolVariablesInOrder)
{
    FakeServer server;
    ClientApi api;
    api.SetProtocol("tag", "");
    // The text is split at its first '=' only: "api=99=x" becomes the variable api with the value
    // "99=x". Without any '=', as in "bare" on the next line, the whole text is the name and the
    // value is empty.
    api.SetProtocolV("api=99=x");
    api.SetProtocolV("bare");
    Connect(api, server);

    RecordingUser ui;
    api.Run("info", &ui);
    Error e;
    // Final comes before Join because it sends release2, the last message the server expects. What
    // the server recorded is read only after Join.
    EXPECT_EQ(api.Final(&e), 0) << Fmt(e);
    server.Join();

    EXPECT_EQ(server.Funcs(), (Names{"protocol", "user-info", "release2"}));
    const FakeMessage &open = server.Received().at(0);
    EXPECT_EQ(open.Names(), (Names{"cmpfile", "client", "tag", "api", "bare", "func"}));
    EXPECT_EQ(*open.Get("cmpfile"), "");
    EXPECT_EQ(*open.Get("client"), "54");
    EXPECT_EQ(*open.Get("api"), "99=x");
    EXPECT_EQ(*open.Get("bare"), "");
    EXPECT_EQ(ui.finished, 1);
}

// Two commands on one connection: the first sets a variable and two arguments, the second sets a
// language and a single argument. Comparing the two messages shows what belongs to one command and
// what stays with the connection.
TEST(ClientConnection, CommandMessageCarriesArgumentsThenIdentity)
{
    FakeServer server;
    ClientApi api;
    Connect(api, server);

    RecordingUser ui;
    // Writable arrays here and string literals further down exercise both argument types that
    // SetArgv accepts.
    char arg0[] = "-m", arg1[] = "//depot/foo";
    char *argv[] = {arg0, arg1};
    api.SetVar("opt", "1");
    api.SetArgv(2, argv);
    api.Run("clients", &ui);

    // The language only when set; a null command is "help"; nothing of the
    // first command leaks into the second. Arguments may be string literals.
    api.SetLanguage("fr");
    const char *literals[] = {"-a"};
    api.SetArgv(1, literals);
    api.Run(nullptr, &ui);

    Error e;
    EXPECT_EQ(api.Final(&e), 0) << Fmt(e);
    server.Join();

    std::vector<FakeMessage> first = server.ReceivedFunc("user-clients");
    ASSERT_EQ(first.size(), 1u);
    // Order matters in this comparison: the command's own variables come first, then the identity,
    // then func. Positional arguments have no name and are checked apart, in args.
    EXPECT_EQ(first[0].Names(), (Names{"opt", "client", "cwd", "host", "os", "user", "func"}));
    EXPECT_EQ(first[0].args, (Names{"-m", "//depot/foo"}));
    // Client, directory, host and user depend on the machine running the test, so the expected
    // values are asked of the same ClientApi instead of being written out.
    EXPECT_EQ(*first[0].Get("client"), Str(api.GetClient()));
    EXPECT_EQ(*first[0].Get("cwd"), Str(api.GetCwd()));
    EXPECT_EQ(*first[0].Get("host"), Str(api.GetHost()));
    EXPECT_EQ(*first[0].Get("os"), "UNIX");
    EXPECT_EQ(*first[0].Get("user"), Str(api.GetUser()));

    std::vector<FakeMessage> second = server.ReceivedFunc("user-help");
    ASSERT_EQ(second.size(), 1u);
    // "opt" is gone, so a variable set with SetVar lasts for one command. The language, once set,
    // takes its place between host and os.
    EXPECT_EQ(second[0].Names(),
              (Names{"client", "cwd", "host", "language", "os", "user", "func"}));
    EXPECT_EQ(*second[0].Get("language"), "fr");
    EXPECT_EQ(second[0].args, (Names{"-a"}));
    EXPECT_EQ(ui.finished, 2);
}

// A callback object that reads the message being dispatched through the
// facade's dictionary face.
class FacadeReader : public RecordingUser
{
public:
    // The base class records its event first, so each message yields a pair in fixed order: "info
    // 0 one", then "extra e1". A variable the message lacks comes back as null and is recorded as
    // "(none)".
    void OutputInfo(char level, char *data) override
    {
        RecordingUser::OutputInfo(level, data);
        StrPtr *extra = api->GetVar("extra");
        events.push_back("extra " + (extra ? Str(*extra) : std::string("(none)")));
    }

    // Filled in after construction, because the ClientApi in turn takes the callback object in its
    // own constructor. It must be set before a command produces output, since OutputInfo
    // dereferences it.
    ClientApi *api = nullptr;
};

// Run without a callback object uses the one given to the constructor, until SetUi replaces it for
// later commands. The second answer carries no "extra", which also shows that a variable of an
// earlier message does not linger.
TEST(ClientConnection, FacadeRunsWithTheRememberedCallbackObject)
{
    FakeServer server;
    server.Answer("user-x", {{"client-OutputInfo", {{"data", "one"}, {"extra", "e1"}}}});
    server.Answer("user-y", {{"client-OutputInfo", {{"data", "two"}}}});
    FacadeReader first, second;
    ClientApi api(&first);
    first.api = second.api = &api;
    Connect(api, server);

    api.Run("x");
    api.SetUi(&second);
    api.Run("y");
    EXPECT_EQ(api.GetVar("extra"), nullptr); // the last message, the release, has none

    EXPECT_EQ(first.events, (Names{"info 0 one", "extra e1"}));
    EXPECT_EQ(second.events, (Names{"info 0 two", "extra (none)"}));
    EXPECT_EQ(first.finished, 1);
    EXPECT_EQ(second.finished, 1);
    Error e;
    EXPECT_EQ(api.Final(&e), 0) << Fmt(e);
}

// With no callback object given anywhere, output goes to standard output. Level 1 puts "... "
// before the text, and the tagged pair prints as "... field value" followed by an empty line.
TEST(ClientConnection, CommandWithoutCallbackObjectGetsTheDefaults)
{
    FakeServer server;
    server.Answer("user-x", {{"client-OutputInfo", {{"data", "shown"}, {"level", "1"}}},
                             {"client-FstatInfo", {{"field", "value"}}}});
    ClientApi api;
    Connect(api, server);

    testing::internal::CaptureStdout();
    api.Run("x");
    // Flushed before the capture is read, so that text still held in the stdio buffer is part of
    // it.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "... shown\n... field value\n\n");
    Error e;
    EXPECT_EQ(api.Final(&e), 0) << Fmt(e);
}

// Between commands no finished command's callback object is current, however
// often the ring has wrapped: the application may have destroyed them.
TEST(ClientConnection, FinishedCommandsLeaveNoCallbackObjectBehind)
{
    FakeServer server;
    Client client;
    Connect(client, server);
    // One more command than the ring has slots, so the last one runs after the ring has wrapped
    // and a slot is used again.
    RecordingUser users[Client::RingSlots + 1];
    for (RecordingUser &u : users)
    {
        client.Run("info", &u);
        EXPECT_EQ(u.finished, 1);
        // Compared with every object and not just the latest, because a slot left over from an
        // earlier command could bring back an older one.
        for (RecordingUser &other : users)
            EXPECT_NE(client.GetUi(), &other);
    }
    Error e;
    EXPECT_EQ(client.Final(&e), 0) << Fmt(e);
    server.Join();
}

// Each case lists what the server announces and what GetProtocol then gives. With server2=9 and
// server=3 both names answer "9"; with server=4 alone both answer "4"; with neither, both answer
// "0".
TEST(ClientConnection, ProtocolAnswerReachesGetProtocol)
{
    struct Case
    {
        std::vector<std::pair<const char *, const char *>> vars;
        const char *level;
        bool nocase;
    } cases[] = {
        {{{"server2", "9"}, {"server", "3"}, {"nocase", ""}, {"xfiles", "2"}}, "9", true},
        {{{"server", "4"}}, "4", false},
        {{}, "0", false},
    };

    for (const Case &c : cases)
    {
        FakeServer server;
        for (const auto &v : c.vars)
            server.SetProtocol(v.first, v.second);
        ClientApi api;
        // Before any connection the level already reads "0" and is not null, while nocase, being a
        // plain yes or no, is null until the server announces it.
        EXPECT_EQ(Str(*api.GetProtocol("server2")), "0");
        EXPECT_EQ(api.GetProtocol("nocase"), nullptr);
        Connect(api, server);

        RecordingUser ui;
        // The values are checked after a completed command, by which time the server's protocol
        // answer has been handled.
        api.Run("info", &ui);
        ASSERT_NE(api.GetProtocol("server2"), nullptr);
        EXPECT_EQ(Str(*api.GetProtocol("server2")), c.level);
        EXPECT_EQ(Str(*api.GetProtocol("server")), c.level);
        EXPECT_EQ(api.GetProtocol("nocase") != nullptr, c.nocase);
        if (c.nocase)
        {
            // The server sent nocase with an empty value; its presence is what counts, and it is
            // reported as "1". The check stands inside the condition because the pointer is null
            // in the other cases.
            EXPECT_EQ(Str(*api.GetProtocol("nocase")), "1");
        }
        // The server of the first case does send xfiles, yet the name is not passed on: an
        // unsupported name gives null, just like a null name.
        EXPECT_EQ(api.GetProtocol("xfiles"), nullptr);
        EXPECT_EQ(api.GetProtocol(nullptr), nullptr);
        Error e;
        api.Final(&e);
    }
}

// A "warning" variable keeps an error out of the count by its mere presence, as its value here is
// empty. The text reaches the callback object either way, so the events of the error and warning
// cases differ only in their text.
TEST(ClientConnection, ErrorsCountTowardsFinal)
{
    struct Case
    {
        const char *name;
        std::vector<FakeReply> replies;
        int result;
        std::vector<std::string> events;
    } cases[] = {
        {"clean", {{"client-OutputInfo", {{"data", "fine"}}}}, 0, {"info 0 fine"}},
        {"error", {{"client-OutputError", {{"data", "bad\n"}}}}, 1, {"error bad\n"}},
        {"warning",
         {{"client-OutputError", {{"data", "careful\n"}, {"warning", ""}}}},
         0,
         {"error careful\n"}},
    };

    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.Answer("user-x", c.replies);
        ClientApi api;
        Connect(api, server);

        RecordingUser ui;
        api.Run("x", &ui);
        Error e;
        // Final returns the number of errors the commands reported. Its Error argument stays
        // clear, because that one is for failures of the connection, not of a command.
        EXPECT_EQ(api.Final(&e), c.result);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        EXPECT_EQ(ui.events, c.events);
    }
}

// A callback of this test's own that fails and shows its failure through
// Client::OutputError, then proves the error was cleared.
static int failCleared = -1;

// The result goes into failCleared, which starts at -1, so the test can tell "never called" from
// "called, but the error was still set" (0) and from success (1).
static void testFail(Client *client, Error *e)
{
    e->Set(MsgClient::Eof);
    client->OutputError(e);
    failCleared = !e->Test();
    Error info; // no failure: nothing is counted or shown
    client->OutputError(&info);
}

// The row of nulls ends the table. RpcDispatchAs adapts a function taking a Client to the handler
// type the table holds.
static const RpcDispatch testDispatch[] = {
    {"test-Fail", RpcDispatchAs<Client, testFail>},
    {nullptr, nullptr},
};

// testFail calls OutputError twice, once with a failure and once with an empty Error, so a count
// of 1 proves that the second call added nothing.
TEST(ClientConnection, OutputErrorCountsShowsAndClears)
{
    FakeServer server;
    server.Answer("user-x", {{"test-Fail", {}}});
    Client client;
    // The table is registered before the command runs, because the server's answer names
    // test-Fail, which only this table supplies.
    client.Dispatcher(testDispatch);
    Connect(client, server);

    RecordingUser ui;
    client.Run("x", &ui);
    EXPECT_EQ(failCleared, 1);
    EXPECT_EQ(client.GetErrors(), 1);
    // An Error object is recorded as a "handle" event, where the text of a client-OutputError
    // message is recorded as "error".
    EXPECT_EQ(ui.events, (Names{"handle 3 EOF reading terminal."}));

    Error e;
    // The count outlives the cleared Error: Final still returns 1 while its own Error argument
    // stays empty.
    EXPECT_EQ(client.Final(&e), 1);
    EXPECT_FALSE(e.Test());
}

// The order of completion is the subject here: after each step, done must hold exactly the
// commands finished so far, which shows when RunTag returned early and when it had to wait.
TEST(ClientConnection, RunTagPipelinesThreeCommandsAndWaitsOnTheFourth)
{
    FakeServer server;
    for (const char *c : {"a", "b", "c", "d", "e"})
        server.Answer(std::string("user-") + c,
                      {{"client-OutputInfo", {{"data", std::string("for ") + c}}}});
    ClientApi api;
    Connect(api, server);

    std::vector<std::string> done;
    // All the callback objects share one vector and append their names to it as they finish, so it
    // records the order across commands.
    RecordingUser first("first", &done), a("a", &done), b("b", &done), c("c", &done), d("d", &done),
        e("e", &done);

    api.WaitTag(); // nothing outstanding: returns at once

    // The first command completes before RunTag returns.
    api.RunTag("first", &first);
    EXPECT_EQ(done, (Names{"first"}));

    // Then three may be outstanding; the fourth makes room by finishing the
    // oldest.
    api.RunTag("a", &a);
    api.RunTag("b", &b);
    api.RunTag("c", &c);
    EXPECT_EQ(done, (Names{"first"}));
    api.RunTag("d", &d);
    EXPECT_EQ(done, (Names{"first", "a"}));

    // Waiting for the second oldest finishes two and leaves the newest.
    api.WaitTag(&c);
    EXPECT_EQ(done, (Names{"first", "a", "b", "c"}));

    // A new user is not pipelined: everything completes first.
    api.SetUser("other");
    api.RunTag("e", &e);
    EXPECT_EQ(done, (Names{"first", "a", "b", "c", "d", "e"}));

    // Each command's callbacks reached its own callback object.
    EXPECT_EQ(a.events, (Names{"info 0 for a"}));
    EXPECT_EQ(b.events, (Names{"info 0 for b"}));
    EXPECT_EQ(d.events, (Names{"info 0 for d"}));
    EXPECT_EQ(e.events, (Names{"info 0 for e"}));

    Error err;
    EXPECT_EQ(api.Final(&err), 0) << Fmt(err);
    server.Join();
    // Pipelining changes when the client waits, not what it sends: the server sees the commands in
    // the order they were issued, with the release last.
    EXPECT_EQ(server.Funcs(), (Names{"protocol", "user-first", "user-a", "user-b", "user-c",
                                     "user-d", "user-e", "release2"}));
    EXPECT_EQ(*server.ReceivedFunc("user-e").at(0).Get("user"), "other");
}

// Each case starts one pipelined command, changes a setting, then starts another. Where the change
// concerns user or password, b waits for everything, so both are finished when RunTag returns;
// after SetClient neither is.
TEST(ClientConnection, NewIdentityIsNotPipelined)
{
    // Declared ahead of the table because the lambdas for the StrPtr overloads capture it by
    // reference.
    StrRef name("someone");
    struct Case
    {
        const char *what;
        std::function<void(ClientApi &)> change;
        bool waits;
    } cases[] = {
        {"SetUser", [](ClientApi &api) { api.SetUser("u"); }, true},
        {"SetUser(StrPtr)", [&](ClientApi &api) { api.SetUser(&name); }, true},
        {"SetPassword", [](ClientApi &api) { api.SetPassword("p"); }, true},
        {"SetPassword(StrPtr)", [&](ClientApi &api) { api.SetPassword(&name); }, true},
        {"DefineUser",
         [](ClientApi &api)
         {
             Error e;
             api.DefineUser("u", &e);
         },
         true},
        {"DefinePassword",
         [](ClientApi &api)
         {
             Error e;
             api.DefinePassword("p", &e);
         },
         true},
        {"SetClient", [](ClientApi &api) { api.SetClient("ws"); }, false},
    };

    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        FakeServer server;
        ClientApi api;
        Connect(api, server);
        RecordingUser first, a, b;
        api.Run("first", &first); // from now on, commands may be pipelined
        api.RunTag("a", &a);
        // Shows that a is still outstanding before the change. Without this check, a finished
        // count of 1 further down would not prove that the change caused the wait.
        EXPECT_EQ(a.finished, 0);

        c.change(api);
        api.RunTag("b", &b);
        EXPECT_EQ(a.finished, c.waits ? 1 : 0);
        EXPECT_EQ(b.finished, c.waits ? 1 : 0);
        // Finishes whatever is outstanding: both commands in the SetClient case, none in the
        // others.
        api.WaitTag();
        Error e;
        EXPECT_EQ(api.Final(&e), 0) << Fmt(e);
    }
}

// The server sends one line of output and then drops the connection in place of ending the
// command. The client must deliver that line, finish the command exactly once and report itself
// dropped.
TEST(ClientConnection, ServerThatDisconnectsEndsTheCommand)
{
    FakeServer server;
    server.Answer("user-x", {{"client-OutputInfo", {{"data", "partial"}}}},
                  FakeServer::END_DISCONNECT);
    ClientApi api;
    Connect(api, server);

    RecordingUser ui, later;
    api.Run("x", &ui);
    EXPECT_EQ(ui.events, (Names{"info 0 partial"}));
    EXPECT_EQ(ui.finished, 1);
    EXPECT_EQ(api.Dropped(), 1);

    // Later commands return at once, still finished.
    api.Run("y", &later);
    // The later command gets its finish call without any output. It never reached the server
    // either, as the list of received functions at the end shows.
    EXPECT_EQ(later.finished, 1);
    EXPECT_TRUE(later.events.empty());

    Error e;
    // Unlike errors reported by a command, a lost connection sets the Error passed to Final as
    // well as the returned count.
    EXPECT_EQ(api.Final(&e), 1);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(e.GetId(0)->code, MsgRpc::Closed.code);
    EXPECT_EQ(Fmt(e), "Partner exited unexpectedly.");
    server.Join();
    // There is no release2 in the list, because by the time of Final no connection was left to
    // send it on.
    EXPECT_EQ(server.Funcs(), (Names{"protocol", "user-x"}));
}

// Destroying an open connection releases the server like Final, so that
// neither side waits for the other to close.
TEST(ClientConnection, DestructionReleasesAnOpenConnection)
{
    // Declared outside the inner block so that it outlives the client: the client's destructor
    // needs a live server to release, and Join must come after it.
    FakeServer server;
    {
        ClientApi api;
        Connect(api, server);
        RecordingUser ui;
        api.Run("x", &ui);
    }
    // Join can return because the destructor sent release2; the client here never calls Final.
    server.Join();
    EXPECT_EQ(server.Funcs(), (Names{"protocol", "user-x", "release2"}));
}

// A loopback port that refuses connections: bound, never listening, held
// for the life of the object so that nobody else takes it.
class RefusingPort
{
public:
    // The port number is left at zero, so the system picks a free one, and getsockname reads it
    // back. If a step fails, address stays empty, which the test checks before using it.
    RefusingPort() : fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An in-and-out argument: getsockname takes the size of the buffer from it and writes back
        // the size of the address.
        socklen_t len = sizeof sin;
        if (fd >= 0 && bind(fd, (sockaddr *)&sin, sizeof sin) == 0 &&
            getsockname(fd, (sockaddr *)&sin, &len) == 0)
            address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    }
    ~RefusingPort()
    {
        if (fd >= 0)
            close(fd);
    }

    // Negative when no socket could be made; the constructor and destructor both test for that.
    int fd;
    std::string address;
};

// After a failed Init the object must still accept the whole sequence of Run, RunTag, WaitTag and
// Final, finishing each command once without output from a server.
TEST(ClientConnection, FailedInitLeavesCommandsHarmless)
{
    RefusingPort port;
    ASSERT_FALSE(port.address.empty());
    ClientApi api;
    api.SetPort(port.address.c_str());

    Error e;
    api.Init(&e);
    // Only the first 26 characters of the message are compared below: its first line with the
    // newline. What follows depends on the system's own wording.
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.IsFatal());
    // The port is the program's: no pointing at $ZQPORT.
    EXPECT_EQ(Fmt(e).substr(0, 26), "Connect to server failed.\n");
    EXPECT_EQ(api.Dropped(), 1);

    RecordingUser ui, tagged;
    api.Run("x", &ui);
    api.RunTag("y", &tagged);
    api.WaitTag();
    EXPECT_EQ(ui.finished, 1);
    EXPECT_EQ(tagged.finished, 1);

    Error fin;
    // A fresh Error is passed, so the failure seen here was put there by Final and is not left
    // over from Init.
    EXPECT_EQ(api.Final(&fin), 1);
    EXPECT_TRUE(fin.Test());
}

// The server asks for a confirmation, and the client answers with a message of its own. At level 5
// that answer starts with the identity again; at level 6 it holds just the server's variables.
TEST(ClientConnection, ConfirmResendsIdentityToOldServers)
{
    struct Case
    {
        const char *level;
        Names names;
    } cases[] = {
        {"5", {"client", "cwd", "host", "os", "user", "confirm", "k", "func"}},
        {"6", {"confirm", "k", "func"}},
    };

    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.level);
        FakeServer server;
        server.SetProtocol("server2", c.level);
        // END_NONE leaves user-x unfinished on the server's side, so the client keeps dispatching
        // until the reply to dm-Yes arrives. The value of "confirm" names the function the client
        // sends back, and other variables such as k return with it.
        server.Answer("user-x", {{"client-Ack", {{"confirm", "dm-Yes"}, {"k", "v"}}}},
                      FakeServer::END_NONE);
        server.Answer("dm-Yes", {{"client-OutputInfo", {{"data", "confirmed"}}}});
        ClientApi api;
        Connect(api, server);
        RecordingUser ui;
        api.Run("x", &ui);
        Error e;
        EXPECT_EQ(api.Final(&e), 0) << Fmt(e);
        server.Join();

        std::vector<FakeMessage> yes = server.ReceivedFunc("dm-Yes");
        ASSERT_EQ(yes.size(), 1u);
        EXPECT_EQ(yes[0].Names(), c.names);
        EXPECT_EQ(*yes[0].Get("k"), "v");

        // The server's release followed the answer: it ended this command.
        EXPECT_EQ(ui.events, (Names{"info 0 confirmed"}));
        EXPECT_EQ(server.Funcs(), (Names{"protocol", "user-x", "dm-Yes", "release2"}));
    }
}

// The expected numbers are sums of bits: "21" gives 4353 = 4096 + 256 + 1. With a leading 0 the
// second digit counts in steps of 4096, so "03" gives 3 * 4096 + 1 = 12289, while "05" is past the
// range and falls back to 1. An unknown letter gives 2, but an empty or absent text gives 1.
TEST(ClientLookupType, ServerTypeTexts)
{
    struct Case
    {
        const char *text; // null: no "type" at all
        int type;
    } cases[] = {
        {nullptr, 1}, {"", 1},      {"0", 1},      {"1", 2},      {"3", 258}, {"4", 6},
        {"5", 7},     {"8", 12},    {"9", 4097},   {"C", 513},    {"D", 514}, {"F", 770},
        {"01", 4097}, {"02", 8193}, {"03", 12289}, {"04", 16385}, {"05", 1},  {"91", 4097},
        {"21", 4353}, {"x", 2},     {" ", 2},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        if (!c.text)
        {
            // Absent means a null pointer, which is a different input from an existing but empty
            // text, though both give 1.
            EXPECT_EQ(LookupType(nullptr), c.type);
            continue;
        }
        StrRef t(c.text);
        EXPECT_EQ(LookupType(&t), c.type);
    }
}

// File(): a callback of this test's own asks for the file the message names.
struct FileSeen
{
    // The starting values stand for "not called": a type of -1 remains when the callback object
    // was never asked for a file.
    bool made = false;
    std::string path;
    int type = -1;
    bool failed = false;
};
// Global because a dispatch handler is a plain function and has no other way to hand its result to
// the test.
static FileSeen fileSeen;

class FileUser : public RecordingUser
{
public:
    // Records the type it was asked for and always returns a binary file object, since the test is
    // about the request and the name, not about the file's contents.
    FileSys *File(FileSysType type) override
    {
        fileSeen.type = type;
        return FileSys::Create(FST_BINARY);
    }
};

static void testFile(Client *client, Error *e)
{
    // The file object belongs to the caller, so the unique_ptr frees it on return. Its name is
    // copied into fileSeen before that.
    std::unique_ptr<FileSys> f(File(client, e));
    fileSeen.made = f != nullptr;
    fileSeen.failed = e->Test();
    if (f)
        fileSeen.path = f->Name();
    // One case fails on purpose. Clearing the error after noting it keeps the failure from
    // travelling on to the code that called this handler.
    e->Clear();
}

static const RpcDispatch fileDispatch[] = {
    {"test-File", RpcDispatchAs<Client, testFile>},
    {nullptr, nullptr},
};

// The type travels as text and arrives converted: "3" becomes 258 and a missing type becomes 1, as
// in the table of LookupType. Without a path there is no file, the error is set and the callback
// object is not asked, so the type stays -1.
TEST(ClientFile, MakesTheFileTheMessageNames)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> vars;
        bool made;
        std::string path;
        int type;
    } cases[] = {
        {{{"path", "/ws/a.txt"}, {"type", "3"}}, true, "/ws/a.txt", 258},
        {{{"path", "/ws/b"}}, true, "/ws/b", 1},
        {{{"type", "1"}}, false, "", -1},
    };

    for (const Case &c : cases)
    {
        // Reset for each case; otherwise the path and type of the case before would still be there
        // when no file is made.
        fileSeen = FileSeen();
        FakeServer server;
        server.Answer("user-x", {{"test-File", c.vars}});
        Client client;
        client.Dispatcher(fileDispatch);
        Connect(client, server);
        FileUser ui;
        client.Run("x", &ui);
        EXPECT_EQ(fileSeen.made, c.made);
        EXPECT_EQ(fileSeen.failed, !c.made);
        EXPECT_EQ(fileSeen.path, c.path);
        EXPECT_EQ(fileSeen.type, c.type);
        Error e;
        client.Final(&e);
    }
}
