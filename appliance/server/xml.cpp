/*
 * Builds the XML answers of the S3 interface and of the appliance's own job interface with
 * pugixml, and parses the three XML request bodies it accepts. Each answer builder starts from
 * root(), which adds the XML declaration and, for S3 answers, the S3 namespace. It then fills the
 * document with the element or attribute helpers and serializes it raw with render(). Job answers
 * carry their values in attributes, S3 answers in child elements. The parsers fill caller-given
 * vectors, stop at the first invalid entry and report the reason through `why`, and their caps
 * bound how many entries one body can add.
 */
#include "xml.h"

#include <pugixml.hpp>

#include <cctype>
#include <charconv>
#include <sstream>

namespace granary::server {

namespace {

// This is set as xmlns only on roots made with s3 true. Error, MasterObjectList, Jobs and
// RequestCounts go out without it.
constexpr const char *kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// This is the most Object entries parse_job_objects accepts from one job's list.
constexpr size_t kMaxJobObjects = 100000;

std::string render(const pugi::xml_document &doc) {
    std::ostringstream out;
    // With format_raw the output has no indentation or newlines, and the declaration added by
    // root() comes first.
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

pugi::xml_node root(pugi::xml_document &doc, const char *name, bool s3 = true) {
    // The declaration must be appended before the root element so that it is written first.
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node node = doc.append_child(name);
    if (s3) node.append_attribute("xmlns") = kNamespace;
    return node;
}

void text(pugi::xml_node parent, const char *name, const std::string &value) {
    // Each call appends a new child, so the same name twice gives two elements. pugixml escapes
    // the value when the document is saved.
    parent.append_child(name).text().set(value.c_str());
}

void owner(pugi::xml_node parent, const Owner &who) {
    pugi::xml_node node = parent.append_child("Owner");
    text(node, "ID", who.id);
    text(node, "DisplayName", who.display_name);
}

void attribute(pugi::xml_node node, const char *name, const std::string &value) {
    node.append_attribute(name) = value.c_str();
}

void attribute(pugi::xml_node node, const char *name, uint64_t value) {
    // Numbers go out as plain decimal text, for example 1048576.
    node.append_attribute(name) = std::to_string(value).c_str();
}

void job_attributes(pugi::xml_node node, const JobInfo &job, bool active) {
    // Active-job lists use "Id" and "CreatedAt" and leave out UserName. Job descriptions use
    // "JobId", "StartDate" and add UserName. Name appears only when set.
    attribute(node, active ? "Id" : "JobId", job.id);
    if (!job.name.empty()) attribute(node, "Name", job.name);
    attribute(node, "BucketName", job.bucket);
    attribute(node, "RequestType", job_type_name(job.type));
    attribute(node, "Status", job_status_name(job.status));
    attribute(node, "ChunkClientProcessingOrderGuarantee", chunk_order_name(job.order));
    attribute(node, active ? "CreatedAt" : "StartDate", job.start_date);
    attribute(node, "UserId", job.user_id);
    if (!active) attribute(node, "UserName", job.user_name);
    attribute(node, "OriginalSizeInBytes", job.original_size);
    attribute(node, "CachedSizeInBytes", job.cached_size);
    attribute(node, "CompletedSizeInBytes", job.completed_size);
    // Aggregating is always reported false.
    attribute(node, "Aggregating", std::string("false"));
}

// encoding-type=url: every byte but the unreserved ones and "/" as %XX, as S3 tools decode it.
std::string url_encode(const std::string &value) {
    // Uppercase hex is used: "a b+c" becomes "a%20b%2Bc". Slashes stay as they are, so a key keeps
    // its path form, and every byte of a multibyte character is escaped on its own.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += c;
            continue;
        }
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}

std::string lower_hex(std::string text) {
    // Every character is lowercased, so an ETag sent as "ABC" is stored as "abc" in the
    // CompletedPart.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool number(const char *value, uint64_t &out) {
    // The whole string must be decimal digits. "12" gives 12, while "", "12x", "-1" and values
    // beyond uint64_t fail, because from_chars must consume every character without error.
    const char *end = value + std::char_traits<char>::length(value);
    auto [ptr, ec] = std::from_chars(value, end, out);
    return ec == std::errc() && ptr == end && ptr != value;
}

}  // namespace

const char *job_type_name(JobType type) {
    switch (type) {
    case JobType::Put: return "PUT";
    case JobType::Get: return "GET";
    case JobType::Verify: return "VERIFY";
    }
    // This is reached only for a value outside the three enumerators, which is then named "PUT".
    return "PUT";
}

const char *job_status_name(JobStatus status) {
    switch (status) {
    case JobStatus::InProgress: return "IN_PROGRESS";
    case JobStatus::Completed: return "COMPLETED";
    case JobStatus::Canceled: return "CANCELED";
    }
    // As above, a value outside the enumerators is named "IN_PROGRESS".
    return "IN_PROGRESS";
}

const char *chunk_order_name(ChunkOrder order) {
    return order == ChunkOrder::InOrder ? "IN_ORDER" : "NONE";
}

std::string error_xml(const Refusal &refusal) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "Error", false);
    text(node, "Code", refusal.code);
    text(node, "Message", refusal.message);
    text(node, "Resource", refusal.resource);
    // The request id is written as decimal text.
    text(node, "RequestId", std::to_string(refusal.request_id));
    return render(doc);
}

