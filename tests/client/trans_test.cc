// Character-set translation in the connection: the translating dictionary,
// the converters SetTrans installs and shares, and a translating connection
// over a real loopback connection (the scripted FakeServer, and the bundled
// zqd server when it is built).

#include "stdhdrs.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "charcvt.h"
#include "client.h"
#include "fakeserver.h"
#include "filesys.h"
#include "md5.h"
#include "msgsupp.h"
#include "tempdir.h"
#include "transdict.h"

using CS = CharSetCvt::CharSet;

namespace
{

std::string Str(const StrPtr &p)
{
    return std::string(p.Text(), p.Length());
}

std::string Fmt(const Error &e)
{
    StrBuf buf;
    e.Fmt(&buf, EF_PLAIN);
    return Str(buf);
}

TransDict *Trans(StrDict *d)
{
    return dynamic_cast<TransDict *>(d);
}

// The process-wide file character set, put back after a test.
struct ScopedCharSet
{
    ScopedCharSet() : old(FileSys::GetCharSet()) {}
    ~ScopedCharSet() { FileSys::SetCharSet(old); }
    int old;
};

// A TransDict over a dictionary that plays the connection's messages.
struct TransFixture
{
    explicit TransFixture(CS local) : trans(&server, CharSetCvt::FindCvt(CS::CS_UTF8, local)) {}
    StrBufDict server;
    TransDict trans;
};

} // namespace

TEST(TransDict, ReadsConvertToTheLocalSetOrReportTheBytes)
{
    const struct
    {
        CS local;
        const char *utf8;
        bool ok;
        const char *local_;
        const char *report; // GetVar(name, e) for a failed read
    } cases[] = {
        {CS::CS_ISO8859_1, "\xC3\xA9", true, "\xE9", ""},
        {CS::CS_ISO8859_1, "caf\xC3\xA9!", true, "caf\xE9!", ""},
        {CS::CS_ISO8859_1, "5\xE2\x82\xAC", false, "",
         "No Translation for parameter 'v' value '35E282AC'!"},
        {CS::CS_ISO8859_1, "ab\xC3", false, "", "No Translation for parameter 'v' value '6162C3'!"},
        {CS::CS_SHIFTJIS, "\xE6\x97\xA5", true, "\x93\xFA", ""},
        {CS::CS_SHIFTJIS, "\xC3\xA9", false, "", "No Translation for parameter 'v' value 'C3A9'!"},
        {CS::CS_UTF16, "A", true, "A\0", ""},
    };
    for (const auto &c : cases)
    {
        TransFixture f(c.local);
        f.server.SetVar("v", c.utf8);
        StrPtr *got = f.trans.GetVar("v");
        ASSERT_EQ(got != nullptr, c.ok) << c.utf8;
        Error e;
        StrPtr *required = f.trans.GetVar("v", &e);
        if (c.ok)
        {
            EXPECT_EQ(Str(*got),
                      std::string(c.local_, c.local == CS::CS_UTF16 ? 2 : strlen(c.local_)));
            EXPECT_EQ(required, got); // the cached copy
            EXPECT_FALSE(e.Test());
            continue;
        }
        EXPECT_EQ(required, nullptr);
        EXPECT_EQ(e.GetSeverity(), E_WARN);
        EXPECT_EQ(Fmt(e), c.report);
        EXPECT_NE(f.trans.LastErr(), 0);
    }

    // A variable that is not there at all is the ordinary missing parameter.
    TransFixture f(CS::CS_ISO8859_1);
    Error e;
    EXPECT_EQ(f.trans.GetVar("absent", &e), nullptr);
    EXPECT_EQ(Fmt(e), "Required parameter 'absent' not set!");
}

