// The curl side of the HTTP transport: one request out, one answer in, with
// caps on headers and bodies and the pooled handles of a client.
#include "exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "answers.h"
#include "direct_get.h"
#include "direct_put.h"
#include "signing.h"

namespace gs3 {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// TCP keep-alive probes on idle connections: the one sign of a dead host or
// network path while an unbounded request waits for its answer.
constexpr long kKeepAliveSeconds = 30;
constexpr int kPollMilliseconds = 1000;  // the longest wait between libcurl's own checks of its limits
// libcurl's largest receive buffer: fewer, larger reads from the socket. A
// handle allocates it for each request, so answers without object data keep
// libcurl's smaller one.
constexpr long kReceiveBufferBytes = 512l << 10;
static_assert(kReceiveBufferBytes <= static_cast<long>(GS3_MAX_CALLBACK_PIECE));
// Below this many bytes a second for the stall time-out, libcurl gives up: a
// request without object data only has to show that the exchange is alive.
constexpr long kStallBytesPerSecond = 1;

// An exchange with what only its curl callbacks need.
struct Transfer {
    Transfer(Exchange &exchange, CURL *curl)
        : x(exchange), handle(curl), scratch(dynamic_cast<ScratchSink *>(exchange.sink)) {}

    Exchange &x;
    CURL *handle;
    ScratchSink *scratch;  // the sink again, when it takes libcurl's buffer as it is
    size_t header_bytes = 0;
    uint64_t sent = 0;
    std::string first_piece;  // pulled before the request goes out
    size_t first_taken = 0;
    bool answer_started = false;  // a header line of the answer came
    bool stalled = false;         // an unbounded exchange hit the stall time-out
    curl_off_t moved = 0;         // bytes both ways when last counted by on_progress
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    uint32_t stall_seconds = 0;
    bool over_limit = false;
    bool body_ended_early = false;
    bool sink_refused = false;
    bool source_aborted = false;
};

size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    t.answer_started = true;
    t.header_bytes += bytes;
    if (t.header_bytes > kMaxHeaderBytes) {
        t.over_limit = true;
        return 0;
    }
    const std::string line(data, bytes);
    if (line.compare(0, 5, "HTTP/") == 0) {
        t.x.headers.clear();  // a new answer after a redirect or 100 Continue
        return bytes;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
        t.x.headers.emplace(lower_case(trim_blanks(line.substr(0, colon))), trim_blanks(line.substr(colon + 1)));
    return bytes;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status < 300;
    if (success && t.x.sink) {
        // libcurl's buffer is free again once this returns: the sink may keep
        // nothing of it, so it can have it as it is.
        const bool taken = t.scratch ? t.scratch->take(data, bytes) : t.x.sink->write(data, bytes);
        if (taken) return bytes;
        t.sink_refused = true;
        return 0;
    }
    const size_t limit = success ? kMaxAnswerBytes : kMaxErrorBytes;
    if (t.x.body.size() + bytes > limit) {
        t.over_limit = true;
        return 0;
    }
    t.x.body.append(data, bytes);
    return bytes;
}

size_t on_read(char *buffer, size_t size, size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    Exchange &x = t.x;
    const size_t want = std::min<uint64_t>({size * count, GS3_MAX_CALLBACK_PIECE, x.body_length - t.sent});
    if (want == 0) return 0;
    if (x.body_text) {
        std::memcpy(buffer, x.body_text->data() + t.sent, want);
        t.sent += want;
        return want;
    }
    if (t.first_taken < t.first_piece.size()) {
        const size_t n = std::min(want, t.first_piece.size() - t.first_taken);
        std::memcpy(buffer, t.first_piece.data() + t.first_taken, n);
        t.first_taken += n;
        t.sent += n;
        return n;
    }
    const std::optional<size_t> got = x.source->read(buffer, want);
    if (!got) {
        t.source_aborted = true;
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
        // libcurl would wait for an answer the appliance cannot give before the body is whole.
        t.body_ended_early = true;
        return CURL_READFUNC_ABORT;
    }
    t.sent += *got;
    return *got;
}

// The stall time-out of an unbounded exchange. Once the request is out, the
// silence before its answer is the appliance at work and is not counted;
// before and after, nothing may stand still for the stall time-out.
int on_progress(void *user, curl_off_t, curl_off_t downloaded, curl_off_t upload_total, curl_off_t uploaded) {
    auto &t = *static_cast<Transfer *>(user);
    const auto now = std::chrono::steady_clock::now();
    const curl_off_t moved = downloaded + uploaded;
    const bool working = !t.answer_started && uploaded >= upload_total;
    if (moved != t.moved || working) {
        t.moved = moved;
        t.last_move = now;
        return 0;
    }
    if (now - t.last_move < std::chrono::seconds(t.stall_seconds)) return 0;
    t.stalled = true;
    return 1;
}

struct CurlList {
    curl_slist *list = nullptr;
    ~CurlList() {
        curl_slist_free_all(list);
    }
    bool add(const std::string &line) {
        curl_slist *grown = curl_slist_append(list, line.c_str());
        if (!grown) return false;
        list = grown;
        return true;
    }
};

bool out_of_memory(std::string &why) {
    why = "Out of memory";
    return false;
}

// A body whose first piece fails never reaches the appliance.
bool pull_first_piece(Transfer &t, std::string &why) {
    Exchange &x = t.x;
    if (!x.source || x.body_length == 0) return true;
    t.first_piece.resize(std::min<uint64_t>(x.body_length, GS3_MAX_CALLBACK_PIECE));
    const std::optional<size_t> got = x.source->read(t.first_piece.data(), t.first_piece.size());
    if (!got || *got == 0) {
        why = got ? "The body ended after 0 of " + std::to_string(x.body_length) + " bytes"
                  : "The read callback aborted the upload";
        return false;
    }
    t.first_piece.resize(*got);
    return true;
}

}  // namespace