std::string service_xml(const ServiceListing &listing) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "ListAllMyBucketsResult");
    owner(node, listing.owner);
    pugi::xml_node buckets = node.append_child("Buckets");
    for (const BucketInfo &bucket : listing.buckets) {
        pugi::xml_node entry = buckets.append_child("Bucket");
        text(entry, "Name", bucket.name);
        text(entry, "CreationDate", bucket.creation_date);
    }
    return render(doc);
}

// `name` applies url_encode to every key-like value (prefix, start-after, markers, delimiter, keys
// and common prefixes) when encoding-type=url was asked for. The continuation tokens are already
// hex and are written unchanged.
std::string bucket_xml(const BucketListing &listing, const ListingForm &form) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "ListBucketResult");
    auto name = [&](const std::string &value) { return form.url_encoded ? url_encode(value) : value; };
    text(node, "Name", listing.name);
    text(node, "CreationDate", listing.creation_date);
    if (listing.prefix) text(node, "Prefix", name(*listing.prefix));
    if (form.v2) {
        if (form.continuation_token) text(node, "ContinuationToken", *form.continuation_token);
        if (form.start_after) text(node, "StartAfter", name(*form.start_after));
        // KeyCount counts keys and common prefixes together, so 3 objects and 2 prefixes give 5.
        text(node, "KeyCount", std::to_string(listing.objects.size() + listing.common_prefixes.size()));
    } else {
        // S3 tools read Marker from every version 1 answer.
        text(node, "Marker", name(listing.marker.value_or("")));
    }
    // An empty delimiter is treated as absent and is left out.
    if (listing.delimiter && !listing.delimiter->empty()) text(node, "Delimiter", name(*listing.delimiter));
    if (form.url_encoded) text(node, "EncodingType", "url");
    text(node, "MaxKeys", std::to_string(listing.max_keys));
    text(node, "IsTruncated", listing.truncated ? "true" : "false");
    // Version 2 pages resume by token and version 1 pages by NextMarker, so each version gets only
    // its own field.
    if (form.v2 && form.next_continuation_token) text(node, "NextContinuationToken", *form.next_continuation_token);
    if (!form.v2 && listing.next_marker) text(node, "NextMarker", name(*listing.next_marker));
    std::string etag;  // one buffer for every entry's quoted tag
    for (const ObjectEntry &entry : listing.objects) {
        pugi::xml_node contents = node.append_child("Contents");
        if (form.url_encoded)
            text(contents, "Key", url_encode(entry.key));
        else
            text(contents, "Key", entry.key);
        text(contents, "LastModified", entry.last_modified);
        // The ETag is re-quoted in the reused buffer: abc becomes "abc".
        etag.assign(1, '"').append(entry.etag).push_back('"');
        text(contents, "ETag", etag);
        text(contents, "Size", std::to_string(entry.size));
        // Owner is always written in version 1, and in version 2 only with fetch-owner=true.
        if (!form.v2 || form.fetch_owner) owner(contents, entry.owner);
        text(contents, "StorageClass", entry.storage_class);
    }
    for (const std::string &prefix : listing.common_prefixes)
        text(node.append_child("CommonPrefixes"), "Prefix", name(prefix));
    return render(doc);
}

std::string location_xml() {
    // The root is empty, without any region text inside.
    pugi::xml_document doc;
    root(doc, "LocationConstraint");
    return render(doc);
}

std::string acl_xml(const Owner &who) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "AccessControlPolicy");
    owner(node, who);
    // The policy always holds exactly one grant, FULL_CONTROL to the owner.
    pugi::xml_node grant = node.append_child("AccessControlList").append_child("Grant");
    pugi::xml_node grantee = grant.append_child("Grantee");
    grantee.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    grantee.append_attribute("xsi:type") = "CanonicalUser";
    text(grantee, "ID", who.id);
    text(grantee, "DisplayName", who.display_name);
    text(grant, "Permission", "FULL_CONTROL");
    return render(doc);
}

std::string versioning_xml() {
    pugi::xml_document doc;
    root(doc, "VersioningConfiguration");
    return render(doc);
}

