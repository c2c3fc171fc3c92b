// The HTTP transport: each request of granary::Service as a signed exchange
// with the appliance, and its answer read back into the shared values.
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "answers.h"
#include "exchange.h"
#include "internal.h"
#include "metadata_words.h"

namespace gs3 {

namespace {

// The name of the environment variable that http_transport reads on every call; when it is set,
// its value becomes the CA file of the exchange settings.
constexpr char kCaFileVariable[] = "GS3_CA_FILE";

using granary::metadata_value_in;
using granary::metadata_value_out;
using granary::Outcome;
using granary::Refusal;

// "Sat, 12 Dec 2026 15:24:06 GMT" as ISO 8601 with milliseconds.
std::string iso_from_http(const std::string &text) {
    // Parses the HTTP date with strptime and rewrites it as ISO text with ".000Z" appended, so
    // milliseconds are always zero and the time is taken as UTC. A text strptime cannot read comes
    // back unchanged. The format stops before the zone word, which strptime leaves unread.
    std::tm tm{};
    if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return text;
    char out[64];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return out;
}

// Strips one pair of surrounding double quotes, so "\"abc\"" becomes "abc". A lone quote, size 1,
// and a value quoted on one side only are returned as they are.
std::string unquoted(std::string etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
}

// The body of a listing page lands in memory the client keeps from one page to
// the next (CurlPool::take_body).
class KeptBody {
public:
    // Moves the pool's kept memory into the exchange's body before the exchange fills it. The
    // destructor hands that memory back. In get_bucket_page this object is declared after the
    // Exchange, so it is destroyed first, while the referenced body still exists.
    KeptBody(CurlPool &pool, std::string &body) : pool_(pool), body_(body) {
        body_ = pool_.take_body();
    }
    ~KeptBody() {
        pool_.give_body(std::move(body_));
    }
    // Copying is deleted because a copy would give the same body back to the pool twice.
    KeptBody(const KeptBody &) = delete;
    KeptBody &operator=(const KeptBody &) = delete;

private:
    CurlPool &pool_;
    std::string &body_;
};

// http_transport makes a new HttpService for each request. failure_code_ and sent_ therefore
// describe the last exchange of that one request.
class HttpService final : public Transport {
public:
    HttpService(ExchangeSettings settings, CurlPool &pool) : settings_(std::move(settings)), pool_(pool) {}

