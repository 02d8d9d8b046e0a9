// zqd at and past its bound on connections, and the bound on a connection's
// life: a refused client always reads why, never a reset; a refused
// connection ends within its time however the client keeps it busy; and
// --connection-lifetime ends any connection that long after it opened.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "strbuf.h"
#include "error.h"
#include "clientapi.h"
#include "clientuser.h"
#include "tempdir.h"
#include "zqdharness.h"
#include "netfakes.h"

namespace
{

class Messages : public ClientUser
{
public:
    void Message(Error *err) override
    {
        StrBuf text;
        err->Fmt(text, EF_PLAIN);
        messages.push_back(text.Text());
    }
    void HandleError(Error *err) override { Message(err); }
    std::vector<std::string> messages;
};

// One whole message naming a function no one has ("func" = "noop"): the
// server reads it and owes nothing for it.
const char Noop[] = "\x0e\x0e\x00\x00\x00"
                    "func\x00\x04\x00\x00\x00noop\x00";

// Keeps the connection `fd` busy with a whole message every 300 ms, reading
// whatever comes back; the seconds until the server ended it, or -1 when
// it had not after `seconds`.
double EndedAfter(int fd, int seconds)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds))
    {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 300);
        if (r < 0 && errno == EINTR)
            continue;
        char chunk[4096];
        bool ended = r > 0 ? read(fd, chunk, sizeof chunk) <= 0
                           : send(fd, Noop, sizeof Noop - 1, MSG_NOSIGNAL) < 0;
        if (ended)
            return std::chrono::duration<double>(Clock::now() - start).count();
    }
    return -1;
}

std::vector<std::string> RunClients(const ZqdServer &server, int *status)
{
    ClientApi client;
    Error e;
    client.SetPort(server.Address().c_str());
    client.Init(&e);
    Messages ui;
    client.Run("clients", &ui);
    *status = client.Final(&e);
    if (e.Test())
    {
        StrBuf text;
        e.Fmt(text);
        ui.messages.push_back(text.Text());
    }
    return ui.messages;
}

const std::string Busy =
    "The server is already serving as many connections as it may (1); try again later.";

TEST(ZqdRefusal, PastItsRefusingProcessesTheListenerRefusesWithTheMessage)
{
    TempDir dir;
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db"), "--max-connections", "1"},
                             dir.File("err")));
    // One connection served, then the sixteen processes that refuse, held
    // by clients that send nothing; the connections are taken in order.
    ClientApi held;
    Error e;
    held.SetPort(server.Address().c_str());
    held.Init(&e);
    ASSERT_FALSE(e.Test());
    std::vector<int> silent;
    for (int i = 0; i < 16; i++)
    {
        silent.push_back(ConnectTo(server.Port()));
        ASSERT_GE(silent.back(), 0);
    }

    for (int i = 0; i < 3; i++)
    {
        SCOPED_TRACE(i);
        int status = -1;
        EXPECT_EQ(RunClients(server, &status), std::vector<std::string>{Busy});
        EXPECT_EQ(status, 1);
    }
    for (int fd : silent)
        close(fd);
    held.Final(&e);
    EXPECT_EQ(server.Stop(30), 0);
}

TEST(ZqdRefusal, ARefusedConnectionEndsInItsTimeHoweverTheClientSends)
{
    TempDir dir;
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db"), "--max-connections", "1"},
                             dir.File("err")));
    ClientApi held;
    Error e;
    held.SetPort(server.Address().c_str());
    held.Init(&e);
    ASSERT_FALSE(e.Test());
    // A refusing process, then (with 16 of them busy) the listener itself.
    std::vector<int> busy;
    for (int i = 0; i < 17; i++)
    {
        busy.push_back(ConnectTo(server.Port()));
        ASSERT_GE(busy.back(), 0);
    }
    // The bound is 5 s; the margin is for a loaded machine.
    for (int fd : {busy.front(), busy.back()})
    {
        double after = EndedAfter(fd, 20);
        EXPECT_GE(after, 0);
        EXPECT_LT(after, 12);
    }
    for (int fd : busy)
        close(fd);
    held.Final(&e);
    EXPECT_EQ(server.Stop(30), 0);
}

TEST(ZqdRefusal, ConnectionLifetimeEndsABusyConnection)
{
    TempDir dir;
    ZqdServer server;
    ASSERT_TRUE(server.Start(ZQD_PATH, {"-d", dir.File("ws.db"), "--connection-lifetime", "1"},
                             dir.File("err")));
    int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    double after = EndedAfter(fd, 20);
    EXPECT_GE(after, 0);
    EXPECT_LT(after, 8);
    close(fd);

    // A command within the lifetime is answered as ever.
    int status = -1;
    EXPECT_EQ(RunClients(server, &status), std::vector<std::string>{});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.Stop(30), 0);

    ProgramResult r = RunProgram({ZQD_PATH, "-i", "-d", "ws.db", "--connection-lifetime", "x"},
                                 {}, dir.Path());
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "zqd: --connection-lifetime takes a number of seconds");
    EXPECT_EQ(r.status, 2);
}

} // namespace
