// End to end over TLS: the built setmapstate against the built zqd serving
// a certificate made for the test, with and without compression, with a
// password, with each way the server can fail to prove itself, and with
// each side speaking a protocol the other does not.

#include "stdhdrs.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tlscerts.h"
#include "netfakes.h"
#include "zqdharness.h"

namespace
{

std::string Line(const std::string &client, const std::string &owner)
{
    return "Executing zq -c " + client + " -u " + owner + " fstat //depot/foo\n";
}

const char Workspaces[] = "Client: ws0\nOwner: ann\nMapState: 0\n\n"
                          "Client: ws1\nOwner: bob\nMapState: 1\n";

// The bound on every wait of the tool, so that a mistake here ends the test
// instead of hanging it.
const char Timeout[] = "ZQTIMEOUT=20";

class TlsTool : public ::testing::Test
{
protected:
    // zqd on a loopback port, serving `cert` (none: plain TCP).
    void Serve(const std::string &cert, const std::string &key,
               const std::vector<std::string> &options = {},
               const std::string &workspaces = Workspaces)
    {
        dir.Write("ws.txt", workspaces);
        ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
        std::vector<std::string> args = {"-d", dir.File("ws.db"), "--log", dir.File("zqd.log")};
        if (!cert.empty())
            args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_TRUE(server.Start(ZQD_PATH, args, dir.File("zqd.err")));
    }

    // The tool against "tls:HOST:PORT" of the server, or `port` when given.
    ProgramResult Run(const std::vector<std::string> &extraEnv,
                      const std::string &host = "127.0.0.1", std::string port = "",
                      const std::vector<std::string> &args = {})
    {
        if (port.empty())
            port = "tls:" + host + ":" + std::to_string(server.Port());
        // The first of two entries of a name is the one that counts.
        std::vector<std::string> env;
        for (const std::string &v : extraEnv)
            if (!v.empty())
                env.push_back(v);
        env.insert(env.end(), {"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "PWD=" + dir.Path(),
                               "ZQUSER=admin", "ZQHOST=toolhost", "ZQPORT=" + port, Timeout});
        std::vector<std::string> argv = {SETMAPSTATE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, env, dir.Path());
    }

    std::string TrustCa() const { return "ZQTLSCA=" + certs.ca; }

    // What the server received, once every connection has ended.
    std::vector<LogLine> Log()
    {
        if (server.Running())
        {
            EXPECT_EQ(server.Stop(), 0);
        }
        return ReadLog(dir.File("zqd.log"));
    }

    TempDir dir;
    TlsCerts certs{dir.Path()};
    ZqdServer server;
};

// The main job, by address and by name, with and without the server's
// compression: the same output, the same stored result and the same
// messages as over TCP.
TEST_F(TlsTool, MainJob)
{
    struct Case
    {
        bool compress;
        const char *host;
    } cases[] = {{false, "127.0.0.1"}, {true, "127.0.0.1"}, {true, "localhost"}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.host) + (c.compress ? " compressed" : ""));
        server.Stop();
        unlink(dir.File("ws.db").c_str());
        unlink(dir.File("zqd.log").c_str());
        Serve(certs.server, certs.serverKey,
              c.compress ? std::vector<std::string>{"-z"} : std::vector<std::string>{});

        ProgramResult r = Run({TrustCa()}, c.host);
        EXPECT_EQ(r.out, Line("ws0", "ann"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);

        // With compression the client acknowledges the switch.
        std::vector<LogLine> inner = ConnectionOf(Log(), "user-fstat");
        std::vector<std::string> funcs;
        for (const LogLine &l : inner)
            funcs.push_back(l.func);
        std::vector<std::string> expected = {"protocol", "user-fstat", "release2"};
        if (c.compress)
            expected.insert(expected.begin() + 2, "compress2");
        EXPECT_EQ(funcs, expected);
        ASSERT_GE(inner.size(), 2u);
        EXPECT_EQ(*inner[1].Var("client"), "ws0");
        EXPECT_NE(ExportWorkspaces(ZQD_PATH, dir.File("ws.db"))
                      .find("Client: ws0\nOwner: ann\nMapState: 1\n"),
                  std::string::npos);
        EXPECT_EQ(dir.Read("zqd.err"), "");
    }
}

