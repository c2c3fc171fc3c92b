// S3 multipart uploads: parts stored as they arrive, one object made of them on
// completion. The parts' files become the object's stored blobs; nothing is copied.
#include <algorithm>
#include <tuple>

#include "model.h"

namespace granary {

namespace {

constexpr uint64_t kMaxPartSize = 5ull << 30;  // S3's largest part
constexpr uint32_t kMaxListed = 1000;          // parts or uploads in one listing page

std::string upload_resource(const std::string &bucket, const std::string &key, const std::string &id) {
    return object_resource(bucket, key) + "?uploadId=" + id;
}

// The ETag S3 gives an object made of parts: the MD5 of the parts' binary MD5s,
// then "-" and their count, also for a single part.
std::string multipart_etag(const std::vector<std::string> &digests) {
    std::string joined;
    for (const std::string &digest : digests) joined += digest;
    return md5_hex(joined) + "-" + std::to_string(digests.size());
}

MultipartInfo info_of(const MultipartUpload &upload, const User *owner) {
    MultipartInfo info{upload.id, upload.bucket, upload.key, upload.initiated, {}};
    if (owner) info.owner = Owner{owner->id, owner->name};
    return info;
}

}  // namespace

// Checks the bucket first, so a missing or foreign bucket gives that refusal before any upload
// lookup. An id that exists under another bucket or key counts as no upload. Setting last_activity
// pushes back the upload's expiry, so any request that names it, including a part listing, keeps
// it alive.
std::pair<MultipartUpload *, std::optional<Refusal>> Appliance::State::own_upload(const Call &call,
                                                                                  const std::string &bucket,
                                                                                  const std::string &key,
                                                                                  const std::string &id) {
    if (auto refusal = own_bucket(call, bucket).second) return {nullptr, refusal};
    auto it = uploads.find(id);
    if (it == uploads.end() || it->second.bucket != bucket || it->second.key != key)
        return {nullptr, refuse(call, 404, "NoSuchUpload", "The specified multipart upload does not exist.")};
    it->second.last_activity = std::chrono::steady_clock::now();
    return {&it->second, std::nullopt};
}

// The refusals come in this order: bucket or upload, then part number, then declared size. The
// target carries only the upload pointer, which tells the put path that the body is a part.
std::pair<PutTarget, std::optional<Refusal>> Appliance::State::check_part(const Call &call, const PartArgs &args) {
    auto [upload, refusal] = own_upload(call, args.bucket, args.key, args.upload_id);
    if (refusal) return {{}, refusal};
    if (args.number < 1 || args.number > kMaxPartNumber)
        return {{},
                refuse(call, 400, "InvalidArgument",
                       "Part number must be an integer between 1 and " + std::to_string(kMaxPartNumber))};
    // `length` is the declared length, checked before begin_part opens a writer sized by it.
    if (args.length > kMaxPartSize) return {{}, refuse(call, 400, "EntityTooLarge", "A part holds at most 5 GiB")};
    return {PutTarget{nullptr, nullptr, 0, upload}, std::nullopt};
}

// The parts' data go to `discarded` rather than being erased now, because their files are erased
// only once a commit no longer refers to them. The dirty mark makes the next flush record the
// removal. `it` is invalid afterwards.
void Appliance::State::forget_upload(std::map<std::string, MultipartUpload>::iterator it) {
    for (const auto &[number, part] : it->second.parts) discarded.push_back(part.data);
    dirty_uploads.insert(it->first);
    uploads.erase(it);
}

// `next` is taken before forget_upload erases `it`, which keeps the walk valid.
void Appliance::State::forget_uploads_of(const std::string &bucket) {
    for (auto it = uploads.begin(); it != uploads.end();) {
        auto next = std::next(it);
        if (it->second.bucket == bucket) forget_upload(it);
        it = next;
    }
}

// An upload is due job_expiry after the last request that named it. With a ten-minute expiry and
// last activity four minutes ago, it is due in six minutes. Each surviving upload lowers
// expiry_check and next_due, so the mover waits for the earliest one. The result tells whether
// anything was removed.
bool Appliance::State::expire_uploads(std::chrono::steady_clock::time_point now,
                                      std::optional<std::chrono::steady_clock::time_point> &next_due) {
    bool expired = false;
    for (auto it = uploads.begin(); it != uploads.end();) {
        auto next = std::next(it);
        const auto due = it->second.last_activity + settings.job_expiry;
        if (due <= now) {
            forget_upload(it);
            expired = true;
        } else {
            expiry_check = std::min(expiry_check, due);
            if (!next_due || due < *next_due) next_due = due;
        }
        it = next;
    }
    return expired;
}

// The Commit flushes the new upload when the lock is released. The request is counted, and
// fault-injected, as a PutObject.
Outcome<MultipartInfo> Appliance::create_multipart(const Credentials &who, const std::string &bucket,
                                                   const std::string &key, const Metadata &metadata) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Commit commit(s);
    Call call{0, object_resource(bucket, key), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::PutObject, who)) return Outcome<MultipartInfo>::refuse(*refusal);
    PutObjectArgs args;
    args.bucket = bucket;
    args.key = key;
    // The same checks as a put's: the bucket, the key, and no object of that key yet.
    auto [target, refusal] = s.check_put(call, args);
    if (refusal) return Outcome<MultipartInfo>::refuse(*refusal);
    MultipartUpload upload;
    upload.id = s.new_id();
    upload.bucket = bucket;
    upload.key = key;
    upload.owner_id = call.user->id;
    upload.initiated = now_iso8601();
    upload.metadata = metadata;
    // The mover waits no later than expiry_check: it needs waking only when this upload is due earlier.
    const auto due = upload.last_activity + s.settings.job_expiry;
    if (due < s.expiry_check) {
        s.expiry_check = due;
        s.mover_wake.notify_all();
    }
    // The answer is built before the upload is moved into the map.
    Outcome<MultipartInfo> out;
    out.value = info_of(upload, call.user);
    s.dirty_uploads.insert(upload.id);
    s.uploads.emplace(upload.id, std::move(upload));
    return out;
}

