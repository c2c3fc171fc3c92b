/*
 * Turns a request's Authorization header into a Signature. read_signature picks version 2 or
 * version 4 by the header's prefix, checks the date and the header's shape, and builds the text
 * the client must have signed. It returns a matches function that recomputes the HMAC from a
 * secret the caller looks up later. Because clients form that text in more than one way, each
 * version keeps several candidate texts and matches accepts any of them. HMACs go through a
 * per-thread HmacState that reuses one OpenSSL context while the digest and key stay the same.
 */
#include "auth.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "percent.h"

namespace granary::server {

namespace {

// Requests dated more than 900 seconds either side of now are refused; exactly 900 seconds off
// still passes, since skewed uses strict comparisons.
constexpr std::time_t kAllowedSkew = 15 * 60;
// Used as the payload hash in the canonical request when x-amz-content-sha256 is absent and
// Content-Length is 0 or missing.
constexpr const char *kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The HMAC state of the key a thread used last. A client signs every request
// with the same secret, so most signatures are checked without looking the
// algorithm up or setting the key up again.
class HmacState {
public:
    HmacState() = default;
    HmacState(const HmacState &) = delete;
    HmacState &operator=(const HmacState &) = delete;
    ~HmacState() {
        EVP_MAC_CTX_free(context_);
    }

    // A context ready for the data under `key` with `md`; null when OpenSSL fails.
    EVP_MAC_CTX *ready(const EVP_MD *md, const std::string &key) {
        // Same digest and key as last time: EVP_MAC_init with a null key restarts the existing
        // context under the key it already holds.
        if (context_ && md == md_ && key == key_)
            return EVP_MAC_init(context_, nullptr, 0, nullptr) ? context_ : nullptr;
        EVP_MAC_CTX_free(context_);
        context_ = nullptr;
        md_ = nullptr;
        // Fetched once, on the first call in any thread, and then shared; a failed fetch stays
        // null, and every later call then returns null.
        static EVP_MAC *const method = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // kept for the process's life
        EVP_MAC_CTX *fresh = method ? EVP_MAC_CTX_new(method) : nullptr;
        if (!fresh) return nullptr;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(md)), 0),
            OSSL_PARAM_construct_end()};
        // Only a context that initialised successfully is cached, so after a failure the next call
        // starts over.
        if (!EVP_MAC_init(fresh, reinterpret_cast<const unsigned char *>(key.data()), key.size(), params)) {
            EVP_MAC_CTX_free(fresh);
            return nullptr;
        }
        context_ = fresh;
        md_ = md;
        key_ = key;
        return context_;
    }

private:
    EVP_MAC_CTX *context_ = nullptr;  // owned
    const EVP_MD *md_ = nullptr;
    std::string key_;
};

std::string hmac(const EVP_MD *md, const std::string &key, const std::string &data) {
    // One state per thread, so contexts are never shared between threads and need no lock.
    thread_local HmacState state;
    EVP_MAC_CTX *context = state.ready(md, key);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t size = 0;
    if (!context || !EVP_MAC_update(context, reinterpret_cast<const unsigned char *>(data.data()), data.size()) ||
        !EVP_MAC_final(context, out, &size, sizeof out))
        return {};
    return std::string(reinterpret_cast<const char *>(out), size);
}