    // Meaningful only after an exchange broke off. It stays GS3_ERROR_REQUEST_FAILED unless
    // exchange_perform or invalid changed it.
    gs3_error_code failure_code() const override {
        return failure_code_;
    }
    std::pair<std::string, std::string> sent() const override {
        return sent_;
    }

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
    // Tries the direct scan of the body first. When the scan gives up and returns null, it reads
    // the same body again through answers_read into the shared BucketListing and builds the page
    // from that.
    Outcome<ListingPage> get_bucket_page(const granary::Credentials &who, const std::string &bucket,
                                         const granary::ListQuery &query) override {
        Exchange x;
        x.target = list_target(bucket, query);
        KeptBody kept(pool_, x.body);
        Outcome<ListingPage> out = exchange<ListingPage>(who, x);
        if (!out.ok()) return out;
        out.value.reset(answers_scan_listing(x.body));
        if (out.value) return out;
        granary::BucketListing listing;
        const std::string problem = answers_read(x.body, "ListBucketResult", listing);
        if (!problem.empty()) return invalid<ListingPage>(problem);
        out.value.reset(build(listing));
        return out;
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
        x.bounded = false;
        return done(who, x);
    }
    Outcome<granary::ObjectHead> head_object(const granary::Credentials &who, const std::string &bucket,
                                             const std::string &key) override {
        Exchange x;
        x.method = "HEAD";
        x.target = object_target(bucket, key);
        // Refused and broken-off exchanges return before any header is read. Each lookup below
        // yields an empty string for a header that is absent.
        Outcome<granary::ObjectHead> out = exchange<granary::ObjectHead>(who, x);
        if (!out.ok()) return out;
        auto header = [&](const char *name) {
            auto it = x.headers.find(name);
            return it == x.headers.end() ? std::string() : it->second;
        };
        const std::optional<uint64_t> size = answers_number(header("content-length"));
        // A Content-Length that answers_number cannot read makes the whole answer invalid, with
        // failure code GS3_ERROR_INVALID_XML.
        if (!size) return invalid<granary::ObjectHead>("Content-Length is not a number");
        out.value.size = *size;
        out.value.etag = unquoted(header("etag"));
        // The appliance's own ISO timestamp is preferred. Only when it is absent is the HTTP
        // Last-Modified date converted.
        const std::string iso = header("x-granary-last-modified");
        out.value.last_modified = iso.empty() ? iso_from_http(header("last-modified")) : iso;
        // Every header starting with the 11-character "x-amz-meta-" becomes a metadata name, the
        // rest of the header name. Its value is decoded by metadata_value_in and appended to that
        // name's list.
        for (const auto &[name, value] : x.headers)
            if (name.compare(0, 11, "x-amz-meta-") == 0)
                out.value.metadata[name.substr(11)].push_back(metadata_value_in(value));
        return out;
    }
    Outcome<granary::Done> get_object(const granary::Credentials &who, const granary::GetObjectArgs &args,
                                      granary::BodySink &body) override {
        Exchange x;
        // The answer's bytes go to the caller's sink rather than into x.body. args.length becomes
        // the expected answer length.
        x.target = get_target(args);
        x.sink = &body;
        x.answer_length = args.length;
        return done(who, x);
    }
    Outcome<granary::Done> put_object(const granary::Credentials &who, const granary::PutObjectArgs &args,
                                      granary::BodySource &body) override {
        Exchange x;
        x.method = "PUT";
        x.target = put_target(args);
        // Each value of each metadata name gets its own header. The name is lower-cased and the
        // value is encoded by metadata_value_out, the inverse of what head_object reads.
        for (const auto &[name, values] : args.metadata)
            for (const std::string &value : values)
                x.amz_headers.emplace_back("x-amz-meta-" + lower_case(name), metadata_value_out(value));
        x.source = &body;
        x.body_length = args.length;
        return done(who, x);
    }
    Outcome<granary::Done> delete_object(const granary::Credentials &who, const std::string &bucket,
                                         const std::string &key) override {
        Exchange x;
        x.method = "DELETE";
        x.target = delete_object_target(bucket, key);
        return done(who, x);
    }
    Outcome<granary::Done> delete_folder(const granary::Credentials &who, const std::string &bucket,
                                         const std::string &folder) override {
        Exchange x;
        x.method = "DELETE";
        x.target = folder_target(bucket, folder);
        x.bounded = false;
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
        x.bounded = false;
        return done(who, x);
    }

private:
    // The job request XML is built from the object list; `get` picks between the get and put
    // forms. The body is sent from that local string.
    Outcome<granary::JobInfo> start_job(const granary::Credentials &who, const granary::BulkJobArgs &args, bool get) {
        const std::string request = answers_job_request(args.objects, get);
        Exchange x;
        x.method = "PUT";
        x.target = bulk_target(args, get);
        x.bounded = false;
        // x keeps only a pointer to `request`. This is valid because the exchange finishes before
        // start_job returns.
        x.body_text = &request;
        x.body_length = request.size();
        return answer<granary::JobInfo>(who, x, "MasterObjectList");
    }

    // Marks the failure as invalid XML, so the caller reports GS3_ERROR_INVALID_XML rather than a
    // request failure.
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
        // Only a 2xx answer reaches answers_read. A refusal or a break-off is returned as it is,
        // and its body is not parsed as `root`.
        Outcome<T> out = exchange<T>(who, x);
        if (!out.ok()) return out;
        const std::string problem = answers_read(x.body, root, out.value);
        if (!problem.empty()) return invalid<T>(problem);
        return out;
    }

