// The HTTP transport: granary::Service over libcurl, S3 version 2 signatures,
// XML answers read with pugixml within named limits.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>

#include "internal.h"

namespace gs3 {

namespace {

using granary::Outcome;
using granary::Refusal;

// ---- limits on what an answer may hold -------------------------------------------
constexpr size_t kMaxAnswerBytes = 64u << 20;     // an XML answer
constexpr size_t kMaxErrorBytes = 1u << 20;       // an error body
constexpr size_t kMaxHeaderBytes = 1u << 20;      // all header lines of an answer
constexpr size_t kMaxEntries = 1000000;           // elements of one list
constexpr size_t kMaxTextBytes = 64u << 10;       // one text or attribute
constexpr long kConnectTimeoutSeconds = 30;

const char *const kSignedParams[] = {"bucket", "chunk_order", "force",     "job",         "length",
                                     "name",   "offset",      "operation", "request_type"};

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string &text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string base64_hmac_sha1(const std::string &key, const std::string &data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &size))
        return {};
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), mac, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string http_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// "Sat, 12 Dec 2026 15:24:06 GMT" as ISO 8601 with milliseconds.
std::string iso_from_http(const std::string &text) {
    std::tm tm{};
    if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return text;
    char out[64];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return out;
}

// ---- reading XML answers ------------------------------------------------------------

// Reads the fields of an answer, remembering the first field that broke a rule.
class Fields {
public:
    bool ok() const { return problem_.empty(); }
    const std::string &problem() const { return problem_; }

    std::string text(pugi::xml_node parent, const char *name) {
        return checked(parent.child(name).child_value(), name);
    }
    std::optional<std::string> optional_text(pugi::xml_node parent, const char *name) {
        pugi::xml_node node = parent.child(name);
        if (!node) return std::nullopt;
        return checked(node.child_value(), name);
    }
    std::string attribute(pugi::xml_node node, const char *name) {
        return checked(node.attribute(name).value(), name);
    }
    uint64_t number(const std::string &text, const char *name) {
        uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
            fail(std::string(name) + " is not a number");
        return value;
    }
    bool flag(const std::string &text) { return text == "true"; }
    // Walks the children called `name`, at most kMaxEntries of them.
    template <class Each>
    void each(pugi::xml_node parent, const char *name, Each &&each) {
        size_t count = 0;
        for (pugi::xml_node node = parent.child(name); node && ok(); node = node.next_sibling(name)) {
            if (++count > kMaxEntries) return fail("more than " + std::to_string(kMaxEntries) + " " + name);
            each(node);
        }
    }
    void fail(const std::string &why) {
        if (problem_.empty()) problem_ = why;
    }

private:
    std::string checked(const char *value, const char *name) {
        const size_t size = std::strlen(value);
        if (size > kMaxTextBytes) {
            fail(std::string(name) + " is longer than " + std::to_string(kMaxTextBytes) + " bytes");
            return {};
        }
        return std::string(value, size);
    }
    std::string problem_;
};

granary::JobType job_type(const std::string &text) {
    if (text == "GET") return granary::JobType::Get;
    if (text == "VERIFY") return granary::JobType::Verify;
    return granary::JobType::Put;
}

granary::JobStatus job_status(const std::string &text) {
    if (text == "COMPLETED") return granary::JobStatus::Completed;
    if (text == "CANCELED") return granary::JobStatus::Canceled;
    return granary::JobStatus::InProgress;
}

