/*
 * Supplies the small pieces the rest of the code builds on: UTC timestamps with milliseconds, MD5
 * digests as raw bytes or lowercase hex, ETags built from part digests, resource paths,
 * UUID-shaped ids and checks on bucket names and keys. Raw digests stay byte strings until hex
 * turns them into text, so object_etag can concatenate them before hashing again. derived_id
 * hashes a seed and random ids come from State::random, and both go through one formatter that
 * sets the version and variant bits. Md5 wraps an OpenSSL digest context that takes data in any
 * number of update calls before raw finalises it.
 */
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>

#include "model.h"

namespace granary {

std::string now_iso8601() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Milliseconds within the current second, taken from the same instant as the seconds below so
    // the two parts agree.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm tm{};
    // gmtime_r fills UTC fields, which matches the Z suffix; tm_year counts from 1900 and tm_mon
    // from 0, hence the adjustments in the format call.
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return text;
}

std::string md5_raw(const char *data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest stores the digest length in size, which is 16 for MD5; a failure is reported as
    // std::bad_alloc.
    if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char *>(digest), size);
}

std::string md5_raw(const std::string &data) {
    return md5_raw(data.data(), data.size());
}

// Each byte becomes two lowercase digits with the high nibble first, so byte 0xa5 gives "a5"; an
// empty input gives an empty string.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string md5_hex(const std::string &data) {
    return hex(md5_raw(data));
}

// Takes raw part digests. Zero parts give the hex MD5 of no data, and one part gives that part's
// digest in hex. With three parts the 48 concatenated bytes are hashed again and "-3" is appended.
std::string object_etag(const std::vector<std::string> &digests) {
    if (digests.size() <= 1) return hex(digests.empty() ? md5_raw("", 0) : digests[0]);
    std::string joined;
    for (const std::string &digest : digests) joined += digest;
    return md5_hex(joined) + "-" + std::to_string(digests.size());
}

std::string job_resource(const std::string &job_id) {
    return "/_granary/job/" + job_id;
}

// Bucket and key are joined without escaping, so any slashes in the key stay in the path.
std::string object_resource(const std::string &bucket, const std::string &key) {
    return "/" + bucket + "/" + key;
}

namespace {

// Version 4, variant 10xx: the form of a random UUID.
std::string uuid_text(uint64_t high, uint64_t low) {
    char text[40];
    // The 128 input bits are taken in order, but bits 12-15 of high are replaced by the version
    // digit 4 and the top two bits of low are replaced by 10, so 122 input bits reach the text.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xfff),
                  static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(low & 0xffffffffffffull));
    return text;
}

}  // namespace

std::string derived_id(const std::string &seed) {
    const std::string digest = md5_raw(seed);
    uint64_t high = 0, low = 0;
    for (size_t i = 0; i < 8; ++i) {
        // The 16 digest bytes are read big-endian, the first eight into high and the last eight
        // into low, so equal seeds always give equal ids.
        high = high << 8 | static_cast<unsigned char>(digest[i]);
        low = low << 8 | static_cast<unsigned char>(digest[8 + i]);
    }
    return uuid_text(high, low);
}

std::string Appliance::State::new_id() {
    // Each call to random supplies one 64-bit half; uuid_text then fixes the version and variant
    // bits.
    return uuid_text(random(), random());
}

}  // namespace granary

namespace granary {

// The context is created here and freed in the destructor; if creating or initialising it fails,
// the constructor throws std::bad_alloc.
Md5::Md5() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context_), EVP_md5(), nullptr) != 1)
        throw std::bad_alloc();
}

Md5::~Md5() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_));
}

void Md5::update(const char *data, size_t size) {
    // Data from repeated calls is hashed as one concatenated stream.
    EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context_), data, size);
}

std::string Md5::raw() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Finalises the running context; the result is the raw digest of everything passed to update.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context_), digest, &size) != 1) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char *>(digest), size);
}

namespace {

// Both limits count bytes, not characters.
constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kMaxBucketNameBytes = 255;

// Keys and names travel in XML and HTTP headers: well-formed UTF-8 without
// control characters.
bool printable_utf8(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Control bytes and DEL fail at once; as single bytes below 0x80 they can only occur as
        // whole characters.
        if (c < 0x20 || c == 0x7f) return false;
        size_t extra = 0;
        uint32_t code = c;
        // The lead byte sets how many continuation bytes follow and which of its low bits begin
        // the code point; 0x80-0xc1 cannot start a character.
        if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            code = c & 0x07;
        } else if (c >= 0xe0) {
            extra = 2;
            code = c & 0x0f;
        } else if (c >= 0xc2 && c < 0xe0) {
            extra = 1;
            code = c & 0x1f;
        } else if (c >= 0x80) {
            return false;
        }
        // The whole sequence must fit, so a two-continuation lead in either of the last two
        // positions fails.
        if (i + extra >= text.size() && extra > 0) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Each continuation byte must have the form 10xxxxxx and adds six bits, so e2 82 ac
            // builds 0x20ac.
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong three- and four-byte forms and UTF-16 surrogates fail; two-byte overlongs are
        // already ruled out because leads 0xc0 and 0xc1 are refused.
        const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

bool valid_bucket_name(const std::string &name) {
    // A name of "_granary" would share the first path segment that job_resource uses; "." and ".."
    // would act as path steps.
    return !name.empty() && name.size() <= kMaxBucketNameBytes && name.find('/') == std::string::npos && name != "." &&
           name != ".." && name != "_granary" && printable_utf8(name);
}

// An empty result means the key is acceptable, and an empty key passes. Length is checked first,
// so a key that is both too long and invalid is reported as too long.
std::string key_problem(const std::string &key) {
    if (key.size() > kMaxKeyBytes) return "too long";
    if (!printable_utf8(key)) return "not printable UTF-8";
    return {};
}

}  // namespace granary
