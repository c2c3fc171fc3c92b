#include "server/bodies.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace granary::server {

namespace {

constexpr size_t kBodyBuffer = 1u << 20;     // request bodies reach the disk in pieces of this
constexpr size_t kResponsePiece = 1u << 20;  // response bodies leave the disk in pieces of this
constexpr const char *kMetaPrefix = "x-amz-meta-";

std::string http_date(const std::string &iso) {
    std::tm tm{};
    if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return {};
    char out[64];
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return out;
}

// A running SHA-256 of a request body, for version 4 payload hashes.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_) EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
    }
    ~Sha256() {
        EVP_MD_CTX_free(context_);
    }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(const char *data, size_t size) {
        if (context_) EVP_DigestUpdate(context_, data, size);
    }
    std::string hex_digest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!context_ || EVP_DigestFinal_ex(context_, digest, &size) != 1) return {};
        return hex(digest, size);
    }

private:
    EVP_MD_CTX *context_;
};

void object_headers(httplib::Response &res, const ObjectHead &head) {
    res.set_header("ETag", "\"" + head.etag + "\"");
    res.set_header("Last-Modified", http_date(head.last_modified));
    res.set_header("x-granary-last-modified", head.last_modified);
    for (const auto &[name, values] : head.metadata)
        for (const std::string &value : values) res.set_header(kMetaPrefix + name, value);
}

}  // namespace

void head_object(const Exchange &x, const Caller &caller) {
    auto outcome = x.appliance->head_object(caller.who, x.route.bucket, x.route.key);
    if (failed(x.res, outcome)) return;
    x.res.status = 200;
    object_headers(x.res, outcome.value);
    x.res.set_header("Content-Length", std::to_string(outcome.value.size));
}

void get_object(const Exchange &x, const Caller &caller) {
    const httplib::Request &req = x.req;
    GetObjectArgs args;
    args.bucket = x.route.bucket;
    args.key = x.route.key;
    args.job = param(req, "job");
    if ((req.has_param("offset") && !parse_u64(req.get_param_value("offset"), args.offset)) ||
        (req.has_param("length") && !parse_u64(req.get_param_value("length"), args.length)))
        return refuse(x.res, 400, "InvalidArgument", "offset and length must be numbers", req.path);
    // A Range header (S3 tools) is served by the HTTP library from the whole body.
    auto outcome = x.appliance->begin_get(caller.who, args);
    if (failed(x.res, outcome)) return;
    std::shared_ptr<Download> download = std::move(outcome.value);
    x.res.status = 200;
    if (!args.job) object_headers(x.res, download->head());
    std::shared_ptr<Appliance> owner = x.appliance;
    x.res.set_content_provider(
        download->length(), "application/octet-stream",
        [download, buffer = std::make_shared<std::string>()](size_t offset, size_t length, httplib::DataSink &sink) {
            if (offset >= download->limit()) return false;  // an injected cut
            const size_t size = std::min<uint64_t>({length, kResponsePiece, download->limit() - offset});
            buffer->resize(size);
            if (!download->read(offset, buffer->data(), size)) return false;
            return sink.write(buffer->data(), size);
        },
        [download, owner](bool success) {
            if (success) owner->finish_get(*download);
        });
}

void put_object(const Exchange &x, const Caller &caller) {
    const httplib::Request &req = x.req;
    if (req.has_header("x-amz-copy-source")) {
        discard(x);
        return refuse(x.res, 501, "NotImplemented", "Copying objects is not supported", req.path);
    }
    PutObjectArgs args;
    args.bucket = x.route.bucket;
    args.key = x.route.key;
    args.job = param(req, "job");
    if (!req.has_header("Content-Length") || !parse_u64(req.get_header_value("Content-Length"), args.length)) {
        discard(x);
        return refuse(x.res, 411, "MissingContentLength", "A put must announce its Content-Length", req.path);
    }
    if (req.has_param("offset") && !parse_u64(req.get_param_value("offset"), args.offset)) {
        discard(x);
        return refuse(x.res, 400, "InvalidArgument", "offset must be a number", req.path);
    }
    for (const auto &[name, value] : req.headers) {
        const std::string lowered = lower(name);
        if (lowered.compare(0, std::strlen(kMetaPrefix), kMetaPrefix) == 0)
            args.metadata[lowered.substr(std::strlen(kMetaPrefix))].push_back(value);
    }
    auto begun = x.appliance->begin_put(caller.who, args);
    if (begun.refusal) {
        discard(x);
        return refuse(x.res, *begun.refusal);
    }
    Upload &upload = *begun.value;
    const std::optional<std::string> &expected_sha = caller.signature.payload_sha256;
    Sha256 sha;
    std::string buffer;
    buffer.reserve(std::min<uint64_t>(kBodyBuffer, upload.limit()));
    uint64_t taken = 0;
    bool stored = true;
    auto flush = [&] {
        stored = stored && upload.write(buffer.data(), buffer.size());
        buffer.clear();
        return stored;
    };
    (*x.body)([&](const char *data, size_t size) {
        const size_t take = std::min<uint64_t>(size, upload.limit() - taken);
        if (expected_sha) sha.update(data, take);
        buffer.append(data, take);
        taken += take;
        if (buffer.size() >= kBodyBuffer && !flush()) return false;
        return take == size && taken < upload.limit();
    });
    if (!flush() || taken < upload.length()) return break_off(x.res);
    if (expected_sha && sha.hex_digest() != *expected_sha)
        return refuse(x.res, 400, "XAmzContentSHA256Mismatch", "The body does not match x-amz-content-sha256",
                      req.path);
    auto outcome = x.appliance->finish_put(upload);
    if (failed(x.res, outcome)) return;
    x.res.status = 200;
    if (!args.job) x.res.set_header("ETag", "\"" + upload.etag() + "\"");
}

}  // namespace granary::server