std::string base64(const std::string &bytes) {
    // Room for 4 characters per started group of 3 bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes: a 20-byte SHA-1 MAC gets 29, and n = 28 trims the NUL off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Constant-time comparison, so that timing tells nothing about the expected signature.
bool same(const std::string &a, const std::string &b) {
    // Only the length can show in timing; for equal lengths every byte is compared.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string trim(const std::string &text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> header(const SignedRequest &request, const std::string &name) {
    auto it = request.headers.find(name);
    if (it == request.headers.end()) return std::nullopt;
    return it->second;
}

Signature refusal(int status, const std::string &code, const std::string &message) {
    Signature s;
    s.status = status;
    s.code = code;
    s.message = message;
    return s;
}

// "Sun, 13 Dec 2026 05:00:00 GMT", or with a numeric zone such as "+0500"; any other zone is refused.
bool parse_http_date(const std::string &text, std::time_t &out) {
    std::tm tm{};
    // Parses the fixed part; whatever follows is the zone, trimmed of spaces and checked below.
    const char *end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (!end) return false;
    std::string zone = end;
    while (!zone.empty() && zone.front() == ' ') zone.erase(0, 1);
    while (!zone.empty() && zone.back() == ' ') zone.pop_back();
    long offset = 0;
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
        zone.find_first_not_of("0123456789", 1) == std::string::npos) {
        const long hours = std::stol(zone.substr(1, 2)), minutes = std::stol(zone.substr(3, 2));
        if (hours > 23 || minutes > 59) return false;
        // Example: +0530 gives 19800 seconds, which are subtracted from the local time to reach
        // UTC; -0200 adds 7200.
        offset = (zone[0] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
    } else if (zone != "GMT" && zone != "UTC" && zone != "UT" && zone != "Z") {
        return false;
    }
    out = timegm(&tm) - offset;
    return true;
}

bool parse_amz_date(const std::string &text, std::time_t &out) {
    std::tm tm{};
    const char *end = strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    // The text must end right after the Z, so trailing characters are refused.
    if (!end || *end != '\0') return false;
    out = timegm(&tm);
    return true;
}

bool skewed(std::time_t when, std::time_t now) {
    return when > now + kAllowedSkew || when < now - kAllowedSkew;
}

// ---- version 2 ----------------------------------------------------------------

std::string v2_string_to_sign(const SignedRequest &r, bool with_date, const std::string &path) {
    // Lines follow version 2's order: method, Content-MD5, Content-Type, Date (left empty when
    // with_date is false), then the x-amz-* headers sorted by name with repeated values trimmed
    // and joined by commas, then the path and the signed subresources.
    std::string text = r.method + "\n";
    text += header(r, "content-md5").value_or("") + "\n";
    text += header(r, "content-type").value_or("") + "\n";
    text += (with_date ? header(r, "date").value_or("") : std::string()) + "\n";
    std::map<std::string, std::string> amz;
    for (const auto &[name, value] : r.headers) {
        if (name.compare(0, 6, "x-amz-") != 0) continue;
        std::string &joined = amz[name];
        if (!joined.empty()) joined += ",";
        joined += trim(value);
    }
    for (const auto &[name, value] : amz) text += name + ":" + value + "\n";
    text += path;
    std::vector<std::pair<std::string, std::string>> subresources;
    for (const auto &param : r.query)
        if (signed_subresource(param.first)) subresources.push_back(param);
    // stable_sort keeps repeated parameters in arrival order; a parameter with an empty value is
    // written as its bare name, as in ?uploads.
    std::stable_sort(subresources.begin(), subresources.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < subresources.size(); ++i) {
        text += i == 0 ? "?" : "&";
        text += subresources[i].first;
        if (!subresources[i].second.empty()) text += "=" + subresources[i].second;
    }
    return text;
}

Signature read_v2(const SignedRequest &r, const std::string &credential) {
    // The signature follows the last colon, so everything before it is the access ID.
    const size_t colon = credential.rfind(':');
    if (colon == std::string::npos) return refusal(400, "InvalidArgument", "The AWS Authorization header is malformed");
    std::time_t when = 0;
    const auto amz_date = header(r, "x-amz-date");
    // x-amz-date, when present, takes the place of Date as the request time.
    if (!parse_http_date(amz_date ? *amz_date : header(r, "date").value_or(""), when))
        return refusal(403, "AccessDenied", "The request carries no valid Date or x-amz-date");
    if (skewed(when, r.now))
        return refusal(403, "RequestTimeTooSkewed",
                       "The difference between the request time and the current time is too large.");
    Signature s;
    s.access_id = credential.substr(0, colon);
    const std::string given = credential.substr(colon + 1);
    // Clients differ on whether the Date line stays empty beside x-amz-date, and
    // on whether a bucket addressed as "/bucket" is signed as "/bucket/".
    std::vector<std::string> paths = {r.raw_path};
    // Example: /photos also yields /photos/, while / and /photos/cat do not; with x-amz-date
    // present each path gives two texts, so there are up to four candidates.
    if (r.raw_path.size() > 1 && r.raw_path.find('/', 1) == std::string::npos) paths.push_back(r.raw_path + "/");
    std::vector<std::string> candidates;
    for (const std::string &path : paths) {
        candidates.push_back(v2_string_to_sign(r, true, path));
        if (amz_date) candidates.push_back(v2_string_to_sign(r, false, path));
    }
    // The candidates are copied into the function, so it stays usable after the request is gone.
    s.matches = [given, candidates](const std::string &secret) {
        for (const std::string &to_sign : candidates)
            if (same(base64(hmac(EVP_sha1(), secret, to_sign)), given)) return true;
        return false;
    };
    return s;
}

// ---- version 4 ----------------------------------------------------------------

std::string uri_encode(const std::string &text, bool keep_slash) {
    return granary::percent_encode(text, keep_slash);
}

std::string percent_decode(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Example: %2F becomes a slash; a % not followed by two hex digits is kept as it is.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Fields of "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
std::map<std::string, std::string> v4_fields(const std::string &text) {
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        const std::string part = trim(text.substr(pos, end - pos));
        const size_t eq = part.find('=');
        // Parts without '=' are dropped and a repeated field keeps its last value; a value may
        // itself contain '=', since only the first one splits.
        if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
        pos = end + 1;
    }
    return fields;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        const size_t end = text.find(separator, pos);
        // Empty parts are kept: a//b gives a, an empty part, and b.
        parts.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) return parts;
        pos = end + 1;
    }
}