// Several jobs over TLS, plain and compressed: the listing and the inner
// connections are stepped from one loop, a record at a time, and the
// output is the serial run's.
TEST_F(TlsTool, JobsFromOneLoop)
{
    std::string workspaces, lines;
    for (int i = 0; i < 40; i++)
    {
        // Two digits: the server lists the names in their order as texts.
        std::string name = "ws" + std::to_string(10 + i), owner = "u" + std::to_string(i % 7);
        workspaces += "Client: " + name + "\nOwner: " + owner + "\nMapState: " +
                      (i % 3 ? "0" : "1") + "\n\n";
        if (i % 3)
            lines += Line(name, owner);
    }
    for (bool compress : {false, true})
    {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        server.Stop();
        unlink(dir.File("ws.db").c_str());
        Serve(certs.server, certs.serverKey,
              compress ? std::vector<std::string>{"-z"} : std::vector<std::string>{}, workspaces);
        ProgramResult r = Run({TrustCa()}, "127.0.0.1", "", {"--jobs", "4"});
        EXPECT_EQ(r.out, lines);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The password challenge over TLS, right and wrong; and with every trace on,
// neither the password nor any key shows.
TEST_F(TlsTool, PasswordChallengeAndTraces)
{
    dir.Write("users", "admin " + Digest("s3cret") + "\n");
    Serve(certs.server, certs.serverKey, {"-u", dir.File("users")});

    ProgramResult wrong = Run({TrustCa(), "ZQPASSWD=wrong"});
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "Password invalid.\n");
    EXPECT_EQ(wrong.status, 1);

    ProgramResult traced = Run({TrustCa(), "ZQPASSWD=s3cret", "ZQDEBUG=9"});
    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_NE(traced.out.find(Line("ws0", "ann")), std::string::npos);
    EXPECT_NE(traced.out.find("NetTlsTransport TLSv1.3 "), std::string::npos);
    EXPECT_NE(traced.out.find("RpcRecvBuffer token = "), std::string::npos);
    EXPECT_EQ(traced.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(traced.out.find(Digest("s3cret")), std::string::npos);
    EXPECT_EQ(traced.out.find("PRIVATE KEY"), std::string::npos);
    // Not a line of the server's key file either.
    std::string key = dir.Read("server.key");
    for (size_t at = 0, end; (end = key.find('\n', at)) != std::string::npos; at = end + 1)
    {
        std::string line = key.substr(at, end - at);
        if (line.size() > 16 && line[0] != '-')
        {
            EXPECT_EQ(traced.out.find(line), std::string::npos) << line;
        }
    }
}

// A run with a password, over TCP and over TLS, traced at every level: the
// challenge and the answer (32 hexadecimal digits each) appear nowhere, only
// their lengths do, in the RPC trace and in the raw dumps.
TEST_F(TlsTool, NoTraceShowsTheChallengeOrTheAnswer)
{
    dir.Write("users", "admin " + Digest("s3cret") + "\n");
    for (bool tls : {false, true})
    {
        server.Stop();
        unlink(dir.File("ws.db").c_str());
        Serve(tls ? certs.server : "", certs.serverKey, {"-u", dir.File("users")});
        std::string port = (tls ? "tls:127.0.0.1:" : "127.0.0.1:") + std::to_string(server.Port());
        for (int level = 1; level <= 5; level++)
        {
            SCOPED_TRACE((tls ? "TLS, level " : "TCP, level ") + std::to_string(level));
            ProgramResult r =
                Run({TrustCa(), "ZQPASSWD=s3cret", "ZQDEBUG=" + std::to_string(level)}, "", port);
            ASSERT_EQ(r.status, 0) << r.err;
            std::string all = r.out + r.err;
            // No run of hexadecimal digits as long as half a digest.
            size_t run = 0, longest = 0;
            for (char c : all)
            {
                run = isxdigit((unsigned char)c) ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            EXPECT_LT(longest, 16u) << all;
            bool rpc = level > 2, raw = level > 3;
            EXPECT_EQ(rpc, all.find("RpcRecvBuffer token = <32 bytes>\n") != std::string::npos);
            EXPECT_EQ(rpc, all.find("RpcSendBuffer token = <32 bytes>\n") != std::string::npos);
            EXPECT_EQ(raw, all.find("token<00> <00><00><00><32 bytes><00>") != std::string::npos);
        }
    }
}

// A server that cannot prove itself is refused before the tool sends it
// anything: the server logs no message at all.
TEST_F(TlsTool, UnverifiedServersReceiveNothing)
{
    struct Case
    {
        const char *what;
        std::string cert, key, trust, error;
    } cases[] = {
        {"no CA given", certs.server, certs.serverKey, "",
         "unable to get local issuer certificate"},
        {"another name", certs.otherName, certs.otherNameKey, TrustCa(),
         "the certificate is for 'other.test', not '127.0.0.1'"},
        {"self-signed", certs.selfSigned, certs.selfSignedKey, TrustCa(),
         "self-signed certificate"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        server.Stop();
        unlink(dir.File("zqd.log").c_str());
        Serve(c.cert, c.key);

        ProgramResult r = Run({c.trust});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Connect to server failed; check $ZQPORT.\nTLS verification of " +
                             server.Address() + " failed: " + c.error + ".\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Log().size(), 0u);
    }
}

// Each side against a server of the other kind fails at once with an error
// that says the partner speaks something else.
TEST_F(TlsTool, PlainAndTlsDoNotMix)
{
    Serve(certs.server, certs.serverKey);
    ProgramResult plain = Run({}, "", server.Address());
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "RpcTransport: partner is not a Kestrana client/server.\n");
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(Log().size(), 0u);
    EXPECT_NE(dir.Read("zqd.err").find("TLS handshake with 127.0.0.1:"), std::string::npos);

    unlink(dir.File("ws.db").c_str());
    Serve("", "");
    ProgramResult tls = Run({TrustCa()});
    EXPECT_EQ(tls.out, "");
    EXPECT_EQ(tls.err, "Connect to server failed; check $ZQPORT.\nTLS handshake with " +
                           server.Address() + " failed.\nTLS: wrong version number.\n");
    EXPECT_EQ(tls.status, 1);
}

// A server that accepts the connection and never answers the client's hello
// holds the tool no longer than its timeout.
TEST_F(TlsTool, SilentServerTimesOut)
{
    // Listening, never accepting: the system completes the connection and
    // keeps the hello, and nothing ever answers it.
    SilentListener listener(4);
    std::string address = listener.Address();

    ProgramResult r = Run({TrustCa(), "ZQTIMEOUT=1"}, "", "tls:" + address);
    EXPECT_EQ(r.err, "Connect to server failed; check $ZQPORT.\nTLS handshake with " + address +
                         " failed.\nNo answer from " + address +
                         " within 1 seconds; connection dropped.\n");
    EXPECT_EQ(r.status, 1);
}

// A server that vanishes in the middle of a listing, without closing TLS,
// is reported as over TCP.
TEST_F(TlsTool, ServerThatVanishes)
{
    Serve(certs.server, certs.serverKey, {"--exit-after", "1"});
    ProgramResult r = Run({TrustCa()});
    EXPECT_EQ(r.out, Line("ws0", "ann"));
    EXPECT_EQ(r.err,
              "setmapstate: lost the connection to tls:127.0.0.1:" + std::to_string(server.Port()) +
                  " in the listing: Partner exited unexpectedly.\n");
    EXPECT_EQ(r.status, 1);
}

// zqd refuses certificate options it cannot serve with before it serves.
TEST_F(TlsTool, ZqdChecksItsCertificate)
{
    dir.Write("ws.txt", Workspaces);
    struct Case
    {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"-p", "127.0.0.1:0", "--tls-cert", certs.server}, "--tls-cert and --tls-key go together"},
        {{"-i", "--tls-cert", certs.server, "--tls-key", certs.serverKey},
         "--tls-cert and --tls-key go together, with -p"},
        {{"-p", "127.0.0.1:0", "--tls-cert", certs.server, "--tls-key", certs.otherNameKey},
         "zqd: TLS: can't use the private key '"},
        {{"-p", "127.0.0.1:0", "--tls-cert", dir.File("none.pem"), "--tls-key", certs.serverKey},
         "zqd: TLS: can't use the certificate '"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.error);
        std::vector<std::string> argv = {ZQD_PATH, "-d", dir.File("ws.db")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = RunProgram(argv, {"PATH=/usr/bin:/bin"}, dir.Path());
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 2);
    }
}

} // namespace
