// The appliance's resources as the HTTP transport names them (see
// appliance/PROTOCOL.md): the transport's, and the log line's for a request that
// went through no transport of libgs3's own.
#include "internal.h"
#include "percent.h"

namespace gs3 {

namespace {

// Maps each request to a Target, a path plus ordered query pairs. Plain S3 paths are used where
// the bucket and key allow it, and paths under /_granary/ for the appliance's own operations and
// for names that S3 paths cannot carry. request_target dispatches on the operation and substitutes
// empty strings for an absent bucket, key or job id. render turns a Target into text,
// percent-encoding each part when asked. Query parameters keep the order in which they are added.
constexpr const char *kReserved = "/_granary/";

// Empty names and the reserved name cannot travel in S3's own paths.
bool plain_bucket(const std::string &bucket) {
    // e.g. "photos" maps to /photos, while "", "_granary" or "a/b" go under /_granary/bucket/.
    return !bucket.empty() && bucket != "_granary" && bucket.find('/') == std::string::npos;
}

void add(Target &target, const char *name, const std::optional<std::string> &value) {
    // An absent value adds no parameter at all, unlike delete_bucket_target's "force", which is
    // added with no value.
    if (value) target.query.emplace_back(name, *value);
}

const char *type_name(granary::JobType type) {
    switch (type) {
    case granary::JobType::Put: return "PUT";
    case granary::JobType::Get: return "GET";
    case granary::JobType::Verify: return "VERIFY";
    }
    // Reached only for a value outside the switch's three cases.
    return "PUT";
}

std::string encode(const std::string &text, bool keep_slash) {
    return granary::percent_encode(text, keep_slash);
}

}  // namespace

Target service_target() {
    return {"/", {}};
}

Target bucket_target(const std::string &bucket) {
    return {plain_bucket(bucket) ? "/" + bucket : std::string(kReserved) + "bucket/" + bucket, {}};
}

Target list_target(const std::string &bucket, const granary::ListQuery &query) {
    Target target = bucket_target(bucket);
    add(target, "delimiter", query.delimiter);
    add(target, "marker", query.marker);
    // 0 asks for the default page, as in process; S3 would read it as no keys at all.
    if (query.max_keys && *query.max_keys != 0) add(target, "max-keys", std::to_string(*query.max_keys));
    add(target, "prefix", query.prefix);
    return target;
}

Target object_target(const std::string &bucket, const std::string &key) {
    // An empty key also falls back, e.g. ("b", "") gives /_granary/object/b/.
    if (plain_bucket(bucket) && !key.empty()) return {"/" + bucket + "/" + key, {}};
    return {std::string(kReserved) + "object/" + bucket + "/" + key, {}};
}

// The appliance's own delete answers 404 NoSuchKey for a missing key, which the
// plug-in reports; S3's path answers 204 there, as S3 tools expect.
Target delete_object_target(const std::string &bucket, const std::string &key) {
    return {std::string(kReserved) + "object/" + bucket + "/" + key, {}};
}

Target get_target(const granary::GetObjectArgs &args) {
    Target target = object_target(args.bucket, args.key);
    add(target, "job", args.job);
    // offset is sent whenever there is a job, even when it is 0, or else only when it is nonzero;
    // length is sent only when nonzero.
    if (args.job || args.offset) add(target, "offset", std::to_string(args.offset));
    if (args.length) add(target, "length", std::to_string(args.length));
    return target;
}

Target put_target(const granary::PutObjectArgs &args) {
    Target target = object_target(args.bucket, args.key);
    add(target, "job", args.job);
    // A put sends offset only together with a job.
    if (args.job) add(target, "offset", std::to_string(args.offset));
    return target;
}

Target delete_bucket_target(const std::string &bucket, bool force) {
    Target target{std::string(kReserved) + "bucket/" + bucket, {}};
    // Rendered as a bare "force" parameter, with no "=".
    if (force) target.query.emplace_back("force", std::nullopt);
    return target;
}

Target folder_target(const std::string &bucket, const std::string &folder) {
    return {std::string(kReserved) + "folder/" + bucket + "/" + folder, {}};
}

Target bulk_target(const granary::BulkJobArgs &args, bool get) {
    Target target{std::string(kReserved) + "bucket/" + args.bucket, {}};
    // An absent order adds no chunk_order; any order other than InOrder is sent as NONE.
    if (args.order) add(target, "chunk_order", *args.order == granary::ChunkOrder::InOrder ? "IN_ORDER" : "NONE");
    add(target, "name", args.name);
    add(target, "operation", std::string(get ? "start_bulk_get" : "start_bulk_put"));
    return target;
}

Target ready_target(const std::string &job_id) {
    return {std::string(kReserved) + "job_chunk", {{"job", job_id}}};
}

Target active_target(const granary::ActiveJobQuery &query) {
    Target target{std::string(kReserved) + "active_job", {}};
    add(target, "bucket", query.bucket);
    add(target, "name", query.name);
    if (query.type) add(target, "request_type", std::string(type_name(*query.type)));
    return target;
}

Target job_target(const std::string &job_id) {
    return {std::string(kReserved) + "job/" + job_id, {}};
}

Target request_target(const gs3_request &r) {
    const std::string bucket = r.bucket.value_or("");
    const std::string key = r.key.value_or("");
    switch (r.op) {
    case Gs3Op::GetService: return service_target();
    case Gs3Op::GetBucket: return list_target(bucket, {r.prefix, r.delimiter, r.marker, r.max_keys});
    case Gs3Op::PutBucket: return bucket_target(bucket);
    case Gs3Op::HeadObject: return object_target(bucket, key);
    case Gs3Op::DeleteObject: return delete_object_target(bucket, key);
    case Gs3Op::GetObject: return get_target({bucket, key, r.length, r.job, r.offset});
    case Gs3Op::PutObject: return put_target({bucket, key, r.length, r.job, r.offset, {}});
    case Gs3Op::DeleteBucket: return delete_bucket_target(bucket, r.force);
    case Gs3Op::DeleteFolder: return folder_target(bucket, key);
    // Dereferences the object list, so these operations need bulk to be set.
    case Gs3Op::StartBulkPut: return bulk_target(*r.bulk, false);
    case Gs3Op::StartBulkGet: return bulk_target(*r.bulk, true);
    case Gs3Op::ReadyChunks: return ready_target(r.job_id.value_or(""));
    case Gs3Op::ActiveJobs: return active_target({r.name, r.type, r.bucket_id});
    case Gs3Op::DescribeJob:
    case Gs3Op::CancelJob: return job_target(r.job_id.value_or(""));
    }
    return service_target();
}

std::string render(const Target &target, bool encoded) {
    // The path keeps its slashes when encoded, while names and values are encoded with slashes
    // included.
    std::string text = encoded ? encode(target.path, true) : target.path;
    for (size_t i = 0; i < target.query.size(); ++i) {
        const auto &[name, value] = target.query[i];
        text += i == 0 ? "?" : "&";
        text += encoded ? encode(name, false) : name;
        // A parameter with no value is written as its bare name.
        if (value) text += "=" + (encoded ? encode(*value, false) : *value);
    }
    return text;
}

}  // namespace gs3
