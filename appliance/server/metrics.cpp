/*
 * Counts each answered request by kind and HTTP status, along with body bytes, connections and
 * queue depth, in process-wide relaxed atomics, and renders them with the appliance's own gauges
 * as Prometheus text. Request handlers call metrics_count_request after answering, and the
 * connection and queue hooks are called wherever those values change. metrics_render reads
 * everything afresh at each scrape. MetricsEndpoint owns a separate httplib server on its own
 * thread whose only route, GET /metrics, calls metrics_render on the shared appliance.
 */
#include "server/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "prometheus_text.h"

namespace granary::server {

namespace {

// A scrape is a short GET; anything larger is not one.
constexpr size_t kMaxScrapeRequestBytes = 8192;

// The kinds of request, by method and resource; a kind's row of statuses is
// bounded by the statuses the appliance answers with.
constexpr std::array<const char *, 14> kKinds = {
    "get_service", "list_bucket",   "put_bucket",    "delete_bucket", "start_bulk_job", "head_object", "get_object",
    "put_object",  "delete_object", "delete_folder", "ready_chunks",  "active_jobs",    "job",         "other"};
// The last kind, index 13, collects every method and path that kind_of does not name.
constexpr size_t kOther = kKinds.size() - 1;
constexpr int kLowestStatus = 100;
// A status is stored at status minus kLowestStatus, so 404 lands in column 304; answers outside
// 100 to 599 are not counted by kind.
constexpr int kStatuses = 500;  // 100 to 599

// Every field is atomic so any handler thread can bump it without a lock; the request table holds
// 14 by 500 cells.
struct Counters {
    std::atomic<uint64_t> requests[kKinds.size()][kStatuses];
    std::atomic<uint64_t> bytes_in;
    std::atomic<uint64_t> bytes_out;
    std::atomic<uint64_t> connections_total;
    std::atomic<int64_t> connections_open;
    std::atomic<int64_t> queue_depth;
};

// Static storage is zero-initialized, so every counter starts at zero before any handler runs.
Counters counters{};

bool starts_with(const std::string &text, const char *prefix) {
    // When the text is shorter than the prefix, compare sees only what is there and reports
    // unequal, so it never reads past the end.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Which resource a path names, as the routes read it: "/_granary/..." for the
// appliance's own resources, else "/bucket" or "/bucket/key".
size_t kind_of(const httplib::Request &req) {
    const std::string &path = req.path;
    const std::string &method = req.method;
    const bool get = method == "GET" || method == "HEAD";
    if (path == "/") return get ? 0 : kOther;
    bool object = false;
    if (starts_with(path, "/_granary/")) {
        const std::string rest = path.substr(std::strlen("/_granary/"));
        if (rest == "job_chunk") return 10;
        if (rest == "active_job") return 11;
        if (starts_with(rest, "job/")) return 12;
        if (starts_with(rest, "folder/")) return method == "DELETE" ? 9 : kOther;
        if (!starts_with(rest, "object/") && !starts_with(rest, "bucket/")) return kOther;
        object = starts_with(rest, "object/");
    } else {
        // A second slash followed by at least one character makes an object: "/b/k" has its slash
        // at 2 and 3 < 4, so it is an object, while "/b/" (3 < 3 fails) and "/b" (no slash) stay
        // buckets.
        const size_t slash = path.find('/', 1);
        object = slash != std::string::npos && slash + 1 < path.size();
    }
    if (object) {
        if (method == "HEAD") return 5;
        if (method == "GET") return 6;
        if (method == "PUT") return 7;
        return method == "DELETE" ? 8 : kOther;
    }
    if (get) return 1;
    // A bucket PUT carrying an operation parameter starts a bulk job instead of creating the
    // bucket.
    if (method == "PUT") return req.has_param("operation") ? 4 : 2;
    return method == "DELETE" ? 3 : kOther;
}

uint64_t load(const std::atomic<uint64_t> &counter) {
    return counter.load(std::memory_order_relaxed);
}

using granary::prometheus::append;
using granary::prometheus::header;

void render_requests(std::string &out) {
    header(out, "granary_appliance_requests_total", "counter", "Requests answered, by kind and HTTP status.");
    for (size_t kind = 0; kind < kKinds.size(); ++kind) {
        for (int status = 0; status < kStatuses; ++status) {
            // Only nonzero cells are written; kind 6 with column 100 prints as kind get_object,
            // status 200.
            if (const uint64_t n = load(counters.requests[kind][status])) {
                append(out, "granary_appliance_requests_total{kind=\"%s\",status=\"%d\"} %llu\n", kKinds[kind],
                       kLowestStatus + status, static_cast<unsigned long long>(n));
            }
        }
    }
    header(out, "granary_appliance_received_bytes_total", "counter", "Bytes of request bodies.");
    append(out, "granary_appliance_received_bytes_total %llu\n",
           static_cast<unsigned long long>(load(counters.bytes_in)));
    header(out, "granary_appliance_sent_bytes_total", "counter", "Bytes of answer bodies.");
    append(out, "granary_appliance_sent_bytes_total %llu\n", static_cast<unsigned long long>(load(counters.bytes_out)));
    header(out, "granary_appliance_connections_total", "counter", "Client connections admitted.");
    append(out, "granary_appliance_connections_total %llu\n",
           static_cast<unsigned long long>(load(counters.connections_total)));
    header(out, "granary_appliance_connections_open", "gauge", "Client connections open now.");
    append(out, "granary_appliance_connections_open %lld\n", static_cast<long long>(counters.connections_open.load()));
    header(out, "granary_appliance_queue_depth", "gauge", "Complete requests waiting for a worker thread.");
    append(out, "granary_appliance_queue_depth %lld\n", static_cast<long long>(counters.queue_depth.load()));
}

void render_model(std::string &out, const ApplianceGauges &g) {
    static const char *const kStates[] = {"in_progress", "completed", "canceled"};
    header(out, "granary_appliance_jobs", "gauge", "Bulk jobs kept by the appliance, by state.");
    for (int state = 0; state < 3; ++state) {
        append(out, "granary_appliance_jobs{state=\"%s\"} %llu\n", kStates[state],
               static_cast<unsigned long long>(g.jobs[state]));
    }
    header(out, "granary_appliance_cache_bytes", "gauge", "Bytes held or reserved in the disk cache.");
    append(out, "granary_appliance_cache_bytes %llu\n", static_cast<unsigned long long>(g.cache_used));
    if (g.cache_capacity != kUnlimited) {
        header(out, "granary_appliance_cache_capacity_bytes", "gauge", "Bytes the disk cache may hold.");
        append(out, "granary_appliance_cache_capacity_bytes %llu\n", static_cast<unsigned long long>(g.cache_capacity));
    }
    header(out, "granary_appliance_objects_waiting_for_tape", "gauge",
           "Objects a get job asked for that are still to be staged from tape.");
    append(out, "granary_appliance_objects_waiting_for_tape %llu\n",
           static_cast<unsigned long long>(g.objects_waiting_for_tape));
    header(out, "granary_appliance_staging_seconds", "histogram",
           "Time from a request to stage an object until it is in the cache.");
    prometheus::histogram(out, "granary_appliance_staging_seconds", "", kStagingSecondsBounds, g.staging_buckets, 0,
                          g.staging_seconds);
}

}  // namespace

void metrics_count_request(const httplib::Request &req, const httplib::Response &res) {
    if (res.status >= kLowestStatus && res.status < kLowestStatus + kStatuses) {
        // Body bytes below are counted even when the status falls outside the table.
        counters.requests[kind_of(req)][res.status - kLowestStatus].fetch_add(1, std::memory_order_relaxed);
    }
    if (req.method == "PUT" || req.method == "POST") {
        const std::string length = req.get_header_value("Content-Length");
        // An absent header yields an empty string, which strtoull reads as 0, so such bodies add
        // nothing.
        counters.bytes_in.fetch_add(std::strtoull(length.c_str(), nullptr, 10), std::memory_order_relaxed);
    }
    if (req.method != "HEAD") {
        // A nonzero content_length_ is preferred to body.size(). HEAD is skipped because its
        // answer carries no body.
        const uint64_t sent = res.content_length_ ? res.content_length_ : res.body.size();
        counters.bytes_out.fetch_add(sent, std::memory_order_relaxed);
    }
}

void metrics_count_connection(int delta) {
    // Any positive delta counts as one admitted connection whatever its size, while the open gauge
    // moves by the full delta.
    if (delta > 0) counters.connections_total.fetch_add(1, std::memory_order_relaxed);
    counters.connections_open.fetch_add(delta, std::memory_order_relaxed);
}

void metrics_set_queue_depth(size_t depth) {
    counters.queue_depth.store(static_cast<int64_t>(depth), std::memory_order_relaxed);
}

std::string metrics_render(const Appliance &appliance) {
    std::string out;
    render_requests(out);
    render_model(out, appliance.gauges());
    return out;
}

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::start(std::shared_ptr<Appliance> appliance, const std::string &host,
                                                        int port, std::string &why) {
    // Built with new because the constructor is private.
    std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint());
    endpoint->appliance_ = std::move(appliance);
    MetricsEndpoint *self = endpoint.get();
    // A scrape request is limited in size, to one per connection and to five-second read and write
    // timeouts.
    self->http_.set_payload_max_length(kMaxScrapeRequestBytes);
    self->http_.set_read_timeout(5, 0);
    self->http_.set_write_timeout(5, 0);
    self->http_.set_keep_alive_max_count(1);
    // The handler captures the raw pointer, which stays valid because the destructor stops and
    // joins the server thread before the members are destroyed.
    self->http_.Get("/metrics", [self](const httplib::Request &, httplib::Response &res) {
        res.set_content(metrics_render(*self->appliance_), "text/plain; version=0.0.4; charset=utf-8");
    });
    // Port 0 asks httplib for any free port and keeps the one chosen; otherwise the requested port
    // is kept on success and -1 on failure. Either failure gives a null result with why set.
    self->port_ = port == 0 ? self->http_.bind_to_any_port(host) : (self->http_.bind_to_port(host, port) ? port : -1);
    if (self->port_ <= 0) {
        why = "Cannot bind the metrics address " + host + ":" + std::to_string(port);
        return nullptr;
    }
    self->thread_ = std::thread([self] {
        self->http_.listen_after_bind();
        // Lets the destructor stop waiting when the loop ended without ever reporting itself
        // running.
        self->finished_ = true;
    });
    return endpoint;
}

MetricsEndpoint::~MetricsEndpoint() {
    // A stop before the listening loop runs would be lost: wait for it to run.
    while (thread_.joinable() && !http_.is_running() && !finished_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // stop ends listen_after_bind, which lets the join below return.
    http_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace granary::server
