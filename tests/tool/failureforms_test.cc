// End to end: what the built setmapstate prints when its listing
// connection breaks, against a peer that breaks it on purpose
// (hostilepeer.h), and that the manual page shows each form as the tool
// prints it. A connection that ends is reported as lost, naming the server
// and the listing; a server that breaks the protocol (a bad check byte, a
// length beyond the bound, a message cut short, a message without a
// function) is reported by the kit's message alone.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostilepeer.h"
#include "zqdharness.h"

namespace
{

// The manual page's text as a reader sees it: roff's escaped minus signs
// plain.
std::string ManualPage()
{
    std::ifstream in(std::string(SOURCE_DIR) + "/tool/setmapstate.1");
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    for (size_t at; (at = page.find("\\-")) != std::string::npos;)
        page.replace(at, 2, "-");
    return page;
}

struct Case
{
    const char *what;
    std::string bytes; // sent in answer to the listing's command, then the end
    std::string line;  // what the tool prints on standard error; "PORT": the server
};

TEST(FailureForms, TheToolPrintsWhatTheManualPageShows)
{
    const std::string frame = WireMessageBytes({{"client", "ws1"}}, "client-FstatInfo");
    const Case cases[] = {
        {"the end of the stream", "",
         "setmapstate: lost the connection to PORT in the listing: Partner exited unexpectedly."},
        {"a bad check byte", std::string("\x01\x10\x00\x00\x00", 5) + frame.substr(5),
         "RpcTransport: partner is not a Kestrana client/server."},
        {"a length beyond the bound", WireHeader(0x20000000u) + "x",
         "RpcTransport: partner is not a Kestrana client/server."},
        {"a message cut short", frame.substr(0, frame.size() - 3),
         "RpcTransport: partial message read"},
        {"a message without a function", WireFrame(WireVar("client", "ws1")),
         "Required parameter 'func' not set!"},
    };
    const std::string page = ManualPage();
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        HostilePeer peer;
        std::string bytes = c.bytes;
        // The listing connection gets the bytes; the inner one, which comes
        // second, nothing.
        peer.Start(
            [bytes](HostileConn &conn)
            {
                if (conn.ReadUntil("user-clients"))
                    conn.Send(bytes);
            },
            2);
        TempDir dir;
        ProgramResult r = RunProgram({SETMAPSTATE_PATH},
                                     {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(),
                                      "PWD=" + dir.Path(), "ZQUSER=admin", "ZQHOST=toolhost",
                                      "ZQPORT=" + peer.Address(), "ZQTIMEOUT=5"},
                                     dir.Path());
        peer.Join();

        std::string line = c.line;
        size_t port = line.find("PORT");
        if (port != std::string::npos)
            line.replace(port, 4, peer.Address());
        EXPECT_EQ(r.err, line + "\n");
        EXPECT_EQ(r.status, 1);

        // The page shows the line, with a server of its own.
        std::string shown = c.line;
        if (port != std::string::npos)
            shown.replace(port, 4, "host:1666");
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    }
}

} // namespace