void read_job_attributes(Fields &f, pugi::xml_node node, granary::JobInfo &job, bool active) {
    job.id = f.attribute(node, active ? "Id" : "JobId");
    job.name = f.attribute(node, "Name");
    job.bucket = f.attribute(node, "BucketName");
    job.type = job_type(f.attribute(node, "RequestType"));
    job.status = job_status(f.attribute(node, "Status"));
    job.order = f.attribute(node, "ChunkClientProcessingOrderGuarantee") == "IN_ORDER"
                    ? granary::ChunkOrder::InOrder
                    : granary::ChunkOrder::None;
    job.start_date = f.attribute(node, active ? "CreatedAt" : "StartDate");
    job.user_id = f.attribute(node, "UserId");
    job.user_name = f.attribute(node, "UserName");
    job.original_size = f.number(f.attribute(node, "OriginalSizeInBytes"), "OriginalSizeInBytes");
    job.cached_size = f.number(f.attribute(node, "CachedSizeInBytes"), "CachedSizeInBytes");
    job.completed_size = f.number(f.attribute(node, "CompletedSizeInBytes"), "CompletedSizeInBytes");
}

bool read(Fields &f, pugi::xml_node root, granary::ServiceListing &out) {
    pugi::xml_node owner = root.child("Owner");
    out.owner = {f.text(owner, "ID"), f.text(owner, "DisplayName")};
    f.each(root.child("Buckets"), "Bucket", [&](pugi::xml_node node) {
        out.buckets.push_back({f.text(node, "Name"), f.text(node, "CreationDate")});
    });
    return f.ok();
}

bool read(Fields &f, pugi::xml_node root, granary::BucketListing &out) {
    out.name = f.text(root, "Name");
    out.creation_date = f.text(root, "CreationDate");
    out.prefix = f.optional_text(root, "Prefix");
    out.delimiter = f.optional_text(root, "Delimiter");
    out.marker = f.optional_text(root, "Marker");
    const uint64_t max_keys = f.number(f.text(root, "MaxKeys"), "MaxKeys");
    out.max_keys = static_cast<int>(std::min<uint64_t>(max_keys, INT_MAX));
    out.truncated = f.flag(f.text(root, "IsTruncated"));
    out.next_marker = f.optional_text(root, "NextMarker");
    f.each(root, "Contents", [&](pugi::xml_node node) {
        granary::ObjectEntry entry;
        entry.key = f.text(node, "Key");
        entry.size = f.number(f.text(node, "Size"), "Size");
        std::string etag = f.text(node, "ETag");
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
        entry.etag = etag;
        entry.last_modified = f.text(node, "LastModified");
        pugi::xml_node owner = node.child("Owner");
        entry.owner = {f.text(owner, "ID"), f.text(owner, "DisplayName")};
        entry.storage_class = f.text(node, "StorageClass");
        out.objects.push_back(std::move(entry));
    });
    f.each(root, "CommonPrefixes", [&](pugi::xml_node node) { out.common_prefixes.push_back(f.text(node, "Prefix")); });
    if (out.objects.size() + out.common_prefixes.size() > kMaxEntries) f.fail("too many entries");
    return f.ok();
}

bool read(Fields &f, pugi::xml_node root, granary::JobInfo &out) {
    read_job_attributes(f, root, out, false);
    size_t blobs = 0;
    f.each(root, "Objects", [&](pugi::xml_node node) {
        granary::ChunkInfo chunk;
        chunk.id = f.attribute(node, "ChunkId");
        chunk.number = static_cast<uint32_t>(f.number(f.attribute(node, "ChunkNumber"), "ChunkNumber"));
        chunk.node_id = f.attribute(node, "NodeId");
        f.each(node, "Object", [&](pugi::xml_node blob) {
            if (++blobs > kMaxEntries) return f.fail("more than " + std::to_string(kMaxEntries) + " blobs");
            granary::BlobInfo info;
            info.id = f.attribute(blob, "Id");
            info.bucket = f.attribute(blob, "Bucket");
            info.name = f.attribute(blob, "Name");
            info.offset = f.number(f.attribute(blob, "Offset"), "Offset");
            info.length = f.number(f.attribute(blob, "Length"), "Length");
            info.in_cache = f.flag(f.attribute(blob, "InCache"));
            chunk.blobs.push_back(std::move(info));
        });
        out.chunks.push_back(std::move(chunk));
    });
    return f.ok();
}