// The work is filled before the lock is taken. Under the lock only the request's admission and the
// part's checks are done. The upload map is not touched here, and the part's bytes go to the
// writer, sized by the declared length.
Outcome<std::unique_ptr<Upload>> Appliance::begin_part(const Credentials &who, const PartArgs &args) {
    auto work = std::make_unique<Upload::Work>();
    work->call = Call{0, upload_resource(args.bucket, args.key, args.upload_id), nullptr, false};
    work->args.bucket = args.bucket;
    work->args.key = args.key;
    work->args.length = args.length;
    work->part = args;
    std::lock_guard lock(state_->mutex);
    if (auto refusal = state_->begin(work->call, RequestKind::PutObject, who))
        return Outcome<std::unique_ptr<Upload>>::refuse(*refusal);
    if (auto refusal = state_->check_part(work->call, args).second)
        return Outcome<std::unique_ptr<Upload>>::refuse(*refusal);
    work->writer = state_->new_writer(args.length);
    Outcome<std::unique_ptr<Upload>> out;
    out.value = std::make_unique<Upload>(std::move(work));
    return out;
}

// There is no Commit: the method flushes explicitly at the end, so that a failed write is answered
// with 500 instead of the ETag.
Outcome<std::string> Appliance::complete_multipart(const Credentials &who, const std::string &bucket,
                                                   const std::string &key, const std::string &upload_id,
                                                   const std::vector<CompletedPart> &parts) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Call call{0, upload_resource(bucket, key, upload_id), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::PutObject, who)) return Outcome<std::string>::refuse(*refusal);
    auto [upload, refusal] = s.own_upload(call, bucket, key, upload_id);
    if (refusal) return Outcome<std::string>::refuse(*refusal);
    auto refuse = [&](int status, const char *code, const std::string &message) {
        return Outcome<std::string>::refuse(s.refuse(call, status, code, message));
    };
    // An empty list is refused before anything else about the parts is checked.
    if (parts.empty()) return refuse(400, "MalformedXML", "You must specify at least one part");
    std::vector<Data> data;
    std::vector<std::pair<uint64_t, uint64_t>> blobs;
    std::vector<std::string> digests;
    uint64_t offset = 0;
    // As S3 does: the order of the whole list first, then each part.
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i].number <= parts[i - 1].number)
            return refuse(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
    for (size_t i = 0; i < parts.size(); ++i) {
        const CompletedPart &wanted = parts[i];
        auto found = upload->parts.find(wanted.number);
        // The client's ETag is compared with the hex form of the part's stored binary MD5.
        if (found == upload->parts.end() || hex(found->second.digest) != wanted.etag)
            return refuse(400, "InvalidPart",
                          "Part " + std::to_string(wanted.number) +
                              " could not be found, or its ETag does not match the part's.");
        const uint64_t size = found->second.data->size();
        // Every part but the last must hold at least kMinPartSize, so a one-part list is never too
        // small. Sizes 5 MiB then 1 KiB pass; 1 KiB then 5 MiB are refused for the first part.
        if (i + 1 < parts.size() && size < kMinPartSize)
            return refuse(400, "EntityTooSmall",
                          "Part " + std::to_string(wanted.number) +
                              " is smaller than the minimum allowed size of 5 MiB; only the last part may be.");
        data.push_back(found->second.data);
        // Blobs are laid end to end in list order. Parts of 5, 5 and 2 MiB give (0, 5 MiB), (5
        // MiB, 5 MiB) and (10 MiB, 2 MiB).
        blobs.emplace_back(offset, size);
        digests.push_back(found->second.digest);
        offset += size;
    }
    // at() finds the bucket because own_upload already checked it.
    Bucket &target = s.buckets.at(bucket);
    // An object stored under the key since the upload began refuses completion. The upload and all
    // its parts are then left as they were.
    if (target.objects.count(key)) return refuse(409, "ObjectAlreadyExists", "An object with this key already exists");
    // The parts named become the object's; the others go with the upload.
    for (const CompletedPart &wanted : parts) upload->parts.erase(wanted.number);
    std::string etag = multipart_etag(digests);
    s.store_object(target, key, std::move(data), std::move(blobs), etag, upload->owner_id, upload->metadata, true);
    s.forget_upload(s.uploads.find(upload_id));
    std::string why;
    // The transaction is written before the ETag is returned. If it fails, the client gets 500
    // even though the object is already in memory.
    if (!s.flush(why)) return refuse(500, "InternalError", why);
    Outcome<std::string> out;
    out.value = std::move(etag);
    return out;
}

