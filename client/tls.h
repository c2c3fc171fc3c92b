// TLS for the client (RFC 4217): AUTH TLS on the control connection and
// protected (PROT P) data connections. Each TLS connection is relayed to a
// local socket pair by a thread of its own, so that the rest of the client
// keeps reading, writing and polling plain fds.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread_safety.h"

struct TlsOptions {
    bool enabled = false;
    std::string ca_file;    // CAs trusted for the server's certificate; empty: the system's
    std::string cert_file;  // the client's certificate chain, for a certificate login
    std::string key_file;
};

class TlsLink;

class TlsClient {
public:
    TlsClient();
    // Ends every relay (each sends what its local end still holds first).
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // The context for a server reached as HOST (its certificate must name it).
    bool init(const TlsOptions &options, const std::string &host, std::string *error);
    // The control connection's handshake over NETWORK (taken: it closes with
    // the relay). The local end of its relay, or -1 with *ERROR.
    int control(int network, int timeout_seconds, std::string *error);
    // A data connection over NETWORK (taken), resuming the control
    // connection's session. The local end of its relay is returned at once:
    // the handshake runs in the relay's thread, as the server starts its own
    // only once it has answered the transfer command. A failed handshake ends
    // the local end with nothing in it (and is told on standard error).
    int data(int network, int timeout_seconds, std::string *error);

    // The subject of the server's certificate on the control connection
    // ("/C=../O=../CN=.."), for DCAU S in a third-party copy.
    const std::string &peer_subject() const {
        return peer_subject_;
    }

private:
    static int on_new_session(SSL *ssl, SSL_SESSION *session);
    // Joins the relays whose connections have ended.
    void reap();
    SSL *make_ssl(SSL_CTX *context, int network, int timeout_seconds, std::string *error);

    SSL_CTX *control_context_ = nullptr;
    SSL_CTX *data_context_ = nullptr;
    std::string host_;
    std::string peer_subject_;
    tarvex::Mutex session_mutex_;
    SSL_SESSION *session_ GUARDED_BY(session_mutex_) = nullptr;  // the control connection's latest, to resume
    std::vector<std::unique_ptr<TlsLink>> links_;
};
