// A large get read past libcurl's receive buffer (direct_get.h). libcurl's own
// transfers land every body byte in its buffer and then hand it over, which for
// object data is one copy more than the bytes need: here the connection is
// libcurl's (CONNECT_ONLY), the request is written and the answer read with
// curl_easy_send and curl_easy_recv, and the body is read into the sink's own
// memory. Whatever this reader does not take on (a redirect, a body without a
// Content-Length) goes back to the usual path before a byte reaches the sink.
#include "direct_get.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "answers.h"

namespace gs3 {

namespace {

// Below this a get keeps to the kept-alive connections of libcurl's: a
// connection of its own costs a handshake that a short body does not repay.
constexpr uint64_t kDirectMinBytes = 4u << 20;
constexpr size_t kHeadReadBytes = 16u << 10;              // one read while the head comes
constexpr size_t kScratchBytes = GS3_MAX_CALLBACK_PIECE;  // body bytes that the sink has no landing for
constexpr int kWaitSliceMilliseconds = 1000;              // the longest wait between two looks at the clock

using Clock = std::chrono::steady_clock;

// libcurl's low-speed rule for object data: fewer than kMinDataBytesPerSecond
// on average over a whole stall time-out fails the exchange.
class RateWatch {
public:
    explicit RateWatch(uint32_t seconds) : seconds_(seconds) {}

    void moved(size_t bytes) {
        bytes_ += bytes;
    }
    // False once a whole window went by below the rate.
    bool ok() {
        if (seconds_ == 0) return true;
        const auto now = Clock::now();
        if (now - start_ < std::chrono::seconds(seconds_)) return true;
        if (bytes_ < static_cast<uint64_t>(kMinDataBytesPerSecond) * seconds_) return false;
        start_ = now;
        bytes_ = 0;
        return true;
    }
    // How long to wait for the socket before looking at the window again.
    int wait_milliseconds() const {
        if (seconds_ == 0) return kWaitSliceMilliseconds;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              start_ + std::chrono::seconds(seconds_) - Clock::now())
                              .count();
        return static_cast<int>(std::clamp<long long>(left + 1, 1, kWaitSliceMilliseconds));
    }

private:
    uint32_t seconds_;
    Clock::time_point start_ = Clock::now();
    uint64_t bytes_ = 0;
};

// "host:port" of "scheme://host:port", as libcurl would send it in Host.
std::string authority_of(const std::string &base) {
    const size_t scheme_end = base.find("://");
    return scheme_end == std::string::npos ? base : base.substr(scheme_end + 3);
}

// The status line and header lines of an answer, without the blank line that
// ends them. False when the status line is not HTTP/1.x's or a line is folded.
bool parse_head(std::string_view head, long &status, std::multimap<std::string, std::string> &headers) {
    headers.clear();
    const size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view first = head.substr(0, line_end);
    if (first.size() < 12 || first.compare(0, 7, "HTTP/1.") != 0 || first[8] != ' ' ||
        (first.size() > 12 && first[12] != ' '))
        return false;
    status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (first[i] < '0' || first[i] > '9') return false;
        status = status * 10 + (first[i] - '0');
    }
    for (size_t at = line_end + 2; at < head.size();) {
        const size_t end = std::min(head.find("\r\n", at), head.size());
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') return false;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.emplace(lower_case(trim_blanks(std::string(line.substr(0, colon)))),
                        trim_blanks(std::string(line.substr(colon + 1))));
    }
    return true;
}

// The answer's one Content-Length; nullopt when there is none, or when there
// are several that disagree or one that is no number (`bad`).
std::optional<uint64_t> content_length(const std::multimap<std::string, std::string> &headers, bool &bad) {
    bad = false;
    std::optional<uint64_t> length;
    const auto [begin, end] = headers.equal_range("content-length");
    for (auto it = begin; it != end; ++it) {
        const std::optional<uint64_t> one = answers_number(it->second);
        if (!one || (length && *length != *one)) {
            bad = true;
            return std::nullopt;
        }
        length = one;
    }
    return length;
}

