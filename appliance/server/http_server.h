// The appliance served over HTTP: S3's REST API for buckets and objects, the
// appliance's job operations under /_granary/, and an admin interface that
// answers only on loopback, and only with its token. PROTOCOL.md describes every resource.
#ifndef GRANARY_SERVER_HTTP_SERVER_H
#define GRANARY_SERVER_HTTP_SERVER_H

#include <chrono>
#include <memory>
#include <string>

#include "appliance.h"

namespace granary::server {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;      // 0: any free port
    int threads = 64;  // requests served at once
    int queue = 256;   // complete requests waiting for a thread; more are answered 503
    // Open connections of one client address; more are answered 503. A transfer
    // node's sessions all come from its address: 50 sessions (the server's
    // default) of at most `concurrency` + 1 = 5 connections each fit.
    int per_address = 256;
    std::chrono::milliseconds header_timeout{5000};  // a request's first byte to its last header line
    std::chrono::milliseconds idle_timeout{5000};    // a kept-alive connection between requests
    std::chrono::milliseconds body_timeout{300000};  // no progress while a body moves
    // The admin interface answers loopback clients that send this in x-granary-admin-token;
    // empty: the admin interface is off.
    std::string admin_token;
    // PEM files of the certificate chain and its key; both set: HTTPS only.
    std::string tls_certificate;
    std::string tls_key;
};

class HttpServer {
public:
    // Binds and serves on threads of its own; null with `why` set when the
    // address cannot be bound or the TLS files do not load. The server shares the appliance.
    static std::unique_ptr<HttpServer> start(std::shared_ptr<Appliance> appliance, const Options &options,
                                             std::string &why);
    ~HttpServer();  // stops and waits for the server's threads
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const;
    std::string endpoint() const;  // http://host:port, or https://
    // Stops serving; callable from any thread, also from a signal-watching one.
    void stop();
    // Blocks until the server stopped.
    void wait();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace granary::server

#endif