void exchange_connection_options(void *handle, const ExchangeSettings &settings) {
    CURL *curl = static_cast<CURL *>(handle);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    // Small requests and answers must not wait for delayed acknowledgements.
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
}

std::string exchange_slow_data(const ExchangeSettings &settings) {
    return "the data moved slower than " + std::to_string(kMinDataBytesPerSecond) + " bytes a second for " +
           std::to_string(settings.stall_timeout) + " seconds (the stall time-out)";
}

std::string exchange_curl_failure(const ExchangeSettings &settings, int code, const char *error) {
    const auto curl_code = static_cast<CURLcode>(code);
    const char *text = error[0] ? error : curl_easy_strerror(curl_code);
    if (curl_code == CURLE_PEER_FAILED_VERIFICATION || curl_code == CURLE_SSL_CACERT_BADFILE ||
        curl_code == CURLE_SSL_CONNECT_ERROR)
        return "The TLS connection to " + settings.base + " failed: " + text;
    return text;
}

SignedRequest exchange_signed_request(const ExchangeSettings &settings, const Exchange &x) {
    SignedRequest request;
    request.method = x.method;
    request.content_type = x.body_text ? "application/xml" : "";
    request.date = signing_date(std::time(nullptr));
    request.resource = settings.base_path + render(Target{x.target.path, {}}, true);
    request.target = &x.target;
    return request;
}

namespace {

// The signed header lines of the request.
bool add_headers(CurlList &headers, const ExchangeSettings &settings, const granary::Credentials &who,
                 const Exchange &x, std::string &why) {
    SignedRequest request = exchange_signed_request(settings, x);
    for (const auto &[name, value] : x.amz_headers) {
        if (value.find_first_of("\r\n") != std::string::npos) {
            why = "The metadata value of " + name + " holds a line break";
            return false;
        }
        std::string &joined = request.amz_headers[name];
        joined += (joined.empty() ? "" : ",") + trim_blanks(value);
        // libcurl leaves out a header line "name:" with nothing after it; "name;" is its way to send it empty.
        if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) return out_of_memory(why);
    }
    if (!headers.add("Date: " + request.date) ||
        !headers.add("Authorization: " + signing_authorization(who.access_id, who.secret_key, request)) ||
        !headers.add("Expect:") || (x.body_text && !headers.add("Content-Type: " + request.content_type)))
        return out_of_memory(why);
    return true;
}