TEST(TransDict, NamesAndWritesTravelInUtf8)
{
    TransFixture f(CS::CS_ISO8859_1);
    f.server.SetVar("caf\xC3\xA9", "x");
    StrPtr *byName = f.trans.GetVar("caf\xE9");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(Str(*byName), "x");

    f.trans.SetVar("user", "J\xFCrgen");
    ASSERT_NE(f.server.GetVar("user"), nullptr);
    EXPECT_EQ(Str(*f.server.GetVar("user")), "J\xC3\xBCrgen");
    // A read of what was written gives the local text back.
    EXPECT_EQ(Str(*f.trans.GetVar("user")), "J\xFCrgen");

    // A value that does not convert is not sent.
    TransFixture j(CS::CS_SHIFTJIS);
    j.trans.SetVar("bad", "\xA0\xA0");
    EXPECT_EQ(j.server.GetVar("bad"), nullptr);
    EXPECT_EQ(j.trans.LastErr(), 1);
    j.trans.SetVar("good", "\x93\xFA");
    EXPECT_EQ(j.trans.LastErr(), 0);
    EXPECT_EQ(Str(*j.server.GetVar("good")), "\xE6\x97\xA5");
}

// A value that cannot be converted does not end the walk: it comes with its
// bytes as they are, and the fields after it follow.
TEST(TransDict, IteratesConvertedValuesAndKeepsTheBytesOfOneThatFails)
{
    TransFixture f(CS::CS_ISO8859_1);
    f.server.SetVar("Client", "ws1");
    f.server.SetVar("Owner", "Ren\xC3\xA9");
    f.server.SetVar("Description", "\xE2\x82\xAC");
    f.server.SetVar("Host", "h");

    std::vector<std::string> seen;
    std::vector<int> errs;
    StrRef n, v;
    for (int i = 0; f.trans.GetVar(i, n, v); ++i)
    {
        seen.push_back(Str(n) + "=" + Str(v));
        errs.push_back(f.trans.LastErr());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Client=ws1", "Owner=Ren\xE9",
                                              "Description=\xE2\x82\xAC", "Host=h"}));
    EXPECT_EQ(errs, (std::vector<int>{0, 0, 1, 0}));
}

// A walk gives every field its own value: a repeated name yields each of its
// values, a name that is not ASCII is found as the message holds it, and the
// pointers stay valid for the rest of the callback. A read by name after the
// walk still gives the name's oldest value.
TEST(TransDict, WalkGivesEveryFieldItsOwnValue)
{
    TransFixture f(CS::CS_ISO8859_1);
    f.server.SetVar("a", "1");
    f.server.SetVar("caf\xC3\xA9", "x\xC3\xA9");
    f.server.SetVar("a", "R\xC3\xA9");
    f.server.SetVar("a", "333");

    std::vector<std::string> seen;
    std::vector<StrRef> values;
    StrRef n, v;
    for (int i = 0; f.trans.GetVar(i, n, v); ++i)
    {
        seen.push_back(Str(n) + "=" + Str(v));
        values.push_back(v);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "caf\xC3\xA9=x\xE9", "a=R\xE9", "a=333"}));
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(Str(values[2]), "R\xE9");

    ASSERT_NE(f.trans.GetVar("a"), nullptr);
    EXPECT_EQ(Str(*f.trans.GetVar("a")), "1");
    EXPECT_EQ(Str(values[2]), "R\xE9");
}

// Pointers a read returns stay valid and unchanged until Clear, however
// many reads and removals come after; Clear makes reads convert afresh.
TEST(TransDict, CachedValuesStayPutUntilClear)
{
    TransFixture f(CS::CS_ISO8859_1);
    const int count = 40;
    for (int i = 0; i < count; ++i)
        f.server.SetVar(StrRef(("v" + std::to_string(i)).c_str()),
                        StrRef(("\xC3\xA9" + std::to_string(i)).c_str()));

    std::vector<StrPtr *> held;
    for (int i = 0; i < count; ++i)
        held.push_back(f.trans.GetVar(("v" + std::to_string(i)).c_str()));
    f.trans.RemoveVar("v3");
    for (int i = 0; i < count; ++i)
    {
        ASSERT_NE(held[i], nullptr);
        EXPECT_EQ(Str(*held[i]), "\xE9" + std::to_string(i));
    }
    // A removed name is converted again from the connection.
    EXPECT_NE(f.trans.GetVar("v3"), held[3]);

    f.trans.Clear();
    f.server.Clear();
    f.server.SetVar("v0", "new");
    EXPECT_EQ(Str(*f.trans.GetVar("v0")), "new");
}

