/*
 * Each TLS connection is relayed by its own thread, which moves bytes between the OpenSSL
 * connection on the network socket and one end of a local socket pair, so callers read and write
 * only plain fds. TlsClient::init builds two contexts and must run before control or data. control
 * handshakes on the caller's thread, records the server's certificate subject and then starts the
 * relay. data connections resume the session that on_new_session keeps from the control
 * connection, and they handshake inside their relay thread. Ended relays are freed by reap on each
 * new data connection, and any that remain are freed by the destructor.
 */
#include "tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Bytes moved per step in either direction: several TLS records.
constexpr size_t tls_relay_chunk = 256 * 1024;
// Once the client is done with a connection, how long its relay may take to
// send what is left.
constexpr int tls_drain_ms = 5000;

// Only the first queued OpenSSL error is appended; the queue is then cleared so that a later
// message does not pick up stale entries.
std::string tls_error_text(const std::string &what) {
    std::string text = what;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += std::string(": ") + buffer;
    }
    ERR_clear_error();
    return text;
}

// The reason a handshake failed, with the certificate's verdict when that was it.
std::string tls_handshake_error(SSL *ssl) {
    // The verify result is checked before the error queue, so a rejected certificate is reported
    // by its verification reason. The queue is still cleared so it does not leak into a later
    // message.
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        ERR_clear_error();
        return std::string("the server's certificate is not trusted: ") + X509_verify_cert_error_string(verdict);
    }
    return tls_error_text("TLS handshake failed");
}

bool tls_write_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. Any result of
        // zero or less, other than EINTR, fails the whole write.
        ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// One relayed TLS connection. Its thread owns the SSL object once it runs.
class TlsLink {
public:
    TlsLink(SSL *ssl, int network, bool handshaken) : ssl_(ssl), network_(network), handshaken_(handshaken) {}
    // One byte on the stop pipe makes relay stop reading the network and drain the local end for
    // up to tls_drain_ms. The SSL object and fds are freed only after the join, since the thread
    // uses them until then.
    ~TlsLink() {
        if (thread_.joinable()) {
            char stop = 1;
            ssize_t ignored = ::write(stop_write_, &stop, 1);
            (void)ignored;
            thread_.join();
        }
        SSL_free(ssl_);
        for (int fd : {network_, relay_, stop_read_, stop_write_})
            if (fd >= 0) ::close(fd);
    }
    TlsLink(const TlsLink &) = delete;
    TlsLink &operator=(const TlsLink &) = delete;

    // The local end (the caller's), or -1 with *ERROR.
    int start(std::string *error) {
        int pair[2];
        int stop[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            *error = std::string("cannot make a socket pair: ") + std::strerror(errno);
            return -1;
        }
        if (::pipe2(stop, O_CLOEXEC) != 0) {
            *error = std::string("cannot make a pipe: ") + std::strerror(errno);
            ::close(pair[0]);
            ::close(pair[1]);
            return -1;
        }
        relay_ = pair[0];
        stop_read_ = stop[0];
        stop_write_ = stop[1];
        // The fds are stored before the thread starts, so run sees them. The caller keeps pair[1].
        thread_ = std::thread([this] { run(); });
        return pair[1];
    }
    bool ended() const {
        return ended_;
    }

private:
    void run() noexcept {
        // Control links arrive already handshaken; data links handshake here and block until the
        // server starts its side. On failure, shutting the relay end gives the caller EOF with no
        // data.
        if (!handshaken_ && SSL_connect(ssl_) != 1) {
            std::fprintf(stderr, "tarvex-gridftp-copy: data connection: %s\n", tls_handshake_error(ssl_).c_str());
            ::shutdown(relay_, SHUT_RDWR);
            ended_ = true;
            return;
        }
        relay();
        ::shutdown(network_, SHUT_RDWR);
        ended_ = true;
    }

