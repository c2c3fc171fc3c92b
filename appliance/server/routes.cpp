/*
 * Turns each request into a call on the appliance and an S3-style answer. serve() maps the path to
 * a Route with route_of(), hands the admin resource off, reads the signature, and then looks for
 * the first kRoutes entry whose resource, method and named sub-resources all match. That entry's
 * handler reads the query and body, calls the appliance, and writes XML or a bare status; failed()
 * writes the refusal whenever the outcome carries one. A request with no entry has its body
 * discarded and is refused as 404, 501 or 405. Compile-time checks tie kRoutes to the operation
 * table, so each operation has an entry using that table's method.
 */
#include "server/routes.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "admin_routes.h"
#include "bodies.h"
#include "exchange.h"
#include "multipart.h"
#include "operations.h"
#include "xml.h"

namespace granary::server {

namespace {

// This is the prefix of the appliance's own paths. route_of() and reserved_path() both compare it
// against the start of the path, so the two always agree on which requests are reserved.
constexpr const char *kReserved = "/_granary/";
constexpr size_t kMaxRequestXml = 64u << 20;  // a bulk job's object list
constexpr size_t kMaxDeleteXml = 8u << 20;    // 1000 keys of up to 1024 bytes, each escaped

// "/_granary/object/B/K" is "/B/K" that also carries empty names.
Route route_of(const std::string &path) {
    Route route;
    // A bare slash is the service, and no bucket or key is set. Any other path, even "//", goes
    // through the bucket and key branches below.
    if (path == "/") {
        route.resource = Resource::Service;
        return route;
    }
    // On reserved paths, the text after the prefix picks the resource by its own leading word. A
    // reserved path that matches none of them returns with whatever resource a default Route
    // carries.
    if (path.compare(0, std::strlen(kReserved), kReserved) == 0) {
        const std::string rest = path.substr(std::strlen(kReserved));
        // take() tests one prefix of `rest`. On a match it sets the resource and keeps only what
        // follows in route.rest, which is the text split() and the job handlers then work on.
        auto take = [&](const char *prefix, Resource resource) {
            const size_t n = std::strlen(prefix);
            if (rest.compare(0, n, prefix) != 0) return false;
            route.resource = resource;
            route.rest = rest.substr(n);
            return true;
        };
        // split() cuts route.rest at its first slash. "object/b/a/c" gives bucket "b" and key
        // "a/c", and "object/b/" gives key "", which the plain S3 form cannot express. With no
        // slash the route becomes Unknown.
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
        // The branches are tried in order, and the first prefix that matches wins. Only these
        // words select a resource.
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
    // S3 form: "/b/k/x" finds the slash at 2, giving bucket "b" and key "k/x". For "/b" the slash
    // is npos, so substr(1, npos) takes the rest as the bucket.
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

void get_service(const Exchange &x, const Caller &caller) {
    auto outcome = x.appliance->get_service(caller.who);
    if (!failed(x.res, outcome)) xml(x.res, service_xml(outcome.value));
}

// A continuation token of ListObjectsV2 is the key or common prefix the page
// ended on, in hex: opaque to clients, and any bytes survive the query string.
std::string continuation_token(const std::string &last) {
    // Each byte becomes two lowercase hex digits, high nibble first. For example "a/" (0x61, 0x2f)
    // becomes "612f", and a key of n bytes gives a token of 2n characters.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const char c : last) {
        const auto byte = static_cast<unsigned char>(c);
        token += kHex[byte >> 4];
        token += kHex[byte & 0xf];
    }
    return token;
}

// This reverses continuation_token(). Only lowercase hex of even, nonzero length is accepted:
// "612f" gives back "a/", while "612F", "612" or "" give nullopt, which get_bucket answers as an
// invalid token.
std::optional<std::string> token_marker(const std::string &token) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (token.empty() || token.size() % 2 != 0) return std::nullopt;
    std::string marker;
    for (size_t i = 0; i < token.size(); i += 2) {
        const int high = digit(token[i]);
        const int low = digit(token[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        marker += static_cast<char>(high * 16 + low);
    }
    return marker;
}

// ListObjects (version 1, with marker) and ListObjectsV2 (list-type=2, with
// continuation-token or start-after), HEAD and ?location over the same listing.
void get_bucket(const Exchange &x, const Caller &caller) {
    const httplib::Request &req = x.req;
    const bool head = req.method == "HEAD";
    const bool location = req.has_param("location");
    ListingForm form;
    // Any list-type other than "2", or none at all, is served as version 1.
    form.v2 = param(req, "list-type") == "2";
    if (auto encoding = param(req, "encoding-type")) {
        if (*encoding != "url") return refuse(x.res, 400, "InvalidArgument", "encoding-type must be url", req.path);
        form.url_encoded = true;
    }
    ListQuery query;
    query.prefix = param(req, "prefix");
    query.delimiter = param(req, "delimiter");
    if (form.v2) {
        form.fetch_owner = param(req, "fetch-owner") == "true";
        form.start_after = param(req, "start-after");
        form.continuation_token = param(req, "continuation-token");
        // start-after seeds the marker, and a continuation token, when present, replaces it. So a
        // client that sends both resumes from the token.
        query.marker = form.start_after;
        if (form.continuation_token) {
            query.marker = token_marker(*form.continuation_token);
            if (!query.marker)
                return refuse(x.res, 400, "InvalidArgument", "The continuation token is not valid", req.path);
        }
    } else {
        query.marker = param(req, "marker");
    }
    // The appliance's own rule is that 0 asks for the default; S3's that it asks for nothing.
    bool none_asked = false;
    // Example: max-keys=0 sets none_asked and clamps to 1. max-keys=5000000000 is clamped to
    // UINT32_MAX. A value with any non-digit is refused before the appliance is called.
    if (auto max_keys = param(req, "max-keys")) {
        uint64_t value = 0;
        if (!parse_u64(*max_keys, value))
            return refuse(x.res, 400, "InvalidArgument", "max-keys must be a number", req.path);
        none_asked = value == 0;
        query.max_keys = static_cast<uint32_t>(std::clamp<uint64_t>(value, 1, UINT32_MAX));
    }
    // HEAD and ?location only need the listing to succeed, and max-keys=0 is emptied below, so all
    // three ask the appliance for a single key.
    if (head || location || none_asked) query.max_keys = 1;
    auto outcome = x.appliance->get_bucket(caller.who, x.route.bucket, query);
    if (failed(x.res, outcome)) return;
    // HEAD answers with the status alone. A missing bucket or refused caller has already been
    // answered by failed().
    if (head) {
        x.res.status = 200;
        return;
    }
    if (location) return xml(x.res, location_xml());
    BucketListing &listing = outcome.value;
    // The appliance was asked for one key. S3's answer to max-keys=0 is rebuilt here as an empty,
    // untruncated page whose MaxKeys is 0.
    if (none_asked) {
        listing.objects.clear();
        listing.common_prefixes.clear();
        listing.truncated = false;
        listing.next_marker.reset();
        listing.max_keys = 0;
    }
    // A next token is made only for a truncated page on which the appliance named where it
    // stopped. It is the hex of that marker, so the next request resumes after it.
    if (listing.truncated && listing.next_marker)
        form.next_continuation_token = continuation_token(*listing.next_marker);
    xml(x.res, bucket_xml(listing, form));
}

void start_job(const Exchange &x, const Caller &caller) {
    const httplib::Request &req = x.req;
    bool complete = false;
    // drain() reads at most kMaxRequestXml bytes and reports through `complete` whether the whole
    // body fit. A longer body is refused before anything is parsed.
    const std::string text = drain(req, x.body, kMaxRequestXml, complete);
    if (!complete) return refuse(x.res, 400, "MaxMessageLengthExceeded", "The job's object list is too long", req.path);
    // The hash is checked only when the signature carries one. It is computed over the same
    // drained text that is parsed next, so what is verified is what is used.
    if (caller.signature.payload_sha256 && sha256_hex(text) != *caller.signature.payload_sha256)
        return refuse(x.res, 400, "XAmzContentSHA256Mismatch", "The body does not match x-amz-content-sha256",
                      req.path);
    // The route entry only matches when ?operation is named, but its value is checked here,
    // because both bulk operations share this handler.
    const std::string operation = param(req, "operation").value_or("");
    if (operation != "start_bulk_put" && operation != "start_bulk_get")
        return refuse(x.res, 400, "InvalidArgument", "Unknown operation " + operation, req.path);
    const bool get = operation == "start_bulk_get";
    BulkJobArgs args;
    args.bucket = x.route.bucket;
    args.name = param(req, "name");
    // Any chunk_order other than IN_ORDER gives None. When the parameter is absent, args.order
    // keeps its default.
    if (auto order = param(req, "chunk_order"))
        args.order = *order == "IN_ORDER" ? ChunkOrder::InOrder : ChunkOrder::None;
    std::string why;
    // Get jobs need Offset and Length on every object, put jobs need Size. The first bad object
    // refuses the whole job, with its reason.
    if (!parse_job_objects(text, get, args.objects, why)) return refuse(x.res, 400, "MalformedXML", why, req.path);
    auto outcome = get ? x.appliance->start_bulk_get(caller.who, args) : x.appliance->start_bulk_put(caller.who, args);
    if (!failed(x.res, outcome)) xml(x.res, job_xml(outcome.value));
}

void put_bucket(const Exchange &x, const Caller &caller) {
    // Nothing is read from the body. It is discarded before the appliance call.
    discard(x);
    auto outcome = x.appliance->put_bucket(caller.who, x.route.bucket);
    if (!failed(x.res, outcome)) x.res.status = 200;
}

void delete_bucket(const Exchange &x, const Caller &caller) {
    // force is honoured only on the reserved bucket path. ?force on "/b" is ignored, and the
    // delete runs unforced.
    const bool force = x.route.resource == Resource::JobBucket && x.req.has_param("force");
    auto outcome = x.appliance->delete_bucket(caller.who, x.route.bucket, force);
    if (!failed(x.res, outcome)) x.res.status = 204;
}

bool reserved_path(const httplib::Request &req) {
    return req.path.compare(0, std::strlen(kReserved), kReserved) == 0;
}

// S3 answers 204 for a key that is not there; the appliance's own path (what
// libgs3 sends) keeps 404 NoSuchKey, which the plug-in reports.
void delete_object(const Exchange &x, const Caller &caller) {
    // Example: DELETE "/b/k" for a missing k answers 204. The same key through
    // "/_granary/object/b/k" passes the NoSuchKey refusal to failed().
    auto outcome = x.appliance->delete_object(caller.who, x.route.bucket, x.route.key);
    const bool missing = outcome.refusal && outcome.refusal->code == "NoSuchKey";
    if (missing && !reserved_path(x.req)) {
        x.res.status = 204;
        return;
    }
    if (!failed(x.res, outcome)) x.res.status = 204;
}

// S3's multi-object delete: each key deleted on its own and answered on its own;
// a key that is not there counts as deleted, as in S3.
void delete_objects(const Exchange &x, const Caller &caller) {
    const httplib::Request &req = x.req;
    bool complete = false;
    const std::string text = drain(req, x.body, kMaxDeleteXml, complete);
    if (!complete) return refuse(x.res, 400, "MaxMessageLengthExceeded", "The list of keys is too long", req.path);
    if (caller.signature.payload_sha256 && sha256_hex(text) != *caller.signature.payload_sha256)
        return refuse(x.res, 400, "XAmzContentSHA256Mismatch", "The body does not match x-amz-content-sha256",
                      req.path);
    std::vector<std::string> keys;
    bool quiet = false;
    std::string why;
    if (!parse_delete_keys(text, keys, quiet, why)) return refuse(x.res, 400, "MalformedXML", why, req.path);
    std::vector<DeleteOutcome> outcomes;
    // Keys are deleted one at a time, in request order. A refusal for one key is recorded and does
    // not stop the rest, and outcomes keep the order of keys.
    for (const std::string &key : keys) {
        auto outcome = x.appliance->delete_object(caller.who, x.route.bucket, key);
        // A NoSuchKey refusal, like success, gets an empty code and message, which
        // delete_result_xml renders as Deleted.
        if (outcome.refusal && outcome.refusal->code != "NoSuchKey")
            outcomes.push_back(DeleteOutcome{key, outcome.refusal->code, outcome.refusal->message});
        else
            outcomes.push_back(DeleteOutcome{key, {}, {}});
    }
    xml(x.res, delete_result_xml(outcomes, quiet));
}

void get_acl(const Exchange &x, const Caller &caller) {
    // On an object route the key is passed, so the owner is the object's. On a bucket route,
    // nullopt asks about the bucket.
    const bool object = x.route.resource == Resource::Object;
    auto outcome = x.appliance->owner_of(caller.who, x.route.bucket,
                                         object ? std::optional<std::string>(x.route.key) : std::nullopt);
    if (!failed(x.res, outcome)) xml(x.res, acl_xml(outcome.value));
}

void get_versioning(const Exchange &x, const Caller &caller) {
    // owner_of is called only so that a missing bucket or a refused caller yields its refusal. The
    // answer itself is a fixed, empty VersioningConfiguration.
    auto outcome = x.appliance->owner_of(caller.who, x.route.bucket, std::nullopt);
    if (!failed(x.res, outcome)) xml(x.res, versioning_xml());
}

void delete_folder(const Exchange &x, const Caller &caller) {
    auto outcome = x.appliance->delete_folder(caller.who, x.route.bucket, x.route.key);
    if (!failed(x.res, outcome)) x.res.status = 204;
}

void ready_chunks(const Exchange &x, const Caller &caller) {
    // A request without ?job passes an empty id on to the appliance.
    auto outcome = x.appliance->ready_chunks(caller.who, param(x.req, "job").value_or(""));
    if (!failed(x.res, outcome)) xml(x.res, job_xml(outcome.value));
}

void active_jobs(const Exchange &x, const Caller &caller) {
    ActiveJobQuery query;
    query.bucket = param(x.req, "bucket");
    query.name = param(x.req, "name");
    if (auto type = param(x.req, "request_type")) {
        // request_type must equal the name job_type_name() gives one of the three types, such as
        // "VERIFY". Any other value leaves query.type empty and is refused with 400.
        for (JobType t : {JobType::Put, JobType::Get, JobType::Verify})
            if (*type == job_type_name(t)) query.type = t;
        if (!query.type) return refuse(x.res, 400, "InvalidArgument", "Unknown request_type " + *type, x.req.path);
    }
    auto outcome = x.appliance->active_jobs(caller.who, query);
    if (!failed(x.res, outcome)) xml(x.res, active_jobs_xml(outcome.value));
}

void describe_job(const Exchange &x, const Caller &caller) {
    // route.rest is the text after "job/", used as the job id as it stands.
    auto outcome = x.appliance->describe_job(caller.who, x.route.rest);
    if (!failed(x.res, outcome)) xml(x.res, job_xml(outcome.value));
}

void cancel_job(const Exchange &x, const Caller &caller) {
    auto outcome = x.appliance->cancel_job(caller.who, x.route.rest);
    if (!failed(x.res, outcome)) x.res.status = 204;
}

// The query parameters that name a sub-resource of a bucket or an object in S3,
// and the appliance's own "operation". A request that names one is served only
// by an entry of kRoutes for that sub-resource; S3 tools rely on an operation
// they name never being carried out as the plain operation of the path.
constexpr const char *kSubResources[] = {
    "accelerate",
    "acl",
    "analytics",
    "attributes",
    "cors",
    "delete",
    "encryption",
    "inventory",
    "intelligent-tiering",
    "legal-hold",
    "lifecycle",
    "location",
    "logging",
    "metrics",
    "notification",
    "object-lock",
    "ownershipControls",
    "partNumber",
    "policy",
    "policyStatus",
    "publicAccessBlock",
    "replication",
    "requestPayment",
    "restore",
    "retention",
    "select",
    "tagging",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
    "operation",
};

// This is one row of the dispatch table. A request matches on resource, exact method text and the
// set of sub-resources it names (see serves()), and the first matching row's handler runs.
struct RouteEntry {
    Resource resource;
    const char *method;
    const char *sub_resource;  // null: the plain operation, for requests that name no sub-resource
    const char *also;          // null, or a sub-resource that may come with `sub_resource`
    void (*handler)(const Exchange &, const Caller &);
    // The appliance operations (protocol/operations.h) the entry serves, as bits of
    // served(); none for what only S3 has.
    unsigned operations = 0;
};

// Each operation's enum value selects one bit, so an operation whose value is 3 gives 0b1000, and
// an entry can serve several operations by OR-ing their bits.
constexpr unsigned served(Operation operation) {
    return 1u << static_cast<unsigned>(operation);
}
static_assert(kOperationCount <= 32, "RouteEntry::operations holds one bit per operation");

// Every operation's entry carries the method the table gives it; StartBulkPut and
// StartBulkGet share one entry, told apart by the value of `operation`.
constexpr unsigned kBulkJobs = served(Operation::StartBulkPut) | served(Operation::StartBulkGet);

// Everything the appliance serves; a request naming a sub-resource no entry
// serves is 501 NotImplemented before anything is read or changed.
constexpr RouteEntry kRoutes[] = {
    {Resource::Service, "GET", nullptr, nullptr, get_service, served(Operation::GetService)},
    {Resource::Bucket, "GET", nullptr, nullptr, get_bucket, served(Operation::GetBucket)},
    {Resource::Bucket, "GET", "location", nullptr, get_bucket},
    {Resource::Bucket, "HEAD", nullptr, nullptr, get_bucket},
    {Resource::Bucket, "PUT", nullptr, nullptr, put_bucket, served(Operation::PutBucket)},
    {Resource::Bucket, "PUT", "operation", nullptr, start_job, kBulkJobs},
    {Resource::Bucket, "DELETE", nullptr, nullptr, delete_bucket, served(Operation::DeleteBucket)},
    {Resource::Bucket, "GET", "acl", nullptr, get_acl},
    {Resource::Bucket, "GET", "versioning", nullptr, get_versioning},
    {Resource::Bucket, "GET", "uploads", nullptr, list_uploads},
    {Resource::Bucket, "POST", "delete", nullptr, delete_objects},
    {Resource::JobBucket, "GET", nullptr, nullptr, get_bucket, served(Operation::GetBucket)},
    {Resource::JobBucket, "HEAD", nullptr, nullptr, get_bucket},
    {Resource::JobBucket, "PUT", nullptr, nullptr, put_bucket, served(Operation::PutBucket)},
    {Resource::JobBucket, "PUT", "operation", nullptr, start_job, kBulkJobs},
    {Resource::JobBucket, "DELETE", nullptr, nullptr, delete_bucket, served(Operation::DeleteBucket)},
    {Resource::Object, "HEAD", nullptr, nullptr, head_object, served(Operation::HeadObject)},
    {Resource::Object, "GET", nullptr, nullptr, get_object, served(Operation::GetObject)},
    {Resource::Object, "PUT", nullptr, nullptr, put_object, served(Operation::PutObject)},
    {Resource::Object, "DELETE", nullptr, nullptr, delete_object, served(Operation::DeleteObject)},
    {Resource::Object, "GET", "acl", nullptr, get_acl},
    {Resource::Object, "GET", "uploadId", nullptr, list_parts},
    {Resource::Object, "PUT", "uploadId", "partNumber", upload_part},
    {Resource::Object, "POST", "uploads", nullptr, create_multipart},
    {Resource::Object, "POST", "uploadId", nullptr, complete_multipart},
    {Resource::Object, "DELETE", "uploadId", nullptr, abort_multipart},
    {Resource::Folder, "DELETE", nullptr, nullptr, delete_folder, served(Operation::DeleteFolder)},
    {Resource::ReadyChunks, "GET", nullptr, nullptr, ready_chunks, served(Operation::ReadyChunks)},
    {Resource::ActiveJobs, "GET", nullptr, nullptr, active_jobs, served(Operation::ActiveJobs)},
    {Resource::Job, "GET", nullptr, nullptr, describe_job, served(Operation::DescribeJob)},
    {Resource::Job, "DELETE", nullptr, nullptr, cancel_job, served(Operation::CancelJob)},
};

// This is an equality test usable in constant expressions, where std::strcmp is not. It is true
// only when both strings end together, so "GET" and "GETS" differ.
constexpr bool same_text(const char *a, const char *b) {
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Whether every operation of the table is served, each with the table's method.
constexpr bool every_operation_served() {
    // This fails if any entry flags an operation with a method other than the table's, or if no
    // entry flags it. Entries with operations 0, the S3-only ones, are skipped.
    for (const OperationInfo &info : kOperations) {
        bool found = false;
        for (const RouteEntry &entry : kRoutes) {
            if (!(entry.operations & served(info.operation))) continue;
            if (!same_text(entry.method, info.method)) return false;
            found = true;
        }
        if (!found) return false;
    }
    return true;
}
static_assert(every_operation_served(),
              "each operation of protocol/operations.h needs an entry in kRoutes, with the table's method");

// The sub-resources the request names, in the order of kSubResources.
std::vector<const char *> named_sub_resources(const httplib::Request &req) {
    // Names come out in kSubResources order, not query order, so the 501 message in serve() always
    // names the earliest listed sub-resource present.
    std::vector<const char *> named;
    for (const char *name : kSubResources)
        if (req.has_param(name)) named.push_back(name);
    return named;
}

// A null on either side never matches, so a null sub_resource or `also` can never equal a named
// parameter.
bool same(const char *a, const char *b) {
    return a && b && std::strcmp(a, b) == 0;
}

// Whether `entry` serves exactly the sub-resources named.
bool serves(const RouteEntry &entry, const std::vector<const char *> &named) {
    // Every named sub-resource must be the entry's sub_resource or its `also`, and the
    // sub_resource itself must be among them. So ?uploadId&partNumber matches upload_part,
    // ?partNumber alone matches nothing, and a request naming nothing matches only plain entries.
    if (named.empty()) return entry.sub_resource == nullptr;
    bool primary = false;
    for (const char *name : named) {
        if (same(name, entry.sub_resource))
            primary = true;
        else if (!same(name, entry.also))
            return false;
    }
    return primary;
}

const RouteEntry *find_route(Resource resource, const httplib::Request &req, const std::vector<const char *> &named) {
    // The first match in table order wins, so with duplicate rows the later one is never reached.
    for (const RouteEntry &entry : kRoutes)
        if (entry.resource == resource && req.method == entry.method && serves(entry, named)) return &entry;
    return nullptr;
}

// A resource with no row at all, such as Unknown, is answered 404 rather than 405.
bool known(Resource resource) {
    for (const RouteEntry &entry : kRoutes)
        if (entry.resource == resource) return true;
    return false;
}

Signature signature_of(const httplib::Request &req) {
    SignedRequest signed_request;
    signed_request.method = req.method;
    // The path is taken from the raw request target, not from req.path, and the query is cut off.
    // The query parameters and the headers, with names lowercased, are passed separately.
    signed_request.raw_path = req.target.substr(0, req.target.find('?'));
    for (const auto &[name, value] : req.params) signed_request.query.emplace_back(name, value);
    for (const auto &[name, value] : req.headers) signed_request.headers.emplace(lower(name), value);
    // The current time goes in with the request, for read_signature to judge the request's time
    // against.
    signed_request.now = std::time(nullptr);
    return read_signature(signed_request);
}

}  // namespace

void serve(const std::shared_ptr<Appliance> &appliance, const std::string &admin_token, const httplib::Request &req,
           httplib::Response &res, const httplib::ContentReader *body) {
    const Route route = route_of(req.path);
    const Exchange x{req, res, body, appliance, route};
    // The admin interface is served before any signature is read, and is checked against
    // admin_token instead.
    if (route.resource == Resource::Admin) return serve_admin(x, admin_token);

    // The HTTP library reads a multipart/form-data body only as form fields, never
    // as bytes: such a body is left unread, and the connection closed after the answer.
    const bool form = body && req.is_multipart_form_data();
    // The header is set before any answer, so every outcome for a form body, refusal or not,
    // closes the connection.
    if (form) res.set_header("Connection", "close");
    Signature signature = signature_of(req);
    if (signature.status) {
        // A nonzero status means the signature was refused. The body is discarded first unless it
        // is a form body, which cannot be read as bytes.
        if (!form) discard(x);
        return refuse(res, signature.status, signature.code, signature.message, req.path);
    }
    // Even a validly signed form body is refused, and no handler runs.
    if (form)
        return refuse(res, 501, "NotImplemented", "Bodies sent as multipart/form-data (form uploads) are not served",
                      req.path);
    const Caller caller{Credentials{signature.access_id, {}, signature.matches}, std::move(signature)};
    const std::vector<const char *> named = named_sub_resources(req);
    // Only a matched handler reads the body. Every path below refuses, so the body is discarded
    // first.
    if (const RouteEntry *entry = find_route(route.resource, req, named)) return entry->handler(x, caller);
    discard(x);
    // Refusals come in this order. GET "/b?policy" finds a known resource and a named sub-resource
    // and gets 501 naming ?policy, while POST "/b/k" with no sub-resource gets 405.
    if (!known(route.resource))
        return refuse(res, 404, "NoSuchResource", "The appliance has no such resource", req.path);
    if (!named.empty())
        return refuse(res, 501, "NotImplemented",
                      std::string("The appliance does not serve ") + req.method + " on ?" + named.front(), req.path);
    refuse(res, 405, "MethodNotAllowed", "The method is not allowed on this resource", req.path);
}

}  // namespace granary::server
