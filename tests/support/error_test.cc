// The error object: severities, the chain of messages, placeholder filling,
// formatting, copying and the debugging dump.

#include "stdhdrs.h"

#include <string>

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

// Builds the string from pointer and length, so a NUL byte inside the text takes part in the
// comparison instead of ending it.
std::string Fmt(const Error &e, int opts = EF_PLAIN)
{
    StrBuf buf;
    e.Fmt(buf, opts);
    return std::string(buf.Text(), buf.Length());
}

// The connect failure of the kit: a system error under a TCP one under the
// client's.
void SetConnectChain(Error &e)
{
    // Oldest cause first, since each Set goes on top of the chain. Arguments fill the placeholders
    // of the message set just before them, so each group has to follow its own Set.
    e.Set(MsgOs::Sys) << "connect"
                      << "db:1666"
                      << "Connection refused";
    e.Set(MsgRpc::TcpConnect) << "db:1666";
    e.Set(MsgClient::Connect);
}

TEST(ErrorTest, NewErrorIsEmptyAndFormatsNothing)
{
    Error e;
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(E_EMPTY, e.GetSeverity());
    EXPECT_STREQ("empty", e.FmtSeverity());
    EXPECT_EQ(nullptr, e.GetId(0));

    StrBuf buf;
    // Text is put in beforehand because an empty error must neither clear the buffer nor add the
    // newline that EF_NEWLINE asks for.
    buf.Set("kept");
    e.Fmt(buf, EF_NEWLINE);
    EXPECT_STREQ("kept", buf.Text());
}

TEST(ErrorTest, InfoDoesNotCountAndAppendsToTheBuffer)
{
    Error e;
    // An info message sets a severity and a generic value, yet Test stays false, so a false Test
    // does not mean that the error is empty.
    e.Set(MsgSupp::PartialChar);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(e.IsInfo());
    EXPECT_FALSE(e.IsError());
    EXPECT_EQ(0x04, e.GetGeneric());

    StrBuf buf;
    buf.Set("before: ");
    e.Fmt(buf, EF_PLAIN);
    EXPECT_STREQ("before: Partial character in translation", buf.Text());
}

TEST(ErrorTest, FailureClearsTheBufferFirst)
{
    Error e;
    e.Set(MsgRpc::Closed);
    StrBuf buf;
    // The same prefilled buffer as in the info case, with the opposite result: a failure replaces
    // what the buffer held.
    buf.Set("stale text");
    e.Fmt(buf, EF_PLAIN);
    EXPECT_STREQ("Partner exited unexpectedly.", buf.Text());
}

