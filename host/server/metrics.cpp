/*
 * Keeps the server's monitoring counters in one anonymous shared mapping and renders them in
 * Prometheus's text format. metrics_open maps the Shared block once. Each counting hook first
 * checks that pointer, so any hook called without metrics_open has no effect. Session processes
 * add to the atomics after fork. metrics_render reads them with relaxed loads and builds the text
 * section by section. Appliance requests reach the counters only through a callback that
 * metrics_observe_appliance_requests installs in libgs3, and only when libgs3 is already loaded.
 */
#include "metrics.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "operations.h"
#include "prometheus_text.h"
#include "server_log.h"

namespace tarvex::server {

namespace {

// Atomics shared between processes must not hide a lock of their own.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

using Counter = std::atomic<uint64_t>;

// Transfer durations in seconds, from ten milliseconds to two hours.
constexpr std::array kDurationBounds = {0.01, 0.1, 0.5, 1.0, 5.0, 30.0, 60.0, 300.0, 1800.0, 7200.0};
// Transfer rates in bytes per second, from 100 kB/s to 2.5 GB/s.
constexpr std::array kRateBounds = {1e5, 1e6, 1e7, 5e7, 1e8, 2.5e8, 5e8, 1e9, 2.5e9};
// Appliance request latencies in seconds, from one millisecond to thirty seconds.
constexpr std::array kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 5.0, 30.0};

// Fixed buckets (each counts the observations up to its bound, not
// cumulatively; rendering adds them up) and a sum in millionths.
template <size_t N>
struct Histogram {
    std::array<Counter, N + 1> buckets;  // the last one: above every bound
    Counter count;
    Counter sum_millionths;

