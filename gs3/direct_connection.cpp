/*
 * Runs one HTTP/1.1 exchange over a socket that libcurl only connects. connect opens the socket,
 * request_text builds the signed head, the send methods write it and the body, read_head collects
 * and parses the answer's head, and answer_length and read_error_body read what follows. Every
 * wait goes through wait, which polls in slices of at most a second and ends the exchange once
 * RateWatch finds too little data moved in a window. A failure stores its message in the caller's
 * why and returns false. failure_ starts as a request failure and changes only for a missing
 * handle or an oversized answer.
 */
#include "direct_connection.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <string_view>

#include "answers.h"

namespace gs3 {

namespace {

constexpr size_t kHeadReadBytes = 16u << 10;  // one read while the head comes
// A wait with no stall timeout, or with a long window, still returns at least once a second.
constexpr int kWaitSliceMilliseconds = 1000;  // the longest wait between two looks at the clock

// "host:port" of "scheme://host:port", as libcurl would send it in Host.
std::string authority_of(const std::string &base) {
    const size_t scheme_end = base.find("://");
    return scheme_end == std::string::npos ? base : base.substr(scheme_end + 3);
}

// The status line and header lines of an answer, without the blank line that
// ends them. False when the status line is not HTTP/1.x's or a line is folded.
bool parse_head(std::string_view head, long &status, std::multimap<std::string, std::string> &headers) {
    // Clearing first means a later head, read after a 1xx answer, replaces the earlier head's
    // headers instead of adding to them.
    headers.clear();
    const size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view first = head.substr(0, line_end);
    // The line needs HTTP/1., one more character, a space and three characters, so "HTTP/1.1 200"
    // (12 bytes) passes; only a space may follow the code, so "HTTP/1.1 2000" fails.
    if (first.size() < 12 || first.compare(0, 7, "HTTP/1.") != 0 || first[8] != ' ' ||
        (first.size() > 12 && first[12] != ' '))
        return false;
    status = 0;
    // Digits accumulate left to right: "404" gives ((0*10+4)*10+0)*10+4 = 404.
    for (size_t i = 9; i < 12; ++i) {
        if (first[i] < '0' || first[i] > '9') return false;
        status = status * 10 + (first[i] - '0');
    }
    // A head with no CRLF makes line_end its size, so at starts past the end and no header line is
    // read.
    for (size_t at = line_end + 2; at < head.size();) {
        const size_t end = std::min(head.find("\r\n", at), head.size());
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (line.empty()) continue;
        // A line starting with a blank continues the previous header (folding), and the whole head
        // is rejected rather than joined.
        if (line.front() == ' ' || line.front() == '\t') return false;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The multimap keeps repeated names; keys pass through lower_case, and answer_length looks
        // them up as content-length.
        headers.emplace(lower_case(trim_blanks(std::string(line.substr(0, colon)))),
                        trim_blanks(std::string(line.substr(colon + 1))));
    }
    return true;
}

}  // namespace

// The rate is judged once per window: before seconds_ have passed it passes; at the end, fewer
// than kMinDataBytesPerSecond times seconds_ bytes fails, otherwise a new window starts at zero
// bytes.
bool RateWatch::ok() {
    if (seconds_ == 0) return true;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(seconds_)) return true;
    if (bytes_ < static_cast<uint64_t>(kMinDataBytesPerSecond) * seconds_) return false;
    start_ = now;
    bytes_ = 0;
    return true;
}

int RateWatch::wait_milliseconds() const {
    if (seconds_ == 0) return kWaitSliceMilliseconds;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start_ + std::chrono::seconds(seconds_) - Clock::now())
            .count();
    // Time left in the window plus one millisecond, clamped to 1..1000, so a poll wakes just after
    // the window ends: 2500 ms left gives 1000, 0 or less gives 1.
    return static_cast<int>(std::clamp<long long>(left + 1, 1, kWaitSliceMilliseconds));
}

DirectConnection::DirectConnection(CurlPool &pool, const ExchangeSettings &settings, Exchange &x, std::string &why,
                                   gs3_error_code &failure)
    : pool_(pool),
      settings_(settings),
      x_(x),
      why_(why),
      failure_(failure),
      handle_(pool.take()),
      watch_(settings.stall_timeout) {
    // Set before any step runs, so a failure given no code of its own reports a failed request.
    failure_ = GS3_ERROR_REQUEST_FAILED;
}