Signature read_v4(const SignedRequest &r, const std::string &rest) {
    auto fields = v4_fields(rest);
    const std::vector<std::string> scope = split(fields["Credential"], '/');
    const std::vector<std::string> signed_headers = split(fields["SignedHeaders"], ';');
    const std::string given = fields["Signature"];
    // Credential must have five slash-separated parts: access ID, date, region, service and the
    // fixed aws4_request.
    if (scope.size() != 5 || scope[4] != "aws4_request" || given.empty() || signed_headers.empty())
        return refusal(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
    // Every x-amz-* header says something about the request: one added after signing is refused.
    for (const auto &entry : r.headers) {
        // A named variable, not a structured binding: the lambda below captures it.
        const std::string &name = entry.first;
        if (name.compare(0, 6, "x-amz-") != 0) continue;
        const bool covered = std::any_of(signed_headers.begin(), signed_headers.end(),
                                         [&](const std::string &s) { return lower(s) == name; });
        if (!covered) return refusal(403, "AccessDenied", "The header " + name + " is present but not signed");
    }
    const std::string amz_date = header(r, "x-amz-date").value_or("");
    std::time_t when = 0;
    // The first eight characters of x-amz-date must equal the scope's date, so a key derived for
    // one day cannot sign another.
    if (!parse_amz_date(amz_date, when) || amz_date.compare(0, 8, scope[1]) != 0)
        return refusal(403, "AccessDenied", "The request carries no valid x-amz-date");
    if (skewed(when, r.now))
        return refusal(403, "RequestTimeTooSkewed",
                       "The difference between the request time and the current time is too large.");
    const auto declared = header(r, "x-amz-content-sha256");
    const auto length = header(r, "content-length");
    // Without a declared hash, a body is allowed only when Content-Length is missing or 0.
    if (!declared && length && *length != "0")
        return refusal(400, "MissingSecurityHeader",
                       "A body signed with version 4 needs x-amz-content-sha256 (its SHA-256 or UNSIGNED-PAYLOAD)");
    const std::string payload = declared.value_or(kEmptySha256);
    if (payload.compare(0, 9, "STREAMING") == 0)
        return refusal(501, "NotImplemented",
                       "Streamed chunk signing is not supported: send the payload's SHA-256 or "
                       "UNSIGNED-PAYLOAD");
    const bool unsigned_payload = payload == "UNSIGNED-PAYLOAD";
    // Anything else must be exactly 64 lower-case hex digits.
    if (!unsigned_payload &&
        (payload.size() != 64 || payload.find_first_not_of("0123456789abcdef") != std::string::npos))
        return refusal(400, "InvalidArgument", "x-amz-content-sha256 must be a SHA-256 or UNSIGNED-PAYLOAD");

    // Clients encode the path by AWS's rules, or some of them sign it as they sent it: both count.
    std::string canonical = "\n";
    std::vector<std::pair<std::string, std::string>> query;
    // Query names and values are re-encoded and sorted as pairs, so equal names are ordered by
    // value.
    for (const auto &[name, value] : r.query) query.emplace_back(uri_encode(name, false), uri_encode(value, false));
    std::sort(query.begin(), query.end());
    for (size_t i = 0; i < query.size(); ++i) canonical += (i ? "&" : "") + query[i].first + "=" + query[i].second;
    canonical += "\n";
    for (const std::string &name : signed_headers) {
        std::string joined;
        // Names are looked up in lower case because stored names are lower case. Repeated headers
        // are joined by commas, each value trimmed and each run of spaces squeezed to one, so "a
        // b" becomes "a b".
        auto [from, to] = r.headers.equal_range(lower(name));
        for (auto it = from; it != to; ++it) {
            if (!joined.empty()) joined += ",";
            std::string value = trim(it->second);
            std::string squeezed;
            for (char c : value)
                if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed.push_back(c);
            joined += squeezed;
        }
        canonical += lower(name) + ":" + joined + "\n";
    }
    // The SignedHeaders text goes in as the client sent it, not lowered or re-joined.
    canonical += "\n" + fields["SignedHeaders"] + "\n" + payload;

    const std::string credential_scope = scope[1] + "/" + scope[2] + "/" + scope[3] + "/" + scope[4];
    auto string_to_sign = [&](const std::string &path) {
        return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + credential_scope + "\n" +
               sha256_hex(r.method + "\n" + path + canonical);
    };
    const std::string normalised = string_to_sign(uri_encode(percent_decode(r.raw_path), true));
    const std::string as_sent = string_to_sign(r.raw_path);
    Signature s;
    s.access_id = scope[0];
    // Only a declared hash is passed on for the body check; UNSIGNED-PAYLOAD leaves payload_sha256
    // empty.
    if (!unsigned_payload) s.payload_sha256 = payload;
    s.matches = [given, normalised, as_sent, date = scope[1], region = scope[2],
                 service = scope[3]](const std::string &secret) {
        // The signing key is derived by chaining HMACs over date, region, service and
        // aws4_request, starting from AWS4 put before the secret.
        std::string key = hmac(EVP_sha256(), "AWS4" + secret, date);
        key = hmac(EVP_sha256(), key, region);
        key = hmac(EVP_sha256(), key, service);
        key = hmac(EVP_sha256(), key, "aws4_request");
        for (const std::string *to_sign : {&normalised, &as_sent}) {
            const std::string mac = hmac(EVP_sha256(), key, *to_sign);
            if (same(hex(reinterpret_cast<const unsigned char *>(mac.data()), mac.size()), given)) return true;
        }
        return false;
    };
    return s;
}

}  // namespace

