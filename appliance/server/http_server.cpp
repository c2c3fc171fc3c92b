#include "server/http_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <charconv>
#include <ctime>
#include <thread>

#include "auth.h"
#include "front.h"
#include "xml.h"

namespace granary::server {

namespace {

constexpr const char *kReserved = "/_granary/";
constexpr size_t kMaxRequestXml = 64u << 20;   // a bulk job's object list
constexpr size_t kBodyBuffer = 1u << 20;       // request bodies reach the disk in pieces of this
constexpr size_t kResponsePiece = 1u << 20;    // response bodies leave the disk in pieces of this
constexpr const char *kMetaPrefix = "x-amz-meta-";

enum class Resource { Service, Bucket, Object, JobBucket, Folder, ReadyChunks, ActiveJobs, Job, Admin, Unknown };

struct Route {
    Resource resource = Resource::Unknown;
    std::string bucket;
    std::string key;
    std::string rest;  // job id, admin operation
};

// "/_granary/object/B/K" is "/B/K" that also carries empty names.
Route route_of(const std::string &path) {
    Route route;
    if (path == "/") {
        route.resource = Resource::Service;
        return route;
    }
    if (path.compare(0, std::strlen(kReserved), kReserved) == 0) {
        const std::string rest = path.substr(std::strlen(kReserved));
        auto take = [&](const char *prefix, Resource resource) {
            const size_t n = std::strlen(prefix);
            if (rest.compare(0, n, prefix) != 0) return false;
            route.resource = resource;
            route.rest = rest.substr(n);
            return true;
        };
        auto split = [&](Resource resource) {
            const size_t slash = route.rest.find('/');
            if (slash == std::string::npos) {
                route.resource = Resource::Unknown;
                return;
            }
            route.resource = resource;
            route.bucket = route.rest.substr(0, slash);
            route.key = route.rest.substr(slash + 1);
        };
        if (take("bucket/", Resource::JobBucket)) {
            route.bucket = route.rest;  // a name with "/" is refused by the appliance itself
        } else if (take("folder/", Resource::Folder)) {
            split(Resource::Folder);
        } else if (take("object/", Resource::Object)) {
            split(Resource::Object);
        } else if (take("job/", Resource::Job) || take("admin/", Resource::Admin)) {
        } else if (rest == "job_chunk") {
            route.resource = Resource::ReadyChunks;
        } else if (rest == "active_job") {
            route.resource = Resource::ActiveJobs;
        }
        return route;
    }
    const size_t slash = path.find('/', 1);
    route.bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    // S3 tools name a bucket as "/bucket/" too.
    if (slash == std::string::npos || slash + 1 == path.size()) {
        route.resource = Resource::Bucket;
        return route;
    }
    route.resource = Resource::Object;
    route.key = path.substr(slash + 1);
    return route;
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> param(const httplib::Request &req, const char *name) {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

bool parse_u64(const std::string &text, uint64_t &out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

std::string http_date(const std::string &iso) {
    std::tm tm{};
    if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return {};
    char out[64];
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return out;
}

constexpr const char *kAdminTokenHeader = "x-granary-admin-token";

// Compares in time that does not depend on where the texts differ.
bool same_secret(const std::string &given, const std::string &secret) {
    unsigned char differ = given.size() != secret.size();
    for (size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    return differ == 0;
}

bool loopback(const std::string &address) {
    return address.compare(0, 4, "127.") == 0 || address == "::1" ||
           address.compare(0, 11, "::ffff:127.") == 0;
}

// A running SHA-256 of a request body, for version 4 payload hashes.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_) EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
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

}  // namespace

struct HttpServer::Impl {
    explicit Impl(const FrontLimits &limits) : http(limits) {}

    std::shared_ptr<Appliance> appliance;
    FrontServer http;
    std::thread thread;
    std::atomic<bool> finished{false};  // listen_after_bind returned
    std::string host;
    int port = 0;
    std::string admin_token;  // empty: the admin interface is off

    void handle(const httplib::Request &req, httplib::Response &res,
                const httplib::ContentReader *body);

    // ---- answers -------------------------------------------------------------
    void refuse(httplib::Response &res, const Refusal &refusal);
    void refuse(httplib::Response &res, int status, const std::string &code,
                const std::string &message, const std::string &resource);
    // Closes the connection without an answer: the exchange broke off.
    void break_off(httplib::Response &res);
    template <class T>
    bool failed(httplib::Response &res, const Outcome<T> &outcome);
    void xml(httplib::Response &res, const std::string &body, int status = 200);
    std::string drain(const httplib::Request &req, const httplib::ContentReader *body, size_t limit,
                      bool &complete);

    // ---- operations ------------------------------------------------------------
    void admin(const httplib::Request &req, httplib::Response &res, const Route &route,
               const httplib::ContentReader *body);
    void get_bucket(const httplib::Request &req, httplib::Response &res, const Credentials &who,
                    const Route &route, bool head);
    void start_job(const httplib::Request &req, httplib::Response &res, const Credentials &who,
                   const Route &route, const Signature &signature, const httplib::ContentReader *body);
    void head_object(httplib::Response &res, const Credentials &who, const Route &route);
    void get_object(const httplib::Request &req, httplib::Response &res, const Credentials &who,
                    const Route &route);
    void put_object(const httplib::Request &req, httplib::Response &res, const Credentials &who,
                    const Route &route, const Signature &signature, const httplib::ContentReader *body);
};

// Header values cannot hold line breaks or NUL, whatever a key held.
std::string header_safe(std::string text) {
    for (char &c : text)
        if (c == '\r' || c == '\n' || c == '\0') c = '?';
    return text;
}

void HttpServer::Impl::refuse(httplib::Response &res, const Refusal &refusal) {
    res.status = refusal.status;
    // HEAD answers carry no body: the refusal travels in headers as well.
    res.set_header("x-amz-request-id", std::to_string(refusal.request_id));
    res.set_header("x-granary-error-code", header_safe(refusal.code));
    res.set_header("x-granary-error-message", header_safe(refusal.message));
    res.set_header("x-granary-error-resource", header_safe(refusal.resource));
    res.set_content(error_xml(refusal), "application/xml");
}

void HttpServer::Impl::refuse(httplib::Response &res, int status, const std::string &code,
                              const std::string &message, const std::string &resource) {
    refuse(res, Refusal{status, code, message, resource, 0});
}

void HttpServer::Impl::break_off(httplib::Response &res) {
    res.status = 200;
    res.set_header("Connection", "close");
    res.set_content_provider(1, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink &) { return false; });
}

template <class T>
bool HttpServer::Impl::failed(httplib::Response &res, const Outcome<T> &outcome) {
    if (outcome.refusal) {
        refuse(res, *outcome.refusal);
        return true;
    }
    if (outcome.broken) {
        break_off(res);
        return true;
    }
    return false;
}

void HttpServer::Impl::xml(httplib::Response &res, const std::string &body, int status) {
    res.status = status;
    res.set_content(body, "application/xml");
}

// Reads a request body up to `limit` bytes; `complete` tells whether it all fit.
std::string HttpServer::Impl::drain(const httplib::Request &req, const httplib::ContentReader *body,
                                   size_t limit, bool &complete) {
    std::string data;
    complete = true;
    // A request without a length or chunks has no body: reading one would wait for the client to hang up.
    const bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    const std::string length = req.get_header_value("Content-Length");
    if (!body || (!chunked && (length.empty() || length == "0"))) return data;
    const bool read = (*body)([&](const char *bytes, size_t size) {
        if (data.size() + size > limit) {
            complete = false;
            data.clear();
            limit = 0;
            return true;  // keep reading, so that the connection stays usable
        }
        data.append(bytes, size);
        return true;
    });
    if (!read) complete = false;
    return data;
}

void HttpServer::Impl::handle(const httplib::Request &req, httplib::Response &res,
                              const httplib::ContentReader *body) {
    const Route route = route_of(req.path);
    if (route.resource == Resource::Admin) return admin(req, res, route, body);

    SignedRequest signed_request;
    signed_request.method = req.method;
    signed_request.raw_path = req.target.substr(0, req.target.find('?'));
    for (const auto &[name, value] : req.params) signed_request.query.emplace_back(name, value);
    for (const auto &[name, value] : req.headers) signed_request.headers.emplace(lower(name), value);
    signed_request.now = std::time(nullptr);
    const Signature signature = read_signature(signed_request);
    if (signature.status) {
        bool complete = false;
        drain(req, body, 0, complete);
        return refuse(res, signature.status, signature.code, signature.message, req.path);
    }
    const Credentials who{signature.access_id, {}, signature.matches};
    const std::string &m = req.method;

    switch (route.resource) {
    case Resource::Service:
        if (m == "GET") {
            auto outcome = appliance->get_service(who);
            if (!failed(res, outcome)) xml(res, service_xml(outcome.value));
            return;
        }
        break;
    case Resource::Bucket:
    case Resource::JobBucket:
        if (m == "GET" || m == "HEAD") return get_bucket(req, res, who, route, m == "HEAD");
        if (m == "PUT" && req.has_param("operation")) return start_job(req, res, who, route, signature, body);
        if (m == "PUT") {
            bool complete = false;
            drain(req, body, 0, complete);
            auto outcome = appliance->put_bucket(who, route.bucket);
            if (!failed(res, outcome)) res.status = 200;
            return;
        }
        if (m == "DELETE") {
            const bool force = route.resource == Resource::JobBucket && req.has_param("force");
            auto outcome = appliance->delete_bucket(who, route.bucket, force);
            if (!failed(res, outcome)) res.status = 204;
            return;
        }
        break;
    case Resource::Object:
        if (m == "HEAD") return head_object(res, who, route);
        if (m == "GET") return get_object(req, res, who, route);
        if (m == "PUT") return put_object(req, res, who, route, signature, body);
        if (m == "DELETE") {
            auto outcome = appliance->delete_object(who, route.bucket, route.key);
            if (!failed(res, outcome)) res.status = 204;
            return;
        }
        break;
    case Resource::Folder:
        if (m == "DELETE") {
            auto outcome = appliance->delete_folder(who, route.bucket, route.key);
            if (!failed(res, outcome)) res.status = 204;
            return;
        }
        break;
    case Resource::ReadyChunks:
        if (m == "GET") {
            auto outcome = appliance->ready_chunks(who, param(req, "job").value_or(""));
            if (!failed(res, outcome)) xml(res, job_xml(outcome.value));
            return;
        }
        break;
    case Resource::ActiveJobs:
        if (m == "GET") {
            ActiveJobQuery query;
            query.bucket = param(req, "bucket");
            query.name = param(req, "name");
            if (auto type = param(req, "request_type")) {
                for (JobType t : {JobType::Put, JobType::Get, JobType::Verify})
                    if (*type == job_type_name(t)) query.type = t;
                if (!query.type)
                    return refuse(res, 400, "InvalidArgument", "Unknown request_type " + *type, req.path);
            }
            auto outcome = appliance->active_jobs(who, query);
            if (!failed(res, outcome)) xml(res, active_jobs_xml(outcome.value));
            return;
        }
        break;
    case Resource::Job:
        if (m == "GET") {
            auto outcome = appliance->describe_job(who, route.rest);
            if (!failed(res, outcome)) xml(res, job_xml(outcome.value));
            return;
        }
        if (m == "DELETE") {
            auto outcome = appliance->cancel_job(who, route.rest);
            if (!failed(res, outcome)) res.status = 204;
            return;
        }
        break;
    case Resource::Admin:
    case Resource::Unknown:
        bool complete = false;
        drain(req, body, 0, complete);
        return refuse(res, 404, "NoSuchResource", "The appliance has no such resource", req.path);
    }
    bool complete = false;
    drain(req, body, 0, complete);
    refuse(res, 405, "MethodNotAllowed", "The method is not allowed on this resource", req.path);
}

void HttpServer::Impl::get_bucket(const httplib::Request &req, httplib::Response &res,
                                  const Credentials &who, const Route &route, bool head) {
    ListQuery query;
    query.prefix = param(req, "prefix");
    query.delimiter = param(req, "delimiter");
    query.marker = param(req, "marker");
    if (auto max_keys = param(req, "max-keys")) {
        uint64_t value = 0;
        if (!parse_u64(*max_keys, value))
            return refuse(res, 400, "InvalidArgument", "max-keys must be a number", req.path);
        query.max_keys = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
    }
    const bool location = req.has_param("location");
    if (head || location) query.max_keys = 0;
    auto outcome = appliance->get_bucket(who, route.bucket, query);
    if (failed(res, outcome)) return;
    if (head) {
        res.status = 200;
        return;
    }
    xml(res, location ? location_xml() : bucket_xml(outcome.value));
}

void HttpServer::Impl::start_job(const httplib::Request &req, httplib::Response &res,
                                 const Credentials &who, const Route &route,
                                 const Signature &signature, const httplib::ContentReader *body) {
    bool complete = false;
    const std::string text = drain(req, body, kMaxRequestXml, complete);
    if (!complete)
        return refuse(res, 400, "MaxMessageLengthExceeded", "The job's object list is too long", req.path);
    if (signature.payload_sha256 && sha256_hex(text) != *signature.payload_sha256)
        return refuse(res, 400, "XAmzContentSHA256Mismatch",
                      "The body does not match x-amz-content-sha256", req.path);
    const std::string operation = param(req, "operation").value_or("");
    if (operation != "start_bulk_put" && operation != "start_bulk_get")
        return refuse(res, 400, "InvalidArgument", "Unknown operation " + operation, req.path);
    const bool get = operation == "start_bulk_get";
    BulkJobArgs args;
    args.bucket = route.bucket;
    args.name = param(req, "name");
    if (auto order = param(req, "chunk_order"))
        args.order = *order == "IN_ORDER" ? ChunkOrder::InOrder : ChunkOrder::None;
    std::string why;
    if (!parse_job_objects(text, get, args.objects, why))
        return refuse(res, 400, "MalformedXML", why, req.path);
    auto outcome = get ? appliance->start_bulk_get(who, args) : appliance->start_bulk_put(who, args);
    if (!failed(res, outcome)) xml(res, job_xml(outcome.value));
}

namespace {

void object_headers(httplib::Response &res, const ObjectHead &head) {
    res.set_header("ETag", "\"" + head.etag + "\"");
    res.set_header("Last-Modified", http_date(head.last_modified));
    res.set_header("x-granary-last-modified", head.last_modified);
    for (const auto &[name, values] : head.metadata)
        for (const std::string &value : values) res.set_header(kMetaPrefix + name, value);
}

}  // namespace

void HttpServer::Impl::head_object(httplib::Response &res, const Credentials &who, const Route &route) {
    auto outcome = appliance->head_object(who, route.bucket, route.key);
    if (failed(res, outcome)) return;
    res.status = 200;
    object_headers(res, outcome.value);
    res.set_header("Content-Length", std::to_string(outcome.value.size));
}

void HttpServer::Impl::get_object(const httplib::Request &req, httplib::Response &res,
                                  const Credentials &who, const Route &route) {
    GetObjectArgs args;
    args.bucket = route.bucket;
    args.key = route.key;
    args.job = param(req, "job");
    if ((req.has_param("offset") && !parse_u64(req.get_param_value("offset"), args.offset)) ||
        (req.has_param("length") && !parse_u64(req.get_param_value("length"), args.length)))
        return refuse(res, 400, "InvalidArgument", "offset and length must be numbers", req.path);
    // A Range header (S3 tools) is served by the HTTP library from the whole body.
    auto outcome = appliance->begin_get(who, args);
    if (failed(res, outcome)) return;
    std::shared_ptr<Download> download = std::move(outcome.value);
    res.status = 200;
    if (!args.job) object_headers(res, download->head());
    std::shared_ptr<Appliance> owner = appliance;
    res.set_content_provider(
        download->length(), "application/octet-stream",
        [download, buffer = std::make_shared<std::string>()](size_t offset, size_t length,
                                                              httplib::DataSink &sink) {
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

void HttpServer::Impl::put_object(const httplib::Request &req, httplib::Response &res,
                                  const Credentials &who, const Route &route,
                                  const Signature &signature, const httplib::ContentReader *body) {
    bool complete = false;
    if (req.has_header("x-amz-copy-source")) {
        drain(req, body, 0, complete);
        return refuse(res, 501, "NotImplemented", "Copying objects is not supported", req.path);
    }
    PutObjectArgs args;
    args.bucket = route.bucket;
    args.key = route.key;
    args.job = param(req, "job");
    if (!req.has_header("Content-Length") || !parse_u64(req.get_header_value("Content-Length"), args.length)) {
        drain(req, body, 0, complete);
        return refuse(res, 411, "MissingContentLength", "A put must announce its Content-Length", req.path);
    }
    if (req.has_param("offset") && !parse_u64(req.get_param_value("offset"), args.offset)) {
        drain(req, body, 0, complete);
        return refuse(res, 400, "InvalidArgument", "offset must be a number", req.path);
    }
    for (const auto &[name, value] : req.headers) {
        const std::string lowered = lower(name);
        if (lowered.compare(0, std::strlen(kMetaPrefix), kMetaPrefix) == 0)
            args.metadata[lowered.substr(std::strlen(kMetaPrefix))].push_back(value);
    }
    auto begun = appliance->begin_put(who, args);
    if (begun.refusal) {
        drain(req, body, 0, complete);
        return refuse(res, *begun.refusal);
    }
    Upload &upload = *begun.value;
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
    (*body)([&](const char *data, size_t size) {
        const size_t take = std::min<uint64_t>(size, upload.limit() - taken);
        if (signature.payload_sha256) sha.update(data, take);
        buffer.append(data, take);
        taken += take;
        if (buffer.size() >= kBodyBuffer && !flush()) return false;
        return take == size && taken < upload.limit();
    });
    if (!flush() || taken < upload.length()) return break_off(res);
    if (signature.payload_sha256 && sha.hex_digest() != *signature.payload_sha256)
        return refuse(res, 400, "XAmzContentSHA256Mismatch",
                      "The body does not match x-amz-content-sha256", req.path);
    auto outcome = appliance->finish_put(upload);
    if (failed(res, outcome)) return;
    res.status = 200;
    if (!args.job) res.set_header("ETag", "\"" + upload.etag() + "\"");
}

void HttpServer::Impl::admin(const httplib::Request &req, httplib::Response &res, const Route &route,
                             const httplib::ContentReader *body) {
    bool complete = false;
    drain(req, body, 0, complete);
    if (admin_token.empty())
        return refuse(res, 404, "NoSuchResource", "The admin interface is off", req.path);
    if (!loopback(req.remote_addr))
        return refuse(res, 403, "AccessDenied", "The admin interface answers on loopback only", req.path);
    if (!same_secret(req.get_header_value(kAdminTokenHeader), admin_token))
        return refuse(res, 403, "AccessDenied", "The admin interface needs its token", req.path);
    auto number = [&](const char *name, uint64_t fallback) {
        uint64_t value = fallback;
        if (auto text = param(req, name)) parse_u64(*text, value);
        return value;
    };
    auto kind = [&]() -> std::optional<RequestKind> {
        const std::string name = param(req, "kind").value_or("");
        for (int i = 0; i < kRequestKinds; ++i)
            if (name == request_kind_name(static_cast<RequestKind>(i))) return static_cast<RequestKind>(i);
        return std::nullopt;
    };
    const std::string &op = route.rest;
    Appliance &a = *appliance;
    if (req.method == "GET" && op == "counts") return xml(res, counts_xml(a));
    if (req.method != "POST") return refuse(res, 405, "MethodNotAllowed", "Admin changes are POSTs", req.path);
    if (op == "reset_counts") {
        a.reset_request_counts();
    } else if (op == "evict") {
        if (!a.evict(param(req, "bucket").value_or(""), param(req, "key").value_or("")))
            return refuse(res, 409, "CannotEvict", "No such object, or a ready chunk needs it", req.path);
    } else if (op == "fail" || op == "cut") {
        const auto k = kind();
        if (!k) return refuse(res, 400, "InvalidArgument", "Unknown request kind", req.path);
        const auto count = static_cast<unsigned>(number("count", 1));
        if (op == "cut")
            a.cut_body_next(*k, count);
        else
            a.fail_next(*k, count, static_cast<int>(number("status", 503)),
                        param(req, "code").value_or("ServiceUnavailable"),
                        param(req, "message").value_or("Injected failure"));
    } else if (op == "clear_faults") {
        a.clear_faults();
    } else if (op == "staging_delay") {
        a.set_staging_delay(std::chrono::milliseconds(number("ms", 0)));
    } else if (op == "cache_capacity") {
        a.set_cache_capacity(number("bytes", kUnlimited));
    } else {
        return refuse(res, 404, "NoSuchResource", "Unknown admin operation", req.path);
    }
    res.status = 204;
}

// ---- life ------------------------------------------------------------------------

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    stop();
    wait();
}

std::unique_ptr<HttpServer> HttpServer::start(std::shared_ptr<Appliance> appliance,
                                              const Options &options, std::string &why) {
    FrontLimits limits;
    limits.workers = std::max(options.threads, 2);
    limits.queue = std::max(options.queue, 1);
    limits.per_address = std::max(options.per_address, 1);
    limits.header_timeout = options.header_timeout;
    limits.idle_timeout = options.idle_timeout;
    limits.body_timeout = options.body_timeout;
    auto impl = std::make_unique<Impl>(limits);
    impl->appliance = std::move(appliance);
    impl->host = options.host;
    impl->admin_token = options.admin_token;
    Impl *self = impl.get();
    self->http.set_tcp_nodelay(true);
    self->http.set_payload_max_length(std::numeric_limits<size_t>::max());
    // Every exception ends in an answer; none leaves a server thread.
    self->http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.status = 500;
        res.set_content(error_xml(Refusal{500, "InternalError", "The appliance failed to answer", "", 0}),
                        "application/xml");
    });
    const std::string any = "[\\s\\S]*";
    auto plain = [self](const httplib::Request &req, httplib::Response &res) { self->handle(req, res, nullptr); };
    auto with_body = [self](const httplib::Request &req, httplib::Response &res,
                            const httplib::ContentReader &reader) { self->handle(req, res, &reader); };
    self->http.Get(any, plain);
    self->http.Delete(any, plain);
    self->http.Put(any, with_body);
    self->http.Post(any, with_body);
    if (options.port == 0) {
        self->port = self->http.bind_to_any_port(options.host);
        if (self->port <= 0) {
            why = "Cannot bind to " + options.host;
            return nullptr;
        }
    } else {
        if (!self->http.bind_to_port(options.host, options.port)) {
            why = "Cannot bind to " + options.host + ":" + std::to_string(options.port);
            return nullptr;
        }
        self->port = options.port;
    }
    self->http.widen_backlog();
    self->thread = std::thread([self] {
        self->http.listen_after_bind();
        self->finished = true;
    });
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::endpoint() const {
    const bool v6 = impl_->host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" + std::to_string(impl_->port);
}

void HttpServer::stop() {
    // A stop before the listening loop runs would be lost: wait for it to run.
    while (!impl_->http.is_running() && !impl_->finished && impl_->thread.joinable())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->http.stop();
}

void HttpServer::wait() {
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->http.stop_front();
}

}  // namespace granary::server
