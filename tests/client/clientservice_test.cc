// The client's callback table over a real connection: a scripted server
// (fakeserver.h) sends callback messages, and the tests look at what reaches
// the callback object, what the client answers and what Final reports.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "msgclient.h"
#include "handler.h"
#include "zqtags.h"
#include "client.h"
#include "clientuser.h"
#include "clientservice.h"
#include "fakeserver.h"
#include "clientuserio.h"

namespace
{

typedef std::vector<std::pair<std::string, std::string>> Vars;

// Copies by length rather than up to the first NUL, so a value that holds '\0' bytes reaches the
// comparison complete.
std::string Str(const StrPtr &s)
{
    return std::string(s.Text(), s.Length());
}

// The wire carries an error code as a variable like the rest, so the packed number is written out
// in decimal text, ready to be the value of "code0" or "code1".
std::string Code(int severity, int args, int generic, int subsystem, int subCode)
{
    return std::to_string(ErrorId::MakeCode(severity, args, generic, subsystem, subCode));
}

// Everything the callbacks hand over, as text, in order.
class WireUser : public ClientUser
{
public:
    // The severity goes into the record as its number, so one string pins both the text and the
    // level: an E_FAILED message is stored as "message 3 ...". EF_PLAIN leaves the text without a
    // final newline, which is why the expected strings have none.
    void Message(Error *err) override
    {
        StrBuf buf;
        err->Fmt(buf, EF_PLAIN);
        events.push_back("message " + std::to_string(err->GetSeverity()) + " " + Str(buf));
    }
    void HandleError(Error *err) override
    {
        StrBuf buf;
        err->Fmt(buf, EF_PLAIN);
        events.push_back("handle " + std::to_string(err->GetSeverity()) + " " + Str(buf));
    }
    void OutputError(char *text) override { events.push_back(std::string("error ") + text); }
    void OutputInfo(char level, char *text) override
    {
        // The level is appended as a single char. A level of '\0' therefore becomes a real NUL
        // byte inside the recorded string and does not end it.
        events.push_back(std::string("info ") + level + " " + text);
    }
    void OutputText(char *data, int length) override
    {
        // Built from pointer and length because the data may contain NUL bytes; taking it as a C
        // string would cut the record short.
        events.push_back("text " + std::string(data, length));
    }
    void OutputBinary(char *data, int length) override
    {
        events.push_back("binary " + std::string(data, length));
    }
    void OutputStat(StrDict *dict) override
    {
        std::string line = "stat";
        StrRef n, v;
        // Walks the record by index until GetVar finds no further variable. The fields are kept in
        // the order of the dictionary, so the expected strings check that order too.
        for (int i = 0; dict->GetVar(i, n, v); ++i)
            line += " " + Str(n) + "=" + Str(v);
        events.push_back(line);
    }
    // Counted and not just flagged, so that a test can tell one call for a command from none and
    // from two.
    void Finished() override { ++finished; }

    std::vector<std::string> events;
    int finished = 0;
};

// One connection to a scripted server. The server is declared first: the
// client's destruction closes the connection, which ends the server.
class ServiceTest : public ::testing::Test
{
protected:
    // The tests script their functions before Connect starts the server. The default ending lets
    // the command finish after the replies. END_NONE is for scripts where the command goes on or
    // ends another way, such as a challenge whose answer calls a second scripted function.
    void Script(const std::string &func, std::vector<FakeReply> replies,
                FakeServer::Ending ending = FakeServer::END_RELEASE)
    {
        server.Answer(func, std::move(replies), ending);
    }

    // Start and Listening come before Address is used, because the client needs the address of a
    // server that already listens. The method returns void since ASSERT macros need that, and a
    // failed one leaves only this helper, not the test that called it.
    void Connect()
    {
        server.Start();
        ASSERT_TRUE(server.Listening());
        client.SetPort(server.Address().c_str());
        Error e;
        client.Init(&e);
        ASSERT_FALSE(e.Test());
    }