TEST(TransDict, OwnsBothConverters)
{
    StrBufDict server;
    CharSetCvt *cvt = CharSetCvt::FindCvt(CS::CS_UTF8, CS::CS_EUCJP);
    TransDict t(&server, cvt);
    EXPECT_EQ(t.FromCvt(), cvt);
    ASSERT_NE(t.ToCvt(), nullptr);
    EXPECT_EQ(typeid(*t.ToCvt()), typeid(CharSetCvtEUCJPtoUTF8));
}

// The sharing rules of SetTrans: which objects exist, which are the same
// object, and the file character set. Every Client here is destroyed at the
// end of its row, which releases shared objects once (the sanitizer build
// sees a double release or a leak).
TEST(ClientSetTrans, InstallsAndSharesConverters)
{
    ScopedCharSet keep;
    const struct
    {
        int output, content, fnames, dialog;
        const std::type_info *outputCvt;  // translated's, or null for none
        const std::type_info *fnamesCvt;  // transfname's
        bool fnamesShared;                // transfname is translated
        const std::type_info *contentCvt; // contentToLocal's
        const std::type_info *dialogCvt;  // dialogToLocal's
        bool dialogShared;                // dialog converters are the content ones
        int charSet;
    } cases[] = {
        {CS::CS_ISO8859_1, -2, -2, -2, &typeid(CharSetCvtUTF8to8859_1),
         &typeid(CharSetCvtUTF8to8859_1), true, &typeid(CharSetCvtUTF8to8859_1),
         &typeid(CharSetCvtUTF8to8859_1), true, CS::CS_ISO8859_1},
        {CS::CS_UTF8, CS::CS_UTF8, CS::CS_UTF8, CS::CS_UTF8, nullptr, nullptr, false, nullptr,
         nullptr, false, CS::CS_UTF8},
        {CS::CS_ISO8859_1, CS::CS_SHIFTJIS, -2, CS::CS_EUCJP, &typeid(CharSetCvtUTF8to8859_1),
         &typeid(CharSetCvtUTF8toShiftJis), false, &typeid(CharSetCvtUTF8toShiftJis),
         &typeid(CharSetCvtUTF8toEUCJP), false, CS::CS_SHIFTJIS},
        {CS::CS_NONE, CS::CS_SHIFTJIS, -2, -2, nullptr, &typeid(CharSetCvtUTF8toShiftJis), false,
         &typeid(CharSetCvtUTF8toShiftJis), nullptr, false, CS::CS_SHIFTJIS},
        {CS::CS_WINANSI, CS::CS_WINANSI, CS::CS_EUCJP, CS::CS_WINOEM,
         &typeid(CharSetCvtUTF8toWINANSI), &typeid(CharSetCvtUTF8toEUCJP), false,
         &typeid(CharSetCvtUTF8toWINANSI), &typeid(CharSetCvtUTF8toWINCP), false, CS::CS_EUCJP},
        {CS::CS_UTF16, CS::CS_UTF8, CS::CS_UTF16, CS::CS_SHIFTJIS, &typeid(CharSetCvtUTF816),
         &typeid(CharSetCvtUTF816), true, nullptr, &typeid(CharSetCvtUTF8toShiftJis), false,
         CS::CS_UTF16},
        {CS::CS_UTF8, CS::CS_EUCJP, CS::CS_UTF8, CS::CS_EUCJP, nullptr, nullptr, false,
         &typeid(CharSetCvtUTF8toEUCJP), &typeid(CharSetCvtUTF8toEUCJP), true, CS::CS_UTF8},
        {-1, -2, -2, -2, nullptr, nullptr, false, nullptr, nullptr, false, -1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.output) + " " + std::to_string(c.content) + " " +
                     std::to_string(c.fnames) + " " + std::to_string(c.dialog));
        Client client;
        client.SetTrans(c.output, c.content, c.fnames, c.dialog);
        EXPECT_EQ(FileSys::GetCharSet(), c.charSet);

        if (c.outputCvt)
        {
            ASSERT_NE(Trans(client.translated), nullptr);
            EXPECT_EQ(typeid(*Trans(client.translated)->FromCvt()), *c.outputCvt);
        }
        else
            EXPECT_EQ(client.translated, &client);

        if (c.fnamesCvt)
        {
            ASSERT_NE(Trans(client.transfname), nullptr);
            EXPECT_EQ(typeid(*Trans(client.transfname)->FromCvt()), *c.fnamesCvt);
            EXPECT_EQ(client.transfname == client.translated, c.fnamesShared);
        }
        else
            EXPECT_EQ(client.transfname, &client);

        if (c.contentCvt)
        {
            ASSERT_NE(client.contentToLocal, nullptr);
            ASSERT_NE(client.contentToServer, nullptr);
            EXPECT_EQ(typeid(*client.contentToLocal), *c.contentCvt);
            // The content converters are their own objects, not the
            // dictionaries' converters.
            for (StrDict *d : {client.translated, client.transfname})
            {
                if (Trans(d))
                {
                    EXPECT_NE(Trans(d)->FromCvt(), client.contentToLocal);
                }
            }
        }
        else
        {
            EXPECT_EQ(client.contentToLocal, nullptr);
            EXPECT_EQ(client.contentToServer, nullptr);
        }

        if (c.dialogCvt)
        {
            ASSERT_NE(client.dialogToLocal, nullptr);
            ASSERT_NE(client.dialogToServer, nullptr);
            EXPECT_EQ(typeid(*client.dialogToLocal), *c.dialogCvt);
            EXPECT_EQ(client.dialogToLocal == client.contentToLocal, c.dialogShared);
            EXPECT_EQ(client.dialogToServer == client.contentToServer, c.dialogShared);
        }
        else
        {
            EXPECT_EQ(client.dialogToLocal, nullptr);
            EXPECT_EQ(client.dialogToServer, nullptr);
        }
    }
}

