// Encrypted connections (RFC 4217 explicit TLS): the session's OpenSSL context,
// the subject map of certificate logins, and the relay that turns a TCP
// connection into TLS for the rest of the server.
//
// After its handshake a connection is relayed through a loopback connection: the
// session keeps reading and writing plain bytes on an fd (so the line reader,
// the command watch, listings, the spool and extended block mode work
// unchanged), and one relay thread per connection owns the SSL object and
// moves bytes both ways. A file's data in stream mode skips the relay: the
// transfer reads and writes the SSL object itself (TlsRelay::direct).
#ifndef TARVEX_SERVER_TLS_H
#define TARVEX_SERVER_TLS_H

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "data_stream.h"

namespace tarvex::server {

// Whether `path` belongs to this user and is readable by no one else.
bool tls_key_file_private(const std::string &path, std::string &error);

// A TCP connection to itself over the loopback interface: `first` and
// `second` are its two ends. Unlike a socket pair its end can be reset, which
// tells a reader that the data broke off rather than ended.
bool tls_loopback_pair(int &first, int &second);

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

// One TLS connection, relayed to a plain local socket.
class TlsRelay {
public:
    enum class Resumption { Any, Required };
    // Only the control connection issues sessions to resume: a data
    // connection's ticket would sit unread in an uploading client, whose close
    // would then reset the connection under its last bytes.
    enum class Kind { Control, Data };

    // What a connection's handshake must show, and which end sends the hello.
    // The one place a data connection is checked against the control
    // connection is check(), with this.
    struct Expect {
        Resumption resumption = Resumption::Required;
        // DCAU S, or DCAU A after a certificate login: the peer's certificate
        // must chain to --tls-ca and carry this subject ("/O=../CN=..");
        // nothing need be resumed then (a peer server cannot resume the
        // control connection's session).
        std::string subject;
        bool client = false;  // SSCN ON: this end sends the hello
    };

    struct Timeouts {
        int handshake_seconds;
        int io_seconds;  // a network read or write that makes no progress
    };

    // Takes `network_fd` (closed with the relay) and runs the server side of
    // the handshake. With Required, a handshake that does not resume a
    // session of this process fails. Null with `error` on failure
    // (`network_fd` is closed then too).
    static std::unique_ptr<TlsRelay> accept(const TlsServer &server, int network_fd, const Timeouts &timeouts,
                                            Kind kind, const Expect &expect, std::string &error);
    // As accept() for a data connection, without the relay: the connection
    // is used through stream() on one thread at a time (the transfer's), and
    // cut() from another wakes it.
    static std::unique_ptr<TlsRelay> direct(const TlsServer &server, int network_fd, int timeout_seconds,
                                            const Expect &expect, std::string &error);
    // A data connection's handshake begun before its transfer command: it
    // goes on for at most `wait_seconds`, and finish_data() completes it.
    // Null with `error` (and `network_fd` closed) when it failed.
    static std::unique_ptr<TlsRelay> begin_data(const TlsServer &server, int network_fd, int wait_seconds,
                                                std::string &error);
    // Completes a begun handshake under `timeout_seconds`, checks it as
    // direct() and accept() do, and makes the connection direct or relayed.
    bool finish_data(const TlsServer &server, int timeout_seconds, const Expect &expect, bool direct,
                     std::string &error);
    // Ends the relay once the bytes the session wrote have gone out, with a
    // close_notify. The session's end must be closed or shut for writing
    // first: its end of data is what the relay waits for. A direct connection
    // sends its close_notify unless it was cut or a read or write failed.
    ~TlsRelay();
    TlsRelay(const TlsRelay &) = delete;
    TlsRelay &operator=(const TlsRelay &) = delete;

    // The session's end of the relay: a new fd that the caller owns.
    int take_session_fd();
    // The network connection (borrowed: it closes with the relay).
    int network_fd() const {
        return network_fd_;
    }
    // The data of a direct connection (borrowed; null for a relayed one).
    DataStream *stream();
    TlsPeer peer() const;
    // Cuts the network connection: whoever waits on the session's end sees it end.
    void cut();

private:
    class Direct;

    TlsRelay(SSL *ssl, int network_fd);
    static std::unique_ptr<TlsRelay> handshake(const TlsServer &server, int network_fd, const Timeouts &timeouts,
                                               Kind kind, const Expect &expect, std::string &error);
    static std::unique_ptr<TlsRelay> begin(const TlsServer &server, int network_fd, Kind kind, bool client,
                                           std::string &error);
    // The handshake (either end's) under a wait of `seconds`. With `waiting`, a wait that ran out
    // sets it and leaves the handshake to be gone on with; otherwise it fails.
    bool accept_step(int seconds, bool *waiting, std::string &error);
    // What a finished handshake must satisfy, and what it learnt of the peer.
    bool check(const TlsServer &server, Kind kind, const Expect &expect, std::string &error);
    bool start(std::string &error);
    void run() noexcept;
    // One direction's step; false once that direction has ended.
    bool network_to_session();
    bool session_to_network();
    // Resets the session's end: it reads an error, not an end of data.
    void reset_session();

    SSL *ssl_;  // used by the relay thread only once it runs, or by the direct stream's user
    int network_fd_;
    SSL_SESSION *resumed_ = nullptr;  // a copy of the session a data connection resumed
    int relay_fd_ = -1;               // the relay's end of the loopback connection (the relay thread's while it runs)
    int session_fd_ = -1;             // until taken
    int stop_read_fd_ = -1;
    int stop_write_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> cut_{false};
    TlsPeer peer_;  // set before the thread starts, read-only after
    std::unique_ptr<Direct> direct_;
    bool handshaken_ = false;  // begin_data() finished the handshake
};

}  // namespace tarvex::server

#endif
