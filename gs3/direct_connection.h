// A connection of one long get or put's own, past libcurl's buffers: libcurl
// makes the connection and its TLS (CONNECT_ONLY); the request goes out and
// the answer comes in through curl_easy_send and curl_easy_recv, so that body
// bytes move between the socket and the caller's own memory without a copy in
// between. direct_get.cpp and direct_put.cpp use it.
#ifndef GS3_DIRECT_CONNECTION_H
#define GS3_DIRECT_CONNECTION_H

#include <chrono>
#include <optional>
#include <string>

#include "exchange.h"

namespace gs3 {

// Below this a get or put keeps to the kept-alive connections of libcurl's: a
// connection of its own costs a handshake that a short body does not repay.
inline constexpr uint64_t kDirectMinBytes = 4u << 20;
// Body bytes that the caller offers no memory for pass through a buffer this large.
inline constexpr size_t kDirectScratchBytes = GS3_MAX_CALLBACK_PIECE;

// libcurl's low-speed rule for object data: fewer than kMinDataBytesPerSecond
// on average over a whole stall time-out fails the exchange.
class RateWatch {
public:
    explicit RateWatch(uint32_t seconds) : seconds_(seconds) {}

    void moved(size_t bytes) {
        bytes_ += bytes;
    }
    // False once a whole window went by below the rate.
    bool ok();
    // How long to wait for the socket before looking at the window again.
    int wait_milliseconds() const;

private:
    using Clock = std::chrono::steady_clock;
    uint32_t seconds_;
    Clock::time_point start_ = Clock::now();
    uint64_t bytes_ = 0;
};

// One exchange on one connect-only handle of the pool's, closed at the end.
// The failing calls return false with `why` (and `failure`, the library's code
// for it) set.
class DirectConnection {
public:
    DirectConnection(CurlPool &pool, const ExchangeSettings &settings, Exchange &x, std::string &why,
                     gs3_error_code &failure);
    ~DirectConnection();
    DirectConnection(const DirectConnection &) = delete;
    DirectConnection &operator=(const DirectConnection &) = delete;

    // The signed request's text for x: its line, its header lines (the x-amz-
    // ones, Date, Authorization, then `more_lines`, each ending in CRLF, then
    // "Connection: close") and the blank line. x's x-amz- values hold no line break.
    std::string request_text(const granary::Credentials &who, const std::string &more_lines) const;

    bool connect();
    bool send_all(const char *data, size_t size);
    // Sends what the socket takes now, at least one byte; `answered` tells that
    // the appliance's answer began to come instead (nothing was sent then).
    bool send_some(const char *data, size_t size, size_t &sent, bool &answered);
    // Reads at most `room` bytes into `into`; `got` is 0 once the appliance closed.
    bool receive(char *into, size_t room, size_t &got);
    // The answer's status and headers into x, past any 1xx answers; what came
    // after the head stays in early().
    bool read_head();
    // An error answer's body into x.body, as long as the length says or the
    // connection lasts, within the limit for error bodies.
    bool read_error_body(std::optional<uint64_t> length);
    // The answer's one Content-Length; nullopt when there is none. False when
    // there are several that disagree or one that is no number.
    bool answer_length(std::optional<uint64_t> &length);

    std::string &early() {
        return early_;
    }
    void moved(size_t bytes) {
        watch_.moved(bytes);
    }

    bool failed(std::string why);
    bool ended_early(uint64_t got, uint64_t length);
    bool too_large();

private:
    // Waits for the socket while the data keeps its rate; false on a stall.
    // `revents` tells what it became ready for (0: the wait timed out).
    bool wait(short events, short &revents);

    CurlPool &pool_;
    const ExchangeSettings &settings_;
    Exchange &x_;
    std::string &why_;
    gs3_error_code &failure_;
    void *handle_;  // CURL *, the pool's
    int socket_ = -1;
    RateWatch watch_;
    std::string early_;  // bytes read past the end of the head
};

}  // namespace gs3

#endif