// A second SetTrans replaces what the first installed; the working
// directory is determined again from the host.
TEST(ClientSetTrans, CallingAgainReplacesAndRereadsTheWorkingDirectory)
{
    ScopedCharSet keep;
    Client client;
    client.SetCwd("/no/such/dir");
    client.SetTrans(CS::CS_ISO8859_1, CS::CS_SHIFTJIS, -2, CS::CS_EUCJP);
    EXPECT_NE(Str(client.GetCwd()), "/no/such/dir");

    client.SetTrans(CS::CS_UTF8);
    EXPECT_EQ(client.translated, &client);
    EXPECT_EQ(client.transfname, &client);
    EXPECT_EQ(client.contentToLocal, nullptr);
    EXPECT_EQ(client.dialogToServer, nullptr);

    client.SetTrans(CS::CS_EUCJP, CS::CS_EUCJP, CS::CS_ISO8859_1, -2);
    ASSERT_NE(Trans(client.transfname), nullptr);
    EXPECT_NE(client.transfname, client.translated);
}

// The application's way to the character set: ZQCHARSET through the
// settings, then Lookup.
TEST(ClientSetTrans, CharsetSettingNamesTheSet)
{
    ScopedEnv charset("ZQCHARSET", "shiftjis");
    Client client;
    EXPECT_EQ(CharSetCvt::Lookup(client.GetCharset().Text()), CS::CS_SHIFTJIS);
    client.SetCharset("UTF8");
    EXPECT_EQ(CharSetCvt::Lookup(client.GetCharset().Text()), CS::CS_NOTFOUND);
}

// A translating connection to the scripted server.
class TransConnection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        client = std::make_unique<Client>();
        client->SetUser("J\xFCrgen");
        client->SetClient("caf\xE9");
        client->SetHost("h\xF4te");
    }

    void Connect()
    {
        ASSERT_TRUE(server.Listening()) << Fmt(server.ListenError());
        server.Start();
        client->SetPort(server.Address().c_str());
        Error e;
        client->Init(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
    }

    void Finish()
    {
        Error e;
        client->Final(&e);
        client.reset();
        server.Join();
    }

    const FakeMessage *Got(const std::string &func)
    {
        for (const FakeMessage &m : server.Received())
            if (m.func == func)
                return &m;
        return nullptr;
    }

    ScopedCharSet keep;
    FakeServer server; // before the client: see fakeserver.h
    std::unique_ptr<Client> client;
    RecordingUser ui;
};