    void relay() {
        bool from_network = true;
        bool to_network = true;
        bool stopping = false;
        while (from_network || to_network) {
            // Data OpenSSL has already decrypted and buffered does not make the socket readable,
            // so poll would miss it. It is drained before polling.
            if (from_network && SSL_has_pending(ssl_)) {
                from_network = network_to_local();
                continue;
            }
            pollfd fds[3] = {{from_network ? network_ : -1, POLLIN, 0},
                             {to_network ? relay_ : -1, POLLIN, 0},
                             {stopping ? -1 : stop_read_, POLLIN, 0}};
            // Until the stop byte arrives, poll waits without limit. After that, each wait is
            // capped at tls_drain_ms, and a timeout or error ends the relay.
            int ready = ::poll(fds, 3, stopping ? tls_drain_ms : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return;
            if (fds[0].revents) from_network = network_to_local();
            if (fds[1].revents) to_network = local_to_network();
            if (fds[2].revents) {
                // The client is done: what it wrote still goes out, up to its end.
                stopping = true;
                // Leaving the network out of the poll set means the loop ends once
                // local_to_network sees EOF or an error from the caller's end.
                from_network = false;
            }
        }
    }

    bool network_to_local() {
        std::vector<char> &buffer = in_;
        buffer.resize(tls_relay_chunk);
        size_t filled = 0;
        int n = 0;
        // Reading continues until the 256 KiB buffer is full or nothing decrypted is pending, and
        // the batch is then written in one go. One poll wake can therefore move several records.
        while ((n = SSL_read(ssl_, buffer.data() + filled, static_cast<int>(buffer.size() - filled))) > 0) {
            filled += static_cast<size_t>(n);
            if (filled == buffer.size() || !SSL_has_pending(ssl_)) return tls_write_all(relay_, buffer.data(), filled);
        }
        if (filled > 0 && !tls_write_all(relay_, buffer.data(), filled)) return false;
        int reason = SSL_get_error(ssl_, n);
        // With AUTO_RETRY cleared, a record holding only session tickets yields WANT_READ, and the
        // link stays open.
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return true;
        ERR_clear_error();
        // close_notify: the data (or the replies) ended. Otherwise the
        // connection broke; the reader finds the data short of its size or framing.
        ::shutdown(relay_, reason == SSL_ERROR_ZERO_RETURN ? SHUT_WR : SHUT_RDWR);
        return false;
    }

    bool local_to_network() {
        std::vector<char> &buffer = out_;
        buffer.resize(tls_relay_chunk);
        ssize_t n = ::recv(relay_, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) return true;
        // EOF or an error from the caller sends close_notify and stops the local-to-network
        // direction. Network-to-local may go on.
        if (n <= 0) {
            SSL_shutdown(ssl_);
            ERR_clear_error();
            return false;
        }
        // Partial-write mode is not set, so SSL_write sends all n bytes or fails. Any other result
        // ends the link and shuts the caller's end.
        if (SSL_write(ssl_, buffer.data(), static_cast<int>(n)) != n) {
            ERR_clear_error();
            ::shutdown(relay_, SHUT_RDWR);
            return false;
        }
        return true;
    }

    SSL *ssl_;
    int network_;
    bool handshaken_;
    int relay_ = -1;  // the relay's end of the socket pair
    int stop_read_ = -1;
    int stop_write_ = -1;
    // The buffers are kept as members so that a chunk is not allocated on every step.
    std::vector<char> in_, out_;  // the relay thread's
    std::thread thread_;
    // The flag is atomic because reap reads it on the caller's thread while the relay thread sets
    // it.
    std::atomic<bool> ended_{false};
};

TlsClient::TlsClient() = default;

TlsClient::~TlsClient() {
    // The links are cleared first, which joins each relay, before the session and contexts are
    // freed.
    links_.clear();
    if (session_) SSL_SESSION_free(session_);
    SSL_CTX_free(control_context_);
    SSL_CTX_free(data_context_);
}

int TlsClient::on_new_session(SSL *ssl, SSL_SESSION *session) {
    // App data is set only on the control context, so a data connection's session gets 0 and stays
    // with OpenSSL.
    auto *self = static_cast<TlsClient *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self) return 0;
    tarvex::MutexLock lock(self->session_mutex_);
    if (self->session_) SSL_SESSION_free(self->session_);
    self->session_ = session;
    return 1;  // the reference is ours now
}

