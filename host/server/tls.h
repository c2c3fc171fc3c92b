// Encrypted connections (RFC 4217 explicit TLS): the session's OpenSSL context,
// the subject map of certificate logins, and TLS on a connection's own socket
// (TlsStream), for data connections and the control connection alike.
#ifndef TARVEX_SERVER_TLS_H
#define TARVEX_SERVER_TLS_H

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "data_stream.h"

namespace tarvex::server {

// Whether `path` belongs to this user and is readable by no one else.
bool tls_key_file_private(const std::string &path, std::string &error);

// One "subject" -> users line of a subject map file.
struct SubjectMapping {
    std::string subject;
    std::vector<std::string> users;
};

// Parses a subject map: lines of "<subject DN>" user[,user...]; "#" starts a
// comment line; inside the quotes \" and \\ stand for " and \. False with
// `error` naming the line that is not understood.
bool tls_parse_subject_map(const std::string &text, std::vector<SubjectMapping> &mappings, std::string &error);
// The users that `subject` may log in as (empty when it is not mapped).
std::vector<std::string> tls_subject_users(const std::vector<SubjectMapping> &mappings, const std::string &subject);

// The server side of TLS for one session process: certificate, key, trusted
// client CAs and revocation lists. Its session cache lives in this process
// only, so a data connection can resume nothing but this session's control
// connection.
class TlsServer {
public:
    // Null with `error` when the files cannot be used.
    static std::unique_ptr<TlsServer> create(const Config &config, std::string &error);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    SSL_CTX *context() const {
        return context_;
    }

private:
    explicit TlsServer(SSL_CTX *context) : context_(context) {}
    SSL_CTX *context_;
};

// What the control connection's handshake learnt of the client.
struct TlsPeer {
    bool certificate = false;  // a certificate was presented
    bool trusted = false;      // ... and it chains to the configured CA file (and is not revoked)
    std::string subject;       // its subject, "/C=../O=../CN=.."
    std::string verify_error;  // why it is not trusted
};

enum class TlsResumption { Any, Required };
// Only the control connection issues sessions to resume: a data connection's
// ticket would sit unread in an uploading client, whose close would then
// reset the connection under its last bytes.
enum class TlsKind { Control, Data };

// What a connection's handshake must show, and which end sends the hello.
// The one place a data connection is checked against the control connection
// is TlsStream::check(), with this.
struct TlsExpect {
    TlsResumption resumption = TlsResumption::Required;
    // DCAU S, or DCAU A after a certificate login: the peer's certificate must
    // chain to --tls-ca and carry this subject ("/O=../CN=.."); nothing need
    // be resumed then (a peer server cannot resume the control connection's
    // session).
    std::string subject;
    bool client = false;  // SSCN ON: this end sends the hello
};

// TLS on the socket itself: SSL_read and SSL_write on the non-blocking
// socket, on the thread that uses the stream; waits are polls of the socket.
// The stream sends its close_notify as it closes, unless it was cut or a
// read or write failed (a client must not take a cut transfer for a whole one).
class TlsStream final : public NetStream {
public:
    enum class Step { Done, Waiting, Failed };

    // Takes `fd` (closed with the stream, or at once on failure) and starts
    // the side of the handshake that `client` says. Null with `error`.
    static std::unique_ptr<TlsStream> begin(const TlsServer &server, int fd, TlsKind kind, bool client,
                                            int timeout_seconds, std::string &error);
    // begin(), the handshake under `handshake_seconds` and check(): the whole
    // of a new connection's set-up. Null with `error` (`fd` closed then too).
    static std::unique_ptr<TlsStream> accept(const TlsServer &server, int fd, TlsKind kind, const TlsExpect &expect,
                                             int handshake_seconds, int timeout_seconds, std::string &error);
    ~TlsStream() override;

    // Goes on with the handshake for at most `wait_ms`: Waiting when that ran
    // out first (call again to go on), Failed with `error`.
    Step handshake(int wait_ms, std::string &error);
    // What a finished handshake must satisfy, and what it learnt of the peer.
    bool check(const TlsServer &server, TlsKind kind, const TlsExpect &expect, std::string &error);
    TlsPeer peer() const {
        return peer_;
    }

    ssize_t receive_some(void *buffer, size_t length, std::string &error) override;
    ssize_t send_some(const void *buffer, size_t length, std::string &error) override;
    // Whole records read ahead. Once a read has wanted more, what is left is
    // at most part of a record, which a poll of the socket completes.
    bool holds_received() const override {
        return read_ahead_ && SSL_has_pending(ssl_) == 1;
    }

private:
    TlsStream(SSL *ssl, int fd, int timeout_seconds) : NetStream(fd, timeout_seconds), ssl_(ssl) {}
    // A step that failed on the connection: records why; -1.
    ssize_t failed(std::string &error);

    SSL *ssl_;
    SSL_SESSION *resumed_ = nullptr;  // a copy of the session a data connection resumed
    TlsPeer peer_;
    bool eof_ = false;
    bool failed_ = false;
    // Whether whole records may wait read ahead: until a read has wanted more
    // (the handshake may have taken in the client's first records with its own).
    bool read_ahead_ = true;
};

}  // namespace tarvex::server

#endif