TEST_F(TransConnection, CommandVariablesLeaveInUtf8WithUnicode)
{
    client->SetTrans(CS::CS_ISO8859_1);
    Connect();
    char arg[] = "\xE9t\xE9";
    char *argv[] = {arg};
    client->SetArgv(1, argv);
    client->Run("files", &ui);
    Finish();

    const FakeMessage *m = Got("user-files");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->args, (std::vector<std::string>{"\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(*m->Get("user"), "J\xC3\xBCrgen");
    EXPECT_EQ(*m->Get("client"), "caf\xC3\xA9");
    // The host goes as it is, past the translation.
    EXPECT_EQ(*m->Get("host"), "h\xF4te");
    ASSERT_NE(m->Get("unicode"), nullptr);
    EXPECT_EQ(*m->Get("unicode"), "");
}

TEST_F(TransConnection, Utf8EverywhereStillSaysUnicode)
{
    client->SetTrans(CS::CS_UTF8, CS::CS_UTF8, CS::CS_UTF8, CS::CS_UTF8);
    Connect();
    client->Run("files", &ui);
    Finish();
    const FakeMessage *m = Got("user-files");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->Get("unicode"), nullptr);
    EXPECT_EQ(*m->Get("user"), "J\xFCrgen");
}

TEST_F(TransConnection, WithoutSetTransNoUnicode)
{
    Connect();
    client->Run("files", &ui);
    Finish();
    const FakeMessage *m = Got("user-files");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Get("unicode"), nullptr);
}

// Each record arrives converted, and the second record's values are its
// own: the cache of the first was emptied before the second callback.
TEST_F(TransConnection, TaggedRecordsArriveConverted)
{
    server.Answer("user-clients",
                  {{"client-FstatInfo", {{"Client", "ws1"}, {"Owner", "J\xC3\xBCrgen"}}},
                   {"client-FstatInfo", {{"Client", "ws2"}, {"Owner", "Ren\xC3\xA9"}}}});
    client->SetTrans(CS::CS_ISO8859_1);
    Connect();
    client->Run("clients", &ui);
    Finish();
    // The record's own "func" is one of its variables.
    EXPECT_EQ(ui.events,
              (std::vector<std::string>{"stat Client=ws1 Owner=J\xFCrgen func=client-FstatInfo",
                                        "stat Client=ws2 Owner=Ren\xE9 func=client-FstatInfo"}));
}

TEST_F(TransConnection, UnconvertibleValueWarnsWithoutEndingTheCommand)
{
    server.Answer("user-info", {{"client-OutputInfo", {{"data", "5\xE2\x82\xAC"}, {"level", "0"}}},
                                {"client-OutputInfo", {{"data", "caf\xC3\xA9"}, {"level", "1"}}}});
    client->SetTrans(CS::CS_ISO8859_1);
    Connect();
    client->Run("info", &ui);
    EXPECT_EQ(ui.finished, 1);
    Finish();
    EXPECT_EQ(ui.events, (std::vector<std::string>{
                             "handle 2 No Translation for parameter 'data' value '35E282AC'!",
                             "info 1 caf\xE9",
                         }));
}

// Text the server marks "trans" = "no" is shown as it came, unconverted;
// other text is converted like any value.
TEST_F(TransConnection, TextMarkedUntranslatedKeepsItsBytes)
{
    struct TextUser : RecordingUser
    {
        void OutputText(char *data, int length) override
        {
            events.push_back("text " + std::string(data, length));
        }
    } text;
    server.Answer("user-print",
                  {{"client-OutputText", {{"data", "caf\xC3\xA9"}, {"trans", "no"}}},
                   {"client-OutputText", {{"data", "caf\xC3\xA9"}, {"trans", "yes"}}}});
    client->SetTrans(CS::CS_ISO8859_1);
    Connect();
    client->Run("print", &text);
    Finish();
    EXPECT_EQ(text.events, (std::vector<std::string>{"text caf\xC3\xA9", "text caf\xE9"}));
}

