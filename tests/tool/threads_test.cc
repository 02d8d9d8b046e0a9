// The kit on many threads at once, as the threading contract allows: eight
// threads, each making connection after connection with a ClientApi and a
// ClientUser of its own, against zqd over plain TCP, with compression, over
// TLS, with a password right and wrong, and failing (nothing listening, a
// server that drops the connection in the middle of a listing), while
// another thread changes the debug levels and the trace sink. Every
// connection reads the same configuration file through the shared cache.
// Built under ThreadSanitizer (scripts/test --tsan), this is the test that
// finds a race in the process-wide state.
//
// Test labels: threads

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "clientapi.h"
#include "clientuser.h"
#include "debug.h"
#include "tempdir.h"
#include "tlscerts.h"
#include "zqdharness.h"

namespace
{

const int Workspaces = 12;
const int ThreadCount = 8;
const int ConnectionsPerThread = 28;

// Counts what a command received.
class Counter : public ClientUser
{
public:
    void OutputStat(StrDict *) override { ++records; }
    void OutputInfo(char, char *) override {}
    void HandleError(Error *e) override
    {
        if (e->GetSeverity() < E_FAILED)
            return;
        if (!failures++)
        {
            StrBuf text;
            e->Fmt(text);
            firstFailure = text.Text();
        }
    }
    void OutputError(char *text) override
    {
        if (!failures++)
            firstFailure = text;
    }

    int records = 0;
    int failures = 0;
    std::string firstFailure;
};

// The ways a connection is made, and what each must end in.
enum Kind
{
    PLAIN,
    COMPRESSED,
    TLS,
    PASSWORD,
    WRONG_PASSWORD,
    NOTHING_LISTENS,
    DROPPED,
    KINDS
};

// A trace sink that only counts: the traces of a hundred connections at
// high levels would be a lot to keep.
std::atomic<long> traced{0};
void CountLine(void *, const char *)
{
    ++traced;
}

class Threads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string file;
        for (int i = 0; i < Workspaces; i++)
            file += "Client: ws" + std::to_string(i) + "\nOwner: ann\nMapState: 0\n\n";
        dir.Write("ws.txt", file);
        ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
        dir.Write("users", "secure " + Digest("pw") + "\n");
        dir.Write(".zqconfig", "ZQHOST=threadhost\nZQTIMEOUT=30\n");

        std::vector<std::string> base = {"-d", dir.File("ws.db"), "-u", dir.File("users")};
        auto with = [&](std::vector<std::string> more)
        {
            more.insert(more.begin(), base.begin(), base.end());
            return more;
        };
        ASSERT_TRUE(plain.Start(ZQD_PATH, base, dir.File("plain.err")));
        ASSERT_TRUE(compressed.Start(ZQD_PATH, with({"-z"}), dir.File("z.err")));
        ASSERT_TRUE(tls.Start(ZQD_PATH,
                              with({"--tls-cert", certs.server, "--tls-key", certs.serverKey}),
                              dir.File("tls.err")));
        ASSERT_TRUE(dropping.Start(ZQD_PATH, with({"--exit-after", "3"}), dir.File("drop.err")));
    }

    // One connection of `kind`; a failed expectation names it.
    void Connect(Kind kind, int n)
    {
        SCOPED_TRACE("connection " + std::to_string(n) + " of kind " + std::to_string(kind));
        ClientApi api;
        Counter ui;
        api.SetProtocol("tag", "");
        api.SetUser(kind == PASSWORD || kind == WRONG_PASSWORD ? "secure" : "ann");
        if (kind == PASSWORD)
            api.SetPassword("pw");
        if (kind == WRONG_PASSWORD)
            api.SetPassword("nope");
        switch (kind)
        {
        case COMPRESSED:
            api.SetPort(compressed.Address().c_str());
            break;
        case TLS:
            api.SetPort(("tls:" + tls.Address()).c_str());
            api.SetTlsCa(certs.ca.c_str());
            break;
        case NOTHING_LISTENS:
            api.SetPort(("127.0.0.1:" + std::to_string(closed.Port())).c_str());
            break;
        case DROPPED:
            api.SetPort(dropping.Address().c_str());
            break;
        default:
            api.SetPort(plain.Address().c_str());
            break;
        }

        Error e;
        api.Init(&e);
        if (kind == NOTHING_LISTENS)
        {
            StrBuf text;
            e.Fmt(text);
            EXPECT_EQ(std::string(text.Text()).substr(0, 26), "Connect to server failed.\n");
            return;
        }
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(api.GetHost(), "threadhost"); // from the shared configuration

        api.Run("clients", &ui);
        switch (kind)
        {
        case WRONG_PASSWORD:
            EXPECT_EQ(ui.records, 0);
            EXPECT_NE(ui.firstFailure.find("Password invalid."), std::string::npos)
                << ui.firstFailure;
            break;
        case DROPPED:
            EXPECT_EQ(ui.records, 3);
            EXPECT_EQ(api.Dropped(), 1);
            break;
        default:
            EXPECT_EQ(ui.records, Workspaces);
            EXPECT_EQ(ui.failures, 0) << ui.firstFailure;
            // A command with an argument, in a workspace's name.
            api.SetClient(("ws" + std::to_string(n % Workspaces)).c_str());
            const char *args[] = {"//depot/foo"};
            api.SetArgv(1, args);
            api.Run("fstat", &ui);
            EXPECT_EQ(ui.failures, 0) << ui.firstFailure;
            break;
        }
        int failed = api.Final(&e);
        EXPECT_EQ(failed, kind == WRONG_PASSWORD || kind == DROPPED ? 1 : 0);
    }

    TempDir dir;
    ScopedEnv config{"ZQCONFIG", ".zqconfig"};
    ScopedEnv pwd{"PWD", dir.Path().c_str()};
    TlsCerts certs{dir.Path()};
    ZqdServer plain, compressed, tls, dropping;
    ClosedPort closed;
};

TEST_F(Threads, ManyConnectionsOnEightThreadsWhileTracesChange)
{
    // A sink from the start, so that the test's output is not flooded.
    Debug::SetSink(CountLine, nullptr);
    std::atomic<bool> done{false};
    std::thread tracer(
        [&]
        {
            // Levels that trace every connection's messages and bytes, and
            // none; the sink replaced again and again.
            const char *const settings[] = {"rpc=3", "net=5", "0", "=2", "rpc=0"};
            static int other;
            for (int i = 0; !done; i++)
            {
                zqdebug.SetLevel(settings[i % 5]);
                Debug::SetSink(CountLine, i % 2 ? &other : nullptr);
                std::this_thread::yield();
            }
            zqdebug.SetLevel(0);
        });

    std::vector<std::thread> workers;
    for (int t = 0; t < ThreadCount; t++)
        workers.emplace_back(
            [this, t]
            {
                for (int i = 0; i < ConnectionsPerThread; i++)
                    Connect(Kind((t + i) % KINDS), t * ConnectionsPerThread + i);
            });
    for (std::thread &w : workers)
        w.join();
    done = true;
    tracer.join();
    Debug::SetSink(nullptr, nullptr);
    EXPECT_GT(traced.load(), 0);

    for (ZqdServer *server : {&plain, &compressed, &tls, &dropping})
        EXPECT_EQ(server->Stop(), 0);
}

} // namespace
