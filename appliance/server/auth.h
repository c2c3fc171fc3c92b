// Request signatures the appliance accepts: S3's HMAC-SHA1 (version 2) and
// AWS4-HMAC-SHA256 (version 4) in the Authorization header.
#ifndef GRANARY_SERVER_AUTH_H
#define GRANARY_SERVER_AUTH_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace granary::server {

// What the signature check needs of a request, as it arrived.
struct SignedRequest {
    std::string method;
    std::string raw_path;                                    // still percent-encoded, without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in arrival order
    std::multimap<std::string, std::string> headers;         // names lower case
    std::time_t now = 0;
};

// The outcome of reading a request's Authorization: either the caller's
// access ID and a check of the signature against a secret key, or a refusal.
struct Signature {
    std::string access_id;
    std::function<bool(const std::string &secret_key)> matches;
    // Version 4 with a payload hash: the body's SHA-256 must be this (lower-case hex).
    std::optional<std::string> payload_sha256;
    int status = 0;  // non-zero: refused before any user is looked up
    std::string code;
    std::string message;
};

Signature read_signature(const SignedRequest &request);

// Helpers shared with the server's body checks.
std::string sha256_hex(const std::string &data);
std::string hex(const unsigned char *bytes, size_t size);

// The query parameters that version 2 signs, beside the path.
bool signed_subresource(const std::string &name);

}  // namespace granary::server

#endif
