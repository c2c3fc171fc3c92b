#include "tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "tls_resumption.h"

namespace tarvex::server {

namespace {

// What one read from the network may take in: several TLS records.
constexpr size_t kReadAhead = 64 * 1024;
// Ties cached sessions to this server, so that resumption works with client
// certificates requested.
constexpr char kSessionIdContext[] = "tarvex-gridftp";
// A control connection may live for hours; its data connections must still
// be able to resume it.
constexpr long kSessionLifetimeSeconds = 24 * 60 * 60;
// The largest step of one SSL_read or SSL_write.
constexpr size_t kMaxStep = 1u << 30;
// How long a close_notify may wait for room in the socket.
constexpr int kCloseNotifyTries = 10;
constexpr int kCloseNotifyWaitMs = 100;

std::string openssl_error(const std::string &what) {
    std::string text = what;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

// The handshake accepts any client certificate: whether it is trusted only
// decides whether it can log in, and an untrusted one falls back to passwords.
int accept_any_certificate(int, X509_STORE_CTX *) {
    return 1;
}

std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The quoted subject at the start of `line`; `rest` gets what follows it.
bool parse_quoted(const std::string &line, std::string &subject, std::string &rest) {
    if (line.empty() || line[0] != '"') {
        return false;
    }
    subject.clear();
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            subject.push_back(line[++i]);
        } else if (line[i] == '"') {
            rest = line.substr(i + 1);
            return true;
        } else {
            subject.push_back(line[i]);
        }
    }
    return false;
}

}  // namespace

bool tls_key_file_private(const std::string &path, std::string &error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = "cannot read the TLS key file " + path;
        return false;
    }
    if ((info.st_mode & 077) != 0 || info.st_uid != geteuid()) {
        error = "the TLS key file " + path + " must belong to this user and be readable by no one else (chmod 600)";
        return false;
    }
    return true;
}

bool tls_parse_subject_map(const std::string &text, std::vector<SubjectMapping> &mappings, std::string &error) {
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        SubjectMapping mapping;
        std::string rest;
        if (!parse_quoted(line, mapping.subject, rest)) {
            error = "line " + std::to_string(number) + " is not \"<subject>\" user";
            return false;
        }
        std::istringstream names(trim(rest));
        for (std::string name; std::getline(names, name, ',');) {
            name = trim(name);
            if (!name.empty()) {
                mapping.users.push_back(name);
            }
        }
        if (mapping.users.empty() || rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) {
            error = "line " + std::to_string(number) + " is not \"<subject>\" user";
            return false;
        }
        mappings.push_back(std::move(mapping));
    }
    return true;
}

std::vector<std::string> tls_subject_users(const std::vector<SubjectMapping> &mappings, const std::string &subject) {
    std::vector<std::string> users;
    for (const SubjectMapping &mapping : mappings) {
        if (mapping.subject == subject) {
            users.insert(users.end(), mapping.users.begin(), mapping.users.end());
        }
    }
    return users;
}

// ---- the context ---------------------------------------------------------------

