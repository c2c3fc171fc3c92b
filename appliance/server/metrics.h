// The appliance's counters for monitoring, and the endpoint that serves them
// in Prometheus's text format. Counters are process-wide atomics, bumped by one
// call where each event happens; what the model knows (cache, jobs, tape) is
// read from it at each scrape.
#ifndef GRANARY_SERVER_METRICS_H
#define GRANARY_SERVER_METRICS_H

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "appliance.h"

namespace granary::server {

// One answered request: its kind follows from its method and path, its bytes
// from the announced lengths of the request and the answer.
void metrics_count_request(const httplib::Request &req, const httplib::Response &res);
// A client connection admitted (+1) or ended (-1).
void metrics_count_connection(int delta);
// Complete requests waiting for a worker now.
void metrics_set_queue_depth(size_t depth);

std::string metrics_render(const Appliance &appliance);

// Serves GET /metrics on its own thread until destroyed.
class MetricsEndpoint {
public:
    // Null with `why` when the address cannot be bound.
    static std::unique_ptr<MetricsEndpoint> start(std::shared_ptr<Appliance> appliance, const std::string &host,
                                                  int port, std::string &why);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint &) = delete;
    MetricsEndpoint &operator=(const MetricsEndpoint &) = delete;
    int port() const {
        return port_;
    }

private:
    MetricsEndpoint() = default;
    std::shared_ptr<Appliance> appliance_;
    httplib::Server http_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> finished_{false};  // listen_after_bind returned
};

}  // namespace granary::server

#endif