    // Runs one command and finishes the connection; returns Final's result.
    int RunOne(const char *command)
    {
        client.Run(command, &ui);
        Error e;
        // Final comes before Join: the server ends when the client's connection closes, so waiting
        // for it first could wait forever. The result is the number of errors counted on the
        // connection, so 0 means that nothing failed.
        int failed = client.Final(&e);
        server.Join();
        return failed;
    }

    // Returns the first message received for func, or null when there was none. The pointer leads
    // into the member "got", which keeps the messages alive after the return; the next call
    // replaces that vector and makes earlier pointers invalid. Call it after the server was
    // joined, when no more messages can come in.
    const FakeMessage *Got(const std::string &func)
    {
        got = server.ReceivedFunc(func);
        return got.empty() ? nullptr : &got.front();
    }

    FakeServer server;
    Client client;
    WireUser ui;
    std::vector<FakeMessage> got;
};

// Pins the table row by row, since the checks below address rows by number. A new row has to be
// added to the names at the same position, and the index pairs further down move with it.
TEST(ClientDispatchTest, RowsInProtocolOrder)
{
    const char *names[] = {
        "client-OpenFile",   "client-OpenDiff",     "client-WriteFile",  "client-WriteDiff",
        "client-CloseFile",  "client-CloseDiff",    "client-DeleteFile", "client-ChmodFile",
        "client-CheckFile",  "client-OpenMerge2",   "client-OpenMerge3", "client-WriteMerge",
        "client-CloseMerge", "client-SendFile",     "client-EditData",   "client-InputData",
        "client-ScanDir",    "client-Prompt",       "client-ErrorPause", "client-HandleError",
        "client-Message",    "client-OutputError",  "client-OutputInfo", "client-OutputData",
        "client-OutputText", "client-OutputBinary", "client-FstatInfo",  "client-Ack",
        "client-Crypto",     "client-SetPassword",  "protocol",          "errorHandler",
    };
    // Ties the list of names to the table's row count at compile time, so the loop below can index
    // both arrays with the same number.
    static_assert(sizeof names / sizeof names[0] == clientDispatchRows, "one name per row");
    for (int i = 0; i < clientDispatchRows; ++i)
    {
        ASSERT_NE(clientDispatch[i].name, nullptr) << i;
        EXPECT_STREQ(clientDispatch[i].name, names[i]) << i;
        EXPECT_NE(clientDispatch[i].handler, nullptr) << i;
    }
    // One more row follows the counted ones, and its null name marks the end for code that walks
    // the table without knowing the count.
    EXPECT_EQ(clientDispatch[clientDispatchRows].name, nullptr);

    // Shared handlers: the diff rows and OutputData reuse their neighbours'.
    EXPECT_EQ(clientDispatch[0].handler, clientDispatch[1].handler);
    // The numbers are positions in the names above: 2 and 3 are WriteFile and WriteDiff, 4 and 5
    // the two closes, 9 and 10 the two merge opens, 22 and 23 OutputInfo and OutputData. Row 21,
    // OutputError, must differ from row 22, because errors are counted and information is not.
    EXPECT_EQ(clientDispatch[2].handler, clientDispatch[3].handler);
    EXPECT_EQ(clientDispatch[4].handler, clientDispatch[5].handler);
    EXPECT_EQ(clientDispatch[9].handler, clientDispatch[10].handler);
    EXPECT_EQ(clientDispatch[22].handler, clientDispatch[23].handler);
    EXPECT_NE(clientDispatch[21].handler, clientDispatch[22].handler);
}

// Each client-FstatInfo message becomes one OutputStat call with its variables in the order sent.
// The function name arrives as an ordinary variable, "func", after the others, and the callback
// object gets it as well. Two records still make one command, so Finished is called once.
TEST_F(ServiceTest, TaggedRecordsReachOutputStatWithFunc)
{
    Script("user-clients", {{"client-FstatInfo", {{"client", "ws1"}, {"MapState", "0"}}},
                            {"client-FstatInfo", {{"client", "ws2"}}}});
    Connect();
    EXPECT_EQ(RunOne("clients"), 0);
    EXPECT_EQ(ui.events, (std::vector<std::string>{
                             "stat client=ws1 MapState=0 func=client-FstatInfo",
                             "stat client=ws2 func=client-FstatInfo",
                         }));
    EXPECT_EQ(ui.finished, 1);
}

// The formats name their parameters and the values are looked up among the variables of the same
// message. In the last message the higher index is the newer error, so "outer" comes before
// "inner"; "opt" is not sent, so the bracket falls back to the text after the bar, "none".
TEST_F(ServiceTest, MessageIsFormattedFromTheMessagesOwnVariables)
{
    Script("user-fstat", {
                             // A failure: counted, formatted from the message's variables.
                             {"client-Message",
                              {{"code0", Code(E_FAILED, 2, 0x11, 6, 17)},
                               {"fmt0", "%depotFile% - %reason%"},
                               {"depotFile", "//depot/foo"},
                               {"reason", "no such file(s)."}}},
                             // Information of generic 1, with a local format that wins.
                             {"client-Message",
                              {{"code0", Code(E_INFO, 1, 1, 6, 18)},
                               {"fmt0", "%file% opened"},
                               {"lfmt0", "ouvert: %file%"},
                               {"file", "a.c"}}},
                             // Two messages: the newest first.
                             {"client-Message",
                              {{"code0", Code(E_WARN, 0, 0, 6, 19)},
                               {"fmt0", "inner"},
                               {"code1", Code(E_WARN, 0, 0, 6, 20)},
                               {"fmt1", "outer [%opt%|none]"}}},
                         });
    Connect();
    // Three messages arrive but only the E_FAILED one counts, so Final returns 1 and not 3.
    EXPECT_EQ(RunOne("fstat"), 1);
    EXPECT_EQ(ui.events, (std::vector<std::string>{
                             "message 3 //depot/foo - no such file(s).",
                             "message 1 ouvert: a.c",
                             "message 2 outer none\ninner",
                         }));
}

// Messages below E_FAILED reach the callback but leave the error count alone. Both ways of reading
// the count are checked: Final's result through RunOne, and GetErrors.
TEST_F(ServiceTest, InformationAndWarningsAreNotCounted)
{
    Script("user-info",
           {{"client-Message", {{"code0", Code(E_INFO, 0, 0, 6, 1)}, {"fmt0", "ok"}}},
            {"client-Message", {{"code0", Code(E_WARN, 0, 0, 6, 2)}, {"fmt0", "hmm"}}}});
    Connect();
    EXPECT_EQ(RunOne("info"), 0);
    EXPECT_EQ(client.GetErrors(), 0);
}

// Uses a plain ClientUser instead of the recorder, so the whole way from the wire to standard
// output is covered. The generic part of the code, 2 here, serves as the output level and gives
// two "... " prefixes; the newline is added by the callback, as the format has none.
TEST_F(ServiceTest, DefaultMessageShowsInformationWithLevelPrefix)
{
    ClientUser plain;
    Script("user-info",
           {{"client-Message",
             {{"code0", Code(E_INFO, 1, 2, 6, 1)}, {"fmt0", "deep %x%"}, {"x", "down"}}}});
    Connect();
    CapturedStdio out(CapturedStdio::OUT);
    client.Run("info", &plain);
    // Finish ends the capture right after Run, so the text compared below is what the command
    // itself printed.
    std::string shown = out.Finish();
    Error e;
    client.Final(&e);
    server.Join();
    EXPECT_EQ(shown, "... ... deep down\n");
}

// Here the whole error travels as one marshalled string in "data", unlike client-Message, which
// spreads codes and formats over several variables. The errors are built and marshalled on this
// side, and the client must restore the severity, the format and the parameters from that string
// alone.
TEST_F(ServiceTest, HandleErrorUnmarshallsFormatZero)
{
    const ErrorId failed = {ErrorId::MakeCode(E_FAILED, 1, 0x22, 6, 5), "can't open %file%"};
    // Checks a percent sign that directly follows a parameter: with n set to "50" the text must
    // come out as "50% done".
    const ErrorId warned = {ErrorId::MakeCode(E_WARN, 1, 0x22, 6, 6), "%n%% done"};
    Error fail, warn;
    fail.Set(failed) << "/tmp/x";
    warn.Set(warned) << "50";
    StrBuf failData, warnData;
    fail.Marshall0(failData);
    warn.Marshall0(warnData);

    Script("user-sync", {{"client-HandleError", {{"data", Str(failData)}}},
                         {"client-HandleError", {{"data", Str(warnData)}}}});
    Connect();
    EXPECT_EQ(RunOne("sync"), 1);
    EXPECT_EQ(ui.events,
              (std::vector<std::string>{"handle 3 can't open /tmp/x", "handle 2 50% done"}));
    // Two errors were handled, but the warning does not count, so the total is 1.
    EXPECT_EQ(client.GetErrors(), 1);
}

// The level is the first character of the "level" variable. Without the variable it is '0', "2x"
// gives '2', and an empty value gives '\0'. client-OutputData goes the same way as
// client-OutputInfo and so is recorded as "info" too.
TEST_F(ServiceTest, OutputInfoLevelsAndOutputData)
{
    Script("user-info", {{"client-OutputInfo", {{"data", "zero"}}},
                         {"client-OutputInfo", {{"data", "one"}, {"level", "1"}}},
                         {"client-OutputData", {{"data", "two"}, {"level", "2x"}}},
                         {"client-OutputInfo", {{"data", "empty level"}, {"level", ""}}}});
    Connect();
    EXPECT_EQ(RunOne("info"), 0);
    EXPECT_EQ(ui.events, (std::vector<std::string>{"info 0 zero", "info 1 one", "info 2 two",
                                                   std::string("info ") + '\0' + " empty level"}));
}

// The same messages with the default callbacks: each level up to 2 adds one "... " in front, and
// every line gets its newline from the client's side, not from the server.
TEST_F(ServiceTest, DefaultOutputInfoPrefixesOverTheWire)
{
    ClientUser plain;
    Script("user-info", {{"client-OutputInfo", {{"data", "top"}}},
                         {"client-OutputInfo", {{"data", "mid"}, {"level", "1"}}},
                         {"client-OutputData", {{"data", "low"}, {"level", "2"}}}});
    Connect();
    CapturedStdio out(CapturedStdio::OUT);
    client.Run("info", &plain);
    std::string shown = out.Finish();
    Error e;
    EXPECT_EQ(client.Final(&e), 0);
    server.Join();
    EXPECT_EQ(shown, "top\n... mid\n... ... low\n");
}

// The variable "warning" counts by being there, not by its value: it is sent empty and still keeps
// the error out of the count. The count belongs to the connection and not to a command, so it is 0
// after "a", 1 after "b", and Final returns the same 1.
TEST_F(ServiceTest, OutputErrorCountsUnlessItIsAWarning)
{
    Script("user-a", {{"client-OutputError", {{"data", "warned\n"}, {"warning", ""}}}});
    Script("user-b", {{"client-OutputError", {{"data", "failed\n"}}}});
    Connect();
    client.Run("a", &ui);
    EXPECT_EQ(client.GetErrors(), 0);
    client.Run("b", &ui);
    EXPECT_EQ(client.GetErrors(), 1);
    Error e;
    EXPECT_EQ(client.Final(&e), 1);
    server.Join();
    EXPECT_EQ(ui.events, (std::vector<std::string>{"error warned\n", "error failed\n"}));
}

TEST_F(ServiceTest, OutputTextAndBinaryKeepTheirBytes)
{
    // The explicit length of 4 keeps the NUL and what follows it; built from the literal alone,
    // the string would stop after "a".
    const std::string bytes("a\0b\n", 4);
    Script("user-print", {{"client-OutputText", {{"data", bytes}, {"trans", "no"}}},
                          {"client-OutputText", {{"data", "plain"}}},
                          {"client-OutputBinary", {{"data", bytes}}}});
    Connect();
    EXPECT_EQ(RunOne("print"), 0);
    EXPECT_EQ(ui.events,
              (std::vector<std::string>{"text " + bytes, "text plain", "binary " + bytes}));
}

// A handler that finds a variable missing fails the command, not just the one message. The user
// sees the chain newest first: the fatal notice, the operation that failed, then the parameter
// that was missing. Finished is still called, and the failure shows in Final's result.
TEST_F(ServiceTest, MissingRequiredVariableEndsTheCommand)
{
    // The release after the broken message belongs to the ended command;
    // the next command must not see it.
    Script("user-info", {{"client-OutputInfo", {{"level", "1"}}}}, FakeServer::END_NONE);
    Connect();
    client.Run("info", &ui);
    ASSERT_EQ(ui.events.size(), 1u);
    EXPECT_EQ(ui.events[0], "handle 4 Fatal client error; disconnecting.\n"
                            "Operation 'client-OutputInfo' failed.\n"
                            "Required parameter 'data' not set!");
    EXPECT_EQ(ui.finished, 1);
    Error e;
    EXPECT_EQ(client.Final(&e), 1);
    server.Join();
}

// A function name that the table does not hold ends the command. The expected text has no
// "Operation ... failed." line, unlike the test for "exit" below, because here no operation was
// found that could fail.
TEST_F(ServiceTest, UnknownFunctionEndsTheCommandThroughTheFatalHandler)
{
    Script("user-info", {{"client-Bogus", {}}, {"client-OutputInfo", {{"data", "later"}}}},
           FakeServer::END_NONE);
    Connect();
    client.Run("info", &ui);
    // The message after the unknown one is not read for this command.
    ASSERT_EQ(ui.events.size(), 1u);
    EXPECT_EQ(ui.events[0], "handle 4 Fatal client error; disconnecting.\n"
                            "Internal function 'client-Bogus' unregistered!");
    EXPECT_EQ(ui.finished, 1);
    EXPECT_EQ(client.GetErrors(), 1);
    Error e;
    EXPECT_EQ(client.Final(&e), 1);
    server.Join();
}

// The built-in "exit" would end the client's process: to a client it is a
// function it does not carry out, and the command fails.
TEST_F(ServiceTest, ExitFromTheServerFailsTheCommandInsteadOfEndingTheProcess)
{
    Script("user-info", {{"exit", {}}}, FakeServer::END_NONE);
    Connect();
    client.Run("info", &ui);
    ASSERT_EQ(ui.events.size(), 1u);
    EXPECT_EQ(ui.events[0], "handle 4 Fatal client error; disconnecting.\n"
                            "Operation 'exit' failed.\n"
                            "Internal function 'exit' unregistered!");
    EXPECT_EQ(ui.finished, 1);
    Error e;
    EXPECT_EQ(client.Final(&e), 1);
    server.Join();
}

// Replies of the "protocol" function change what GetProtocol answers. The first reply sends server
// 3 and server2 9, and both names then read "9": the higher-numbered variable decides the level
// for both. Before any reply the level reads "0".
TEST_F(ServiceTest, ProtocolReplyFieldsReachTheConnection)
{
    Script("user-a",
           {{"protocol", {{"server", "3"}, {"server2", "9"}, {"xfiles", "2"}, {"nocase", ""}}}});
    Script("user-b", {{"protocol", {{"server", "4"}}}});
    Connect();
    EXPECT_STREQ(client.GetProtocol("server2")->Text(), "0");

    client.Run("a", &ui);
    EXPECT_STREQ(client.GetProtocol("server2")->Text(), "9");
    EXPECT_STREQ(client.GetProtocol("server")->Text(), "9");
    ASSERT_NE(client.GetProtocol("nocase"), nullptr);
    EXPECT_EQ(client.xfiles, 2);

    // Without "server2" the level is "server"; without "nocase" it is off.
    client.Run("b", &ui);
    EXPECT_STREQ(client.GetProtocol("server2")->Text(), "4");
    EXPECT_EQ(client.GetProtocol("nocase"), nullptr);
    // The second reply has no "xfiles", and the value 2 from the first one stays. That differs
    // from "nocase", which goes off again when a reply leaves it out.
    EXPECT_EQ(client.xfiles, 2);
    Error e;
    EXPECT_EQ(client.Final(&e), 0);
    server.Join();
}

// Handles that finished with or without an error, for client-Ack.
class Handle : public LastChance
{
};

// client-Ack calls the function named in "confirm" when the handle ended well, and the one in
// "decline" when it did not. The handle is known to the server only by its name, so the test
// installs three handles under names and lets two of them fail before the server asks.
TEST_F(ServiceTest, AckConfirmsOrDeclinesByTheHandlesOutcome)
{
    // An outcome is read once, so each declining case has its own handle.
    Error e;
    Handle *good = new Handle, *bad = new Handle, *worse = new Handle;
    StrRef goodName("good"), badName("bad"), worseName("worse");
    client.handles.Install(&goodName, good, &e);
    client.handles.Install(&badName, bad, &e);
    client.handles.Install(&worseName, worse, &e);
    ASSERT_FALSE(e.Test());
    bad->SetError();
    worse->SetError();
    // The handles are deleted before the command runs, so client-Ack must find the outcome by name
    // in client.handles and cannot ask the object itself. An error has to be set before this
    // point.
    delete good;
    delete bad;
    delete worse;

    Script("user-submit",
           {{"client-Ack",
             {{"confirm", "dm-Yes"}, {"decline", "dm-No"}, {"handle", "good"}, {"extra", "1"}}},
            {"client-Ack", {{"confirm", "dm-Yes"}, {"decline", "dm-No"}, {"handle", "bad"}}},
            // Declined without a decline function: nothing is sent.
            {"client-Ack", {{"confirm", "dm-Yes"}, {"handle", "worse"}}},
            {"client-Ack", {{"confirm", "dm-Plain"}}}});
    Connect();
    // A declined handle is an answer and not a failure of the command, so the error count stays 0.
    EXPECT_EQ(RunOne("submit"), 0);

    // Three messages name "dm-Yes" but only the one for "good" may cause it. "bad" gives the
    // single "dm-No", "worse" gives nothing, and the message without a handle has nothing that
    // could have failed, so it is confirmed.
    EXPECT_EQ(server.ReceivedFunc("dm-Yes").size(), 1u);
    EXPECT_EQ(server.ReceivedFunc("dm-No").size(), 1u);
    EXPECT_EQ(server.ReceivedFunc("dm-Plain").size(), 1u);
    // The received variables travel back, "confirm" and the rest.
    const FakeMessage *yes = Got("dm-Yes");
    ASSERT_NE(yes, nullptr);
    ASSERT_NE(yes->Get("extra"), nullptr);
    EXPECT_EQ(*yes->Get("extra"), "1");
    EXPECT_EQ(*yes->Get("handle"), "good");
}

// The value must arrive whole, with its space, and be what GetPassword returns from then on. The
// command also has to stay quiet: no event reaches the callback object and no error is counted.
TEST_F(ServiceTest, SetPasswordStoresThePasswordWithoutReportingThePersistFailure)
{
    Script("user-passwd", {{"client-SetPassword", {{"data", "n3w pass"}}}});
    Connect();
    EXPECT_EQ(RunOne("passwd"), 0);
    EXPECT_EQ(Str(client.GetPassword()), "n3w pass");
    EXPECT_TRUE(ui.events.empty());
    EXPECT_EQ(client.GetErrors(), 0);
}

// The password challenge: "client-Crypto" is answered by invoking the
// "confirm" function with "token" = MD5(token . MD5(password)).
struct CryptoCase
{
    // Either the password in clear or its digest of 32 characters; the length decides how it is
    // used.
    const char *password;
    const char *answer;
};

class CryptoTest : public ServiceTest, public ::testing::WithParamInterface<CryptoCase>
{
};

// The command runs over two server functions: user-login sends the challenge and does not end the
// command, and dm-Login, which the client calls with its answer, sends no replies and ends it. In
// contrast to client-Ack, the variables received are not sent back.
TEST_P(CryptoTest, AnswersTheChallenge)
{
    // Keeps a password from the environment of whoever runs the tests out of the result, which
    // matters most for the case with an empty password.
    unsetenv("ZQPASSWD");
    client.SetPassword(GetParam().password);
    Script("user-login", {{"client-Crypto", {{"token", "8F2A01C3"}, {"confirm", "dm-Login"}}}},
           FakeServer::END_NONE);
    Script("dm-Login", {});
    Connect();
    EXPECT_EQ(RunOne("login"), 0);

    const FakeMessage *login = Got("dm-Login");
    ASSERT_NE(login, nullptr);
    ASSERT_NE(login->Get("token"), nullptr);
    EXPECT_EQ(*login->Get("token"), GetParam().answer);
    // Nothing else rides along: no identity, no copied variables.
    EXPECT_EQ(login->Names(), (std::vector<std::string>{"token", "func"}));
}

// The second password is the MD5 digest of the first. The first is hashed and the second is used
// as it stands, so both lead to the same MD5 over token and digest. The rows of repeated letters
// show that only the length selects the way, not whether the text looks like a digest.
INSTANTIATE_TEST_SUITE_P(
    Passwords, CryptoTest,
    ::testing::Values(
        // In clear, and as its digest already: the same answer.
        CryptoCase{"secret", "1674879FAAE4A6C06FE6D7BD28DA0B53"},
        CryptoCase{"5EBE2294ECD0E0F08EAB7690D2A6EE69", "1674879FAAE4A6C06FE6D7BD28DA0B53"},
        // Just short of and just over a digest's length: hashed first.
        CryptoCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "C96B4E941877B28204FFEF59337A54CB"},
        CryptoCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "2748F09BFCC9D446935345CBB1496715"},
        // Exactly 32 characters, whatever they are, are used unhashed.
        CryptoCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "CD8A233C7771127943A6E0A90C113711"},
        // No password: an empty answer, and the server decides.
        CryptoCase{"", ""}));