    // A linear scan stops at the first bound not below the value, so a value equal to a bound
    // lands in that bound's bucket. With kDurationBounds, 0.3 passes 0.01 and 0.1 and lands in
    // bucket 2 (bound 0.5). 10000 passes all ten bounds and lands in bucket 10, the overflow.
    void observe(const std::array<double, N> &bounds, double value) {
        size_t index = 0;
        while (index < N && value > bounds[index]) ++index;
        buckets[index].fetch_add(1, std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_relaxed);
        // A value of zero or less is counted but adds nothing to the sum. Others are truncated to
        // whole millionths, so 1.5 s adds 1500000.
        sum_millionths.fetch_add(value > 0 ? static_cast<uint64_t>(value * 1e6) : 0, std::memory_order_relaxed);
    }
};

// libgs3's request kinds, the names of the appliance's operations; anything
// else counts as "other", the last.
constexpr std::array<const char *, granary::kOperationCount + 1> request_kinds() {
    // Built at compile time. Index i names the same operation as granary::kOperations[i], so
    // kind_index's result can index the per-kind arrays directly.
    std::array<const char *, granary::kOperationCount + 1> kinds{};
    for (size_t i = 0; i < granary::kOperationCount; ++i) kinds[i] = granary::kOperations[i].name;
    kinds[granary::kOperationCount] = "other";
    return kinds;
}
constexpr auto kRequestKinds = request_kinds();

constexpr int kLowestCode = 100;
// Replies are stored at code minus kLowestCode, so 100 goes to slot 0 and 599 to slot 499. Codes
// outside that range are dropped by metrics_count_reply.
constexpr int kCodes = 500;  // 100 to 599

enum Direction { kUpload, kDownload, kDirections };
enum TransferOutcome { kComplete, kFailed, kOutcomes };

// Every field is an atomic, and the anonymous mapping starts it at zero. logins[0] holds failures
// and logins[1] successes. transfers is indexed by Direction, then TransferOutcome. The appliance
// arrays are indexed by kind_index, with the last slot for "other".
struct Shared {
    std::atomic<int64_t> sessions_open;
    Counter sessions_total;
    Counter logins[2];  // failed, succeeded
    Counter transfers[kDirections][kOutcomes];
    Counter bytes[kDirections];
    Histogram<kDurationBounds.size()> durations[kDirections];
    Histogram<kRateBounds.size()> rates[kDirections];
    Counter replies[kCodes];
    Histogram<kLatencyBounds.size()> appliance_latency[kRequestKinds.size()];
    Counter appliance_failures[kRequestKinds.size()];
    std::atomic<int64_t> spool_bytes;
};

// Mapped once before the first fork and never unmapped: every process of the
// server sees the same pages at the same address.
Shared *shared = nullptr;

// Compares the name with every known kind except the last, "other". Any name not in the list,
// including "other" itself, maps to the last slot.
size_t kind_index(const char *kind) {
    for (size_t i = 0; i + 1 < kRequestKinds.size(); ++i) {
        if (std::strcmp(kind, kRequestKinds[i]) == 0) return i;
    }
    return kRequestKinds.size() - 1;
}

// Any value other than kUpload is reported as "download".
const char *direction_name(int direction) {
    return direction == kUpload ? "upload" : "download";
}

// A status of 0, or any status of 500 and up, counts as a failed request, matching the failures
// metric's help text.
void on_appliance_request(const char *kind, int status, double seconds) {
    metrics_count_appliance_request(kind, seconds, status == 0 || status >= 500);
}

// ---- the text format ----

using granary::prometheus::append;
using granary::prometheus::header;

// Relaxed loads: the counters are independent of one another, so one scrape may mix values read at
// slightly different moments.
unsigned long long load(const Counter &counter) {
    return counter.load(std::memory_order_relaxed);
}

template <size_t N>
void render_histogram(std::string &out, const char *name, const std::string &labels,
                      const std::array<double, N> &bounds, const Histogram<N> &histogram) {
    // Each bucket is read once into a plain array. The sum is turned back from millionths into
    // seconds for the formatter.
    std::array<uint64_t, N + 1> counts;
    for (size_t i = 0; i <= N; ++i) counts[i] = load(histogram.buckets[i]);
    granary::prometheus::histogram(out, name, labels, bounds, counts, load(histogram.count),
                                   static_cast<double>(load(histogram.sum_millionths)) / 1e6);
}

void render_sessions(std::string &out) {
    header(out, "tarvex_gridftp_sessions_open", "gauge", "Client sessions (control connections) running now.");
    append(out, "tarvex_gridftp_sessions_open %lld\n", static_cast<long long>(shared->sessions_open.load()));
    header(out, "tarvex_gridftp_sessions_total", "counter", "Client sessions started.");
    append(out, "tarvex_gridftp_sessions_total %llu\n", load(shared->sessions_total));
    header(out, "tarvex_gridftp_logins_total", "counter", "Logins by outcome.");
    // Success is printed before failure, although logins stores failure at index 0.
    append(out, "tarvex_gridftp_logins_total{outcome=\"success\"} %llu\n", load(shared->logins[1]));
    append(out, "tarvex_gridftp_logins_total{outcome=\"failure\"} %llu\n", load(shared->logins[0]));
}

void render_transfers(std::string &out) {
    header(out, "tarvex_gridftp_transfers_total", "counter", "Transfers by direction and outcome.");
    for (int d = 0; d < kDirections; ++d) {
        append(out, "tarvex_gridftp_transfers_total{direction=\"%s\",outcome=\"complete\"} %llu\n", direction_name(d),
               load(shared->transfers[d][kComplete]));
        append(out, "tarvex_gridftp_transfers_total{direction=\"%s\",outcome=\"failed\"} %llu\n", direction_name(d),
               load(shared->transfers[d][kFailed]));
    }
    header(out, "tarvex_gridftp_transfer_bytes_total", "counter", "Bytes moved by transfers, by direction.");
    for (int d = 0; d < kDirections; ++d) {
        append(out, "tarvex_gridftp_transfer_bytes_total{direction=\"%s\"} %llu\n", direction_name(d),
               load(shared->bytes[d]));
    }
    header(out, "tarvex_gridftp_transfer_duration_seconds", "histogram", "Durations of transfers, by direction.");
    for (int d = 0; d < kDirections; ++d) {
        const std::string labels = std::string("direction=\"") + direction_name(d) + "\"";
        render_histogram(out, "tarvex_gridftp_transfer_duration_seconds", labels, kDurationBounds,
                         shared->durations[d]);
    }
    header(out, "tarvex_gridftp_transfer_rate_bytes_per_second", "histogram",
           "Rates of completed transfers, by direction.");
    for (int d = 0; d < kDirections; ++d) {
        const std::string labels = std::string("direction=\"") + direction_name(d) + "\"";
        render_histogram(out, "tarvex_gridftp_transfer_rate_bytes_per_second", labels, kRateBounds, shared->rates[d]);
    }
}

void render_replies(std::string &out) {
    header(out, "tarvex_gridftp_replies_total", "counter", "Final replies to commands, by code.");
    for (int i = 0; i < kCodes; ++i) {
        // Only codes seen at least once are printed, so a scrape does not carry 500 zero lines.
        if (const unsigned long long n = load(shared->replies[i])) {
            append(out, "tarvex_gridftp_replies_total{code=\"%d\"} %llu\n", kLowestCode + i, n);
        }
    }
}

void render_appliance(std::string &out) {
    header(out, "tarvex_gridftp_appliance_request_duration_seconds", "histogram",
           "Requests to the appliance, by kind, with their latency.");
    for (size_t k = 0; k < kRequestKinds.size(); ++k) {
        // Kinds with no requests get no histogram, yet the failure counter below is printed for
        // every kind, zeros included.
        if (load(shared->appliance_latency[k].count) == 0) continue;
        const std::string labels = std::string("kind=\"") + kRequestKinds[k] + "\"";
        render_histogram(out, "tarvex_gridftp_appliance_request_duration_seconds", labels, kLatencyBounds,
                         shared->appliance_latency[k]);
    }
    header(out, "tarvex_gridftp_appliance_request_failures_total", "counter",
           "Requests to the appliance without an answer or answered with a 5xx status, by kind.");
    for (size_t k = 0; k < kRequestKinds.size(); ++k) {
        append(out, "tarvex_gridftp_appliance_request_failures_total{kind=\"%s\"} %llu\n", kRequestKinds[k],
               load(shared->appliance_failures[k]));
    }
    header(out, "tarvex_gridftp_spool_bytes", "gauge", "Bytes of spooled uploads on disk now.");
    append(out, "tarvex_gridftp_spool_bytes %lld\n", static_cast<long long>(shared->spool_bytes.load()));
}

}  // namespace

