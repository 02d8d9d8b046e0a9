// The trace sink over a real connection: with every category at its highest
// level, every trace line of the kit, client and (in-process) server side,
// network and messages alike, reaches the sink whole and nothing reaches
// standard output.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientapi.h"
#include "debug.h"
#include "fakeserver.h"
#include "tracecapture.h"

namespace
{

// Every category high for the life of the object, then all back to 0.
struct AllTraced
{
    AllTraced() { zqdebug.SetLevel(9); }
    ~AllTraced() { zqdebug.SetLevel(0); }
};

bool AnyStartsWith(const std::vector<std::string> &lines, const std::string &start)
{
    for (const std::string &line : lines)
        if (line.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

TEST(TraceSink, TakesEveryTraceLineOfAConnection)
{
    CapturedStdout out;
    std::vector<std::string> lines;
    {
        FakeServer server;
        server.Answer("user-info", {{"client-OutputInfo", {{"data", "hello"}}}});
        ASSERT_TRUE(server.Listening());
        server.Start();

        TraceLines sink;
        AllTraced traced;
        {
            ClientApi api;
            api.SetPort(server.Address().c_str());
            Error e;
            api.Init(&e);
            ASSERT_FALSE(e.Test());
            RecordingUser ui;
            api.Run("info", &ui);
            api.Final(&e);
        }
        server.Join();
        lines = sink.Lines();
    }

    EXPECT_EQ(out.Text(), "");
    // One of each family of trace: endpoint, transport, raw bytes, buffer,
    // messages, variables.
    for (const char *start : {"NetTcpEndpoint connect", "NetTcpTransport send", "NetBuffer snd",
                              "NetBuffer flush", "Rpc invoking user-info", "Rpc dispatch",
                              "RpcSendBuffer func = user-info"})
        EXPECT_TRUE(AnyStartsWith(lines, start)) << start;
    for (const std::string &line : lines)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

} // namespace