std::string job_xml(const JobInfo &job) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "MasterObjectList", false);
    job_attributes(node, job, false);
    // Each chunk becomes one Objects element holding its blobs, in the order job.chunks gives
    // them. A job with no chunks gives an empty MasterObjectList.
    for (const ChunkInfo &chunk : job.chunks) {
        pugi::xml_node objects = node.append_child("Objects");
        attribute(objects, "ChunkId", chunk.id);
        attribute(objects, "ChunkNumber", chunk.number);
        attribute(objects, "NodeId", chunk.node_id);
        for (const BlobInfo &blob : chunk.blobs) {
            pugi::xml_node object = objects.append_child("Object");
            attribute(object, "Id", blob.id);
            attribute(object, "Bucket", blob.bucket);
            attribute(object, "Name", blob.name);
            attribute(object, "Offset", blob.offset);
            attribute(object, "Length", blob.length);
            attribute(object, "InCache", std::string(blob.in_cache ? "true" : "false"));
        }
    }
    return render(doc);
}

std::string active_jobs_xml(const std::vector<JobInfo> &jobs) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "Jobs", false);
    for (const JobInfo &job : jobs) job_attributes(node.append_child("Job"), job, true);
    return render(doc);
}

std::string counts_xml(const Appliance &appliance) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "RequestCounts", false);
    // There is one Kind element per request kind, from 0 to kRequestKinds - 1, followed by the
    // cache figure as an attribute of the root.
    for (int i = 0; i < kRequestKinds; ++i) {
        const auto kind = static_cast<RequestKind>(i);
        pugi::xml_node entry = node.append_child("Kind");
        attribute(entry, "Name", std::string(request_kind_name(kind)));
        attribute(entry, "Count", appliance.request_count(kind));
    }
    attribute(node, "CacheUsed", appliance.cache_used());
    return render(doc);
}

std::string initiate_multipart_xml(const MultipartInfo &upload) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "InitiateMultipartUploadResult");
    text(node, "Bucket", upload.bucket);
    text(node, "Key", upload.key);
    text(node, "UploadId", upload.upload_id);
    return render(doc);
}

std::string complete_multipart_xml(const std::string &location, const std::string &bucket, const std::string &key,
                                   const std::string &etag) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "CompleteMultipartUploadResult");
    text(node, "Location", location);
    text(node, "Bucket", bucket);
    text(node, "Key", key);
    text(node, "ETag", "\"" + etag + "\"");
    return render(doc);
}

std::string parts_xml(const PartListing &page) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "ListPartsResult");
    text(node, "Bucket", page.upload.bucket);
    text(node, "Key", page.upload.key);
    text(node, "UploadId", page.upload.upload_id);
    // Owner and Initiator are both taken from the upload's owner, and StorageClass is always
    // STANDARD.
    owner(node, page.upload.owner);
    pugi::xml_node initiator = node.append_child("Initiator");
    text(initiator, "ID", page.upload.owner.id);
    text(initiator, "DisplayName", page.upload.owner.display_name);
    text(node, "StorageClass", "STANDARD");
    text(node, "PartNumberMarker", std::to_string(page.marker));
    text(node, "NextPartNumberMarker", std::to_string(page.next_marker));
    text(node, "MaxParts", std::to_string(page.max_parts));
    text(node, "IsTruncated", page.truncated ? "true" : "false");
    for (const PartInfo &part : page.parts) {
        pugi::xml_node entry = node.append_child("Part");
        text(entry, "PartNumber", std::to_string(part.number));
        text(entry, "LastModified", part.last_modified);
        text(entry, "ETag", "\"" + part.etag + "\"");
        text(entry, "Size", std::to_string(part.size));
    }
    return render(doc);
}

std::string uploads_xml(const std::string &bucket, const UploadQuery &query, const UploadListing &page) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "ListMultipartUploadsResult");
    text(node, "Bucket", bucket);
    text(node, "KeyMarker", query.key_marker.value_or(""));
    text(node, "UploadIdMarker", query.upload_id_marker.value_or(""));
    // Next markers are written only for a truncated page. KeyMarker and UploadIdMarker echo the
    // query, empty when absent.
    if (page.truncated) {
        text(node, "NextKeyMarker", page.next_key_marker);
        text(node, "NextUploadIdMarker", page.next_upload_id_marker);
    }
    if (query.prefix) text(node, "Prefix", *query.prefix);
    text(node, "MaxUploads", std::to_string(query.max_uploads));
    text(node, "IsTruncated", page.truncated ? "true" : "false");
    for (const MultipartInfo &upload : page.uploads) {
        pugi::xml_node entry = node.append_child("Upload");
        text(entry, "Key", upload.key);
        text(entry, "UploadId", upload.upload_id);
        pugi::xml_node initiator = entry.append_child("Initiator");
        text(initiator, "ID", upload.owner.id);
        text(initiator, "DisplayName", upload.owner.display_name);
        owner(entry, upload.owner);
        text(entry, "StorageClass", "STANDARD");
        text(entry, "Initiated", upload.initiated);
    }
    return render(doc);
}

