// Reading the appliance's XML answers with pugixml. Every text, list and
// answer has a cap, so a hostile or broken appliance cannot make the client
// hold more than these.
#include "answers.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

namespace gs3 {

namespace {

// Reads the fields of an answer, remembering the first field that broke a rule.
class Fields {
public:
    // Reads go on after a failure and return empty or zero values, so callers check this once
    // after the whole answer.
    bool ok() const {
        return problem_.empty();
    }
    const std::string &problem() const {
        return problem_;
    }

    // A missing child is a null node whose value pugixml gives as empty, so an absent required
    // text reads as an empty string rather than failing.
    std::string text(pugi::xml_node parent, const char *name) {
        return value(parent.child(name), name);
    }
    // The text of `node`, which may be absent, read as the field `name`.
    std::string value(pugi::xml_node node, const char *name) {
        return checked(node.child_value(), name);
    }
    // Unlike text, this tells absence from emptiness: <Prefix/> gives an empty string, no Prefix
    // element gives nullopt.
    std::optional<std::string> optional_text(pugi::xml_node parent, const char *name) {
        pugi::xml_node node = parent.child(name);
        if (!node) return std::nullopt;
        return checked(node.child_value(), name);
    }
    std::string attribute(pugi::xml_node node, const char *name) {
        // An absent attribute reads as empty, which number then rejects, so a missing numeric
        // attribute fails the answer.
        return checked(node.attribute(name).value(), name);
    }
    uint64_t number(const std::string &text, const char *name) {
        uint64_t value = 0;
        // Only unsigned decimal digits filling the whole text pass: "12" gives 12, while "12 ",
        // "-1", "+1", "" and values above UINT64_MAX record a problem.
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
            fail(std::string(name) + " is not a number");
        return value;
    }
    // Anything but exactly "true", including "True", "1" and an absent field, is false; no problem
    // is recorded.
    bool flag(const std::string &text) {
        return text == "true";
    }
    // Walks the children called `name`, at most kMaxEntries of them.
    template <class Each>
    void each(pugi::xml_node parent, const char *name, Each &&each) {
        size_t count = 0;
        // The walk also stops once any earlier read, one inside the callback included, has failed.
        for (pugi::xml_node node = parent.child(name); node && ok(); node = node.next_sibling(name)) {
            // The count is checked before the callback, so child kMaxEntries+1 is refused without
            // being read.
            if (++count > kMaxEntries) return fail("more than " + std::to_string(kMaxEntries) + " " + name);
            each(node);
        }
    }
    void fail(const std::string &why) {
        // Only the first reason is kept, so the message names the earliest broken rule in reading
        // order.
        if (problem_.empty()) problem_ = why;
    }

private:
    std::string checked(const char *value, const char *name) {
        const size_t size = std::strlen(value);
        // Text over kMaxTextBytes (65536 bytes) records a problem and yields an empty string, not
        // a truncated copy.
        if (size > kMaxTextBytes) {
            fail(std::string(name) + " is longer than " + std::to_string(kMaxTextBytes) + " bytes");
            return {};
        }
        return std::string(value, size);
    }
    std::string problem_;
};

// Any other value, an empty or absent one included, is taken as Put without recording a problem.
granary::JobType job_type(const std::string &text) {
    if (text == "GET") return granary::JobType::Get;
    if (text == "VERIFY") return granary::JobType::Verify;
    return granary::JobType::Put;
}

// Any other value, an empty or absent one included, is taken as InProgress without recording a
// problem.
granary::JobStatus job_status(const std::string &text) {
    if (text == "COMPLETED") return granary::JobStatus::Completed;
    if (text == "CANCELED") return granary::JobStatus::Canceled;
    return granary::JobStatus::InProgress;
}

// active picks the spelling of two attributes: an active-jobs entry uses Id and CreatedAt, a job
// document JobId and StartDate.
void read_job_attributes(Fields &f, pugi::xml_node node, granary::JobInfo &job, bool active) {
    job.id = f.attribute(node, active ? "Id" : "JobId");
    job.name = f.attribute(node, "Name");
    job.bucket = f.attribute(node, "BucketName");
    job.type = job_type(f.attribute(node, "RequestType"));
    job.status = job_status(f.attribute(node, "Status"));
    // Only exactly IN_ORDER gives InOrder; any other value, or none, gives None.
    job.order = f.attribute(node, "ChunkClientProcessingOrderGuarantee") == "IN_ORDER" ? granary::ChunkOrder::InOrder
                                                                                       : granary::ChunkOrder::None;
    job.start_date = f.attribute(node, active ? "CreatedAt" : "StartDate");
    job.user_id = f.attribute(node, "UserId");
    job.user_name = f.attribute(node, "UserName");
    // The three sizes are required: a missing or non-numeric one fails the answer.
    job.original_size = f.number(f.attribute(node, "OriginalSizeInBytes"), "OriginalSizeInBytes");
    job.cached_size = f.number(f.attribute(node, "CachedSizeInBytes"), "CachedSizeInBytes");
    job.completed_size = f.number(f.attribute(node, "CompletedSizeInBytes"), "CompletedSizeInBytes");
}

bool read(Fields &f, pugi::xml_node root, granary::ServiceListing &out) {
    pugi::xml_node owner = root.child("Owner");
    // A missing Owner gives empty ID and DisplayName, and a missing Buckets element gives an empty
    // list; neither fails.
    out.owner = {f.text(owner, "ID"), f.text(owner, "DisplayName")};
    f.each(root.child("Buckets"), "Bucket", [&](pugi::xml_node node) {
        out.buckets.push_back({f.text(node, "Name"), f.text(node, "CreationDate")});
    });
    return f.ok();
}

// Sizes a list before it is filled, so that a page of entries does not move
// its strings again each time the list grows. Capped like Fields::each.
size_t count_children(pugi::xml_node parent, const char *name) {
    size_t count = 0;
    // The loop stops one past the cap and min brings the count back, so the reservation never
    // exceeds what Fields::each accepts.
    for (pugi::xml_node node = parent.child(name); node && count <= kMaxEntries; node = node.next_sibling(name))
        ++count;
    return std::min(count, kMaxEntries);
}

// One walk over an entry's children, taking the first of each field: looking
// every field up by name would compare the names of all children again for
// each field, for each of a page's entries.
void read_contents(Fields &f, pugi::xml_node node, granary::ObjectEntry &entry) {
    // Each stays a null node until a child of that name is seen; one never seen reads as empty
    // through Fields::value.
    pugi::xml_node key, size, etag, last_modified, owner, storage_class;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        const char *name = child.name();
        pugi::xml_node *field = std::strcmp(name, "Key") == 0            ? &key
                                : std::strcmp(name, "Size") == 0         ? &size
                                : std::strcmp(name, "ETag") == 0         ? &etag
                                : std::strcmp(name, "LastModified") == 0 ? &last_modified
                                : std::strcmp(name, "Owner") == 0        ? &owner
                                : std::strcmp(name, "StorageClass") == 0 ? &storage_class
                                                                         : nullptr;
        // Only the first child of each name is kept: with two Key elements the second is ignored,
        // as parent.child(name) would also find the first.
        if (field && !*field) *field = child;
    }
    entry.key = f.value(key, "Key");
    // Size is required: a missing or non-numeric Size fails the answer.
    entry.size = f.number(f.value(size, "Size"), "Size");
    entry.etag = f.value(etag, "ETag");
    // One pair of surrounding quotes is stripped: the ETag "abc" with its quotes becomes abc,
    // while a lone quote character (size 1) is kept.
    if (entry.etag.size() >= 2 && entry.etag.front() == '"' && entry.etag.back() == '"') {
        entry.etag.pop_back();
        entry.etag.erase(0, 1);
    }
    entry.last_modified = f.value(last_modified, "LastModified");
    // A missing Owner is a null node here, giving empty ID and DisplayName.
    entry.owner = {f.text(owner, "ID"), f.text(owner, "DisplayName")};
    entry.storage_class = f.value(storage_class, "StorageClass");
}

bool read(Fields &f, pugi::xml_node root, granary::BucketListing &out) {
    out.name = f.text(root, "Name");
    out.creation_date = f.text(root, "CreationDate");
    out.prefix = f.optional_text(root, "Prefix");
    out.delimiter = f.optional_text(root, "Delimiter");
    out.marker = f.optional_text(root, "Marker");
    const uint64_t max_keys = f.number(f.text(root, "MaxKeys"), "MaxKeys");
    // Clamping before narrowing keeps a large MaxKeys in range: 5000000000 becomes 2147483647.
    out.max_keys = static_cast<int>(std::min<uint64_t>(max_keys, INT_MAX));
    out.truncated = f.flag(f.text(root, "IsTruncated"));
    out.next_marker = f.optional_text(root, "NextMarker");
    out.objects.reserve(count_children(root, "Contents"));
    f.each(root, "Contents", [&](pugi::xml_node node) {
        out.objects.emplace_back();
        read_contents(f, node, out.objects.back());
    });
    out.common_prefixes.reserve(count_children(root, "CommonPrefixes"));
    f.each(root, "CommonPrefixes", [&](pugi::xml_node node) { out.common_prefixes.push_back(f.text(node, "Prefix")); });
    // Each walk caps its own list, so this caps both together: 600000 Contents and 500000
    // CommonPrefixes pass both walks but fail here with 1100000 entries.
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
            // blobs counts across every chunk, so a job whose chunks together hold more than
            // kMaxEntries blobs fails even when each chunk is within the per-chunk cap.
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
        // A chunk is appended even after a blob inside it failed; the outer walk then stops, and
        // the caller gets the problem.
        out.chunks.push_back(std::move(chunk));
    });
    return f.ok();
}

