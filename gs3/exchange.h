// One HTTP exchange with the appliance over libcurl: the signed request goes
// out, the answer's status, headers and body come back within named limits.
#ifndef GS3_EXCHANGE_H
#define GS3_EXCHANGE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "signing.h"

namespace gs3 {

// Where and how a client's exchanges go; the same for all its requests.
struct ExchangeSettings {
    std::string base;       // scheme, host and port
    std::string base_path;  // the endpoint's path, without a trailing "/"
    uint64_t max_redirects = 0;
    std::string proxy;             // empty: none
    std::string ca_file;           // the authorities an https endpoint's certificate must chain to; empty: the system's
    uint32_t stall_timeout = 0;    // seconds without a byte moved; 0: none
    uint32_t request_timeout = 0;  // seconds for a bounded request without a data body; 0: none
};

struct Exchange {
    // The request.
    const char *method = "GET";
    Target target;
    std::vector<std::pair<std::string, std::string>> amz_headers;  // x-amz-*, names lower case
    const std::string *body_text = nullptr;                        // a body held in memory
    granary::BodySource *source = nullptr;                         // or pulled from the caller
    uint64_t body_length = 0;
    granary::BodySink *sink = nullptr;  // a successful answer's body goes here
    uint64_t answer_length = 0;         // a get's body length as its request names it; 0: not named
    // False for work whose length no limit can foresee (a recursive delete, a
    // forced bucket delete, a cancel, a new job): no deadline, and the appliance
    // may be silent while it works between the request and its answer.
    bool bounded = true;

    // The answer.
    long status = 0;
    std::multimap<std::string, std::string> headers;  // names lower case
    std::string body;                                 // unless it went to the sink
};

inline constexpr size_t kMaxHeaderBytes = 1u << 20;  // all header lines of an answer
// Object data must move at least this fast, on average, within every stall
// time-out: a body that trickles a byte at a time would hold a transfer without end.
inline constexpr long kMinDataBytesPerSecond = 1024;

// The options of how a libcurl handle (a CURL *) connects to the appliance:
// the connect time-out, TCP keep-alive and no delay, no signals, the
// authorities an https endpoint's certificate must chain to.
void exchange_connection_options(void *handle, const ExchangeSettings &settings);
// Why object data failed the stall time-out of `settings`.
std::string exchange_slow_data(const ExchangeSettings &settings);
// Why libcurl could not make or use the connection: its code, and its error
// buffer's text when it has one.
std::string exchange_curl_failure(const ExchangeSettings &settings, int code, const char *error);

// What the signature of the request covers, without its x-amz- headers.
SignedRequest exchange_signed_request(const ExchangeSettings &settings, const Exchange &exchange);

// Sends the request and collects the answer. False when no answer came, with
// `why` and the library's error code for it in `failure`.
bool exchange_perform(CurlPool &pool, const ExchangeSettings &settings, const granary::Credentials &who,
                      Exchange &exchange, std::string &why, gs3_error_code &failure);

}  // namespace gs3

#endif