std::unique_ptr<TlsServer> TlsServer::create(const Config &config, std::string &error) {
    if (config.tls_cert.empty() || config.tls_key.empty()) {
        error = "TLS needs --tls-cert and --tls-key";
        return nullptr;
    }
    if (!tls_key_file_private(config.tls_key, error)) {
        return nullptr;
    }
    SSL_CTX *context = SSL_CTX_new(TLS_method());
    if (!context) {
        error = openssl_error("cannot make a TLS context");
        return nullptr;
    }
    std::unique_ptr<TlsServer> server(new TlsServer(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // Without tickets every resumable session sits in a cache: this process's,
    // and the table its control connections share (tls_resumption.h).
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_timeout(context, kSessionLifetimeSeconds);
    // Fewer, larger reads from the network.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, kReadAhead);
    SSL_CTX_set_session_id_context(context, reinterpret_cast<const unsigned char *>(kSessionIdContext),
                                   sizeof(kSessionIdContext) - 1);
    tls_resumption_attach(context);
    if (SSL_CTX_use_certificate_chain_file(context, config.tls_cert.c_str()) != 1) {
        error = openssl_error("cannot use the TLS certificate " + config.tls_cert);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, config.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        error = openssl_error("cannot use the TLS key " + config.tls_key);
        return nullptr;
    }
    if (config.tls_ca.empty()) {
        return server;
    }
    if (SSL_CTX_load_verify_locations(context, config.tls_ca.c_str(), nullptr) != 1) {
        error = openssl_error("cannot read the TLS CA file " + config.tls_ca);
        return nullptr;
    }
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(config.tls_ca.c_str());
    if (names) {
        SSL_CTX_set_client_CA_list(context, names);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, accept_any_certificate);
    if (!config.tls_crl.empty()) {
        X509_STORE *store = SSL_CTX_get_cert_store(context);
        X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (!lookup || X509_load_crl_file(lookup, config.tls_crl.c_str(), X509_FILETYPE_PEM) <= 0) {
            error = openssl_error("cannot read the revocation list " + config.tls_crl);
            return nullptr;
        }
        // The client's own certificate: a chain's intermediates need not come with lists.
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    return server;
}

TlsServer::~TlsServer() {
    SSL_CTX_free(context_);
}

// ---- one connection ----------------------------------------------------------------

std::unique_ptr<TlsStream> TlsStream::begin(const TlsServer &server, int fd, TlsKind kind, bool client,
                                            int timeout_seconds, std::string &error) {
    SSL *ssl = SSL_new(server.context());
    if (!ssl) {
        close(fd);
        error = openssl_error("cannot start TLS");
        return nullptr;
    }
    std::unique_ptr<TlsStream> stream(new TlsStream(ssl, fd, timeout_seconds));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    // A write that the socket takes in part returns that part; the rest may
    // come from elsewhere (a block's pending copy) on the next call.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (client) {
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
    if (kind == TlsKind::Data) {
        SSL_set_num_tickets(ssl, 0);
    } else {
        tls_resumption_mark_control(ssl);
    }
    return stream;
}

std::unique_ptr<TlsStream> TlsStream::accept(const TlsServer &server, int fd, TlsKind kind, const TlsExpect &expect,
                                             int handshake_seconds, int timeout_seconds, std::string &error) {
    std::unique_ptr<TlsStream> stream = begin(server, fd, kind, expect.client, timeout_seconds, error);
    if (!stream) {
        return nullptr;
    }
    const Step step = stream->handshake(handshake_seconds * 1000, error);
    if (step == Step::Waiting) {
        error = "TLS handshake failed: it did not finish in time";
    }
    if (step != Step::Done || !stream->check(server, kind, expect, error)) {
        return nullptr;
    }
    return stream;
}

TlsStream::Step TlsStream::handshake(int wait_ms, std::string &error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        ERR_clear_error();
        const int done = SSL_do_handshake(ssl_);
        if (done == 1) {
            return Step::Done;
        }
        const int reason = SSL_get_error(ssl_, done);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            error = openssl_error("TLS handshake failed");
            failed_ = true;
            return Step::Failed;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Step::Waiting;
        }
        pollfd here{fd(), static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&here, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            error = std::string("TLS handshake failed: ") + strerror(errno);
            failed_ = true;
            return Step::Failed;
        }
    }
}

bool TlsStream::check(const TlsServer &server, TlsKind kind, const TlsExpect &expect, std::string &error) {
    // A connection refused here ends without a close_notify, as one that failed.
    failed_ = true;
    if (kind == TlsKind::Data && !SSL_session_reused(ssl_)) {
        // Whoever reached the data port could resume this one later, as if
        // it were the control connection's.
        SSL_CTX_remove_session(server.context(), SSL_get_session(ssl_));
    }
    if (kind == TlsKind::Data && SSL_session_reused(ssl_)) {
        resumed_ = SSL_SESSION_dup(SSL_get_session(ssl_));
    }
    if (X509 *certificate = SSL_get1_peer_certificate(ssl_)) {
        peer_.certificate = true;
        char *subject = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
        peer_.subject = subject ? subject : "";
        OPENSSL_free(subject);
        X509_free(certificate);
        long verdict = SSL_get_verify_result(ssl_);
        peer_.trusted = verdict == X509_V_OK;
        peer_.verify_error = X509_verify_cert_error_string(verdict);
    }
    if (!expect.subject.empty()) {
        if (!peer_.certificate || !peer_.trusted || peer_.subject != expect.subject) {
            error = "The data connection's peer must present a trusted certificate of " + expect.subject + ", not " +
                    (!peer_.certificate ? std::string("none")
                     : peer_.trusted    ? peer_.subject
                                        : peer_.subject + " (" + peer_.verify_error + ")");
            return false;
        }
        failed_ = false;
        return true;
    }
    if (expect.resumption == TlsResumption::Required && !SSL_session_reused(ssl_)) {
        error = "The TLS session of the data connection must resume the control connection's";
        return false;
    }
    failed_ = false;
    return true;
}

ssize_t TlsStream::receive_some(void *buffer, size_t length, std::string &error) {
    if (eof_) {
        return 0;
    }
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(length, kMaxStep)));
    if (n > 0) {
        read_ahead_ = true;
        return n;
    }
    const int reason = SSL_get_error(ssl_, n);
    if (reason == SSL_ERROR_WANT_READ) {
        read_ahead_ = false;
    }
    if (reason == SSL_ERROR_ZERO_RETURN) {
        eof_ = true;  // close_notify: the data is whole
        return 0;
    }
    if ((reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) && !cut_off()) {
        wanted_ = reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return kNothingYet;
    }
    return failed(error);
}