bool read(Fields &f, pugi::xml_node root, std::vector<granary::JobInfo> &out) {
    f.each(root, "Job", [&](pugi::xml_node node) {
        granary::JobInfo job;
        // Entries of an active-jobs list carry only attributes; no chunks are read for them.
        read_job_attributes(f, node, job, true);
        out.push_back(std::move(job));
    });
    return f.ok();
}

template <class T>
std::string read_document(const std::string &body, const char *root, T &out) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return "not well-formed XML";
    // Only a top-level element named root is read; any other root gives the no-element message.
    pugi::xml_node node = doc.child(root);
    if (!node) return std::string("no ") + root + " element";
    Fields f;
    if (!read(f, node, out)) return f.problem();
    return {};
}

}  // namespace

// The overloads only choose read by the type of out, which may be partly filled when a message
// comes back.
std::string answers_read(const std::string &body, const char *root, granary::ServiceListing &out) {
    return read_document(body, root, out);
}

std::string answers_read(const std::string &body, const char *root, granary::BucketListing &out) {
    return read_document(body, root, out);
}

std::string answers_read(const std::string &body, const char *root, granary::JobInfo &out) {
    return read_document(body, root, out);
}

std::string answers_read(const std::string &body, const char *root, std::vector<granary::JobInfo> &out) {
    return read_document(body, root, out);
}

