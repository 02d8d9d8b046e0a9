// What traces show of a conversation, both sides of it, the scripted server
// being built on the kit's serving side. No trace shows a secret: the
// password, the server's challenge and the client's answer to it, a new
// password the server sends, and what the user types at a prompt that does
// not echo. Each is sent for real with every category at every level, over
// TCP, TLS and a command's pipe, translating and not, and looked for in
// every trace line. And no peer writes trace lines of its own.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strbuf.h"
#include "error.h"
#include "debug.h"
#include "charcvt.h"
#include "client.h"
#include "clientuser.h"
#include "fakeserver.h"
#include "netfakes.h"
#include "tempdir.h"
#include "tlscerts.h"
#include "tracecapture.h"

namespace
{

const char Password[] = "pw-Secret1";
const char Challenge[] = "C0FFEE5EC2E7C0FFEE5EC2E7";
const char NewPassword[] = "n3w-Secret2";
const char Typed[] = "typed-Secret3";

// Answers every prompt with what the user would type.
class TypingUser : public ClientUser
{
public:
    void Prompt(const StrPtr &, StrBuf &rsp, int, Error *) override { rsp.Set(Typed); }
};

enum Transport
{
    TCP,
    TLS,
    PIPE
};

// The command of the "rsh:" runs: it relays its standard input and output
// to the scripted server's port, and once its input ends, closes the
// connection, which the server waits for.
std::string Relay(const TempDir &dir, const std::string &address)
{
    std::string port = address.substr(address.rfind(':') + 1);
    std::string script = "#!/bin/bash\n"
                         "exec 3<>/dev/tcp/127.0.0.1/" +
                         port + "\n";
    script += "cat <&3 &\n"
              "cat >&3\n"
              "kill $!\n";
    return dir.Write("relay", script, 0755);
}

TEST(TraceView, NoTraceShowsASecretAtAnyLevelOnAnyTransport)
{
    TempDir dir;
    TlsCerts certs(dir.Path());
    for (Transport transport : {TCP, TLS, PIPE})
        for (bool translated : {false, true})
            for (int level = 1; level <= 5; level++)
            {
                const char *names[] = {"TCP", "TLS", "pipe"};
                SCOPED_TRACE(std::string(names[transport]) + (translated ? ", translated" : "") +
                             ", level " + std::to_string(level));
                std::vector<std::string> lines;
                std::string answer;
                {
                    FakeServer server =
                        transport == TLS ? FakeServer(certs.server, certs.serverKey) : FakeServer();
                    ASSERT_TRUE(server.Listening());
                    server.Answer(
                        "user-passwd",
                        {{"client-Crypto", {{"token", Challenge}, {"confirm", "dm-Login"}}}},
                        FakeServer::END_NONE);
                    server.Answer(
                        "dm-Login",
                        {{"client-SetPassword", {{"data", NewPassword}}},
                         {"client-Prompt",
                          {{"data", "Password: "}, {"noecho", ""}, {"confirm", "dm-Pw"}}}},
                        FakeServer::END_NONE);
                    server.Answer("dm-Pw", {});
                    server.Start();

                    Client client;
                    if (transport == TCP)
                        client.SetPort(server.Address().c_str());
                    else if (transport == TLS)
                        client.SetPort(("tls:" + server.Address()).c_str());
                    else
                        client.SetPort(("rsh:" + Relay(dir, server.Address())).c_str());
                    client.SetTlsCa(certs.ca.c_str());
                    client.SetPassword(Password);
                    if (translated)
                        client.SetTrans(CharSetCvt::CS_ISO8859_1);

                    TypingUser ui;
                    TraceLines trace;
                    zqdebug.SetLevel(level);
                    Error e;
                    client.Init(&e);
                    ASSERT_FALSE(e.Test()) << ErrorText(e);
                    client.Run("passwd", &ui);
                    EXPECT_EQ(client.Final(&e), 0);
                    server.Join();
                    zqdebug.SetLevel(0);
                    lines = trace.Lines();

                    // Every secret went where it was meant to go.
                    EXPECT_STREQ(client.GetPassword().Text(), NewPassword);
                    std::vector<FakeMessage> login = server.ReceivedFunc("dm-Login");
                    std::vector<FakeMessage> typed = server.ReceivedFunc("dm-Pw");
                    ASSERT_EQ(login.size(), 1u);
                    ASSERT_EQ(typed.size(), 1u);
                    ASSERT_NE(login[0].Get("token"), nullptr);
                    answer = *login[0].Get("token");
                    EXPECT_EQ(*typed[0].Get("data"), Typed);
                }

                std::string all;
                for (const std::string &line : lines)
                    all += line + "\n";
                for (const std::string &secret :
                     {std::string(Password), std::string(Challenge), answer,
                      std::string(NewPassword), std::string(Typed)})
                    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;

                // The traces that would show them did run, each secret shown
                // as its length, both where it was sent and where it arrived.
                bool rpc = level > 2, raw = level > 3;
                for (const char *shown : {"token = <24 bytes>", "token = <32 bytes>",
                                          "data = <11 bytes>", "data = <13 bytes>"})
                    for (const char *who : {"RpcSendBuffer ", "RpcRecvBuffer "})
                        EXPECT_EQ(rpc, all.find(who + std::string(shown)) != std::string::npos)
                            << who << shown;
                EXPECT_EQ(raw,
                          all.find("data<00><0d><00><00><00><13 bytes><00>") != std::string::npos);
            }
}

// A server's names reach the trace in the functions it calls and the one it
// asks to be called back: none of them ends its line.
TEST(TraceView, APeerCannotForgeTraceLines)
{
    const std::string forged = "RpcRecvBuffer token = forged";
    const std::string confirm = "dm-Ok\n" + forged;
    FakeServer server;
    ASSERT_TRUE(server.Listening());
    server.Answer("user-info", {{"client-Ack", {{"confirm", confirm}, {"handle\n" + forged, "x"}}}},
                  FakeServer::END_NONE);
    server.Answer(confirm, {{"client-Output\n" + forged, {}}});
    server.Start();

    Client client;
    client.SetPort(server.Address().c_str());
    RecordingUser ui;
    std::vector<std::string> lines;
    {
        TraceLines trace;
        zqdebug.SetLevel("rpc=3");
        Error e;
        client.Init(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        client.Run("info", &ui);
        client.Final(&e);
        server.Join();
        zqdebug.SetLevel(0);
        lines = trace.Lines();
    }

    std::string all;
    for (const std::string &line : lines)
    {
        all += line + "\n";
        EXPECT_EQ(line.find("\n"), std::string::npos) << line;
        EXPECT_NE(line.compare(0, forged.size(), forged), 0) << line;
    }
    for (const char *line : {"Rpc invoking dm-Ok\\x0aRpcRecvBuffer token = forged\n",
                             "Rpc dispatch dm-Ok\\x0aRpcRecvBuffer token = forged\n",
                             "Rpc dispatch client-Output\\x0aRpcRecvBuffer token = forged\n",
                             "RpcRecvBuffer handle\\x0aRpcRecvBuffer token = forged = x\n",
                             "RpcSendBuffer confirm = dm-Ok\\x0aRpcRecvBuffer token = forged\n"})
        EXPECT_NE(all.find(line), std::string::npos) << line << "in\n" << all;
}

} // namespace