DirectConnection::~DirectConnection() {
    // The handle goes back to the pool for reuse rather than being cleaned up here.
    if (handle_) pool_.give(handle_);
}

std::string DirectConnection::request_text(const granary::Credentials &who, const std::string &more_lines) const {
    SignedRequest signed_request = exchange_signed_request(settings_, x_);
    std::string amz_lines;
    for (const auto &[name, value] : x_.amz_headers) {
        // Repeated x-amz names are joined with commas, each value trimmed, for signing, while the
        // request itself carries every value as given on its own line.
        std::string &joined = signed_request.amz_headers[name];
        joined += (joined.empty() ? "" : ",") + trim_blanks(value);
        amz_lines += name + ": " + value + "\r\n";
    }
    return std::string(x_.method) + " " + settings_.base_path + render(x_.target, true) +
           " HTTP/1.1\r\nHost: " + authority_of(settings_.base) + "\r\n" + amz_lines + "Date: " + signed_request.date +
           "\r\nAuthorization: " + signing_authorization(who.access_id, who.secret_key, signed_request) + "\r\n" +
           more_lines + "Connection: close\r\n\r\n";
}

bool DirectConnection::failed(std::string why) {
    why_ = std::move(why);
    return false;
}

bool DirectConnection::ended_early(uint64_t got, uint64_t length) {
    return failed("The answer ended after " + std::to_string(got) + " of " + std::to_string(length) + " bytes");
}

bool DirectConnection::too_large() {
    // Only this failure changes the code to invalid XML; other failures keep the code already set.
    failure_ = GS3_ERROR_INVALID_XML;
    return failed("The appliance's answer is larger than this library accepts");
}

bool DirectConnection::connect() {
    CURL *handle = static_cast<CURL *>(handle_);
    if (!handle) {
        failure_ = GS3_ERROR_CURL_HANDLE;
        return failed("libcurl could not make a handle");
    }
    char error[CURL_ERROR_SIZE] = "";
    const std::string url = settings_.base + "/";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Connect-only makes curl_easy_perform stop once the connection is set up, leaving the socket
    // for curl_easy_send and curl_easy_recv.
    curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    exchange_connection_options(handle, settings_);
    // curl_easy_recv reads no more than this at a time.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(GS3_MAX_CALLBACK_PIECE));
    const CURLcode code = curl_easy_perform(handle);
    // The error buffer lives on this stack frame, so it is detached before the function returns.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) return failed(exchange_curl_failure(settings_, code, error));
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return failed("libcurl made no connection to " + settings_.base);
    socket_ = socket;
    return true;
}

bool DirectConnection::wait(short events, short &revents) {
    revents = 0;
    // The rate check runs before every poll, so a stall is caught within one slice of its window's
    // end.
    if (!watch_.ok()) return failed(exchange_slow_data(settings_));
    pollfd ready{socket_, events, 0};
    // A poll timeout or error leaves revents 0 and still returns true; the caller then retries its
    // send or read.
    if (poll(&ready, 1, watch_.wait_milliseconds()) > 0) revents = ready.revents;
    return true;
}

bool DirectConnection::send_all(const char *data, size_t size) {
    for (size_t at = 0; at < size;) {
        size_t sent = 0;
        const CURLcode code = curl_easy_send(static_cast<CURL *>(handle_), data + at, size - at, &sent);
        short revents = 0;
        // CURLE_AGAIN means the socket takes nothing now; the same offset is sent again once poll
        // reports room or its slice ends.
        if (code == CURLE_AGAIN) {
            if (!wait(POLLOUT, revents)) return false;
            continue;
        }
        if (code != CURLE_OK) return failed(exchange_curl_failure(settings_, code, ""));
        at += sent;
    }
    return true;
}