    template <class T>
    Outcome<T> exchange(const granary::Credentials &who, Exchange &x) {
        std::string why;
        // Recorded before the exchange runs, so the log line shows the request even when it gets
        // no answer. The path is rendered unencoded.
        sent_ = {x.method, render(x.target, false)};
        // When there is no answer at all, exchange_perform has set `why` and failure_code_.
        if (!exchange_perform(pool_, settings_, who, x, why, failure_code_)) return Outcome<T>::break_off(why);
        // Success is returned as a default Outcome. Callers that need a value fill it from x
        // afterwards.
        if (x.status >= 200 && x.status < 300) return {};
        return Outcome<T>::refuse(refusal_of(x));
    }

    // Fields come from the error headers first. Each non-empty field of an XML error body then
    // overrides them.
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
        // Without a resource header, the request's own path names the resource.
        if (refusal.resource.empty()) refusal.resource = x.target.path;
        uint64_t id = 0;
        const std::string request_id = header("x-amz-request-id");
        // from_chars leaves `id` untouched when the text is empty or not a number, so `id` stays
        // 0.
        std::from_chars(request_id.data(), request_id.data() + request_id.size(), id);
        if (const std::optional<ErrorBody> error = answers_read_error(x.body)) {
            if (!error->code.empty()) refusal.code = error->code;
            if (!error->message.empty()) refusal.message = error->message;
            if (!error->resource.empty()) refusal.resource = error->resource;
            // The body's request id replaces the header's only when it parses as a number.
            std::from_chars(error->request_id.data(), error->request_id.data() + error->request_id.size(), id);
        }
        // A refusal that gives no code anywhere is named by its status, for example
        // "HttpStatus404" for a 404.
        if (refusal.code.empty()) refusal.code = "HttpStatus" + std::to_string(x.status);
        refusal.request_id = id;
        return refusal;
    }

    ExchangeSettings settings_;
    CurlPool &pool_;
    // Changed only by exchange_perform and invalid.
    gs3_error_code failure_code_ = GS3_ERROR_REQUEST_FAILED;
    std::pair<std::string, std::string> sent_;
};

}  // namespace

std::shared_ptr<granary::Service> http_transport(const gs3_client &client, const gs3_request &request,
                                                 std::string &why) {
    std::string endpoint = client.endpoint->value;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const size_t authority = endpoint.find("://") + 3;
    const size_t slash = endpoint.find('/', authority);
    if (authority >= endpoint.size()) {
        why = "The endpoint names no host: " + endpoint;
        return nullptr;
    }
    auto *state = static_cast<ClientState *>(client.impl);
    // The request's own redirect limit wins. Otherwise the client's limit is read atomically,
    // because another thread may change it.
    const uint64_t redirects = request.max_redirects.value_or(__atomic_load_n(&client.num_redirects, __ATOMIC_RELAXED));
    ExchangeSettings settings;
    settings.base = endpoint.substr(0, slash);
    settings.base_path = slash == std::string::npos ? "" : endpoint.substr(slash);
    settings.max_redirects = redirects;
    // An unset proxy, or one with a null value, becomes the empty string.
    settings.proxy = client.proxy && client.proxy->value ? client.proxy->value : "";
    settings.stall_timeout = state->stall_timeout;
    settings.request_timeout = state->request_timeout;
    // An appliance with a certificate of a site's own CA: that CA replaces the
    // system's, and the certificate is still verified.
    if (const char *ca_file = std::getenv(kCaFileVariable)) settings.ca_file = ca_file;
    // The service holds a reference to the client's pool, so the client state must outlive every
    // service made here.
    return std::make_shared<HttpService>(std::move(settings), state->pool);
}

}  // namespace gs3