std::optional<ErrorBody> answers_read_error(const std::string &body) {
    pugi::xml_document doc;
    // An empty or unparsable body, or one whose root is not Error, gives nullopt.
    if (body.empty() || !doc.load_buffer(body.data(), body.size())) return std::nullopt;
    pugi::xml_node error = doc.child("Error");
    if (!error) return std::nullopt;
    Fields f;
    ErrorBody out{f.text(error, "Code"), f.text(error, "Message"), f.text(error, "Resource"),
                  f.text(error, "RequestId")};
    // Missing Code, Message, Resource or RequestId elements read as empty; only a field over
    // kMaxTextBytes turns the whole body into nullopt.
    if (!f.ok()) return std::nullopt;
    return out;
}

std::optional<uint64_t> answers_number(const std::string &text) {
    Fields f;
    // The same digit rule as answer fields: a Content-Length of "42" gives 42, "42abc" gives
    // nullopt.
    const uint64_t value = f.number(text, "number");
    if (!f.ok()) return std::nullopt;
    return value;
}

std::string answers_job_request(const std::vector<granary::JobObject> &objects, bool get) {
    pugi::xml_document doc;
    pugi::xml_node list = doc.append_child("Objects");
    for (const granary::JobObject &object : objects) {
        pugi::xml_node node = list.append_child("Object");
        node.append_attribute("Name") = object.name.c_str();
        // A get gives each object a byte range with Offset and Length; a put gives only a Size,
        // taken from the same length field.
        if (get) {
            node.append_attribute("Offset") = std::to_string(object.offset).c_str();
            node.append_attribute("Length") = std::to_string(object.length).c_str();
        } else {
            node.append_attribute("Size") = std::to_string(object.length).c_str();
        }
    }
    struct Writer final : pugi::xml_writer {
        std::string text;
        void write(const void *data, size_t size) override {
            text.append(static_cast<const char *>(data), size);
        }
    } writer;
    // format_raw writes no indentation or line breaks; the writer gathers pugixml's output,
    // declaration included, into one string.
    doc.save(writer, "", pugi::format_raw);
    return writer.text;
}

}  // namespace gs3