// Both messages come within one command, so the challenge must be answered with the password set a
// moment earlier. Token and password are those of the first CryptoCase, and so is the expected
// answer.
TEST_F(ServiceTest, CryptoAfterSetPasswordUsesTheNewPassword)
{
    unsetenv("ZQPASSWD");
    Script("user-passwd",
           {{"client-SetPassword", {{"data", "secret"}}},
            {"client-Crypto", {{"token", "8F2A01C3"}, {"confirm", "dm-Login"}}}},
           FakeServer::END_NONE);
    Script("dm-Login", {});
    Connect();
    EXPECT_EQ(RunOne("passwd"), 0);
    const FakeMessage *login = Got("dm-Login");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(*login->Get("token"), "1674879FAAE4A6C06FE6D7BD28DA0B53");
}

TEST_F(ServiceTest, CryptoWithoutTokenSendsNothingAndEndsTheCommand)
{
    // A password is set so that the missing token is the only thing that can stop the answer.
    client.SetPassword("secret");
    Script("user-login", {{"client-Crypto", {{"confirm", "dm-Login"}}}});
    Connect();
    EXPECT_EQ(RunOne("login"), 1);
    EXPECT_EQ(Got("dm-Login"), nullptr);
    ASSERT_EQ(ui.events.size(), 1u);
    EXPECT_NE(ui.events[0].find("Required parameter 'token' not set!"), std::string::npos);
}