TEST(ErrorTest, ChainFormatsNewestFirst)
{
    Error e;
    SetConnectChain(e);
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(E_FATAL, e.GetSeverity());
    EXPECT_EQ(0x26, e.GetGeneric());

    const std::string l1 = "Connect to server failed; check $ZQPORT.";
    const std::string l2 = "TCP connect to db:1666 failed.";
    const std::string l3 = "connect: db:1666: Connection refused";
    // A newline separates messages whatever the options. EF_NEWLINE adds one more after the last,
    // and EF_INDENT puts a tab before each message, not just the first.
    struct
    {
        int opts;
        std::string want;
    } cases[] = {
        {EF_PLAIN, l1 + "\n" + l2 + "\n" + l3},
        {EF_NEWLINE, l1 + "\n" + l2 + "\n" + l3 + "\n"},
        {EF_INDENT, "\t" + l1 + "\n\t" + l2 + "\n\t" + l3},
        {EF_INDENT | EF_NEWLINE, "\t" + l1 + "\n\t" + l2 + "\n\t" + l3 + "\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, Fmt(e, c.opts)) << "opts " << c.opts;
}

TEST(ErrorTest, MilderLaterMessageKeepsSeverityAndGeneric)
{
    Error e;
    e.Set(MsgSupp::NoParm) << "user";     // fatal, generic 0x21
    // Text order and severity are independent: the later warning is printed first, while the
    // earlier fatal message still decides severity and generic.
    e.Set(MsgSupp::HidesVar) << "ZQPORT"; // warning, generic 0
    EXPECT_EQ(E_FATAL, e.GetSeverity());
    EXPECT_EQ(0x21, e.GetGeneric());
    EXPECT_EQ("Warning: environment variable hides registry definition of ZQPORT.\n"
              "Required parameter 'user' not set!",
              Fmt(e));
}

// The generic value comes from the newest of the worst messages: a later
// message of the same severity takes it over; a milder one does not.
TEST(ErrorTest, LaterMessageOfEqualSeverityTakesOverTheGeneric)
{
    // The third argument of MakeCode is the value GetGeneric returns. The three differ so that the
    // checks show which message supplied it.
    const ErrorId first = {ErrorId::MakeCode(E_FAILED, 0, 0x11, 6, 1), "first"};
    const ErrorId second = {ErrorId::MakeCode(E_FAILED, 0, 0x22, 6, 2), "second"};
    const ErrorId milder = {ErrorId::MakeCode(E_WARN, 0, 0x33, 6, 3), "milder"};
    Error e;
    e.Set(first);
    EXPECT_EQ(0x11, e.GetGeneric());
    e.Set(second);
    EXPECT_EQ(E_FAILED, e.GetSeverity());
    EXPECT_EQ(0x22, e.GetGeneric());
    e.Set(milder);
    EXPECT_EQ(E_FAILED, e.GetSeverity());
    EXPECT_EQ(0x22, e.GetGeneric());
}

TEST(ErrorTest, NinthMessageReplacesTheEighth)
{
    // Nine messages for eight slots. GetId counts from the oldest at 0, so TcpRecv, the seventh,
    // stays at 6, while TooBig overwrites TcpSend at 7. Indexes 8 and -1 give null.
    const ErrorId *ids[] = {&MsgRpc::Closed,  &MsgRpc::NoPoss,  &MsgRpc::NotZQ,
                            &MsgRpc::Read,    &MsgRpc::Reconn,  &MsgRpc::Stdio,
                            &MsgRpc::TcpRecv, &MsgRpc::TcpSend, &MsgRpc::TooBig};
    Error e;
    for (const ErrorId *id : ids)
        e.Set(*id);
    ASSERT_NE(nullptr, e.GetId(7));
    EXPECT_EQ(nullptr, e.GetId(8));
    EXPECT_EQ(nullptr, e.GetId(-1));
    EXPECT_EQ(MsgRpc::TooBig.code, e.GetId(7)->code);
    EXPECT_EQ(MsgRpc::TcpRecv.code, e.GetId(6)->code);
}

TEST(ErrorTest, EleventhVariableReplacesTheTenth)
{
    Error e;
    // The tenth value first goes to j and is then overwritten by the eleventh under the name k.
    // The output is 1 to 9, nothing for j, then 11.
    e.Set(E_FAILED, "%a%%b%%c%%d%%e%%f%%g%%h%%i%%j%%k%");
    for (int i = 1; i <= 11; i++)
        e << i;
    // j, the tenth placeholder, is gone; k holds the eleventh value.
    EXPECT_EQ("12345678911", Fmt(e));
}

TEST(ErrorTest, ArgumentsWithoutPlaceholderAreDropped)
{
    Error e;
    // With no message there is no placeholder to name the value, so it must not turn up later as
    // the host; host-b is likewise one value too many.
    e << "before any Set";
    e.Set(MsgRpc::TcpConnect) << "host-a"
                              << "host-b";
    EXPECT_EQ("TCP connect to host-a failed.", Fmt(e));

    Error none;
    none.Set(MsgRpc::Closed) << "ignored";
    EXPECT_EQ("Partner exited unexpectedly.", Fmt(none));
}

TEST(ErrorTest, EscapedPercentIsNotAPlaceholder)
{
    Error e;
    // The doubled percent prints as one and uses up no argument. If it counted as a placeholder,
    // a.c would not reach %file%.
    e.Set(E_FAILED, "100%% of %file% lost");
    e << "a.c";
    EXPECT_EQ("100% of a.c lost", Fmt(e));
}

TEST(ErrorTest, UnclosedPlaceholderDropsTheArgument)
{
    Error e;
    // A name needs its closing percent sign. Without one the rest of the format is plain text, and
    // neither argument finds a place.
    e.Set(E_WARN, "value %oops");
    e << "x"
      << "y";
    EXPECT_EQ("value %oops", Fmt(e));
}

TEST(ErrorTest, ValuesAreCopiedAndSharedByName)
{
    Error e;
    {
        StrBuf host;
        host.Set("first");
        e.Set(MsgRpc::TcpHost) << host;
        host.Set("overwritten");
    }
    e.Set(MsgRpc::TlsHandshake) << "second";
    // Both formats name %host%: the first value supplied wins.
    EXPECT_EQ("TLS handshake with first failed.\nfirst: host unknown.", Fmt(e));
}

TEST(ErrorTest, ArgumentForms)
{
    Error e;
    StrBuf s;
    s.Set("ptr");
    // One placeholder for each kind of argument: string object, pointer to one, C string, integer
    // and null C string. The null prints as nothing, which leaves the trailing slash. Its cast
    // selects the C string form.
    e.Set(E_FAILED, "%a%/%b%/%c%/%d%/%e%");
    e << s << &s << "cstr" << -42 << static_cast<const char *>(nullptr);
    EXPECT_EQ("ptr/ptr/cstr/-42/", Fmt(e));
}

TEST(ErrorTest, ClearStartsAFreshChain)
{
    Error e;
    SetConnectChain(e);
    e.Clear();
    EXPECT_FALSE(e.Test());
    EXPECT_EQ("", Fmt(e));

    // Clear has to drop the variables along with the messages. The first value of a name wins, so
    // a leftover host of db:1666 would show here instead of newhost.
    e.Set(MsgRpc::TcpHost) << "newhost";
    EXPECT_EQ(E_FATAL, e.GetSeverity());
    EXPECT_EQ(nullptr, e.GetId(1));
    EXPECT_EQ("newhost: host unknown.", Fmt(e));
}

TEST(ErrorTest, SysRecordsTheSystemText)
{
    Error e;
    // Sys reads errno itself, so it is set right before the call, with nothing in between that
    // could change it. The expected text comes from strerror because its wording depends on the
    // platform.
    errno = ENOENT;
    e.Sys("open", "/no/such");
    ASSERT_NE(nullptr, e.GetId(0));
    EXPECT_EQ(MsgOs::Sys.code, e.GetId(0)->code);
    EXPECT_EQ(std::string("open: /no/such: ") + strerror(ENOENT), Fmt(e));
}

TEST(ErrorTest, SysWithoutSystemTextRecordsTheNumber)
{
    // Zero, a negative number and one far too large have no system text, so the message falls back
    // to SysUn, which prints the number itself.
    for (int n : {0, -3, 99999})
    {
        Error e;
        errno = n;
        e.Net("read", "socket");
        ASSERT_NE(nullptr, e.GetId(0));
        EXPECT_EQ(MsgOs::SysUn.code, e.GetId(0)->code) << n;
        EXPECT_EQ("read: socket: unknown errno " + std::to_string(n), Fmt(e));
    }
}

TEST(ErrorTest, AssignmentCopiesAndEmpties)
{
    Error src;
    SetConnectChain(src);

    Error copy;
    copy = src;
    // Changing the source after the assignment shows that the copy shares neither messages nor
    // values with it.
    src.Clear();
    src.Set(MsgRpc::Closed);
    EXPECT_EQ(E_FATAL, copy.GetSeverity());
    EXPECT_EQ(0x26, copy.GetGeneric());
    EXPECT_EQ(Fmt(copy), "Connect to server failed; check $ZQPORT.\n"
                         "TCP connect to db:1666 failed.\n"
                         "connect: db:1666: Connection refused");

    Error constructed(copy);
    EXPECT_EQ(Fmt(copy), Fmt(constructed));

    Error empty;
    // Assigning an empty error must remove the three messages already held, not leave them in
    // place.
    copy = empty;
    EXPECT_FALSE(copy.Test());
    EXPECT_EQ("", Fmt(copy));
}

TEST(ErrorTest, ServerFormatsReplaceCatalogFormats)
{
    StrBufDict msg;
    msg.SetVar("code0", StrNum(MsgRpc::TcpConnect.code));
    msg.SetVar("fmt0", MsgRpc::TcpConnect.fmt);
    msg.SetVar("lfmt0", "Verbindung zu %address% gescheitert.");
    msg.SetVar("address", "db");

    Error e;
    e.UnMarshall1(msg);
    EXPECT_EQ("Verbindung zu db gescheitert.", Fmt(e));
    EXPECT_EQ("TCP connect to db failed.", Fmt(e, EF_NOXLATE));
}

TEST(ErrorTest, RequiredVariableMissing)
{
    StrBufDict dict;
    Error e;
    // The lookup reports a missing name twice: by returning null and by setting NoParm in the
    // error passed in.
    EXPECT_EQ(nullptr, dict.GetVar("clientName", &e));
    EXPECT_EQ(E_FATAL, e.GetSeverity());
    ASSERT_NE(nullptr, e.GetId(0));
    EXPECT_EQ(MsgSupp::NoParm.code, e.GetId(0)->code);
    EXPECT_EQ("Required parameter 'clientName' not set!", Fmt(e));
}

TEST(ErrorTest, DumpOfAnEmptyError)
{
    Error e;
    testing::internal::CaptureStdout();
    e.Dump("empty");
    std::string out = testing::internal::GetCapturedStdout();
    char head[64];
    // The dump prints the address of the error, which changes from run to run, so the expected
    // header is built from the same object.
    snprintf(head, sizeof head, "Error empty %p\n", static_cast<void *>(&e));
    EXPECT_EQ(std::string(head) + "\tSeverity 0 (empty)\n", out);
}

TEST(ErrorTest, DumpOfAChain)
{
    Error e;
    e.Set(MsgRpc::TcpConnect) << "db:1666";
    testing::internal::CaptureStdout();
    e.Dump("t");
    std::string out = testing::internal::GetCapturedStdout();
    char head[64];
    snprintf(head, sizeof head, "Error t %p\n", static_cast<void *>(&e));
    EXPECT_EQ(std::string(head) + "\tSeverity 4 (error)\n"
                                  "\tGeneric 38\n"
                                  "\tCount 1\n"
                                  "\t\t0: 1093012492 (sub 12 sys 3 gen 38 args 1 sev 4 code 3084)\n"
                                  "\t\t0: TCP connect to %address% failed.\n"
                                  "\t\taddress = db:1666\n",
              out);
}

} // namespace
