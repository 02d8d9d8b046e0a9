// Errors a callback object keeps: an application may keep copies of what
// reaches HandleError (to report at the end, say) and format them after
// later messages have replaced the one each came in, and after the
// connection is gone. Each copy must still give the server's whole text,
// with and without character-set translation.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "charcvt.h"
#include "client.h"
#include "error.h"
#include "fakeserver.h"
#include "strbuf.h"

namespace
{

std::string Fmt(const Error &e)
{
    StrBuf buf;
    e.Fmt(&buf, EF_PLAIN);
    return std::string(buf.Text(), buf.Length());
}

// Keeps a copy of every error, and on each call formats the copies kept so
// far: by then the message each came in has been replaced.
class KeepingUser : public ClientUser
{
public:
    void HandleError(Error *err) override
    {
        for (const Error &old : kept)
            seenLater.push_back(Fmt(old));
        kept.push_back(*err);
    }
    void OutputInfo(char, char *) override {}

    std::vector<Error> kept;
    std::vector<std::string> seenLater;
};

const char text[] = "//depot/foo - no such file(s).";

std::string NoSuchFileCode()
{
    return std::to_string(ErrorId::MakeCode(E_FAILED, 1, 0x11, 6, 17));
}

// A message of the server's, as the format-1 error of client-Message.
FakeReply NoSuchFile()
{
    return {"client-Message",
            {{"code0", NoSuchFileCode()},
             {"fmt0", "%depotFile% - no such file(s)."},
             {"depotFile", "//depot/foo"}}};
}

// The same text as client-HandleError's format 0.
FakeReply NoSuchFileFormatZero()
{
    const ErrorId id = {ErrorId::MakeCode(E_FAILED, 1, 0x11, 6, 17),
                        "%depotFile% - no such file(s)."};
    Error e;
    e.Set(id) << "//depot/foo";
    StrBuf data;
    e.Marshall0(data);
    return {"client-HandleError", {{"data", std::string(data.Text(), data.Length())}}};
}

// A message large enough that the connection's receive buffers grow for
// it, releasing what held the messages before.
FakeReply Large()
{
    return {"client-OutputInfo", {{"data", std::string(1 << 20, 'x')}}};
}

void RunFiles(FakeServer &server, KeepingUser &ui, bool translate)
{
    server.Answer("user-files", {NoSuchFile(), NoSuchFileFormatZero(), Large(), NoSuchFile(),
                                 Large(), NoSuchFileFormatZero()});
    ASSERT_TRUE(server.Listening());
    server.Start();
    auto client = std::make_unique<Client>();
    if (translate)
        client->SetTrans(CharSetCvt::CS_ISO8859_1);
    client->SetPort(server.Address().c_str());
    Error e;
    client->Init(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    client->Run("files", &ui);
    client->Final(&e);
    client.reset();
    server.Join();
}

TEST(KeptErrors, CopiesFormatWholeAfterLaterMessagesAndTheConnection)
{
    for (bool translate : {false, true})
    {
        SCOPED_TRACE(translate ? "translated" : "untranslated");
        FakeServer server;
        KeepingUser ui;
        RunFiles(server, ui, translate);

        ASSERT_EQ(4u, ui.kept.size());
        // 0 + 1 + 2 + 3 copies formatted by the later calls.
        ASSERT_EQ(6u, ui.seenLater.size());
        for (const std::string &later : ui.seenLater)
            EXPECT_EQ(text, later);
        for (const Error &copy : ui.kept)
        {
            EXPECT_EQ(E_FAILED, copy.GetSeverity());
            EXPECT_EQ(text, Fmt(copy));
        }
    }
}

} // namespace