std::string delete_result_xml(const std::vector<DeleteOutcome> &outcomes, bool quiet) {
    pugi::xml_document doc;
    pugi::xml_node node = root(doc, "DeleteResult");
    for (const DeleteOutcome &outcome : outcomes) {
        // An empty code means the key counts as deleted. Quiet mode leaves those out but still
        // reports every Error.
        if (outcome.code.empty()) {
            if (!quiet) text(node.append_child("Deleted"), "Key", outcome.key);
            continue;
        }
        pugi::xml_node error = node.append_child("Error");
        text(error, "Key", outcome.key);
        text(error, "Code", outcome.code);
        text(error, "Message", outcome.message);
    }
    return render(doc);
}

bool parse_completed_parts(const std::string &body, std::vector<CompletedPart> &parts, std::string &why) {
    pugi::xml_document doc;
    pugi::xml_node list;
    // A body that is not XML, and one whose root is something else, both leave `list` empty and
    // get the same reason.
    if (doc.load_buffer(body.data(), body.size())) list = doc.child("CompleteMultipartUpload");
    if (!list) {
        why = "The body is not a CompleteMultipartUpload list";
        return false;
    }
    for (pugi::xml_node node = list.child("Part"); node; node = node.next_sibling("Part")) {
        uint64_t part_number = 0;
        // The count is checked before each append, so at most kMaxPartNumber parts are taken. A
        // missing, non-numeric or too large PartNumber refuses the whole list.
        if (parts.size() == kMaxPartNumber || !number(node.child_value("PartNumber"), part_number) ||
            part_number > kMaxPartNumber) {
            why = "A part has no valid PartNumber, or there are more than " + std::to_string(kMaxPartNumber);
            return false;
        }
        std::string etag = node.child_value("ETag");
        // S3 tools send the ETag with its quotes, some as &quot; entities; both are taken.
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
        parts.push_back(CompletedPart{static_cast<uint32_t>(part_number), lower_hex(etag)});
    }
    return true;
}

bool parse_delete_keys(const std::string &body, std::vector<std::string> &keys, bool &quiet, std::string &why) {
    pugi::xml_document doc;
    pugi::xml_node list;
    if (doc.load_buffer(body.data(), body.size())) list = doc.child("Delete");
    if (!list) {
        why = "The body is not a Delete list";
        return false;
    }
    // Only "true" and "True" turn quiet mode on. Anything else, including a missing Quiet, leaves
    // it off.
    const std::string flag = list.child_value("Quiet");
    quiet = flag == "true" || flag == "True";
    for (pugi::xml_node node = list.child("Object"); node; node = node.next_sibling("Object")) {
        if (keys.size() == kMaxDeleteKeys) {
            why = "A multi-object delete names at most " + std::to_string(kMaxDeleteKeys) + " keys";
            return false;
        }
        // A Key element must be present, but it may be empty, and then an empty key is listed.
        if (!node.child("Key")) {
            why = "An Object has no Key";
            return false;
        }
        keys.emplace_back(node.child_value("Key"));
    }
    // A Delete list with no Object entries is refused.
    if (keys.empty()) {
        why = "A multi-object delete names at least one key";
        return false;
    }
    return true;
}

bool parse_job_objects(const std::string &body, bool get, std::vector<JobObject> &objects, std::string &why) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) {
        why = "The job's object list is not well-formed XML";
        return false;
    }
    pugi::xml_node list = doc.child("Objects");
    if (!list) {
        why = "The job's object list has no Objects element";
        return false;
    }
    // An Objects element with no Object children is accepted, and returns true with no objects
    // added.
    for (pugi::xml_node node = list.child("Object"); node; node = node.next_sibling("Object")) {
        if (objects.size() == kMaxJobObjects) {
            why = "A job names at most " + std::to_string(kMaxJobObjects) + " objects";
            return false;
        }
        JobObject object;
        object.name = node.attribute("Name").value();
        // A missing attribute reads as "", which number() rejects. For put jobs Size is stored in
        // `length`, and `offset` keeps its default.
        const bool ok = get ? number(node.attribute("Offset").value(), object.offset) &&
                                  number(node.attribute("Length").value(), object.length)
                            : number(node.attribute("Size").value(), object.length);
        if (!ok) {
            why = "An object of the job has no valid " + std::string(get ? "Offset and Length" : "Size");
            return false;
        }
        objects.push_back(std::move(object));
    }
    return true;
}

}  // namespace granary::server
