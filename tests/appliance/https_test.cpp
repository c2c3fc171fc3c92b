// granary-appliance over HTTPS: libgs3 trusts the CA it is told to and refuses
// any other certificate with a message naming the endpoint, S3 tools work, and
// the front's limits hold for clients that stall in or after the handshake.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "server_fixture.h"
#include "tls_pki.h"

using namespace appliance_test;

namespace {

// The headers promise 1000 bytes of body that is never sent, so each request stays waiting on its
// body rather than on its headers.
constexpr const char *kBodyNeverSent = "PUT /b/k HTTP/1.1\r\nHost: appliance\r\nContent-Length: 1000\r\n\r\n";

// Sets GS3_CA_FILE for the scope (libgs3 reads it when a client is made).
class CaFile {
public:
    // Remembers any value already set so the destructor can restore it; an empty path unsets the
    // variable, leaving libgs3 with the system's authorities.
    explicit CaFile(const std::string &path) {
        if (const char *old = ::getenv("GS3_CA_FILE")) old_ = old;
        if (path.empty())
            ::unsetenv("GS3_CA_FILE");
        else
            ::setenv("GS3_CA_FILE", path.c_str(), 1);
    }
    // Puts the variable back as it was before construction, either the remembered value or unset,
    // so one loop case's CA file does not leak into the next.
    ~CaFile() {
        if (old_)
            ::setenv("GS3_CA_FILE", old_->c_str(), 1);
        else
            ::unsetenv("GS3_CA_FILE");
    }
    // Copying is deleted so that exactly one object restores the variable, once.
    CaFile(const CaFile &) = delete;
    CaFile &operator=(const CaFile &) = delete;

private:
    // An empty optional means GS3_CA_FILE was unset, which is distinct from it being set to an
    // empty string.
    std::optional<std::string> old_;
};

// For name "server" this passes server.pem and server.key from the PKI's directory as the
// certificate and key.
std::vector<std::string> tls_args(const tls_test::Pki &pki, const std::string &name) {
    return {"--tls-cert", pki.path(name + ".pem"), "--tls-key", pki.path(name + ".key")};
}

// Takes `args` by value and appends `more`, so the TLS flags can be extended with limit flags in
// one expression.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A TLS client on a blocking socket from a loopback address, trusting `ca_file`.
class TlsClient {
public:
    // Each failed setup step returns early with connected_ still false, so callers only need
    // connected(); the context verifies the peer against `ca_file` and the host name "localhost".
    TlsClient(const std::string &source, int port, const std::string &ca_file)
        : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
        // OpenSSL writes without MSG_NOSIGNAL, and the server closes on some clients at once.
        ::signal(SIGPIPE, SIG_IGN);
        // The source address matters because the server's per-address connection limit counts
        // connections by it.
        fd_ = connect_from(source, port);
        if (fd_ < 0 || !context_ || SSL_CTX_load_verify_locations(context_.get(), ca_file.c_str(), nullptr) != 1)
            return;
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(context_.get());
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_set1_host(ssl_, "localhost") != 1) return;
        // The handshake runs on the still-blocking socket; the socket becomes non-blocking only
        // afterwards.
        connected_ = SSL_connect(ssl_) == 1;
        // Session tickets may follow the handshake: a read must not wait for more than they are.
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    }
    // SSL_free accepts a null pointer, so a client whose setup stopped early is torn down too;
    // SSL_set_fd does not hand over the descriptor, hence the explicit close.
    ~TlsClient() {
        SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    bool connected() const {
        return connected_;
    }
    // Any failed or short write returns false with no retry; the socket is non-blocking by now,
    // which suits only the short request texts sent here.
    bool send(const std::string &text) {
        return connected_ &&
               SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }
    // What arrives within `timeout_ms` until the server closes; `closed` tells whether it did.
    std::string read_until_closed(int timeout_ms, bool &closed) {
        std::string text;
        closed = false;
        // The deadline bounds the whole read, however many records arrive before it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (connected_ && std::chrono::steady_clock::now() < limit) {
            pollfd wait{fd_, POLLIN, 0};
            // Bytes already decrypted inside the SSL need no poll; otherwise the loop waits at
            // most 100 ms and rechecks the deadline, so a 100 ms call with nothing arriving
            // returns "" with `closed` false.
            if (SSL_pending(ssl_) == 0 && ::poll(&wait, 1, 100) <= 0) continue;
            char buffer[4096];
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            // WANT_READ means only a partial record or a post-handshake message such as a session
            // ticket came in, so this is not treated as a close.
            if (n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;
            // Any other failure, whether a close_notify or a reset, counts as the server having
            // closed.
            if (n <= 0) {
                closed = true;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    // Members are destroyed after the destructor body, so the context is freed only after ssl_.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    // Set only after a complete handshake; send and read_until_closed do nothing without it.
    bool connected_ = false;
};

class Https : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        ASSERT_TRUE(pki.issue("server", "ca", "DNS:localhost,IP:127.0.0.1"));
    }
    // The endpoint with the host name the certificate carries.
    static std::string by_name(const std::string &endpoint) {
        return "https://localhost:" + std::to_string(port_of(endpoint));
    }
    tls_test::Pki pki;
};

}  // namespace

