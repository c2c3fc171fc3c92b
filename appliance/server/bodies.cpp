#include "server/bodies.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "header_values.h"
#include "lock_annotations.h"

namespace granary::server {

namespace {

constexpr size_t kBodyBuffer = 1u << 20;     // request bodies reach the disk in pieces of this
constexpr size_t kBodyBuffers = 3;           // pieces of one body received or being stored at once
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

// Stores the pieces of a large body on a thread of its own, in order, while the
// next piece is received: writing to disk and the upload's MD5 take about as
// long as receiving, and the two then share the machine's cores.
class Storer {
public:
    explicit Storer(Upload &upload) : upload_(upload) {
        for (size_t i = 0; i < kBodyBuffers; ++i) {
            spare_.emplace_back();
            spare_.back().reserve(kBodyBuffer);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Storer() {
        {
            MutexLock lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Storer(const Storer &) = delete;
    Storer &operator=(const Storer &) = delete;

    // Queues the full `piece` and gives back an empty buffer in its place,
    // waiting for one if need be; false once storing failed.
    bool hand_over(std::string &piece) {
        MutexUniqueLock lock(mutex_);
        queued_.push_back(std::move(piece));
        changed_.notify_all();
        while (!failed_ && spare_.empty()) changed_.wait(lock.native());
        if (failed_) return false;
        piece = std::move(spare_.back());
        spare_.pop_back();
        piece.clear();
        return true;
    }

    // Waits until every queued piece is stored; true when all were.
    bool drain() {
        MutexUniqueLock lock(mutex_);
        while (!failed_ && (!queued_.empty() || storing_)) changed_.wait(lock.native());
        return !failed_;
    }

private:
    void run() {
        MutexUniqueLock lock(mutex_);
        for (;;) {
            while (!ending_ && queued_.empty()) changed_.wait(lock.native());
            if (queued_.empty() || failed_) return;
            std::string piece = std::move(queued_.front());
            queued_.pop_front();
            storing_ = true;
            lock.unlock();
            bool stored = false;
            try {
                stored = upload_.write(piece.data(), piece.size());
            } catch (...) {
                stored = false;
            }
            lock.lock();
            storing_ = false;
            failed_ = failed_ || !stored;
            spare_.push_back(std::move(piece));
            changed_.notify_all();
        }
    }

    Upload &upload_;  // used by the storing thread only, until drain() returned
    std::thread thread_;
    Mutex mutex_;
    std::condition_variable changed_;                    // waited on with mutex_
    std::deque<std::string> queued_ GUARDED_BY(mutex_);  // received, to be stored in this order
    std::vector<std::string> spare_ GUARDED_BY(mutex_);  // empty buffers for the receiving side
    bool storing_ GUARDED_BY(mutex_) = false;
    bool failed_ GUARDED_BY(mutex_) = false;
    bool ending_ GUARDED_BY(mutex_) = false;
};

// The standard headers S3 keeps with an object and answers on get and head. They
// are kept in the object's metadata under their lower-case name after a space,
// which no x-amz-meta- header can make, and never answered as metadata.
constexpr const char *kKeptHeaders[] = {"cache-control",    "content-disposition", "content-encoding",
                                        "content-language", "content-type",        "expires"};
constexpr char kKeptMark = ' ';

bool kept_header(const std::string &name) {
    return !name.empty() && name.front() == kKeptMark;
}

std::string content_type(const ObjectHead &head) {
    auto it = head.metadata.find(std::string(1, kKeptMark) + "content-type");
    return it == head.metadata.end() || it->second.empty() ? "application/octet-stream" : it->second.front();
}

void object_headers(httplib::Response &res, const ObjectHead &head) {
    res.set_header("ETag", "\"" + head.etag + "\"");
    res.set_header("Last-Modified", http_date(head.last_modified));
    res.set_header("x-granary-last-modified", head.last_modified);
    for (const auto &[name, values] : head.metadata) {
        // Content-Type goes with the body (a get) or on its own (a head).
        if (kept_header(name) && name != " content-type" && !values.empty())
            res.set_header(name.substr(1), metadata_value_out(values[0]));
        if (kept_header(name)) continue;
        for (const std::string &value : values) res.set_header(kMetaPrefix + name, metadata_value_out(value));
    }
}

// The query parameters of a get or head that set a header of the answer, as S3's do.
constexpr std::pair<const char *, const char *> kOverrides[] = {
    {"response-cache-control", "Cache-Control"},       {"response-content-disposition", "Content-Disposition"},
    {"response-content-encoding", "Content-Encoding"}, {"response-content-language", "Content-Language"},
    {"response-content-type", "Content-Type"},         {"response-expires", "Expires"},
};

using HeaderValues = std::vector<std::pair<std::string, std::string>>;

// The headers the request's query asks for; nothing, with the refusal answered,
// when a value could not stand in a header.
std::optional<HeaderValues> overrides(const Exchange &x) {
    HeaderValues headers;
    for (const auto &[parameter, header] : kOverrides) {
        const std::optional<std::string> value = param(x.req, parameter);
        if (!value) continue;
        if (!header_value_safe(*value)) {
            refuse(x.res, 400, "InvalidArgument", std::string(parameter) + " holds a control character", x.req.path);
            return std::nullopt;
        }
        headers.emplace_back(header, *value);
    }
    return headers;
}

// In place of what the object itself would answer.
void apply(httplib::Response &res, const HeaderValues &headers) {
    for (const auto &[name, value] : headers) {
        res.headers.erase(name);
        res.set_header(name, value);
    }
}

}  // namespace

void head_object(const Exchange &x, const Caller &caller) {
    const std::optional<HeaderValues> asked = overrides(x);
    if (!asked) return;
    auto outcome = x.appliance->head_object(caller.who, x.route.bucket, x.route.key);
    if (failed(x.res, outcome)) return;
    x.res.status = 200;
    object_headers(x.res, outcome.value);
    x.res.set_header("Content-Type", content_type(outcome.value));
    x.res.set_header("Content-Length", std::to_string(outcome.value.size));
    apply(x.res, *asked);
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
    const std::optional<HeaderValues> asked = overrides(x);
    if (!asked) return;
    // A Range header (S3 tools) is served by the HTTP library from the whole body.
    auto outcome = x.appliance->begin_get(caller.who, args);
    if (failed(x.res, outcome)) return;
    std::shared_ptr<Download> download = std::move(outcome.value);
    x.res.status = 200;
    if (!args.job) object_headers(x.res, download->head());
    std::shared_ptr<Appliance> owner = x.appliance;
    x.res.set_content_provider(
        download->length(), args.job ? "application/octet-stream" : content_type(download->head()),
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
    apply(x.res, *asked);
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
    args.metadata = request_metadata(req, !args.job);
    auto begun = x.appliance->begin_put(caller.who, args);
    store_and_answer(x, caller, begun, !args.job);
}

Metadata request_metadata(const httplib::Request &req, bool standard_headers) {
    Metadata metadata;
    for (const auto &[name, value] : req.headers) {
        const std::string lowered = lower(name);
        if (lowered.compare(0, std::strlen(kMetaPrefix), kMetaPrefix) == 0)
            metadata[lowered.substr(std::strlen(kMetaPrefix))].push_back(metadata_value_in(value));
    }
    for (const char *name : kKeptHeaders)
        if (standard_headers && req.has_header(name))
            metadata[kKeptMark + std::string(name)] = {req.get_header_value(name)};
    return metadata;
}

// Streams the request body into `upload` and stores it; false when the answer
// is already set (a refusal, or the exchange broke off).
bool store_body(const Exchange &x, const Caller &caller, Upload &upload) {
    const httplib::Request &req = x.req;
    const std::optional<std::string> &expected_sha = caller.signature.payload_sha256;
    Sha256 sha;
    std::string buffer;
    buffer.reserve(std::min<uint64_t>(kBodyBuffer, upload.limit()));
    uint64_t taken = 0;
    bool stored = true;
    // A body of one piece is stored on this thread: a thread of its own would cost more than it saves.
    std::unique_ptr<Storer> storer = upload.limit() > kBodyBuffer ? std::make_unique<Storer>(upload) : nullptr;
    auto flush = [&] {
        if (storer) {
            stored = stored && storer->hand_over(buffer);
            return stored;
        }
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
    if (!buffer.empty()) flush();
    if (storer) stored = storer->drain() && stored;
    storer.reset();
    if (!stored || taken < upload.length()) {
        break_off(x.res);
        return false;
    }
    if (expected_sha && sha.hex_digest() != *expected_sha) {
        refuse(x.res, 400, "XAmzContentSHA256Mismatch", "The body does not match x-amz-content-sha256", req.path);
        return false;
    }
    return !failed(x.res, x.appliance->finish_put(upload));
}

void store_and_answer(const Exchange &x, const Caller &caller, Outcome<std::unique_ptr<Upload>> &begun,
                      bool with_etag) {
    if (begun.refusal) {
        discard(x);
        return refuse(x.res, *begun.refusal);
    }
    Upload &upload = *begun.value;
    if (!store_body(x, caller, upload)) return;
    x.res.status = 200;
    if (with_etag) x.res.set_header("ETag", "\"" + upload.etag() + "\"");
}

}  // namespace granary::server
