// The appliance's connection handling in front of the HTTP library: one thread
// gathers the header block of every connection, and only a connection whose
// request has fully arrived takes one of the worker threads. So idle and slow
// clients cost a descriptor, not a thread; each is cut after a short header
// time-out; one client address holds a bounded number of connections; and a
// request that finds every worker busy and the queue full is answered 503 at
// once instead of waiting. With a TLS context every connection is TLS: the
// gate runs the handshake as part of gathering the header block, so a client
// that never finishes its handshake is cut like one that never finishes its
// headers.
#ifndef GRANARY_SERVER_FRONT_H
#define GRANARY_SERVER_FRONT_H

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

namespace granary::server {

struct FrontLimits {
    int workers = 64;                                // requests served at once
    int queue = 256;                                 // complete requests waiting for a worker
    int per_address = 256;                           // open connections of one client address
    std::chrono::milliseconds header_timeout{5000};  // from a request's first byte to its last header line
    std::chrono::milliseconds idle_timeout{5000};    // a kept-alive connection without a request
    std::chrono::milliseconds body_timeout{300000};  // no progress while a body is read or written
    // Shared by every connection; null: plain HTTP.
    std::shared_ptr<SSL_CTX> tls;
};

// A server context for TLS 1.2 and 1.3 with OpenSSL's defaults otherwise, from
// a PEM certificate chain and its key; null with `why` set when they do not load
// or do not match.
std::shared_ptr<SSL_CTX> make_tls_context(const std::string &certificate_file, const std::string &key_file,
                                          std::string &why);

// An httplib server whose connections go through the front described above.
class FrontServer : public httplib::Server {
public:
    explicit FrontServer(const FrontLimits &limits);
    ~FrontServer() override;
    FrontServer(const FrontServer &) = delete;
    FrontServer &operator=(const FrontServer &) = delete;

    // The library listens with a backlog of 5, too few for a burst of clients;
    // call once the socket is bound.
    void widen_backlog();

    // Ends the gate and the workers; connections in flight are shut down.
    // Call after the library's stop(), once its listening loop returned.
    void stop_front();

    struct Gate;

private:
    // Called by the library for each accepted socket: hands it to the gate.
    bool process_and_close_socket(socket_t sock) override;
    // One request on a worker, whose headers are read from `block` as it
    // arrived (see header_values.h); false when the exchange failed.
    bool serve_request(httplib::Stream &stream, const std::string &block, bool &closed);

    std::unique_ptr<Gate> gate_;
};

}  // namespace granary::server

#endif