// Object gets and puts may take as long as their data needs, as long as it
// moves at a sound rate.
bool has_data_body(const Exchange &x) {
    return x.sink || x.source;
}

// Only bounded requests without object data get a deadline; a dead exchange
// is found by its silence.
bool has_deadline(const Exchange &x) {
    return x.bounded && !has_data_body(x);
}

void set_time_limits(Transfer &t, const ExchangeSettings &settings) {
    CURL *handle = t.handle;
    if (settings.stall_timeout > 0 && !t.x.bounded) {
        t.stall_seconds = settings.stall_timeout;
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    } else if (settings.stall_timeout > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT,
                         has_data_body(t.x) ? kMinDataBytesPerSecond : kStallBytesPerSecond);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout));
    }
    if (settings.request_timeout > 0 && has_deadline(t.x))
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(settings.request_timeout));
}

void set_options(Transfer &t, const ExchangeSettings &settings, const std::string &url, curl_slist *headers,
                 char *error) {
    CURL *handle = t.handle;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    exchange_connection_options(handle, settings);
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS,
                     static_cast<long>(std::min<uint64_t>(settings.max_redirects, LONG_MAX)));
    set_time_limits(t, settings);
    if (t.x.sink) curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    if (!settings.proxy.empty()) curl_easy_setopt(handle, CURLOPT_PROXY, settings.proxy.c_str());
    const std::string method = t.x.method;
    if (method == "PUT") {
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(handle, CURLOPT_READDATA, &t);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.x.body_length));
    } else if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (method == "DELETE") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
}

// Why an exchange that libcurl ended with `code` brought no answer. The
// caller says that the exchange broke off; failures of the caller's own
// callbacks are whole sentences of their own.
std::string failure_of(const Transfer &t, const ExchangeSettings &settings, CURLcode code, const char *error,
                       gs3_error_code &failure) {
    failure = GS3_ERROR_REQUEST_FAILED;
    if (t.over_limit) {
        failure = GS3_ERROR_INVALID_XML;
        return "The appliance's answer is larger than this library accepts";
    }
    if (code == CURLE_TOO_MANY_REDIRECTS) {
        failure = GS3_ERROR_TOO_MANY_REDIRECTS;
        return "More than " + std::to_string(settings.max_redirects) + " redirects";
    }
    if (t.sink_refused) return "The write callback aborted the download";
    if (t.source_aborted) return "The read callback aborted the upload";
    if (t.body_ended_early)
        return "The body ended after " + std::to_string(t.sent) + " of " + std::to_string(t.x.body_length) + " bytes";
    if (t.stalled)
        return "nothing moved for " + std::to_string(settings.stall_timeout) + " seconds (the stall time-out)";
    // libcurl reports both limits with one code; its message tells them apart.
    if (code == CURLE_OPERATION_TIMEDOUT && settings.stall_timeout > 0 &&
        std::strncmp(error, "Operation too slow", 18) == 0)
        return has_data_body(t.x)
                   ? exchange_slow_data(settings)
                   : "nothing moved for " + std::to_string(settings.stall_timeout) + " seconds (the stall time-out)";
    if (code == CURLE_OPERATION_TIMEDOUT && settings.request_timeout > 0 && has_deadline(t.x) &&
        std::strncmp(error, "Operation timed out", 19) == 0)
        return "the appliance did not finish the request within the request time-out of " +
               std::to_string(settings.request_timeout) + " seconds";
    return exchange_curl_failure(settings, code, error);
}

// curl_easy_perform's loop, on a multi handle of the pool's.
CURLcode perform(CurlPool &pool, CURL *handle) {
    CURLM *multi = static_cast<CURLM *>(pool.take_multi());
    if (!multi) return curl_easy_perform(handle);
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        pool.give_multi(multi);
        return curl_easy_perform(handle);
    }
    CURLcode code = CURLE_OK;
    for (int running = 1; running;) {
        CURLMcode state = curl_multi_perform(multi, &running);
        if (state == CURLM_OK && running) state = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
        if (state != CURLM_OK) {
            code = state == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
            break;
        }
    }
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) code = message->data.result;
    curl_multi_remove_handle(multi, handle);
    pool.give_multi(multi);
    return code;
}