std::string hex(const unsigned char *bytes, size_t size) {
    // Example: byte 171 gives "ab", as its high nibble 10 and its low nibble 11 index the digits.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string sha256_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size receives the digest length, 32 for SHA-256, so the result is 64 hex characters.
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return hex(digest, size);
}

bool signed_subresource(const std::string &name) {
    // Membership is exact and case-sensitive, so partNumber matches but partnumber does not.
    static const std::set<std::string> names = {
        "acl", "cors", "delete", "lifecycle", "location", "logging", "notification", "partNumber", "policy",
        "requestPayment", "tagging", "torrent", "uploadId", "uploads", "versionId", "versioning", "versions", "website",
        "response-cache-control", "response-content-disposition", "response-content-encoding",
        "response-content-language", "response-content-type", "response-expires",
        // The appliance's own parameters.
        "bucket", "chunk_order", "force", "job", "length", "name", "offset", "operation", "request_type"};
    return names.count(name) > 0;
}

Signature read_signature(const SignedRequest &request) {
    const auto authorization = header(request, "authorization");
    // Every request must be signed; without an Authorization header it is refused before any user
    // lookup.
    if (!authorization) return refusal(403, "AccessDenied", "Anonymous requests are not accepted: sign the request");
    const std::string &text = *authorization;
    // The version 2 test cannot catch a version 4 header, since AWS4 differs from AWS followed by
    // a space.
    if (text.compare(0, 4, "AWS ") == 0) return read_v2(request, trim(text.substr(4)));
    if (text.compare(0, 17, "AWS4-HMAC-SHA256 ") == 0) return read_v4(request, text.substr(17));
    return refusal(400, "InvalidArgument", "Unsupported Authorization type");
}

}  // namespace granary::server
