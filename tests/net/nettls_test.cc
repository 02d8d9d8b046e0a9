// TLS endpoint and transport over loopback TCP, with certificates made for
// the test; the serving side runs in a thread of its own.

#include "stdhdrs.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "strbuf.h"
#include "error.h"
#include "netaddr.h"
#include "nettls.h"
#include "netfakes.h"
#include "tempdir.h"
#include "tlscerts.h"

namespace
{

// A TLS endpoint serving a certificate on a loopback port, IPv4 unless
// `listen` says otherwise.
struct TlsListener
{
    TlsListener(const std::string &cert, const std::string &key,
                const std::string &listen = "127.0.0.1:0")
    {
        Error e;
        tls.reset(new NetTlsEndPoint(NetEndPoint::Create(listen.c_str(), &e)));
        tls->SetCertificate(cert.c_str(), key.c_str(), &e);
        tls->Listen(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        std::string text = tls->GetListenAddress(NAF_PORT)->Text();
        port = atoi(text.c_str() + text.rfind(':') + 1);
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

    std::unique_ptr<NetTlsEndPoint> tls;
    int port = 0;
};

// Accepts one connection in a thread and runs `serve` on it, unless the
// handshake failed; the failure is kept for the test to read.
class Serving
{
public:
    Serving(NetEndPoint *ep, std::function<void(NetTransport *)> serve = nullptr)
        : thread(
              [this, ep, serve]
              {
                  Error e;
                  std::unique_ptr<NetTransport> t(ep->Accept(&e));
                  error = ErrorText(e);
                  if (t && serve)
                      serve(t.get());
              })
    {
    }
    ~Serving() { Join(); }

    // The failure of accepting ("" for none), once the connection has been served.
    const std::string &Failure()
    {
        Join();
        return error;
    }

private:
    void Join()
    {
        if (thread.joinable())
            thread.join();
    }

    std::string error;
    std::thread thread;
};

// Connects to "tls:" + `address`, trusting `trust` (the system's store when
// empty).
NetTransport *ConnectTls(const std::string &address, const std::string &trust, Error *e)
{
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(("tls:" + address).c_str(), e));
    NetTlsEndPoint *tls = dynamic_cast<NetTlsEndPoint *>(ep.get());
    if (!tls)
    {
        ADD_FAILURE() << "not a TLS endpoint: " << address;
        return nullptr;
    }
    tls->SetTrustFile(trust.c_str());
    return ep->Connect(e);
}

// Receives exactly `len` bytes, or fewer at end of stream or failure.
std::string ReceiveAll(NetTransport *t, size_t len, Error *e)
{
    std::string got;
    char buf[5000]; // less than a record, so records are read in pieces
    while (got.size() < len)
    {
        int n = t->Receive(buf, (int)std::min(sizeof buf, len - got.size()), e);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

class NetTls : public ::testing::Test
{
protected:
    TempDir dir;
    TlsCerts certs{dir.Path()};
};

// Bytes go both ways in amounts that span many records, the address texts
// are those of the TCP connection, and the peer's close is a clean end of
// stream.
TEST_F(NetTls, ExchangeAcrossRecordsAndEndOfStream)
{
    TlsListener listener(certs.server, certs.serverKey);
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + i / 251);

    std::string serverGot;
    Serving serving(listener.tls.get(),
                    [&](NetTransport *t)
                    {
                        Error e;
                        serverGot = ReceiveAll(t, data.size(), &e);
                        t->Send(&serverGot[0], (int)serverGot.size(), &e);
                        EXPECT_FALSE(e.Test()) << ErrorText(e);
                        t->Close(); // after a send: the closing alert goes out
                    });

    Error e;
    std::unique_ptr<NetTransport> client(ConnectTls(listener.Address(), certs.ca, &e));
    ASSERT_TRUE(client) << ErrorText(e);
    EXPECT_EQ(client->GetPeerAddress(NAF_PORT)->Text(), listener.Address());

    client->Send(&data[0], (int)data.size(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(ReceiveAll(client.get(), data.size(), &e), data);
    char more;
    EXPECT_EQ(client->Receive(&more, 1, &e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(serving.Failure(), "");
    EXPECT_EQ(serverGot, data);
}

// The ways a server proves itself: a name checked as a name, an address
// (IPv6 too) as an address, a self-signed certificate trusted by naming it.
TEST_F(NetTls, AcceptedServers)
{
    struct Case
    {
        const char *what;
        std::string cert, key, trust, host, listen;
    } cases[] = {
        {"by name", certs.server, certs.serverKey, certs.ca, "localhost", "127.0.0.1:0"},
        {"by IPv6 address", certs.server, certs.serverKey, certs.ca, "[::1]", "[::1]:0"},
        {"self-signed, trusted itself", certs.selfSigned, certs.selfSignedKey, certs.selfSigned,
         "127.0.0.1", "127.0.0.1:0"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.host[0] == '[' && !HaveIPv6Loopback())
        {
            printf("skipped %s: this machine's loopback has no IPv6 address\n", c.what);
            continue;
        }
        TlsListener listener(c.cert, c.key, c.listen);
        std::string got;
        Serving serving(listener.tls.get(),
                        [&](NetTransport *t)
                        {
                            Error e;
                            got = ReceiveAll(t, 2, &e); // one byte, then the end
                            EXPECT_FALSE(e.Test()) << ErrorText(e);
                        });

        Error e;
        std::unique_ptr<NetTransport> client(
            ConnectTls(c.host + ":" + std::to_string(listener.port), c.trust, &e));
        ASSERT_TRUE(client) << ErrorText(e);
        char x = 'x';
        client->Send(&x, 1, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        client->Close();
        EXPECT_EQ(serving.Failure(), "");
        EXPECT_EQ(got, "x");
    }
}

// Every way a server can fail to prove itself: the client refuses before
// anything of its own is sent, says why and names the address, and the
// server's handshake fails with the client's alert.
TEST_F(NetTls, VerificationFailsClosed)
{
    struct Case
    {
        const char *what;
        std::string cert, key, trust, host, error;
    } cases[] = {
        {"a CA the client does not trust", certs.server, certs.serverKey, "", "127.0.0.1",
         "unable to get local issuer certificate"},
        {"self-signed", certs.selfSigned, certs.selfSignedKey, certs.ca, "127.0.0.1",
         "self-signed certificate"},
        {"expired", certs.expired, certs.expiredKey, certs.ca, "127.0.0.1",
         "certificate has expired"},
        {"another name, by address", certs.otherName, certs.otherNameKey, certs.ca, "127.0.0.1",
         "the certificate is for 'other.test', not '127.0.0.1'"},
        {"another name, by name", certs.otherName, certs.otherNameKey, certs.ca, "localhost",
         "the certificate is for 'other.test', not 'localhost'"},
        {"another name, by IPv6 address", certs.otherName, certs.otherNameKey, certs.ca, "[::1]",
         "the certificate is for 'other.test', not '::1'"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.host[0] == '[' && !HaveIPv6Loopback())
        {
            printf("skipped %s: this machine's loopback has no IPv6 address\n", c.what);
            continue;
        }
        TlsListener listener(c.cert, c.key, c.host == "[::1]" ? "[::1]:0" : "127.0.0.1:0");
        bool served = false;
        Serving serving(listener.tls.get(), [&](NetTransport *) { served = true; });

        std::string address = c.host + ":" + std::to_string(listener.port);
        Error e;
        std::unique_ptr<NetTransport> client(ConnectTls(address, c.trust, &e));
        EXPECT_FALSE(client);
        EXPECT_EQ(ErrorText(e), "TLS verification of " + address + " failed: " + c.error + ".");
        EXPECT_NE(serving.Failure(), "");
        EXPECT_FALSE(served);
    }
}

// A trust file that cannot serve makes Connect fail before it connects.
TEST_F(NetTls, UnusableTrustFile)
{
    dir.Write("notpem.txt", "not a certificate\n");
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    struct Case
    {
        std::string trust, error;
    } cases[] = {
        {dir.File("missing.pem"), "No such file or directory"},
        // Refused at once: reading it would wait for a writer for ever.
        {dir.File("fifo"), "it is not a regular file"},
        {dir.File("notpem.txt"), "no certificate or crl found"},
        {certs.serverKey, "no certificate or crl found"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.trust);
        Error e;
        // Nothing listens there: a connection attempt would fail differently.
        std::unique_ptr<NetTransport> client(ConnectTls("127.0.0.1:1", c.trust, &e));
        EXPECT_FALSE(client);
        EXPECT_EQ(ErrorText(e),
                  "TLS: can't read trusted certificates from '" + c.trust + "': " + c.error + ".");
    }
}

// The serving side's certificate and key are checked when they are set.
TEST_F(NetTls, UnusableServerFiles)
{
    std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        std::string cert, key, error;
    } cases[] = {
        {dir.File("missing.pem"), certs.serverKey,
         "TLS: can't use the certificate '" + dir.File("missing.pem") +
             "': No such file or directory."},
        {certs.server, dir.File("missing.key"),
         "TLS: can't use the private key '" + dir.File("missing.key") +
             "': No such file or directory."},
        {certs.serverKey, certs.serverKey,
         "TLS: can't use the certificate '" + certs.serverKey + "': "},
        {certs.server, certs.server, "TLS: can't use the private key '" + certs.server + "': "},
        {certs.server, certs.otherNameKey,
         "TLS: can't use the private key '" + certs.otherNameKey + "': key values mismatch."},
        {fifo, certs.serverKey,
         "TLS: can't use the certificate '" + fifo + "': it is not a regular file."},
        {certs.server, fifo, "TLS: can't use the private key '" + fifo + "': it is not a regular file."},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.cert + " " + c.key);
        Error e;
        NetTlsEndPoint ep(NetEndPoint::Create("127.0.0.1:0", &e));
        ep.SetCertificate(c.cert.c_str(), c.key.c_str(), &e);
        std::string text = ErrorText(e);
        EXPECT_EQ(text.find(c.error), 0u) << text;
        // Without a certificate there is nothing to serve.
        Error listen;
        ep.Listen(&listen);
        EXPECT_TRUE(listen.Test());
    }
}

// A peer that is not a TLS server: one that closes at once, one that
// answers with text.
TEST_F(NetTls, ServerThatDoesNotSpeakTls)
{
    struct Case
    {
        const char *answer, *error;
    } cases[] = {
        {"", "TLS: the server closed the connection without a TLS answer."},
        {"hello, this is not TLS\n", "TLS: wrong version number."},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.answer);
        LoopbackListener plain;
        Serving serving(plain.endpoint,
                        [&](NetTransport *t)
                        {
                            // The client's hello first, so that closing
                            // leaves nothing unread behind.
                            Error e;
                            char hello[4096];
                            EXPECT_GT(t->Receive(hello, sizeof hello, &e), 0);
                            std::string answer = c.answer;
                            t->Send(&answer[0], (int)answer.size(), &e);
                        });
        Error e;
        std::unique_ptr<NetTransport> client(ConnectTls(plain.Address(), certs.ca, &e));
        EXPECT_FALSE(client);
        EXPECT_EQ(ErrorText(e), "TLS handshake with " + plain.Address() + " failed.\n" + c.error);
    }
}

// A server that stops in the middle of its handshake: the client gives up
// after its timeout, naming the server and the seconds.
TEST_F(NetTls, HandshakeThatStopsTimesOut)
{
    LoopbackListener stalling;
    Serving serving(stalling.endpoint,
                    [](NetTransport *t)
                    {
                        Error e;
                        char hello[4096];
                        EXPECT_GT(t->Receive(hello, sizeof hello, &e), 0);
                        // The start of a handshake record, then silence
                        // until the client drops the connection.
                        std::string part("\x16\x03\x03\x00\x40\x02\x00\x00", 8);
                        t->Send(&part[0], (int)part.size(), &e);
                        while (t->Receive(hello, sizeof hello, &e) > 0)
                        {
                        }
                    });

    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(("tls:" + stalling.Address()).c_str(), &e));
    static_cast<NetTlsEndPoint *>(ep.get())->SetTrustFile(certs.ca.c_str());
    ep->SetTimeout(1);
    std::unique_ptr<NetTransport> client(ep->Connect(&e));
    EXPECT_FALSE(client);
    EXPECT_EQ(ErrorText(e), "TLS handshake with " + stalling.Address() +
                                " failed.\nNo answer from " + stalling.Address() +
                                " within 1 seconds; connection dropped.");
}

// A server that trickles its handshake, a byte well within each wait, is
// dropped after about one timeout all the same; so is such a client.
TEST_F(NetTls, TricklingHandshakeIsBoundAsAWhole)
{
    // The start of a handshake record announcing 16 KiB, then its bytes at
    // twenty a second, until the other side drops the connection.
    auto trickle = [](NetTransport *t)
    {
        std::string part("\x16\x03\x03\x40\x00", 5);
        Error e;
        t->Send(&part[0], (int)part.size(), &e);
        char byte = 0;
        for (int i = 0; i < 1 << 14 && !e.Test(); i++)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            t->Send(&byte, 1, &e);
        }
    };

    LoopbackListener trickling;
    Serving serving(trickling.endpoint,
                    [&](NetTransport *t)
                    {
                        Error e;
                        char hello[4096];
                        EXPECT_GT(t->Receive(hello, sizeof hello, &e), 0);
                        trickle(t);
                    });
    Error e;
    std::unique_ptr<NetEndPoint> ep(
        NetEndPoint::Create(("tls:" + trickling.Address()).c_str(), &e));
    static_cast<NetTlsEndPoint *>(ep.get())->SetTrustFile(certs.ca.c_str());
    ep->SetTimeout(1);
    std::unique_ptr<NetTransport> client(ep->Connect(&e));
    EXPECT_FALSE(client);
    EXPECT_EQ(ErrorText(e), "TLS handshake with " + trickling.Address() +
                                " failed.\nNo complete message from " + trickling.Address() +
                                " within 1 seconds; connection dropped.");

    TlsListener listener(certs.server, certs.serverKey);
    listener.tls->SetTimeout(1);
    Serving accepting(listener.tls.get());
    std::unique_ptr<NetEndPoint> plain(NetEndPoint::Create(listener.Address().c_str(), &e));
    std::unique_ptr<NetTransport> t(plain->Connect(&e));
    ASSERT_TRUE(t) << ErrorText(e);
    trickle(t.get());
    std::string refused = accepting.Failure();
    EXPECT_NE(refused.find("\nNo complete message from 127.0.0.1:"), std::string::npos) << refused;
}

// A client that is not a TLS client makes the server's handshake fail.
TEST_F(NetTls, ClientThatDoesNotSpeakTls)
{
    TlsListener listener(certs.server, certs.serverKey);
    Serving serving(listener.tls.get());

    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(listener.Address().c_str(), &e));
    std::unique_ptr<NetTransport> plain(ep->Connect(&e));
    ASSERT_TRUE(plain) << ErrorText(e);
    std::string hello = "plain bytes, no TLS at all";
    plain->Send(&hello[0], (int)hello.size(), &e);
    char answer[100];
    while (plain->Receive(answer, sizeof answer, &e) > 0)
    {
    }
    std::string text = serving.Failure();
    EXPECT_EQ(text.find("TLS handshake with 127.0.0.1:"), 0u) << text;
    EXPECT_NE(text.find("\nTLS: "), std::string::npos) << text;
}

// A client that keeps sending a byte now and then after its handshake has
// failed is read for a bounded time in all, not for a bounded time per byte.
TEST_F(NetTls, DripAfterAFailedHandshakeIsBoundAsAWhole)
{
    TlsListener listener(certs.server, certs.serverKey);
    Serving serving(listener.tls.get());

    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(listener.Address().c_str(), &e));
    std::unique_ptr<NetTransport> plain(ep->Connect(&e));
    ASSERT_TRUE(plain) << ErrorText(e);
    int fd = plain->GetDescriptor();
    ASSERT_EQ(send(fd, "plain", 5, MSG_NOSIGNAL), 5);

