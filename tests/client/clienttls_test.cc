// ClientApi over "tls:": where the trusted CAs come from.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "clientapi.h"
#include "error.h"
#include "netaddr.h"
#include "netfakes.h"
#include "nettls.h"
#include "tempdir.h"
#include "tlscerts.h"

namespace
{

// The CA file the application names wins over ZQTLSCA, which serves when
// the application names none; an application's file that cannot be read
// fails Init even though ZQTLSCA names a good one.
TEST(ClientTls, TheApplicationsCaFileWinsOverZqtlsca)
{
    TempDir dir;
    TlsCerts certs(dir.Path());
    std::string missing = dir.File("missing.pem");
    struct Case
    {
        const char *what;
        std::string application, environment;
        bool connects;
    } cases[] = {
        {"ZQTLSCA", "", certs.ca, true},
        {"the application's", certs.ca, missing, true},
        {"the application's, missing", missing, certs.ca, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Error e;
        NetTlsEndPoint server(NetEndPoint::Create("127.0.0.1:0", &e));
        server.SetCertificate(certs.server.c_str(), certs.serverKey.c_str(), &e);
        server.Listen(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::string listen = server.GetListenAddress(NAF_PORT)->Text();

        // Reads the client's messages until it goes.
        std::thread serving;
        if (c.connects)
            serving = std::thread(
                [&server]
                {
                    Error accept;
                    std::unique_ptr<NetTransport> t(server.Accept(&accept));
                    char buf[4096];
                    while (t && t->Receive(buf, sizeof buf, &accept) > 0)
                    {
                    }
                });

        ScopedEnv env("ZQTLSCA", c.environment.c_str());
        ClientApi api;
        api.SetPort(("tls:" + listen).c_str());
        api.SetTlsCa(c.application.c_str());
        api.Init(&e);
        if (c.connects)
        {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            api.Final(&e);
            serving.join();
        }
        else
        {
            EXPECT_EQ(ErrorText(e), "Connect to server failed.\n"
                                    "TLS: can't read trusted certificates from '" +
                                        missing + "': No such file or directory.");
        }
    }
}

} // namespace