// A context trusting the CA file (or the system's CAs), with the client's certificate if one is given.
static SSL_CTX *tls_context(const TlsOptions &options, std::string *error) {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        *error = tls_error_text("cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A relay's read that finds only the server's session tickets must come
    // back to its poll, not wait in the socket for data that follows the
    // client's next command.
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    bool trusted = options.ca_file.empty()
                       ? SSL_CTX_set_default_verify_paths(context) == 1
                       : SSL_CTX_load_verify_locations(context, options.ca_file.c_str(), nullptr) == 1;
    if (!trusted) {
        *error = tls_error_text("cannot read the CA file " + options.ca_file);
        SSL_CTX_free(context);
        return nullptr;
    }
    if (!options.cert_file.empty()) {
        const std::string &key = options.key_file.empty() ? options.cert_file : options.key_file;
        if (SSL_CTX_use_certificate_chain_file(context, options.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context) != 1) {
            *error = tls_error_text("cannot use the certificate " + options.cert_file + " with the key " + key);
            SSL_CTX_free(context);
            return nullptr;
        }
    }
    return context;
}

bool TlsClient::init(const TlsOptions &options, const std::string &host, std::string *error) {
    host_ = host;
    control_context_ = tls_context(options, error);
    // The two contexts are separate so that only the control one gets the session cache and
    // callback. If the first fails, its error is kept and the second is not built.
    data_context_ = control_context_ ? tls_context(options, error) : nullptr;
    if (!data_context_) return false;
    // The control connection's sessions come to on_new_session. Data
    // connections have no client cache: with one, OpenSSL would mark a TLS 1.3
    // session used once as spent, and the next data connection could not
    // resume it.
    SSL_CTX_set_session_cache_mode(control_context_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(control_context_, on_new_session);
    SSL_CTX_set_app_data(control_context_, this);
    return true;
}

// The socket is handed over, so it is closed here if SSL_new fails.
SSL *TlsClient::make_ssl(SSL_CTX *context, int network, int timeout_seconds, std::string *error) {
    SSL *ssl = SSL_new(context);
    if (!ssl) {
        ::close(network);
        *error = tls_error_text("cannot start TLS");
        return nullptr;
    }
    // Socket timeouts bound each blocking read and write, the handshake included.
    timeval limit{timeout_seconds, 0};
    setsockopt(network, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(network, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    SSL_set_fd(ssl, network);
    in6_addr ignored{};
    // An IP literal is checked against the certificate's IP entries and sent without SNI. A name
    // is sent as SNI and checked as the certificate's host.
    const bool literal =
        inet_pton(AF_INET, host_.c_str(), &ignored) == 1 || inet_pton(AF_INET6, host_.c_str(), &ignored) == 1;
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host_.c_str());
        SSL_set1_host(ssl, host_.c_str());
    }
    return ssl;
}

int TlsClient::control(int network, int timeout_seconds, std::string *error) {
    SSL *ssl = make_ssl(control_context_, network, timeout_seconds, error);
    if (!ssl) return -1;
    // The link is pushed before the handshake, so on failure pop_back frees the SSL object and
    // closes the socket through its destructor. No thread has started yet, so there is nothing to
    // join.
    links_.push_back(std::make_unique<TlsLink>(ssl, network, true));
    if (SSL_connect(ssl) != 1) {
        *error = tls_handshake_error(ssl);
        links_.pop_back();
        return -1;
    }
    if (X509 *certificate = SSL_get1_peer_certificate(ssl)) {
        char subject[1024];
        X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
        peer_subject_ = subject;
        X509_free(certificate);
    }
    return links_.back()->start(error);
}

int TlsClient::data(int network, int timeout_seconds, std::string *error) {
    // Reaping here keeps ended relays from piling up across many transfers.
    reap();
    SSL *ssl = make_ssl(data_context_, network, timeout_seconds, error);
    if (!ssl) return -1;
    {
        tarvex::MutexLock lock(session_mutex_);
        // The mutex is needed because on_new_session may replace the session from the control
        // relay's thread when tickets arrive.
        if (session_) SSL_set_session(ssl, session_);
    }
    links_.push_back(std::make_unique<TlsLink>(ssl, network, false));
    int local = links_.back()->start(error);
    if (local < 0) links_.pop_back();
    return local;
}

void TlsClient::reap() {
    for (size_t i = 0; i < links_.size();) {
        if (links_[i]->ended()) {
            // Erasing destroys the link and joins its finished thread. i is not advanced, so the
            // element that moves into its place is checked next.
            links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}
