/*
 * Puts the appliance's request handling onto a FrontServer. start turns Options into FrontLimits,
 * registers one catch-all handler per method, binds, widens the backlog and runs the library's
 * listening loop on a thread of its own. The Impl owns the server, the thread and a shared handle
 * on the appliance. The handlers capture a raw pointer to the Impl, which stays valid because the
 * HttpServer owns it and its destructor stops and joins first. Shutdown is stop() then wait(),
 * which joins the loop and only then ends the front.
 */
#include "server/http_server.h"

#include <httplib.h>

#include <thread>

#include "front.h"
#include "metrics.h"
#include "routes.h"
#include "xml.h"

namespace granary::server {

struct HttpServer::Impl {
    explicit Impl(const FrontLimits &limits) : http(limits) {}

    std::shared_ptr<Appliance> appliance;
    FrontServer http;
    std::thread thread;
    std::atomic<bool> finished{false};  // listen_after_bind returned
    std::string host;
    int port = 0;
    std::string admin_token;  // empty: the admin interface is off
    bool tls = false;

    void handle(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *body) {
        serve(appliance, admin_token, req, res, body);
        metrics_count_request(req, res);
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    stop();
    wait();
}

std::unique_ptr<HttpServer> HttpServer::start(std::shared_ptr<Appliance> appliance, const Options &options,
                                              std::string &why) {
    FrontLimits limits;
    // These are floors whatever Options holds: at least two workers, one queued request and one
    // connection per address, so threads 0 gives 2 workers.
    limits.workers = std::max(options.threads, 2);
    limits.queue = std::max(options.queue, 1);
    limits.per_address = std::max(options.per_address, 1);
    limits.header_timeout = options.header_timeout;
    limits.idle_timeout = options.idle_timeout;
    limits.body_timeout = options.body_timeout;
    // Either file set alone also goes to make_tls_context, and a null context ends start with its
    // reason instead of serving plain HTTP.
    if (!options.tls_certificate.empty() || !options.tls_key.empty()) {
        limits.tls = make_tls_context(options.tls_certificate, options.tls_key, why);
        if (!limits.tls) return nullptr;
    }
    auto impl = std::make_unique<Impl>(limits);
    impl->appliance = std::move(appliance);
    impl->host = options.host;
    impl->admin_token = options.admin_token;
    impl->tls = limits.tls != nullptr;
    Impl *self = impl.get();
    self->http.set_tcp_nodelay(true);
    // The library refuses no body for its length.
    self->http.set_payload_max_length(std::numeric_limits<size_t>::max());
    // Every exception ends in an answer; none leaves a server thread.
    self->http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.status = 500;
        res.set_content(error_xml(Refusal{500, "InternalError", "The appliance failed to answer", "", 0}),
                        "application/xml");
    });
    // Matches every path, newlines included, so all GET, DELETE, PUT and POST requests reach
    // handle.
    const std::string any = "[\\s\\S]*";
    auto plain = [self](const httplib::Request &req, httplib::Response &res) { self->handle(req, res, nullptr); };
    auto with_body = [self](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
        self->handle(req, res, &reader);
    };
    self->http.Get(any, plain);
    self->http.Delete(any, plain);
    self->http.Put(any, with_body);
    self->http.Post(any, with_body);
    if (options.port == 0) {
        self->port = self->http.bind_to_any_port(options.host);
        if (self->port <= 0) {
            why = "Cannot bind to " + options.host;
            return nullptr;
        }
    } else {
        if (!self->http.bind_to_port(options.host, options.port)) {
            why = "Cannot bind to " + options.host + ":" + std::to_string(options.port);
            return nullptr;
        }
        self->port = options.port;
    }
    self->http.widen_backlog();
    self->thread = std::thread([self] {
        self->http.listen_after_bind();
        // Lets stop() see a loop that already ended, so it does not wait forever for is_running.
        self->finished = true;
    });
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const {
    return impl_->port;
}

std::string HttpServer::endpoint() const {
    const bool v6 = impl_->host.find(':') != std::string::npos;
    return (impl_->tls ? "https://" : "http://") + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" +
           std::to_string(impl_->port);
}

void HttpServer::stop() {
    // A stop before the listening loop runs would be lost: wait for it to run.
    while (!impl_->http.is_running() && !impl_->finished && impl_->thread.joinable())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->http.stop();
}

void HttpServer::wait() {
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->http.stop_front();
}

}  // namespace granary::server