// One get on one connect-only handle of libcurl's.
class Reader {
public:
    Reader(CurlPool &pool, const ExchangeSettings &settings, Exchange &x, std::string &why, gs3_error_code &failure)
        : pool_(pool),
          settings_(settings),
          x_(x),
          why_(why),
          failure_(failure),
          handle_(static_cast<CURL *>(pool.take())),
          watch_(settings.stall_timeout) {
        failure_ = GS3_ERROR_REQUEST_FAILED;
    }
    ~Reader() {
        if (handle_) pool_.give(handle_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    DirectGet run(const std::string &request) {
        if (!handle_) {
            failure_ = GS3_ERROR_CURL_HANDLE;
            return fail("libcurl could not make a handle");
        }
        if (!connect() || !send_all(request)) return DirectGet::Failed;
        std::string head;
        if (!read_head(head)) return DirectGet::Failed;
        if (x_.status >= 300 && x_.status < 400) return DirectGet::NotServed;
        bool bad = false;
        const std::optional<uint64_t> length = content_length(x_.headers, bad);
        if (bad) return fail("The appliance's answer has an unusable Content-Length");
        const bool chunked = x_.headers.count("transfer-encoding") > 0;
        const bool success = x_.status >= 200 && x_.status < 300;
        if (success && (chunked || !length)) return DirectGet::NotServed;
        if (!success) return read_error_body(chunked ? std::nullopt : length);
        return read_body(*length);
    }

private:
    DirectGet fail(std::string why) {
        why_ = std::move(why);
        return DirectGet::Failed;
    }
    bool failed(std::string why) {
        fail(std::move(why));
        return false;
    }

    bool connect() {
        char error[CURL_ERROR_SIZE] = "";
        const std::string url = settings_.base + "/";
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
        exchange_connection_options(handle_, settings_);
        // curl_easy_recv reads no more than this at a time.
        curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, static_cast<long>(GS3_MAX_CALLBACK_PIECE));
        const CURLcode code = curl_easy_perform(handle_);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
        if (code != CURLE_OK) return failed(exchange_curl_failure(settings_, code, error));
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(handle_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
            return failed("libcurl made no connection to " + settings_.base);
        socket_ = socket;
        return true;
    }

    // Waits for the socket while the data keeps its rate; false on a stall.
    bool wait(short events) {
        if (!watch_.ok()) return failed(exchange_slow_data(settings_));
        pollfd ready{socket_, events, 0};
        poll(&ready, 1, watch_.wait_milliseconds());
        return true;
    }

    bool send_all(const std::string &request) {
        for (size_t at = 0; at < request.size();) {
            size_t sent = 0;
            const CURLcode code = curl_easy_send(handle_, request.data() + at, request.size() - at, &sent);
            if (code == CURLE_AGAIN) {
                if (!wait(POLLOUT)) return false;
                continue;
            }
            if (code != CURLE_OK) return failed(exchange_curl_failure(settings_, code, ""));
            at += sent;
        }
        return true;
    }

    // Reads at most `room` bytes into `into`; `got` is 0 once the appliance closed.
    bool receive(char *into, size_t room, size_t &got) {
        for (;;) {
            got = 0;
            const CURLcode code = curl_easy_recv(handle_, into, room, &got);
            if (code == CURLE_OK) {
                watch_.moved(got);
                return true;
            }
            if (code != CURLE_AGAIN) return failed(exchange_curl_failure(settings_, code, ""));
            if (!wait(POLLIN)) return false;
        }
    }

    // The answer's head, past any 1xx answers; what came after it stays in early_.
    bool read_head(std::string &head) {
        for (;;) {
            const size_t end = early_.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = early_.substr(0, end);
                early_.erase(0, end + 4);
                if (!parse_head(head, x_.status, x_.headers))
                    return failed("The appliance's answer does not begin as an HTTP answer");
                if (x_.status >= 200) return true;
                continue;
            }
            if (early_.size() > kMaxHeaderBytes) return too_large();
            const size_t had = early_.size();
            early_.resize(had + kHeadReadBytes);
            size_t got = 0;
            if (!receive(early_.data() + had, kHeadReadBytes, got)) return false;
            early_.resize(had + got);
            if (got == 0) return failed("The appliance closed the connection before its answer");
        }
    }

    bool too_large() {
        failure_ = GS3_ERROR_INVALID_XML;
        return failed("The appliance's answer is larger than this library accepts");
    }
    DirectGet too_large_answer() {
        too_large();
        return DirectGet::Failed;
    }

    // An error answer's body into x.body, as long as the length says or the
    // connection lasts, within the limit for error bodies.
    DirectGet read_error_body(std::optional<uint64_t> length) {
        const uint64_t wanted = length.value_or(UINT64_MAX);
        if (length && *length > kMaxErrorBytes) return too_large_answer();
        x_.body = early_.substr(0, std::min<uint64_t>(early_.size(), wanted));
        char piece[kHeadReadBytes];
        while (x_.body.size() < wanted) {
            size_t got = 0;
            const size_t room = std::min<uint64_t>(sizeof piece, wanted - x_.body.size());
            if (!receive(piece, room, got)) return DirectGet::Failed;
            if (got == 0) break;
            if (x_.body.size() + got > kMaxErrorBytes) return too_large_answer();
            x_.body.append(piece, got);
        }
        if (length && x_.body.size() < *length) return ended_early(x_.body.size(), *length);
        return DirectGet::Answered;
    }

    DirectGet ended_early(uint64_t got, uint64_t length) {
        return fail("The answer ended after " + std::to_string(got) + " of " + std::to_string(length) + " bytes");
    }

    // Where the next body bytes go: the sink's memory, or a scratch buffer;
    // never more than a callback piece at a time.
    char *landing(size_t &room) {
        if (char *memory = sink_->landing(room)) {
            room = std::min(room, GS3_MAX_CALLBACK_PIECE);
            return memory;
        }
        if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
        room = kScratchBytes;
        return scratch_.get();
    }

    DirectGet read_body(uint64_t length) {
        sink_ = static_cast<ScratchSink *>(x_.sink);
        uint64_t taken = std::min<uint64_t>(early_.size(), length);
        if (taken > 0 && !sink_->take(early_.data(), taken)) return fail("The write callback aborted the download");
        while (taken < length) {
            size_t room = 0;
            char *into = landing(room);
            room = std::min<uint64_t>(room, length - taken);
            size_t got = 0;
            if (!receive(into, room, got)) return DirectGet::Failed;
            if (got == 0) return ended_early(taken, length);
            if (!sink_->take(into, got)) return fail("The write callback aborted the download");
            taken += got;
        }
        return DirectGet::Answered;
    }

    CurlPool &pool_;
    const ExchangeSettings &settings_;
    Exchange &x_;
    std::string &why_;
    gs3_error_code &failure_;
    CURL *handle_;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    RateWatch watch_;
    std::string early_;  // bytes read past the end of the head
    ScratchSink *sink_ = nullptr;
    std::unique_ptr<char[]> scratch_;
};

std::string request_text(const ExchangeSettings &settings, const granary::Credentials &who, const Exchange &x) {
    const SignedRequest signed_request = exchange_signed_request(settings, x);
    return "GET " + settings.base_path + render(x.target, true) + " HTTP/1.1\r\nHost: " + authority_of(settings.base) +
           "\r\nDate: " + signed_request.date +
           "\r\nAuthorization: " + signing_authorization(who.access_id, who.secret_key, signed_request) +
           "\r\nConnection: close\r\n\r\n";
}

}  // namespace

bool direct_get_suits(const ExchangeSettings &settings, const Exchange &x) {
    const auto *sink = dynamic_cast<const ScratchSink *>(x.sink);
    return sink && sink->lands() && std::string_view(x.method) == "GET" && x.answer_length >= kDirectMinBytes &&
           x.amz_headers.empty() && !x.body_text && !x.source && settings.proxy.empty();
}

DirectGet direct_get(CurlPool &pool, const ExchangeSettings &settings, const granary::Credentials &who, Exchange &x,
                     std::string &why, gs3_error_code &failure) {
    const std::string request = request_text(settings, who, x);
    Reader reader(pool, settings, x, why, failure);
    const DirectGet outcome = reader.run(request);
    if (outcome == DirectGet::NotServed) {
        x.status = 0;
        x.headers.clear();
        x.body.clear();
    }
    return outcome;
}

}  // namespace gs3