bool read(Fields &f, pugi::xml_node root, std::vector<granary::JobInfo> &out) {
    f.each(root, "Job", [&](pugi::xml_node node) {
        granary::JobInfo job;
        read_job_attributes(f, node, job, true);
        out.push_back(std::move(job));
    });
    return f.ok();
}

// ---- one exchange ---------------------------------------------------------------------

struct Exchange {
    const char *method = "GET";
    Target target;
    std::vector<std::pair<std::string, std::string>> amz_headers;  // x-amz-*, names lower case
    const std::string *body_text = nullptr;    // a body held in memory
    granary::BodySource *source = nullptr;     // or pulled from the caller
    uint64_t body_length = 0;
    granary::BodySink *sink = nullptr;         // a successful answer's body goes here

    // The answer.
    CURL *handle = nullptr;
    long status = 0;
    std::multimap<std::string, std::string> headers;  // names lower case
    size_t header_bytes = 0;
    std::string body;
    uint64_t sent = 0;
    std::string first_piece;  // pulled before the request goes out
    size_t first_taken = 0;
    std::string pending;      // a successful body, gathered into pieces for the sink
    bool over_limit = false;
    bool body_ended_early = false;
    bool sink_refused = false;
    bool source_aborted = false;
};

size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto &x = *static_cast<Exchange *>(user);
    const size_t bytes = size * count;
    x.header_bytes += bytes;
    if (x.header_bytes > kMaxHeaderBytes) {
        x.over_limit = true;
        return 0;
    }
    const std::string line(data, bytes);
    if (line.compare(0, 5, "HTTP/") == 0) {
        x.headers.clear();  // a new answer after a redirect or 100 Continue
        return bytes;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
        x.headers.emplace(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return bytes;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto &x = *static_cast<Exchange *>(user);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(x.handle, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status < 300;
    if (success && x.sink) {
        // The sink gets whole pieces of GS3_MAX_CALLBACK_PIECE bytes, as the
        // in-process transport hands them out, whatever the network delivers.
        size_t used = 0;
        while (used < bytes) {
            const size_t take = std::min(bytes - used, GS3_MAX_CALLBACK_PIECE - x.pending.size());
            x.pending.append(data + used, take);
            used += take;
            if (x.pending.size() < GS3_MAX_CALLBACK_PIECE) break;
            if (!x.sink->write(x.pending.data(), x.pending.size())) {
                x.sink_refused = true;
                return 0;
            }
            x.pending.clear();
        }
        return bytes;
    }
    const size_t limit = success ? kMaxAnswerBytes : kMaxErrorBytes;
    if (x.body.size() + bytes > limit) {
        x.over_limit = true;
        return 0;
    }
    x.body.append(data, bytes);
    return bytes;
}

size_t on_read(char *buffer, size_t size, size_t count, void *user) {
    auto &x = *static_cast<Exchange *>(user);
    const size_t want = std::min<uint64_t>({size * count, GS3_MAX_CALLBACK_PIECE, x.body_length - x.sent});
    if (want == 0) return 0;
    if (x.body_text) {
        std::memcpy(buffer, x.body_text->data() + x.sent, want);
        x.sent += want;
        return want;
    }
    if (x.first_taken < x.first_piece.size()) {
        const size_t n = std::min(want, x.first_piece.size() - x.first_taken);
        std::memcpy(buffer, x.first_piece.data() + x.first_taken, n);
        x.first_taken += n;
        x.sent += n;
        return n;
    }
    const std::optional<size_t> got = x.source->read(buffer, want);
    if (!got) {
        x.source_aborted = true;
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
        // libcurl would wait for an answer the appliance cannot give before the body is whole.
        x.body_ended_early = true;
        return CURL_READFUNC_ABORT;
    }
    x.sent += *got;
    return *got;
}

struct CurlList {
    curl_slist *list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    bool add(const std::string &line) {
        curl_slist *grown = curl_slist_append(list, line.c_str());
        if (!grown) return false;
        list = grown;
        return true;
    }
};

class HttpService final : public Transport {
public:
    HttpService(std::string base, std::string base_path, CurlPool &pool, uint64_t max_redirects,
                std::string proxy)
        : base_(std::move(base)), base_path_(std::move(base_path)), pool_(pool),
          max_redirects_(max_redirects), proxy_(std::move(proxy)) {}

    gs3_error_code failure_code() const override { return failure_code_; }

    Outcome<granary::ServiceListing> get_service(const granary::Credentials &who) override {
        Exchange x;
        x.target = service_target();
        return answer<granary::ServiceListing>(who, x, "ListAllMyBucketsResult");
    }
    Outcome<granary::BucketListing> get_bucket(const granary::Credentials &who, const std::string &bucket,
                                               const granary::ListQuery &query) override {
        Exchange x;
        x.target = list_target(bucket, query);
        return answer<granary::BucketListing>(who, x, "ListBucketResult");
    }
    Outcome<granary::Done> put_bucket(const granary::Credentials &who, const std::string &bucket) override {
        Exchange x;
        x.method = "PUT";
        x.target = bucket_target(bucket);
        return done(who, x);
    }
    Outcome<granary::Done> delete_bucket(const granary::Credentials &who, const std::string &bucket,
                                         bool force) override {
        Exchange x;
        x.method = "DELETE";
        x.target = delete_bucket_target(bucket, force);
        return done(who, x);
    }
    Outcome<granary::ObjectHead> head_object(const granary::Credentials &who, const std::string &bucket,
                                             const std::string &key) override {
        Exchange x;
        x.method = "HEAD";
        x.target = object_target(bucket, key);
        Outcome<granary::ObjectHead> out = exchange<granary::ObjectHead>(who, x);
        if (!out.ok()) return out;
        Fields f;
        auto header = [&](const char *name) {
            auto it = x.headers.find(name);
            return it == x.headers.end() ? std::string() : it->second;
        };
        out.value.size = f.number(header("content-length"), "Content-Length");
        std::string etag = header("etag");
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
        out.value.etag = etag;
        const std::string iso = header("x-granary-last-modified");
        out.value.last_modified = iso.empty() ? iso_from_http(header("last-modified")) : iso;
        for (const auto &[name, value] : x.headers)
            if (name.compare(0, 11, "x-amz-meta-") == 0) out.value.metadata[name.substr(11)].push_back(value);
        if (!f.ok()) return invalid<granary::ObjectHead>(f.problem());
        return out;
    }
    Outcome<granary::Done> get_object(const granary::Credentials &who, const granary::GetObjectArgs &args,
                                      granary::BodySink &body) override {
        Exchange x;
        x.target = get_target(args);
        x.sink = &body;
        return done(who, x);
    }
    Outcome<granary::Done> put_object(const granary::Credentials &who, const granary::PutObjectArgs &args,
                                      granary::BodySource &body) override {
        Exchange x;
        x.method = "PUT";
        x.target = put_target(args);
        for (const auto &[name, values] : args.metadata)
            for (const std::string &value : values) x.amz_headers.emplace_back("x-amz-meta-" + lower(name), value);
        x.source = &body;
        x.body_length = args.length;
        return done(who, x);
    }
    Outcome<granary::Done> delete_object(const granary::Credentials &who, const std::string &bucket,
                                         const std::string &key) override {
        Exchange x;
        x.method = "DELETE";
        x.target = object_target(bucket, key);
        return done(who, x);
    }
    Outcome<granary::Done> delete_folder(const granary::Credentials &who, const std::string &bucket,
                                         const std::string &folder) override {
        Exchange x;
        x.method = "DELETE";
        x.target = folder_target(bucket, folder);
        return done(who, x);
    }
    Outcome<granary::JobInfo> start_bulk_put(const granary::Credentials &who,
                                             const granary::BulkJobArgs &args) override {
        return start_job(who, args, false);
    }
    Outcome<granary::JobInfo> start_bulk_get(const granary::Credentials &who,
                                             const granary::BulkJobArgs &args) override {
        return start_job(who, args, true);
    }
    Outcome<granary::JobInfo> ready_chunks(const granary::Credentials &who, const std::string &job_id) override {
        Exchange x;
        x.target = ready_target(job_id);
        return answer<granary::JobInfo>(who, x, "MasterObjectList");
    }
    Outcome<std::vector<granary::JobInfo>> active_jobs(const granary::Credentials &who,
                                                       const granary::ActiveJobQuery &query) override {
        Exchange x;
        x.target = active_target(query);
        return answer<std::vector<granary::JobInfo>>(who, x, "Jobs");
    }
    Outcome<granary::JobInfo> describe_job(const granary::Credentials &who, const std::string &job_id) override {
        Exchange x;
        x.target = job_target(job_id);
        return answer<granary::JobInfo>(who, x, "MasterObjectList");
    }
    Outcome<granary::Done> cancel_job(const granary::Credentials &who, const std::string &job_id) override {
        Exchange x;
        x.method = "DELETE";
        x.target = job_target(job_id);
        return done(who, x);
    }

private:
    Outcome<granary::JobInfo> start_job(const granary::Credentials &who, const granary::BulkJobArgs &args,
                                        bool get) {
        pugi::xml_document doc;
        pugi::xml_node list = doc.append_child("Objects");
        for (const granary::JobObject &object : args.objects) {
            pugi::xml_node node = list.append_child("Object");
            node.append_attribute("Name") = object.name.c_str();
            if (get) {
                node.append_attribute("Offset") = std::to_string(object.offset).c_str();
                node.append_attribute("Length") = std::to_string(object.length).c_str();
            } else {
                node.append_attribute("Size") = std::to_string(object.length).c_str();
            }
        }
        struct Writer final : pugi::xml_writer {
            std::string text;
            void write(const void *data, size_t size) override { text.append(static_cast<const char *>(data), size); }
        } writer;
        doc.save(writer, "", pugi::format_raw);
        Exchange x;
        x.method = "PUT";
        x.target = bulk_target(args, get);
        x.body_text = &writer.text;
        x.body_length = writer.text.size();
        return answer<granary::JobInfo>(who, x, "MasterObjectList");
    }

    template <class T>
    Outcome<T> invalid(const std::string &why) {
        failure_code_ = GS3_ERROR_INVALID_XML;
        return Outcome<T>::break_off("The appliance's answer is not valid: " + why);
    }

    Outcome<granary::Done> done(const granary::Credentials &who, Exchange &x) {
        return exchange<granary::Done>(who, x);
    }

    // An exchange whose successful answer is an XML document with root `root`.
    template <class T>
    Outcome<T> answer(const granary::Credentials &who, Exchange &x, const char *root) {
        Outcome<T> out = exchange<T>(who, x);
        if (!out.ok()) return out;
        pugi::xml_document doc;
        if (!doc.load_buffer(x.body.data(), x.body.size())) return invalid<T>("not well-formed XML");
        pugi::xml_node node = doc.child(root);
        if (!node) return invalid<T>(std::string("no ") + root + " element");
        Fields f;
        if (!read(f, node, out.value)) return invalid<T>(f.problem());
        return out;
    }

    template <class T>
    Outcome<T> exchange(const granary::Credentials &who, Exchange &x) {
        std::string why;
        if (!perform(who, x, why)) return Outcome<T>::break_off(why);
        if (x.status >= 200 && x.status < 300) return {};
        return Outcome<T>::refuse(refusal_of(x));
    }

    Refusal refusal_of(const Exchange &x) const {
        Refusal refusal;
        refusal.status = static_cast<int>(x.status);
        auto header = [&](const char *name) {
            auto it = x.headers.find(name);
            return it == x.headers.end() ? std::string() : it->second;
        };
        refusal.code = header("x-granary-error-code");
        refusal.message = header("x-granary-error-message");
        refusal.resource = header("x-granary-error-resource");
        if (refusal.resource.empty()) refusal.resource = x.target.path;
        uint64_t id = 0;
        const std::string request_id = header("x-amz-request-id");
        std::from_chars(request_id.data(), request_id.data() + request_id.size(), id);
        pugi::xml_document doc;
        pugi::xml_node error;
        if (!x.body.empty() && doc.load_buffer(x.body.data(), x.body.size())) error = doc.child("Error");
        if (error) {
            Fields f;
            const std::string code = f.text(error, "Code");
            const std::string message = f.text(error, "Message");
            const std::string resource = f.text(error, "Resource");
            const std::string xml_id = f.text(error, "RequestId");
            if (f.ok()) {
                if (!code.empty()) refusal.code = code;
                if (!message.empty()) refusal.message = message;
                if (!resource.empty()) refusal.resource = resource;
                std::from_chars(xml_id.data(), xml_id.data() + xml_id.size(), id);
            }
        }
        if (refusal.code.empty()) refusal.code = "HttpStatus" + std::to_string(x.status);
        refusal.request_id = id;
        return refusal;
    }

    // Sends the request and collects the answer; false (with `why`) when none came.
    bool perform(const granary::Credentials &who, Exchange &x, std::string &why) {
        CURL *handle = static_cast<CURL *>(pool_.take());
        if (!handle) {
            failure_code_ = GS3_ERROR_CURL_HANDLE;
            why = "libcurl could not make a handle";
            return false;
        }
        const bool answered = run(handle, who, x, why);
        pool_.give(handle);
        return answered;
    }

    bool run(CURL *handle, const granary::Credentials &who, Exchange &x, std::string &why) {
        x.handle = handle;
        // A body whose first piece fails never reaches the appliance.
        if (x.source && x.body_length > 0) {
            x.first_piece.resize(std::min<uint64_t>(x.body_length, GS3_MAX_CALLBACK_PIECE));
            const std::optional<size_t> got = x.source->read(x.first_piece.data(), x.first_piece.size());
            if (!got || *got == 0) {
                failure_code_ = GS3_ERROR_REQUEST_FAILED;
                why = got ? "The body ended after 0 of " + std::to_string(x.body_length) + " bytes"
                          : "The read callback aborted the upload";
                return false;
            }
            x.first_piece.resize(*got);
        }
        const std::string path = render(Target{x.target.path, {}}, true);
        const std::string url = base_ + base_path_ + render(x.target, true);
        CurlList headers;
        const std::string date = http_now();
        const std::string content_type = x.body_text ? "application/xml" : "";
        std::string to_sign = std::string(x.method) + "\n\n" + content_type + "\n" + date + "\n";
        std::map<std::string, std::string> amz;
        for (const auto &[name, value] : x.amz_headers) {
            if (value.find_first_of("\r\n") != std::string::npos) {
                why = "The metadata value of " + name + " holds a line break";
                return false;
            }
            std::string &joined = amz[name];
            joined += (joined.empty() ? "" : ",") + trim(value);
            if (!headers.add(name + ": " + value)) return out_of_memory(why);
        }
        for (const auto &[name, value] : amz) to_sign += name + ":" + value + "\n";
        to_sign += base_path_ + path + signed_params(x.target);
        const std::string signature = base64_hmac_sha1(who.secret_key, to_sign);
        if (!headers.add("Date: " + date) || !headers.add("Authorization: AWS " + who.access_id + ":" + signature) ||
            !headers.add("Expect:") || (x.body_text && !headers.add("Content-Type: " + content_type)))
            return out_of_memory(why);

        curl_easy_reset(handle);
        char error[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS,
                         static_cast<long>(std::min<uint64_t>(max_redirects_, LONG_MAX)));
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(GS3_MAX_CALLBACK_PIECE));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &x);
        if (!proxy_.empty()) curl_easy_setopt(handle, CURLOPT_PROXY, proxy_.c_str());
        const std::string method = x.method;
        if (method == "PUT") {
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(handle, CURLOPT_READDATA, &x);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.body_length));
        } else if (method == "HEAD") {
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else if (method == "DELETE") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
        }
        CURLcode code = curl_easy_perform(handle);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &x.status);
        // What arrived goes to the sink even when the exchange broke off afterwards.
        if (!x.pending.empty() && !x.sink_refused && !x.sink->write(x.pending.data(), x.pending.size())) {
            x.sink_refused = true;
            if (code == CURLE_OK) code = CURLE_WRITE_ERROR;
        }
        // Leave nothing of this request on the pooled handle.
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
        if (code == CURLE_OK) return true;
        failure_code_ = GS3_ERROR_REQUEST_FAILED;
        if (x.over_limit) {
            failure_code_ = GS3_ERROR_INVALID_XML;
            why = "The appliance's answer is larger than this library accepts";
        } else if (code == CURLE_TOO_MANY_REDIRECTS) {
            failure_code_ = GS3_ERROR_TOO_MANY_REDIRECTS;
            why = "More than " + std::to_string(max_redirects_) + " redirects";
        } else if (x.sink_refused) {
            why = "The write callback aborted the download";
        } else if (x.source_aborted) {
            why = "The read callback aborted the upload";
        } else if (x.body_ended_early) {
            why = "The body ended after " + std::to_string(x.sent) + " of " + std::to_string(x.body_length) +
                  " bytes";
        } else {
            why = std::string("The exchange with the appliance broke off: ") +
                  (error[0] ? error : curl_easy_strerror(code));
        }
        return false;
    }

    static std::string signed_params(const Target &target) {
        std::vector<std::pair<std::string, std::string>> params;
        for (const auto &[name, value] : target.query)
            if (std::find(std::begin(kSignedParams), std::end(kSignedParams), name) != std::end(kSignedParams))
                params.emplace_back(name, value.value_or(""));
        std::stable_sort(params.begin(), params.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::string text;
        for (size_t i = 0; i < params.size(); ++i) {
            text += i == 0 ? "?" : "&";
            text += params[i].first;
            if (!params[i].second.empty()) text += "=" + params[i].second;
        }
        return text;
    }

    static bool out_of_memory(std::string &why) {
        why = "Out of memory";
        return false;
    }

    std::string base_;  // scheme, host, port and base path
    std::string base_path_;
    CurlPool &pool_;
    uint64_t max_redirects_;
    std::string proxy_;
    gs3_error_code failure_code_ = GS3_ERROR_REQUEST_FAILED;
};

}  // namespace

CurlPool::~CurlPool() {
    for (void *handle : idle_) curl_easy_cleanup(static_cast<CURL *>(handle));
}

void *CurlPool::take() {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            void *handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void CurlPool::give(void *handle) {
    std::lock_guard lock(mutex_);
    idle_.push_back(handle);
}

std::shared_ptr<granary::Service> http_transport(const gs3_client &client, std::string &why) {
    std::string endpoint = client.endpoint->value;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const size_t authority = endpoint.find("://") + 3;
    const size_t slash = endpoint.find('/', authority);
    if (authority >= endpoint.size()) {
        why = "The endpoint names no host: " + endpoint;
        return nullptr;
    }
    auto *state = static_cast<ClientState *>(client.impl);
    const uint64_t redirects = __atomic_load_n(&client.num_redirects, __ATOMIC_RELAXED);
    const std::string base_path = slash == std::string::npos ? "" : endpoint.substr(slash);
    return std::make_shared<HttpService>(endpoint.substr(0, slash), base_path, state->pool, redirects,
                                         client.proxy && client.proxy->value ? client.proxy->value : "");
}

}  // namespace gs3