// client-OpenDiff shares its handler with client-OpenFile, so the error must take the name from
// the message received and not from the handler. The path lies in a scratch directory and must
// still not exist afterwards.
TEST_F(ServiceTest, FileSideRequestsFailByNameAndTouchNoFile)
{
    UiScratchDir dir;
    std::string path = dir.File("created");
    Script("user-sync", {{"client-OpenDiff", {{"path", path}, {"handle", "h"}, {"type", "text"}}}},
           FakeServer::END_NONE);
    Connect();
    client.Run("sync", &ui);
    ASSERT_EQ(ui.events.size(), 1u);
    EXPECT_NE(ui.events[0].find("Operation 'client-OpenDiff' failed."), std::string::npos);
    EXPECT_NE(ui.events[0].find("'client-OpenDiff' is not supported"), std::string::npos);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    Error e;
    EXPECT_EQ(client.Final(&e), 1);
    server.Join();
}

// The reply to "confirm" carries the received variables back, with "data" replaced: it came in as
// the prompt and returns as the typed line without its newline. "step" shows that a variable the
// client does not use comes back unchanged.
TEST_F(ServiceTest, PromptAnswersWithTheLineTheUserTyped)
{
    ClientUser plain;
    Script("user-passwd",
           {{"client-Prompt",
             {{"data", "Enter new password: "},
              {"noecho", ""},
              {"confirm", "dm-Passwd"},
              {"step", "2"}}}},
           FakeServer::END_NONE);
    Script("dm-Passwd", {});
    Connect();
    std::string shown;
    {
        // The inner block gives standard input and output back before the checks run, so that a
        // failing check can print its report.
        FedStdin in("n3w pass\n");
        CapturedStdio out(CapturedStdio::BOTH);
        client.Run("passwd", &plain);
        shown = out.Finish();
    }
    Error e;
    EXPECT_EQ(client.Final(&e), 0);
    server.Join();

    // The answer is not echoed, and only the prompt's own line ends.
    EXPECT_EQ(shown, "Enter new password: \n");
    const FakeMessage *answer = Got("dm-Passwd");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(*answer->Get("data"), "n3w pass");
    EXPECT_EQ(*answer->Get("step"), "2");
}

