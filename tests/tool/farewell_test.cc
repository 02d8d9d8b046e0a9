// End to end: the test server zqd, in the middle of a long listing, meets a
// client's farewell. The client asked for the listing, acknowledges
// nothing, and says "release2" as soon as the server asks for an
// acknowledgement: the server reads it at its first wait, sends nothing
// more and ends the connection, rather than sending the rest of the
// listing without a window (a listing that never ends would grow the
// unacknowledged count without bound).

#include "stdhdrs.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "hostilepeer.h"
#include "tempdir.h"
#include "zqdharness.h"

namespace
{

const int Workspaces = 3000;

// A generous bound on the whole conversation: a server that goes on
// sending still ends within it, having sent the whole listing.
const int ConversationMs = 30000;

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(ZqdFarewell, AFarewellInTheMiddleOfAListingEndsIt)
{
    TempDir dir;
    std::string file;
    for (int i = 0; i < Workspaces; i++)
        file += "Client: ws" + std::to_string(i) + "\nOwner: ann\nMapState: 0\n\n";
    dir.Write("ws.txt", file);
    std::string db = dir.File("ws.db");
    ImportWorkspaces(ZQD_PATH, db, dir.File("ws.txt"));
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", db}, dir.File("zqd.err")));

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(server.Port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    std::string ask =
        WireMessageBytes({{"cmpfile", ""}, {"client", "54"}, {"tag", ""}}, "protocol") +
        WireMessageBytes({{"client", "admin-ws"}, {"user", "admin"}}, "user-clients");
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));

    std::string got;
    bool saidFarewell = false, ended = false;
    char buf[65536];
    pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, ConversationMs) == 1)
    {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
        {
            ended = n == 0;
            break;
        }
        got.append(buf, n);
        if (!saidFarewell && got.find("flush1") != std::string::npos)
        {
            std::string farewell = WireMessageBytes({}, "release2");
            ASSERT_EQ(send(fd, farewell.data(), farewell.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(farewell.size()));
            shutdown(fd, SHUT_WR);
            saidFarewell = true;
        }
    }
    close(fd);

    EXPECT_TRUE(saidFarewell);
    EXPECT_TRUE(ended);
    // What went out before the server's first wait: its window, and a
    // record more. Never the rest of the listing.
    size_t records = Count(got, "client-FstatInfo");
    EXPECT_GT(records, 0u);
    EXPECT_LT(records, 100u);
    EXPECT_EQ(Count(got, "release"), 0u) << "the command must end without its release";
}

} // namespace