bool run(CurlPool &pool, Transfer &t, const ExchangeSettings &settings, const granary::Credentials &who,
         std::string &why, gs3_error_code &failure) {
    Exchange &x = t.x;
    failure = GS3_ERROR_REQUEST_FAILED;
    if (!pull_first_piece(t, why)) return false;
    CurlList headers;
    if (!add_headers(headers, settings, who, x, why)) return false;
    const std::string url = settings.base + settings.base_path + render(x.target, true);
    char error[CURL_ERROR_SIZE] = "";
    set_options(t, settings, url, headers.list, error);
    CURLcode code = perform(pool, t.handle);
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &x.status);
    if (code == CURLE_OK) return true;
    why = failure_of(t, settings, code, error, failure);
    return false;
}

}  // namespace

bool exchange_perform(CurlPool &pool, const ExchangeSettings &settings, const granary::Credentials &who,
                      Exchange &exchange, std::string &why, gs3_error_code &failure) {
    if (direct_put_suits(settings, exchange)) return direct_put(pool, settings, who, exchange, why, failure);
    if (direct_get_suits(settings, exchange)) {
        const DirectGet outcome = direct_get(pool, settings, who, exchange, why, failure);
        if (outcome != DirectGet::NotServed) return outcome == DirectGet::Answered;
    }
    CURL *handle = static_cast<CURL *>(pool.take());
    if (!handle) {
        failure = GS3_ERROR_CURL_HANDLE;
        why = "libcurl could not make a handle";
        return false;
    }
    Transfer transfer{exchange, handle};
    const bool answered = run(pool, transfer, settings, who, why, failure);
    pool.give(handle);
    return answered;
}

namespace {

bool curl_ready() {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    return global == CURLE_OK;
}

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *pool) {
    static_cast<CurlPool *>(pool)->lock(data);
}

void share_unlock(CURL *, curl_lock_data data, void *pool) {
    static_cast<CurlPool *>(pool)->unlock(data);
}

}  // namespace

static_assert(CURL_LOCK_DATA_LAST <= 8, "CurlPool has a lock for each kind of shared data");

CurlPool::CurlPool() {
    if (!curl_ready()) return;
    CURLSH *share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share_ = share;
}

CurlPool::~CurlPool() {
    for (void *multi : idle_multis_) curl_multi_cleanup(static_cast<CURLM *>(multi));
    if (share_) curl_share_cleanup(static_cast<CURLSH *>(share_));
}

std::string CurlPool::take_body() {
    tarvex::MutexLock lock(idle_mutex_);
    if (kept_bodies_.empty()) return {};
    std::string body = std::move(kept_bodies_.back());
    kept_bodies_.pop_back();
    return body;
}

void CurlPool::give_body(std::string &&body) {
    body.clear();
    if (body.capacity() > kKeptBodyBytes) return;
    tarvex::MutexLock lock(idle_mutex_);
    if (kept_bodies_.size() >= kKeptBodies) return;
    try {
        kept_bodies_.push_back(std::move(body));
    } catch (...) {
        // No room to keep it: it is freed with the caller's string.
    }
}

void CurlPool::lock(int data) {
    locks_[data % kLockKinds].lock();
}

void CurlPool::unlock(int data) {
    locks_[data % kLockKinds].unlock();
}

void *CurlPool::take() {
    if (!share_) return nullptr;
    CURL *handle = curl_easy_init();
    if (handle) curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH *>(share_));
    return handle;
}

void CurlPool::give(void *handle) {
    curl_easy_cleanup(static_cast<CURL *>(handle));
}

void *CurlPool::take_multi() {
    {
        tarvex::MutexLock lock(idle_mutex_);
        if (!idle_multis_.empty()) {
            void *multi = idle_multis_.back();
            idle_multis_.pop_back();
            return multi;
        }
    }
    return curl_multi_init();
}

void CurlPool::give_multi(void *multi) {
    {
        tarvex::MutexLock lock(idle_mutex_);
        if (idle_multis_.size() < kIdleMultis) {
            try {
                idle_multis_.push_back(multi);
                return;
            } catch (...) {
                // No room to keep it: clean it up below.
            }
        }
    }
    curl_multi_cleanup(static_cast<CURLM *>(multi));
}

}  // namespace gs3
