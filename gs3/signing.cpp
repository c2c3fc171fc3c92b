// S3 version 2 signatures: an HMAC-SHA1 over the method, content type, date,
// x-amz-* headers and the resource with its signed query parameters.
#include "signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace gs3 {

namespace {

// The query parameters the appliance includes in what it signs.
const char *const kSignedParams[] = {"bucket", "chunk_order", "force",     "job",         "length",
                                     "name",   "offset",      "operation", "request_type"};

// Produces the Authorization header value for S3 version 2 signatures. The string to sign joins
// the method, an empty Content-MD5 line, the content type, the date, each amz header in the map's
// sorted order and the resource, followed by the filtered query string. That string is signed with
// HMAC-SHA1 under the secret key and Base64-encoded. Only parameters named in kSignedParams are
// kept, sorted by name; signing_date formats the Date header text the signature covers.
std::string base64_hmac_sha1(const std::string &key, const std::string &data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A failed HMAC yields an empty signature rather than an error.
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &size))
        return {};
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL. A 20-byte SHA-1 MAC needs
    // 4*7+1 = 29 bytes and yields 28 characters.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), mac, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string signed_params(const Target &target) {
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto &[name, value] : target.query)
        if (std::find(std::begin(kSignedParams), std::end(kSignedParams), name) != std::end(kSignedParams))
            params.emplace_back(name, value.value_or(""));
    // stable_sort keeps repeated names in query order. An empty or absent value is written as a
    // bare name, e.g. "?force".
    std::stable_sort(params.begin(), params.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string text;
    for (size_t i = 0; i < params.size(); ++i) {
        text += i == 0 ? "?" : "&";
        text += params[i].first;
        if (!params[i].second.empty()) text += "=" + params[i].second;
    }
    return text;
}

}  // namespace

std::string signing_authorization(const std::string &access_id, const std::string &secret_key,
                                  const SignedRequest &request) {
    std::string to_sign = request.method + "\n\n" + request.content_type + "\n" + request.date + "\n";
    // std::map iterates in name order, which fixes the order of the header lines.
    for (const auto &[name, value] : request.amz_headers) to_sign += name + ":" + value + "\n";
    to_sign += request.resource;
    if (request.target) to_sign += signed_params(*request.target);
    return "AWS " + access_id + ":" + base64_hmac_sha1(secret_key, to_sign);
}

std::string signing_date(std::time_t when) {
    std::tm tm{};
    // gmtime_r converts to UTC, matching the "GMT" in the format.
    gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

}  // namespace gs3