// This is counted as a DeleteObject. Every part's data is queued for erasure.
Outcome<Done> Appliance::abort_multipart(const Credentials &who, const std::string &bucket, const std::string &key,
                                         const std::string &upload_id) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Commit commit(s);
    Call call{0, upload_resource(bucket, key, upload_id), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::DeleteObject, who)) return Outcome<Done>::refuse(*refusal);
    if (auto refusal = s.own_upload(call, bucket, key, upload_id).second) return Outcome<Done>::refuse(*refusal);
    s.forget_upload(s.uploads.find(upload_id));
    return {};
}

// Only parts numbered above `marker` are listed, by upper_bound. The page stops one part early and
// is marked truncated only when another part remains. With max_parts 2 and parts 1, 2 and 3 from
// marker 0, parts 1 and 2 are listed, the page is truncated, and next_marker is 2.
Outcome<PartListing> Appliance::list_parts(const Credentials &who, const std::string &bucket, const std::string &key,
                                           const std::string &upload_id, uint32_t marker, uint32_t max_parts) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Call call{0, upload_resource(bucket, key, upload_id), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::GetBucket, who)) return Outcome<PartListing>::refuse(*refusal);
    auto [upload, refusal] = s.own_upload(call, bucket, key, upload_id);
    if (refusal) return Outcome<PartListing>::refuse(*refusal);
    Outcome<PartListing> out;
    PartListing &page = out.value;
    page.upload = info_of(*upload, s.user_by_id(upload->owner_id));
    page.marker = marker;
    // Requests for more than kMaxListed parts get at most that many.
    page.max_parts = std::min(max_parts, kMaxListed);
    for (auto it = upload->parts.upper_bound(marker); it != upload->parts.end(); ++it) {
        if (page.parts.size() == page.max_parts) {
            page.truncated = true;
            break;
        }
        const UploadedPart &part = it->second;
        page.parts.push_back(PartInfo{it->first, part.data->size(), hex(part.digest), part.last_modified});
    }
    // next_marker is set whenever any part is listed, truncated or not.
    if (!page.parts.empty()) page.next_marker = page.parts.back().number;
    return out;
}

// The uploads map is ordered by id, so matches are gathered and then sorted by key and id, the
// order S3 lists them in.
Outcome<UploadListing> Appliance::list_multipart_uploads(const Credentials &who, const std::string &bucket,
                                                         const UploadQuery &query) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Call call{0, "/" + bucket, nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::GetBucket, who)) return Outcome<UploadListing>::refuse(*refusal);
    if (auto refusal = s.own_bucket(call, bucket).second) return Outcome<UploadListing>::refuse(*refusal);
    std::vector<const MultipartUpload *> found;
    const std::string prefix = query.prefix.value_or("");
    for (const auto &[id, upload] : s.uploads) {
        // compare() with the prefix's length matches keys that start with it; an empty prefix
        // matches every key.
        if (upload.bucket != bucket || upload.key.compare(0, prefix.size(), prefix) != 0) continue;
        if (query.key_marker) {
            // After the marker's key; within it, after the marker's upload when one is named.
            if (upload.key < *query.key_marker) continue;
            // Without an upload id marker, every upload of the marker's key is skipped. With one,
            // only ids above it under that key are kept.
            if (upload.key == *query.key_marker && (!query.upload_id_marker || id <= *query.upload_id_marker)) continue;
        }
        found.push_back(&upload);
    }
    std::sort(found.begin(), found.end(), [](const MultipartUpload *a, const MultipartUpload *b) {
        return std::tie(a->key, a->id) < std::tie(b->key, b->id);
    });
    Outcome<UploadListing> out;
    UploadListing &page = out.value;
    const uint32_t most = std::min(query.max_uploads, kMaxListed);
    for (const MultipartUpload *upload : found) {
        if (page.uploads.size() == most) {
            page.truncated = true;
            break;
        }
        page.uploads.push_back(info_of(*upload, s.user_by_id(upload->owner_id)));
    }
    // The next markers are given only on a truncated page, and they name its last upload.
    if (page.truncated) {
        page.next_key_marker = page.uploads.back().key;
        page.next_upload_id_marker = page.uploads.back().upload_id;
    }
    return out;
}

}  // namespace granary