// Idempotent: a second call keeps the first mapping. MAP_SHARED together with MAP_ANONYMOUS keeps
// these pages shared with every process forked afterwards.
bool metrics_open(std::string &error) {
    if (shared) return true;
    void *pages = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        error = std::string("cannot map the metrics segment: ") + std::strerror(errno);
        return false;
    }
    // Zero-filled pages are counters at zero: nothing to construct.
    shared = static_cast<Shared *>(pages);
    return true;
}

bool metrics_enabled() {
    return shared != nullptr;
}

// Overwrites the gauge with the listener's current count rather than adding to it.
void metrics_set_sessions(long long open) {
    if (shared) shared->sessions_open.store(open);
}

void metrics_count_session() {
    if (shared) shared->sessions_total.fetch_add(1);
}

void metrics_count_login(bool succeeded) {
    if (shared) shared->logins[succeeded ? 1 : 0].fetch_add(1);
}

void metrics_count_reply(int code) {
    if (shared && code >= kLowestCode && code < kLowestCode + kCodes) shared->replies[code - kLowestCode].fetch_add(1);
}

// An incoming record counts as an upload. Negative byte counts add 0. Every transfer enters the
// durations histogram, but only complete ones with positive seconds enter the rates histogram,
// which also avoids dividing by zero. Example: 1e9 bytes in 4 s gives 2.5e8, which lands in bucket
// 5 (bound 2.5e8).
void metrics_count_transfer(const XferRecord &record) {
    if (!shared) return;
    const int d = record.incoming ? kUpload : kDownload;
    shared->transfers[d][record.complete ? kComplete : kFailed].fetch_add(1);
    shared->bytes[d].fetch_add(record.bytes > 0 ? static_cast<uint64_t>(record.bytes) : 0);
    shared->durations[d].observe(kDurationBounds, record.seconds);
    if (record.complete && record.seconds > 0) {
        shared->rates[d].observe(kRateBounds, static_cast<double>(record.bytes) / record.seconds);
    }
}

// A negative delta lowers the gauge, for example when a spooled file is removed.
void metrics_count_spool(long long delta_bytes) {
    if (shared) shared->spool_bytes.fetch_add(delta_bytes);
}

// A null kind is ignored. An unknown kind is counted under "other".
void metrics_count_appliance_request(const char *kind, double seconds, bool failed) {
    if (!shared || !kind) return;
    const size_t k = kind_index(kind);
    shared->appliance_latency[k].observe(kLatencyBounds, seconds);
    if (failed) shared->appliance_failures[k].fetch_add(1);
}

void metrics_observe_appliance_requests() {
    if (!shared) return;
    // The plug-in loaded libgs3 privately; find it among the loaded objects
    // without loading anything new.
    void *library = dlopen("libgs3.so", RTLD_NOW | RTLD_NOLOAD);
    if (!library) return;
    using SetObserver = void (*)(void (*)(const char *, int, double));
    if (auto set = reinterpret_cast<SetObserver>(dlsym(library, "gs3_set_request_observer"))) {
        set(on_appliance_request);
    }
    dlclose(library);
}

// Empty without metrics_open. Sections always come in the same order: sessions, transfers,
// replies, appliance.
std::string metrics_render() {
    std::string out;
    if (!shared) return out;
    render_sessions(out);
    render_transfers(out);
    render_replies(out);
    render_appliance(out);
    return out;
}

}  // namespace tarvex::server
