/*
 * Handles the S3 multipart upload requests. Each handler reads its query parameters and headers
 * and calls the matching Appliance method with the caller's identity and the routed bucket and
 * key. It then answers with what failed() writes, or with an XML body or a bare status. Part
 * bodies go through store_and_answer after begin_part. The completion list is drained into memory
 * up to 4 MiB, checked against the signed payload hash when one was given, and parsed before the
 * appliance sees it.
 */
#include "server/multipart.h"

#include <algorithm>

#include "bodies.h"
#include "xml.h"

namespace granary::server {

namespace {

// 10000 parts of about a hundred bytes each, with room to spare.
constexpr size_t kMaxCompleteXml = 4u << 20;

std::string upload_id(const Exchange &x) {
    // A missing uploadId becomes the empty string, which is passed on for the appliance to judge.
    return param(x.req, "uploadId").value_or("");
}

// A number parameter no larger than `most`, or `fallback` when absent; false when malformed.
bool bounded(const httplib::Request &req, const char *name, uint32_t most, uint32_t fallback, uint32_t &out) {
    // out gets the fallback first, so an absent parameter returns it and a malformed one returns
    // false with it still set.
    out = fallback;
    const std::optional<std::string> text = param(req, name);
    if (!text) return true;
    uint64_t value = 0;
    if (!parse_u64(*text, value)) return false;
    // Larger values are clamped rather than refused: max-parts=5000 with most 1000 yields 1000,
    // which also keeps the narrowing cast exact.
    out = static_cast<uint32_t>(std::min<uint64_t>(value, most));
    return true;
}

}  // namespace

void create_multipart(const Exchange &x, const Caller &caller) {
    discard(x);
    auto outcome =
        x.appliance->create_multipart(caller.who, x.route.bucket, x.route.key, request_metadata(x.req, true));
    if (!failed(x.res, outcome)) xml(x.res, initiate_multipart_xml(outcome.value));
}

void upload_part(const Exchange &x, const Caller &caller) {
    const httplib::Request &req = x.req;
    if (req.has_header("x-amz-copy-source")) {
        discard(x);
        return refuse(x.res, 501, "NotImplemented", "Copying parts is not supported", req.path);
    }
    PartArgs args{x.route.bucket, x.route.key, upload_id(x), 0, 0};
    uint64_t number = 0;
    // A missing, malformed or too large part number becomes 0 and is passed to begin_part as is.
    if (!parse_u64(param(req, "partNumber").value_or(""), number) || number > kMaxPartNumber) number = 0;
    args.number = static_cast<uint32_t>(number);
    // The announced length is required before storage begins, because begin_part receives it up
    // front in args.
    if (!req.has_header("Content-Length") || !parse_u64(req.get_header_value("Content-Length"), args.length)) {
        discard(x);
        return refuse(x.res, 411, "MissingContentLength", "A part must announce its Content-Length", req.path);
    }
    auto begun = x.appliance->begin_part(caller.who, args);
    store_and_answer(x, caller, begun, true);
}

void complete_multipart(const Exchange &x, const Caller &caller) {
    const httplib::Request &req = x.req;
    bool complete = false;
    const std::string text = drain(req, x.body, kMaxCompleteXml, complete);
    // A body over the limit is refused before any hashing or parsing.
    if (!complete) return refuse(x.res, 400, "MaxMessageLengthExceeded", "The list of parts is too long", req.path);
    if (caller.signature.payload_sha256 && sha256_hex(text) != *caller.signature.payload_sha256)
        return refuse(x.res, 400, "XAmzContentSHA256Mismatch", "The body does not match x-amz-content-sha256",
                      req.path);
    std::vector<CompletedPart> parts;
    std::string why;
    if (!parse_completed_parts(text, parts, why)) return refuse(x.res, 400, "MalformedXML", why, req.path);
    auto outcome = x.appliance->complete_multipart(caller.who, x.route.bucket, x.route.key, upload_id(x), parts);
    if (failed(x.res, outcome)) return;
    const std::string host = req.get_header_value("Host");
    const std::string location = (host.empty() ? std::string() : "http://" + host) + req.path;
    xml(x.res, complete_multipart_xml(location, x.route.bucket, x.route.key, outcome.value));
}

void abort_multipart(const Exchange &x, const Caller &caller) {
    auto outcome = x.appliance->abort_multipart(caller.who, x.route.bucket, x.route.key, upload_id(x));
    if (!failed(x.res, outcome)) x.res.status = 204;
}

void list_parts(const Exchange &x, const Caller &caller) {
    uint32_t marker = 0;
    uint32_t max_parts = 0;
    if (!bounded(x.req, "part-number-marker", kMaxPartNumber, 0, marker) ||
        !bounded(x.req, "max-parts", 1000, 1000, max_parts))
        return refuse(x.res, 400, "InvalidArgument", "part-number-marker and max-parts must be numbers", x.req.path);
    auto outcome = x.appliance->list_parts(caller.who, x.route.bucket, x.route.key, upload_id(x), marker, max_parts);
    if (!failed(x.res, outcome)) xml(x.res, parts_xml(outcome.value));
}

void list_uploads(const Exchange &x, const Caller &caller) {
    UploadQuery query;
    query.prefix = param(x.req, "prefix");
    query.key_marker = param(x.req, "key-marker");
    query.upload_id_marker = param(x.req, "upload-id-marker");
    if (!bounded(x.req, "max-uploads", 1000, 1000, query.max_uploads))
        return refuse(x.res, 400, "InvalidArgument", "max-uploads must be a number", x.req.path);
    auto outcome = x.appliance->list_multipart_uploads(caller.who, x.route.bucket, query);
    if (!failed(x.res, outcome)) xml(x.res, uploads_xml(x.route.bucket, query, outcome.value));
}

}  // namespace granary::server