// Sends what the socket takes at once. When the appliance has bytes to read instead, those are
// kept in early_ for read_head and answered tells the caller to stop sending the body.
bool DirectConnection::send_some(const char *data, size_t size, size_t &sent, bool &answered) {
    answered = false;
    CURL *handle = static_cast<CURL *>(handle_);
    for (;;) {
        sent = 0;
        const CURLcode code = curl_easy_send(handle, data, size, &sent);
        if (code == CURLE_OK) {
            watch_.moved(sent);
            return true;
        }
        if (code != CURLE_AGAIN) return failed(exchange_curl_failure(settings_, code, ""));
        short revents = 0;
        if (!wait(POLLOUT | POLLIN, revents)) return false;
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Bytes to read before the body is all sent: the answer began (the
        // appliance refused the request, or is about to close the connection),
        // or TLS has a message of its own (a session ticket), which the read
        // takes in and which is no answer.
        char piece[kHeadReadBytes];
        size_t got = 0;
        const CURLcode read = curl_easy_recv(handle, piece, sizeof piece, &got);
        if (read == CURLE_AGAIN) continue;
        if (read != CURLE_OK) return failed(exchange_curl_failure(settings_, read, ""));
        early_.append(piece, got);
        // answered is set even when got is 0, which curl_easy_recv gives for a closed connection.
        answered = true;
        return true;
    }
}

// True with got 0 means the appliance closed the connection; callers take it as the end of data.
bool DirectConnection::receive(char *into, size_t room, size_t &got) {
    for (;;) {
        got = 0;
        const CURLcode code = curl_easy_recv(static_cast<CURL *>(handle_), into, room, &got);
        if (code == CURLE_OK) {
            watch_.moved(got);
            return true;
        }
        if (code != CURLE_AGAIN) return failed(exchange_curl_failure(settings_, code, ""));
        short revents = 0;
        if (!wait(POLLIN, revents)) return false;
    }
}

bool DirectConnection::read_head() {
    for (;;) {
        // Bytes already kept by send_some are searched before any new read.
        const size_t end = early_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string head = early_.substr(0, end);
            // The head and its blank line are removed, so early_ then holds the first bytes of the
            // body.
            early_.erase(0, end + 4);
            if (!parse_head(head, x_.status, x_.headers))
                return failed("The appliance's answer does not begin as an HTTP answer");
            // A 1xx answer such as 100 Continue is skipped, and the loop looks for the next head
            // in what remains.
            if (x_.status >= 200) return true;
            continue;
        }
        // The limit is checked before each read, so early_ may pass kMaxHeaderBytes by one read of
        // 16384 bytes before this fails.
        if (early_.size() > kMaxHeaderBytes) return too_large();
        const size_t had = early_.size();
        early_.resize(had + kHeadReadBytes);
        size_t got = 0;
        if (!receive(early_.data() + had, kHeadReadBytes, got)) return false;
        // The string is grown by a whole read, received into directly, then cut back to what
        // arrived.
        early_.resize(had + got);
        if (got == 0) return failed("The appliance closed the connection before its answer");
    }
}

bool DirectConnection::read_error_body(std::optional<uint64_t> length) {
    // Without a Content-Length the body runs until the close; a declared length over
    // kMaxErrorBytes fails before any read.
    const uint64_t wanted = length.value_or(UINT64_MAX);
    if (length && *length > kMaxErrorBytes) return too_large();
    // Body bytes that came with the head count first, cut to the declared length.
    x_.body = early_.substr(0, std::min<uint64_t>(early_.size(), wanted));
    char piece[kHeadReadBytes];
    while (x_.body.size() < wanted) {
        size_t got = 0;
        // Each read asks for no more than the rest of the declared length, so no bytes past it are
        // consumed.
        const size_t room = std::min<uint64_t>(sizeof piece, wanted - x_.body.size());
        if (!receive(piece, room, got)) return false;
        if (got == 0) break;
        // Without a length this is the only cap: a body growing past 1048576 bytes fails.
        if (x_.body.size() + got > kMaxErrorBytes) return too_large();
        x_.body.append(piece, got);
    }
    // A close before the declared length fails; with no length, a close is the normal end.
    if (length && x_.body.size() < *length) return ended_early(x_.body.size(), *length);
    return true;
}

bool DirectConnection::answer_length(std::optional<uint64_t> &length) {
    length.reset();
    const auto [begin, end] = x_.headers.equal_range("content-length");
    for (auto it = begin; it != end; ++it) {
        const std::optional<uint64_t> one = answers_number(it->second);
        // Repeated Content-Length headers must agree: 42 and 42 give 42, 42 and 43 fail; with no
        // header, length stays empty and the result is true.
        if (!one || (length && *length != *one)) {
            length.reset();
            return failed("The appliance's answer has an unusable Content-Length");
        }
        length = one;
    }
    return true;
}

}  // namespace gs3