// With no line to read there is no answer, so the "confirm" function must not be called at all,
// not even with empty data. WireUser does not override Prompt, so the default one reads the input,
// and its error comes back through HandleError.
TEST_F(ServiceTest, PromptAtEndOfInputEndsTheCommand)
{
    Script("user-passwd", {{"client-Prompt", {{"data", "? "}, {"confirm", "dm-Passwd"}}}},
           FakeServer::END_NONE);
    Connect();
    {
        FedStdin in("");
        CapturedStdio out(CapturedStdio::OUT);
        client.Run("passwd", &ui);
    }
    Error e;
    EXPECT_EQ(client.Final(&e), 1);
    server.Join();
    EXPECT_EQ(Got("dm-Passwd"), nullptr);
    ASSERT_EQ(ui.events.size(), 1u);
    EXPECT_NE(ui.events[0].find("EOF reading terminal."), std::string::npos);
}

// The input is taken up to its end and not line by line: the blank line, the tab and the last
// newline must all arrive in "data". As with Prompt, WireUser inherits the default InputData.
TEST_F(ServiceTest, InputDataSendsStandardInput)
{
    Script("user-change", {{"client-InputData", {{"confirm", "dm-ChangeForm"}}}},
           FakeServer::END_NONE);
    Script("dm-ChangeForm", {});
    Connect();
    {
        FedStdin in("Change: new\n\nDescription:\n\tfix\n");
        client.Run("change", &ui);
    }
    Error e;
    EXPECT_EQ(client.Final(&e), 0);
    server.Join();
    const FakeMessage *form = Got("dm-ChangeForm");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(*form->Get("data"), "Change: new\n\nDescription:\n\tfix\n");
}

// The pause is only a display: though the text reads like an error, nothing is counted and Final
// returns 0. Both streams are captured together, so the text must come before the question, and no
// newline follows the question.
TEST_F(ServiceTest, ErrorPauseShowsTheTextAndWaits)
{
    ClientUser plain;
    Script("user-x", {{"client-ErrorPause", {{"data", "bad thing\n"}}}});
    Connect();
    std::string shown;
    {
        FedStdin in("\n");
        CapturedStdio out(CapturedStdio::BOTH);
        client.Run("x", &plain);
        shown = out.Finish();
    }
    Error e;
    EXPECT_EQ(client.Final(&e), 0);
    server.Join();
    EXPECT_EQ(shown, "bad thing\nHit return to continue...");
}

} // namespace