TEST_F(Https, LibGs3AcceptsOnlyACertificateItCanVerifyForTheHost) {
    ASSERT_TRUE(pki.issue("stranger", "other-ca", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(pki.issue("elsewhere", "ca", "DNS:elsewhere.example"));
    struct Case {
        const char *what;
        const char *certificate;
        std::string ca_file;  // empty: the system's authorities
        bool by_host_name;
        const char *reason;  // empty: the request succeeds
    } cases[] = {
        {"the configured CA, by address", "server", pki.path("ca.pem"), false, ""},
        {"the configured CA, by name", "server", pki.path("ca.pem"), true, ""},
        {"the system's authorities only", "server", "", false, "certificate"},
        {"another CA", "stranger", pki.path("ca.pem"), false, "certificate"},
        {"another host's certificate", "elsewhere", pki.path("ca.pem"), false, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server(tls_args(pki, c.certificate));
        ASSERT_TRUE(server.start()) << server.stderr_text();
        // The fixture always reports an address endpoint, so cases with by_host_name false check
        // the certificate's IP entry.
        ASSERT_EQ(server.endpoint().rfind("https://127.0.0.1:", 0), 0u) << server.endpoint();
        const std::string endpoint = c.by_host_name ? by_name(server.endpoint()) : server.endpoint();
        CaFile trust(c.ca_file);
        Client alice(endpoint, "AKALICE", "alice-secret");
        const ErrorResult made = put_bucket(alice, "b");
        // An empty reason marks a case that must succeed, including a 3 MiB round trip.
        if (!*c.reason) {
            ASSERT_TRUE(made.ok) << made;
            const std::string data = pattern(3 << 20);
            ASSERT_TRUE(put_object(alice, "b", "k", data).ok);
            std::string back;
            ASSERT_TRUE(get_object(alice, "b", "k", back).ok);
            EXPECT_EQ(back, data);
            continue;
        }
        EXPECT_FALSE(made.ok);
        // The failure must come from the client side, before any HTTP answer exists.
        EXPECT_FALSE(made.answered);
        EXPECT_NE(made.message.find(endpoint), std::string::npos) << made.message;
        EXPECT_NE(made.message.find(c.reason), std::string::npos) << made.message;
    }
}

TEST_F(Https, S3ToolsTrustingTheTestCa) {
    ServerProcess server(tls_args(pki, "server"));
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const std::string ca = pki.path("ca.pem");
    // A missing boto3 records a failure but lets the s3cmd half still run; a missing s3cmd ends
    // the test.
    if (run("/usr/bin/python3 -c 'import boto3'").status == 0) {
        const Shell boto = run("AWS_CA_BUNDLE=" + quote(ca) + " /usr/bin/python3 " + quote(S3_CLIENTS_SCRIPT) + " " +
                               by_name(server.endpoint()) + " AKALICE alice-secret s3v4 boto-tls");
        EXPECT_EQ(boto.status, 0) << boto.output;
    } else {
        ADD_FAILURE() << "python3-boto3 is not installed (packages.sh installs it)";
    }
    if (run("command -v s3cmd").status != 0) GTEST_FAIL() << "s3cmd is not installed (packages.sh installs it)";
    // The authority uses localhost so that s3cmd's host name check matches the certificate.
    const std::string authority = "localhost:" + std::to_string(port_of(server.endpoint()));
    const std::string config = server.root() + "/s3cfg";
    std::ofstream(config) << "[default]\naccess_key = AKALICE\nsecret_key = alice-secret\nhost_base = " << authority
                          << "\nhost_bucket = " << authority
                          << "\nuse_https = True\ncheck_ssl_certificate = True\ncheck_ssl_hostname = True\n"
                             "ca_certs_file = "
                          << ca << "\nsignature_v2 = False\nbucket_location = us-east-1\n";
    const std::string s3cmd = "s3cmd -c " + quote(config) + " ";
    const std::string file = server.root() + "/upload.txt";
    std::ofstream(file) << "through s3cmd over TLS\n";
    ASSERT_EQ(run(s3cmd + "mb s3://cmd-tls").status, 0);
    const Shell put = run(s3cmd + "put " + quote(file) + " s3://cmd-tls/file.txt");
    EXPECT_EQ(put.status, 0) << put.output;
    const std::string copy = server.root() + "/copy.txt";
    const Shell got = run(s3cmd + "get s3://cmd-tls/file.txt " + quote(copy));
    EXPECT_EQ(got.status, 0) << got.output;
    std::ifstream back(copy);
    std::string line;
    std::getline(back, line);
    EXPECT_EQ(line, "through s3cmd over TLS");
    // A multipart upload, its parts read from the TLS connection like any body.
    const std::string large = server.root() + "/large.bin";
    // 12 MiB in 5 MB chunks makes s3cmd send several parts, the last one smaller than the rest.
    ASSERT_EQ(run("head -c 12M /dev/urandom > " + quote(large)).status, 0);
    const Shell parts = run(s3cmd + "put --multipart-chunk-size-mb=5 " + quote(large) + " s3://cmd-tls/large.bin");
    EXPECT_EQ(parts.status, 0) << parts.output;
    EXPECT_EQ(run(s3cmd + "get s3://cmd-tls/large.bin " + quote(large + ".copy")).status, 0);
    // cmp exits 0 only when the download is byte-for-byte the upload.
    EXPECT_EQ(run("cmp " + quote(large) + " " + quote(large + ".copy")).status, 0);
    // Without the CA, s3cmd refuses the certificate.
    std::ofstream(config, std::ios::app) << "ca_certs_file = \n";
    // The test expects the appended empty ca_certs_file to leave s3cmd without the test CA, so
    // listing must fail.
    EXPECT_NE(run(s3cmd + "ls s3://cmd-tls").status, 0);
}

TEST_F(Https, ClientsStalledInTheHandshakeOrBeyondTheLimitsAreCut) {
    ServerProcess server(with(tls_args(pki, "server"), {"--header-timeout", "1", "--max-connections-per-address", "3",
                                                        "--threads", "2", "--queue", "1"}));
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const int port = port_of(server.endpoint());
    const std::string ca = pki.path("ca.pem");

    // A client that never starts its handshake, and one that stops half way through its headers.
    const int silent = connect_from("127.0.0.9", port);
    ASSERT_GE(silent, 0);
    TlsClient halfway("127.0.0.9", port, ca);
    ASSERT_TRUE(halfway.connected());
    ASSERT_TRUE(halfway.send("PUT /b/k HTTP/1.1\r\nHost: appliance\r\n"));
    // The address's third connection is let in, the fourth closed before any handshake.
    TlsClient third("127.0.0.9", port, ca);
    EXPECT_TRUE(third.connected());
    TlsClient fourth("127.0.0.9", port, ca);
    EXPECT_FALSE(fourth.connected());

    bool closed = false;
    EXPECT_EQ(read_until_closed(silent, 30000, &closed), "");
    EXPECT_TRUE(closed);
    ::close(silent);
    EXPECT_EQ(halfway.read_until_closed(30000, closed), "");
    EXPECT_TRUE(closed);

    // Two requests hold the threads waiting for their bodies, one waits in the
    // queue; the others are answered 503 over TLS at once.
    std::vector<std::unique_ptr<TlsClient>> waiting;
    // Six distinct source addresses keep the per-address limit from being what refuses them.
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(std::make_unique<TlsClient>("127.0.0." + std::to_string(20 + i), port, ca));
        ASSERT_TRUE(waiting.back()->connected());
        ASSERT_TRUE(waiting.back()->send(kBodyNeverSent));
    }
    int busy = 0;
    // With two threads and a queue of one, three of the six are held, so at least three must be
    // refused; the loop stops at three refusals or after 100 rounds.
    for (int round = 0; round < 100 && busy < 3; ++round) {
        for (auto &client : waiting) {
            if (!client) continue;
            const std::string answer = client->read_until_closed(100, closed);
            if (!closed) continue;
            EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
            // Resetting frees the refused client so later rounds skip it.
            client.reset();
            ++busy;
        }
    }
    EXPECT_GE(busy, 3);
}

TEST_F(Https, TheKeyMustBePrivateAndMatchTheCertificate) {
    ASSERT_TRUE(pki.issue("second", "ca", "DNS:localhost"));
    // A group-readable key must stop the start-up, and the message must suggest chmod 600.
    ASSERT_EQ(::chmod(pki.path("server.key").c_str(), 0640), 0);
    ServerProcess readable(tls_args(pki, "server"));
    EXPECT_FALSE(readable.start());
    EXPECT_NE(readable.stderr_text().find("chmod 600"), std::string::npos) << readable.stderr_text();
    ASSERT_EQ(::chmod(pki.path("server.key").c_str(), 0600), 0);
    // second.key belongs to another certificate, so the pair must be refused as a mismatch.
    ServerProcess mismatched({"--tls-cert", pki.path("server.pem"), "--tls-key", pki.path("second.key")});
    EXPECT_FALSE(mismatched.start());
    EXPECT_NE(mismatched.stderr_text().find("mismatch"), std::string::npos) << mismatched.stderr_text();
    // A certificate without a key must also keep the server from starting.
    ServerProcess alone({"--tls-cert", pki.path("server.pem")});
    EXPECT_FALSE(alone.start());
}