ssize_t TlsStream::send_some(const void *buffer, size_t length, std::string &error) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, buffer, static_cast<int>(std::min<size_t>(length, kMaxStep)));
    if (n > 0) {
        return n;
    }
    const int reason = SSL_get_error(ssl_, n);
    if ((reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) && !cut_off()) {
        wanted_ = reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return kNothingYet;
    }
    return failed(error);
}

ssize_t TlsStream::failed(std::string &error) {
    ERR_clear_error();
    failed_ = true;
    if (cut_off()) {
        fail_data(DataFailure::Broken, error, "closed");
    } else {
        fail_data(DataFailure::CutShort, error, "without the end of TLS (close_notify)");
    }
    return -1;
}

TlsStream::~TlsStream() {
    if (!failed_ && !cut_off() && SSL_is_init_finished(ssl_)) {
        // The end of a download: without it the client could not tell it from
        // a cut. The socket may be full: a short wait lets the alert out.
        for (int tries = 0; tries < kCloseNotifyTries; ++tries) {
            ERR_clear_error();
            const int done = SSL_shutdown(ssl_);
            const int reason = SSL_get_error(ssl_, done);
            if (done >= 0 || reason != SSL_ERROR_WANT_WRITE) {
                break;
            }
            pollfd here{fd(), POLLOUT, 0};
            poll(&here, 1, kCloseNotifyWaitMs);
        }
        ERR_clear_error();
    }
    // The context may outlive its owner through this connection only.
    SSL_CTX *context = SSL_get_SSL_CTX(ssl_);
    SSL_CTX_up_ref(context);
    SSL_free(ssl_);
    if (resumed_) {
        // A data connection that broke off takes the session it resumed (the
        // control connection's) out of the cache: the next one must find it.
        SSL_CTX_add_session(context, resumed_);
        SSL_SESSION_free(resumed_);
    }
    SSL_CTX_free(context);
}

}  // namespace tarvex::server