// The password is hashed in the server's character set; one that does not
// convert is hashed as it is.
TEST_F(TransConnection, PasswordIsConvertedBeforeHashing)
{
    const struct
    {
        CS set;
        std::string password;
        std::string hashed;
    } cases[] = {
        {CS::CS_ISO8859_1, "p\xE4ss", "p\xC3\xA4ss"},
        {CS::CS_SHIFTJIS, "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {CS::CS_SHIFTJIS, "\xA0\xA0", "\xA0\xA0"},
        // Exactly a digest's length: used as it is, never converted.
        {CS::CS_UTF16, std::string(32, 'a'), std::string(32, 'a')},
    };
    for (const auto &c : cases)
    {
        FakeServer s;
        s.Answer("user-login",
                 {{"client-Crypto", {{"token", "8F2A01C3"}, {"confirm", "dm-Login"}}}},
                 FakeServer::END_NONE);
        s.Answer("dm-Login", {});
        ASSERT_TRUE(s.Listening());
        s.Start();
        {
            Client cl;
            cl.SetTrans(c.set);
            cl.SetPassword(c.password.c_str());
            cl.SetPort(s.Address().c_str());
            Error e;
            cl.Init(&e);
            ASSERT_FALSE(e.Test()) << Fmt(e);
            RecordingUser u;
            cl.Run("login", &u);
            cl.Final(&e);
        }
        s.Join();

        StrBuf inner;
        if (c.hashed.size() == MD5::DigestDigits)
            inner.Set(c.hashed.c_str());
        else
        {
            MD5 m;
            m.Update(StrRef(c.hashed.data(), (int)c.hashed.size()));
            m.Final(inner);
        }
        StrBuf expected;
        MD5 outer;
        outer.Update(StrRef("8F2A01C3"));
        outer.Update(inner);
        outer.Final(expected);

        const FakeMessage *login = nullptr;
        for (const FakeMessage &m : s.Received())
            if (m.func == "dm-Login")
                login = &m;
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(*login->Get("token"), Str(expected)) << c.password;
    }
}

#ifdef ZQD_PATH
// The bundled server, over the command pipe: a workspace record whose owner
// is not ASCII reaches OutputStat in the local character set.
TEST(TransZqd, WorkspaceOwnerArrivesConverted)
{
    ScopedCharSet keep;
    TempDir dir;
    dir.Write("ws.txt", "Client: ws1\nOwner: J\xC3\xBCrgen\nMapState: 0\n\n"
                        "Client: ws2\nOwner: Ren\xC3\xA9\nHost: h\n");
    RecordingUser ui;
    {
        Client client;
        client.SetProtocol("tag", "");
        pid_t import = fork();
        if (import == 0)
        {
            execl(ZQD_PATH, ZQD_PATH, "-d", dir.File("ws.db").c_str(), "--import",
                  dir.File("ws.txt").c_str(), (char *)nullptr);
            _exit(127);
        }
        int status = -1;
        ASSERT_EQ(waitpid(import, &status, 0), import);
        ASSERT_EQ(status, 0);
        client.SetPort((std::string("rsh:") + ZQD_PATH + " -i -d " + dir.File("ws.db")).c_str());
        client.SetUser("admin");
        client.SetTrans(CS::CS_ISO8859_1);
        Error e;
        client.Init(&e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        client.Run("clients", &ui);
        EXPECT_EQ(client.Final(&e), 0) << Fmt(e);
    }
    ASSERT_EQ(ui.events.size(), 2u);
    EXPECT_NE(ui.events[0].find("Owner=J\xFCrgen"), std::string::npos) << ui.events[0];
    EXPECT_NE(ui.events[1].find("Owner=Ren\xE9"), std::string::npos) << ui.events[1];
}
#endif
