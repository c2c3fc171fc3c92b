// The plug-in reaching its appliance over HTTPS: sessions start when the
// appliance's certificate verifies against GS3_CA_FILE, and fail at the start,
// naming the endpoint and the reason, when it does not.
#include <gtest/gtest.h>

#include "../appliance/tls_pki.h"
#include "plugin_fixture.h"

using namespace granary_test;

namespace
{

// Runs the plug-in fixture over HTTP, served with certificates from a test PKI. SetUp issues three
// certificates before the base SetUp, and serve_with picks one of them for each case.
class PluginOverHttps : public PluginTest
{
protected:
    void SetUp() override
    {
        transport_ = Transport::Http;
        ASSERT_TRUE(pki_.ok());
        // "server" and "stranger" both name localhost and the loopback address but come from
        // different CAs. "elsewhere" comes from the trusted CA but names another host, so each
        // failing case breaks one check only.
        ASSERT_TRUE(pki_.issue("server", "ca", "DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(pki_.issue("stranger", "other-ca", "DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(pki_.issue("elsewhere", "ca", "DNS:elsewhere.example"));
        PluginTest::SetUp();
    }

    // Serves the appliance over HTTPS with the certificate NAME, reached as `host`.
    void serve_with(const std::string &name, const std::string &host)
    {
        // Stops the server of an earlier case before one with another certificate starts.
        // GridFTPConfig is then rewritten, so a new session connects to the new port and host
        // name.
        server_.reset();
        granary::server::Options options;
        options.tls_certificate = pki_.path(name + ".pem");
        options.tls_key = pki_.path(name + ".key");
        std::string why;
        server_ = granary::server::HttpServer::start(appliance_, options, why);
        ASSERT_TRUE(server_) << why;
        endpoint_ = "https://" + host + ":" + std::to_string(server_->port());
        dir_.write("GridFTPConfig", "EndPoint " + endpoint_ + "\nAccessIDFile " + access_id_file_ + "\n");
    }

    tls_test::Pki pki_;
};

}  // namespace

TEST_F(PluginOverHttps, SessionsWorkWithTheConfiguredCa)
{
    serve_with("server", "localhost");
    ScopedEnv trust("GS3_CA_FILE", pki_.path("ca.pem").c_str());
    void *session = start_session();
    ASSERT_NE(session, nullptr);
    make_bucket(session, "over-tls");
    tarvex::test::CommandResult again = host_.command(session, TARVEX_GFS_CMD_MKD, "/over-tls");
    EXPECT_FALSE(again.outcome.ok);  // the appliance answered: the bucket is there
}

TEST_F(PluginOverHttps, AWrongCertificateFailsTheSessionStartWithTheEndpointAndTheReason)
{
    struct Case {
        const char *what;
        const char *certificate;
        const char *host;
        bool trust_test_ca;
    } cases[] = {
        {"another CA", "stranger", "localhost", true},
        {"another host's certificate", "elsewhere", "localhost", true},
        {"the system's authorities only", "server", "127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        serve_with(c.certificate, c.host);
        const std::string ca = pki_.path("ca.pem");
        // Without the test CA the certificate can only be checked against the system's
        // authorities, and there it fails.
        ScopedEnv trust("GS3_CA_FILE", c.trust_test_ca ? ca.c_str() : nullptr);
        tarvex::test::SessionResult result = host_.start_session("alice");
        EXPECT_FALSE(result.outcome.ok);
        const std::string text = result.outcome.describe();
        // The described failure must name the endpoint and say "certificate", so the reader of the
        // log sees both where and why.
        EXPECT_NE(text.find(endpoint_), std::string::npos) << text;
        EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    }
}