    // A byte every 50 ms, until the server closes or 20 s have gone by.
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now(), closedAt = start;
    bool closed = false;
    while (!closed && Clock::now() - start < std::chrono::seconds(20))
    {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 50) > 0)
        {
            char answer[256];
            ssize_t n = recv(fd, answer, sizeof answer, 0);
            closed = n <= 0;
        }
        else if (send(fd, "x", 1, MSG_NOSIGNAL) != 1)
        {
            closed = true;
        }
        closedAt = Clock::now();
    }
    EXPECT_TRUE(closed);
    // The drain's bound is a second; the margin is for a loaded machine.
    EXPECT_LT(closedAt - start, std::chrono::seconds(8));
    EXPECT_EQ(serving.Failure().find("TLS handshake with 127.0.0.1:"), 0u);
}

// A TLS 1.2 context of the library's own, limited to the suites `suites`,
// serving `cert` when given: a peer that offers what the kit refuses.
SSL_CTX *WeakContext(bool server, const char *suites, const std::string &cert = "",
                     const std::string &key = "")
{
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    EXPECT_TRUE(ctx);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, suites), 1) << suites;
    if (server)
    {
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
    }
    else
    {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

// Runs one side of a handshake of `ctx` on the descriptor `fd`; 1 when it
// completed.
int WeakHandshake(SSL_CTX *ctx, int fd, bool server)
{
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int done = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (done == 1)
        SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    return done;
}

// TLS 1.2 only with forward-secret AEAD suites, both ways: a server or a
// client that offers only static RSA, or only CBC, is refused in words;
// one that offers an allowed suite is served.
TEST_F(NetTls, OnlyForwardSecretAeadSuitesUnderTls12)
{
    certs.MakeRsaServer();
    const std::string refusedByClient = "TLS handshake with 127.0.0.1:";
    struct Case
    {
        const char *suites;
        bool rsa, accepted;
    } cases[] = {
        {"AES128-SHA", true, false},
        {"AES256-SHA", true, false},
        {"ECDHE-ECDSA-AES128-SHA", false, false},
        {"ECDHE-RSA-AES128-GCM-SHA256", true, true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", false, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.suites);
        const std::string &cert = c.rsa ? certs.rsaServer : certs.server;
        const std::string &key = c.rsa ? certs.rsaServerKey : certs.serverKey;

        // The kit's client against a server of the library's.
        SSL_CTX *server = WeakContext(true, c.suites, cert, key);
        LoopbackListener plain;
        int served = -1;
        Serving serving(plain.endpoint, [&](NetTransport *t)
                        { served = WeakHandshake(server, DescriptorOf(t), true); });
        Error e;
        std::unique_ptr<NetTransport> client(ConnectTls(plain.Address(), certs.ca, &e));
        client.reset();
        serving.Failure();
        SSL_CTX_free(server);
        EXPECT_EQ(!!client || !e.Test(), c.accepted) << ErrorText(e);
        EXPECT_EQ(served == 1, c.accepted);
        if (!c.accepted)
        {
            EXPECT_EQ(ErrorText(e), "TLS handshake with " + plain.Address() +
                                        " failed.\nTLS: the server offers no TLS suite this "
                                        "client accepts (TLS 1.3, or TLS 1.2 with ECDHE and "
                                        "AES-GCM or ChaCha20-Poly1305).");
        }

        // A client of the library's against the kit's server.
        TlsListener listener(cert, key);
        Serving accepting(listener.tls.get());
        SSL_CTX *weak = WeakContext(false, c.suites);
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(listener.Address().c_str(), &e));
        std::unique_ptr<NetTransport> tcp(ep->Connect(&e));
        ASSERT_TRUE(tcp) << ErrorText(e);
        EXPECT_EQ(WeakHandshake(weak, DescriptorOf(tcp.get()), false) == 1, c.accepted);
        tcp.reset();
        SSL_CTX_free(weak);
        std::string refused = accepting.Failure();
        if (c.accepted)
        {
            EXPECT_EQ(refused, "");
        }
        else
        {
            EXPECT_NE(refused.find("\nTLS: the client offers no TLS suite this server accepts "
                                   "(TLS 1.3, or TLS 1.2 with ECDHE"),
                      std::string::npos)
                << refused;
        }
    }
}

// "tls:" takes any TCP address after it; its first word never starts a
// command.
TEST(NetTlsAddress, PrefixTakesATcpAddress)
{
    struct Case
    {
        const char *text, *address;
    } cases[] = {
        {"tls:host:1666", "host:1666"},
        {"tls:tcp:host:1666", "tcp:host:1666"},
        {"tls:rsh:1666", "rsh:1666"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(c.text, &e));
        ASSERT_NE(dynamic_cast<NetTlsEndPoint *>(ep.get()), nullptr);
        EXPECT_STREQ(ep->GetAddress()->Text(), c.address);
        EXPECT_EQ(ep->IsSingle(), 0);
    }
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("tlsbox:1666", &e));
    EXPECT_EQ(dynamic_cast<NetTlsEndPoint *>(ep.get()), nullptr);
}

// The name verified is the host connected to: text after a closing bracket
// is refused before anything connects, and a bracketed address is verified
// as that address.
TEST_F(NetTls, VerifiedNameIsTheConnectedHost)
{
    TlsListener listener(certs.otherName, certs.otherNameKey, "[::1]:0");
    std::string port = std::to_string(listener.port);
    Error e;
    std::unique_ptr<NetTransport> junk(
        ConnectTls(std::string("[") + TlsOtherName + "]localhost:" + port, certs.ca, &e));
    EXPECT_FALSE(junk);
    std::string text = "[" + std::string(TlsOtherName) + "]localhost:" + port;
    EXPECT_EQ(ErrorText(e), "TCP connect to " + text + " failed.\n" + text +
                                ": only ':port' may follow the ']'.");

    Serving serving(listener.tls.get());
    Error mismatch;
    std::unique_ptr<NetTransport> bracketed(ConnectTls("[::1]:" + port, certs.ca, &mismatch));
    EXPECT_FALSE(bracketed);
    EXPECT_NE(ErrorText(mismatch).find("not '::1'"), std::string::npos) << ErrorText(mismatch);
}

} // namespace
