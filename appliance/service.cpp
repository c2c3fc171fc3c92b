// Buckets and objects: the S3 side of the appliance.
#include <algorithm>
#include <utility>

#include "model.h"

namespace granary {

namespace {

// Size of the buffer that get_object and put_object move a body through, 64 KiB at a time; smaller
// bodies get a buffer of their own length.
constexpr uint64_t kBodyPiece = 64 * 1024;
// Most keys and common prefixes one listing page returns; a larger max-keys is lowered to this,
// and an absent one means this.
constexpr uint32_t kMaxKeys = 1000;

// When text is shorter than prefix, compare sees all of text, lengths differ and the result is
// false; an empty prefix matches every key.
bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The owner is left unset when owner is null; the storage class is always STANDARD.
ObjectEntry entry_of(const std::string &key, const Object &object, const User *owner) {
    ObjectEntry entry;
    entry.key = key;
    entry.size = object.size;
    entry.etag = object.etag;
    entry.last_modified = object.last_modified;
    if (owner) entry.owner = Owner{owner->id, owner->name};
    entry.storage_class = "STANDARD";
    return entry;
}

// The first key after all those that start with `common`, or the end.
std::map<std::string, Object>::const_iterator past(const Bucket &bucket, std::string common) {
    while (!common.empty() && static_cast<unsigned char>(common.back()) == 0xff) common.pop_back();
    // Trailing 0xff bytes cannot be raised, so they are dropped and the byte before them is raised
    // instead; if none is left, no key sorts after the group and the end is returned.
    if (common.empty()) return bucket.objects.end();
    // Raising the last byte gives the smallest string past every key with this prefix: "a/"
    // becomes "a0", "a\xff" becomes "b".
    common.back() = static_cast<char>(static_cast<unsigned char>(common.back()) + 1);
    return bucket.objects.lower_bound(common);
}

// S3 ListObjects (version 1) over the keys of one bucket.
BucketListing list_keys(const Bucket &bucket, const ListQuery &query, const Appliance::State &state) {
    BucketListing page;
    page.name = bucket.name;
    page.creation_date = bucket.creation_date;
    page.prefix = query.prefix;
    page.delimiter = query.delimiter;
    page.marker = query.marker;
    // A max-keys of 5000 becomes 1000. A max-keys of 0 makes the first entry found hit the limit,
    // so the page is empty and truncated whenever any key matches.
    const uint32_t max_keys = std::min(query.max_keys.value_or(kMaxKeys), kMaxKeys);
    page.max_keys = static_cast<int>(max_keys);

    const std::string prefix = query.prefix.value_or("");
    const std::string delimiter = query.delimiter.value_or("");
    // Keys are sorted, so every key with the prefix comes at or after lower_bound(prefix).
    auto it = bucket.objects.lower_bound(prefix);
    // The marker is the last entry of the previous page, so listing resumes strictly after it. A
    // marker below the prefix is ignored, since it would start before the prefix.
    if (query.marker && *query.marker >= prefix) it = bucket.objects.upper_bound(*query.marker);

    uint32_t count = 0;
    std::string last;
    while (it != bucket.objects.end()) {
        const std::string &key = it->first;
        // The sorted keys with the prefix form one run, so the first key without it ends the
        // listing.
        if (!starts_with(key, prefix)) break;
        // The delimiter is looked for only after the prefix. With prefix "photos/" and delimiter
        // "/", key "photos/2020/a.jpg" is cut at index 11 and rolls up into "photos/2020/".
        const size_t cut = delimiter.empty() ? std::string::npos : key.find(delimiter, prefix.size());
        if (cut != std::string::npos) {
            std::string common = key.substr(0, cut + delimiter.size());
            // Keys rolled up into a prefix that an earlier page ended on are done.
            if (query.marker && common <= *query.marker) {
                // With marker "a/b", the key "a/c" gives common "a/", and "a/" <= "a/b" holds, so
                // the group is jumped over rather than listed a second time.
                it = past(bucket, common);
                continue;
            }
            // The limit is checked only when another entry exists, so a truncated page always has
            // more to come.
            if (count == max_keys) {
                page.truncated = true;
                break;
            }
            page.common_prefixes.push_back(common);
            // Every key that starts with it rolls up into it: a folder of many
            // keys is passed in one step, not key by key.
            it = past(bucket, common);
            // last may be a common prefix, so next_marker can be one; the next page then skips
            // that whole group through the check above.
            last = std::move(common);
            ++count;
            continue;
        }
        if (count == max_keys) {
            page.truncated = true;
            break;
        }
        // user_by_id may find no user; entry_of then leaves the owner unset.
        page.objects.push_back(entry_of(key, it->second, state.user_by_id(it->second.owner_id)));
        last = key;
        ++count;
        ++it;
    }
    // A page truncated at max-keys 0 has listed nothing, so it gets no next marker.
    if (page.truncated && count > 0) page.next_marker = last;
    return page;
}

// Moves only the failure, the refusal or the broken state, into an Outcome of another value type.
// get_object and put_object use it to hand back a failed begin_get or begin_put.
template <class T, class U>
Outcome<T> carry(const Outcome<U> &failed) {
    Outcome<T> out;
    out.refusal = failed.refusal;
    out.broken = failed.broken;
    return out;
}

}  // namespace

// ---- buckets --------------------------------------------------------------------

Outcome<ServiceListing> Appliance::get_service(const Credentials &who) {
    // Each public method holds the state's mutex for its whole run, so its checks and changes see
    // one consistent state.
    std::lock_guard lock(state_->mutex);
    // begin authenticates the caller and, when it returns no refusal, leaves call.user set, which
    // the lines below dereference.
    Call call{0, "/", nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::GetService, who))
        return Outcome<ServiceListing>::refuse(*refusal);
    Outcome<ServiceListing> out;
    out.value.owner = Owner{call.user->id, call.user->name};
    // Only buckets whose owner_id is the caller's id are listed.
    for (const auto &[name, bucket] : state_->buckets)
        if (bucket.owner_id == call.user->id) out.value.buckets.push_back(BucketInfo{name, bucket.creation_date});
    return out;
}

Outcome<BucketListing> Appliance::get_bucket(const Credentials &who, const std::string &bucket,
                                             const ListQuery &query) {
    std::lock_guard lock(state_->mutex);
    Call call{0, "/" + bucket, nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::GetBucket, who))
        return Outcome<BucketListing>::refuse(*refusal);
    // own_bucket gives either the caller's bucket or the refusal to return.
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<BucketListing>::refuse(*refusal);
    Outcome<BucketListing> out;
    out.value = list_keys(*found, query, *state_);
    return out;
}

Outcome<Done> Appliance::put_bucket(const Credentials &who, const std::string &bucket) {
    std::lock_guard lock(state_->mutex);
    // The Commit object is made before any change and lives until return, refusals included.
    Commit commit(*state_);
    Call call{0, "/" + bucket, nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::PutBucket, who)) return Outcome<Done>::refuse(*refusal);
    if (!valid_bucket_name(bucket))
        return Outcome<Done>::refuse(state_->refuse(call, 400, "InvalidBucketName", "The bucket name is not valid."));
    // Names are unique across all users, so this is 409 even when the caller already owns the
    // bucket.
    if (state_->buckets.count(bucket))
        return Outcome<Done>::refuse(
            state_->refuse(call, 409, "BucketAlreadyExists", "The requested bucket name is not available."));
    state_->buckets.emplace(bucket, Bucket{bucket, call.user->id, now_iso8601(), {}});
    // The new bucket's name is recorded as changed, just as a deleted bucket's name is in
    // delete_bucket.
    state_->dirty_buckets.insert(bucket);
    return {};
}

Outcome<Done> Appliance::delete_bucket(const Credentials &who, const std::string &bucket, bool force) {
    std::lock_guard lock(state_->mutex);
    Commit commit(*state_);
    Call call{0, "/" + bucket, nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::DeleteBucket, who)) return Outcome<Done>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<Done>::refuse(*refusal);
    // force skips only the emptiness check; the objects are then removed below.
    if (!force && !found->objects.empty())
        return Outcome<Done>::refuse(
            state_->refuse(call, 409, "BucketNotEmpty", "The bucket you tried to delete is not empty"));
    // The bucket's jobs and uploads are dropped before its objects and the bucket itself.
    state_->forget_jobs_of(bucket);
    state_->forget_uploads_of(bucket);
    while (!found->objects.empty()) state_->remove_object(*found, found->objects.begin());
    state_->buckets.erase(bucket);
    state_->dirty_buckets.insert(bucket);
    state_->refresh();
    return {};
}

Outcome<Owner> Appliance::owner_of(const Credentials &who, const std::string &bucket,
                                   const std::optional<std::string> &key) {
    std::lock_guard lock(state_->mutex);
    // With a key the resource is the object's and the request counts as HeadObject; without one it
    // is the bucket's and counts as GetBucket.
    Call call{0, key ? object_resource(bucket, *key) : "/" + bucket, nullptr, false};
    if (auto refusal = state_->begin(call, key ? RequestKind::HeadObject : RequestKind::GetBucket, who))
        return Outcome<Owner>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<Owner>::refuse(*refusal);
    std::string owner_id = found->owner_id;
    if (key) {
        auto it = found->objects.find(*key);
        if (it == found->objects.end())
            return Outcome<Owner>::refuse(state_->refuse(call, 404, "NoSuchKey", "The key does not exist."));
        owner_id = it->second.owner_id;
    }
    Outcome<Owner> out;
    // If the owner id matches no user, the Outcome carries a default Owner and no refusal.
    if (const User *user = state_->user_by_id(owner_id)) out.value = Owner{user->id, user->name};
    return out;
}

// ---- objects --------------------------------------------------------------------

Outcome<ObjectHead> Appliance::head_object(const Credentials &who, const std::string &bucket, const std::string &key) {
    std::lock_guard lock(state_->mutex);
    Call call{0, object_resource(bucket, key), nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::HeadObject, who)) return Outcome<ObjectHead>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<ObjectHead>::refuse(*refusal);
    auto it = found->objects.find(key);
    if (it == found->objects.end())
        return Outcome<ObjectHead>::refuse(state_->refuse(call, 404, "NoSuchKey", "The key does not exist."));
    Outcome<ObjectHead> out;
    // Unlike plan_get, a head only needs the key to exist, not the object to be in the cache.
    out.value = ObjectHead{it->second.size, it->second.etag, it->second.last_modified, it->second.metadata};
    return out;
}

std::pair<GetPlan, std::optional<Refusal>> Appliance::State::plan_get(const Call &call, const GetObjectArgs &args) {
    auto [bucket, refusal] = own_bucket(call, args.bucket);
    if (refusal) return {{}, refusal};
    // A job get is planned by plan_job_get, but only after the bucket has passed the ownership
    // check.
    if (args.job) return plan_job_get(call, args);
    auto it = bucket->objects.find(args.key);
    if (it == bucket->objects.end()) return {{}, refuse(call, 404, "NoSuchKey", "The key does not exist.")};
    Object &object = it->second;
    // An object not in the cache cannot be read directly; it has to be staged by a get job first.
    if (!object.in_cache)
        return {{},
                refuse(call, 403, "InvalidObjectState", "The object is on tape only; stage it with a get job first")};
    // Written to avoid overflowing offset + length: with size 100, offset 90 and length 20, 20 >
    // 10 gives 416. An offset equal to the size with length 0 passes and yields an empty body.
    if (args.offset > object.size || (args.length != 0 && args.length > object.size - args.offset))
        return {{}, refuse(call, 416, "InvalidRange", "The requested range is not satisfiable")};
    // Each successful get stamps the object with a fresh tick.
    object.last_use = next_tick();
    // A length of 0 means up to the end: size 100 and offset 30 give 70 bytes.
    const uint64_t length = args.length != 0 ? args.length : object.size - args.offset;
    GetPlan plan;
    if (!open_pieces(object, args.offset, length, plan))
        return {{}, refuse(call, 500, "InternalError", "The object's data cannot be read")};
    plan.head = ObjectHead{object.size, object.etag, object.last_modified, object.metadata};
    return {std::move(plan), std::nullopt};
}

// Opens a reader for each stored blob that overlaps [begin, begin + length). With blobs {0,50} and
// {50,50}, begin 60 and length 10, the first is skipped because 0 + 50 <= 60, and only the second
// is opened.
bool open_pieces(const Object &object, uint64_t begin, uint64_t length, GetPlan &plan) {
    plan.begin = begin;
    plan.length = length;
    const uint64_t end = begin + length;
    // blobs[i] gives where parts[i] lies in the object; the loop stops at the shorter of the two
    // lists.
    for (size_t i = 0; i < object.blobs.size() && i < object.parts.size(); ++i) {
        const auto [start, size] = object.blobs[i];
        if (start + size <= begin || start >= end) continue;
        std::unique_ptr<PayloadReader> reader = object.parts[i]->open();
        // One reader that cannot be opened fails the whole plan, which plan_get turns into a 500.
        if (!reader) return false;
        plan.pieces.push_back(GetPlan::Piece{start, size, std::move(reader)});
    }
    return true;
}

Outcome<std::unique_ptr<Download>> Appliance::begin_get(const Credentials &who, const GetObjectArgs &args) {
    std::lock_guard lock(state_->mutex);
    Call call{0, object_resource(args.bucket, args.key), nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::GetObject, who))
        return Outcome<std::unique_ptr<Download>>::refuse(*refusal);
    auto [planned, refusal] = state_->plan_get(call, args);
    if (refusal) return Outcome<std::unique_ptr<Download>>::refuse(*refusal);
    // The plan carries cut_body from the call, so the download's limit becomes half the body.
    auto plan = std::make_unique<Download::Plan>();
    plan->get = std::move(planned);
    plan->cut = call.cut_body;
    Outcome<std::unique_ptr<Download>> out;
    out.value = std::make_unique<Download>(std::move(plan));
    return out;
}

void Appliance::finish_get(Download &download) {
    const GetPlan &plan = download.plan_->get;
    // Only a job get that delivered its whole length reports the blob as sent. Plain gets, and
    // gets that stopped early, return without taking the lock.
    if (!plan.job || download.plan_->sent < plan.length) return;
    std::lock_guard lock(state_->mutex);
    Commit commit(*state_);
    state_->blob_sent(*plan.job, plan.blob);
}

Outcome<Done> Appliance::get_object(const Credentials &who, const GetObjectArgs &args, BodySink &body) {
    auto begun = begin_get(who, args);
    if (!begun.ok()) return carry<Done>(begun);
    Download &download = *begun.value;
    // The buffer is at most 64 KiB and never longer than the body, but at least one byte; for an
    // empty body the loop below never runs.
    std::string piece(std::min<uint64_t>(kBodyPiece, std::max<uint64_t>(download.limit(), 1)), '\0');
    for (uint64_t sent = 0; sent < download.limit();) {
        const size_t size = std::min<uint64_t>(piece.size(), download.limit() - sent);
        if (!download.read(sent, piece.data(), size))
            return Outcome<Done>::break_off("the appliance could not read the object");
        if (!body.write(piece.data(), size)) return Outcome<Done>::break_off("the receiver aborted the body");
        sent += size;
    }
    // A cut download has sent only its first half, so the receiver gets a break-off and not
    // success.
    if (download.limit() < download.length())
        return Outcome<Done>::break_off("the appliance stopped sending the body half-way");
    finish_get(download);
    return {};
}

Outcome<std::unique_ptr<Upload>> Appliance::begin_put(const Credentials &who, const PutObjectArgs &args) {
    // The work is set up before the lock is taken; only the checks and the writer's creation
    // happen under it.
    auto work = std::make_unique<Upload::Work>();
    work->call = Call{0, object_resource(args.bucket, args.key), nullptr, false};
    work->args = args;
    std::lock_guard lock(state_->mutex);
    if (auto refusal = state_->begin(work->call, RequestKind::PutObject, who))
        return Outcome<std::unique_ptr<Upload>>::refuse(*refusal);
    // The target from check_put is not kept here, because finish_put checks again once the body
    // has arrived.
    if (auto refusal = state_->check_put(work->call, args).second)
        return Outcome<std::unique_ptr<Upload>>::refuse(*refusal);
    work->writer = state_->new_writer(args.length);
    Outcome<std::unique_ptr<Upload>> out;
    out.value = std::make_unique<Upload>(std::move(work));
    return out;
}

Outcome<Done> Appliance::finish_put(Upload &upload) {
    Upload::Work &work = *upload.work_;
    // Store failures are reported first, then a cut body, then a short body; only a body that
    // passes all three is finished.
    if (work.failed) return Outcome<Done>::break_off("the appliance could not store the body");
    if (work.call.cut_body) return Outcome<Done>::break_off("the appliance stopped reading the body half-way");
    if (work.received < work.args.length)
        return Outcome<Done>::break_off("the body ended after " + std::to_string(work.received) + " of " +
                                        std::to_string(work.args.length) + " bytes");
    // Flushing and digesting a large body take long: never under the state's lock.
    Data data = work.writer->finish();
    // A body that cannot be finished is refused before the lock is taken, so nothing in the state
    // has changed.
    if (!data)
        return Outcome<Done>::refuse(state_->refuse(work.call, 500, "InternalError", "The body could not be stored"));
    // The raw digest is kept for the part, the blob or the object ETag, and its hex form becomes
    // the upload's etag.
    std::string digest = work.digest.raw();
    work.etag = hex(digest);

    std::lock_guard lock(state_->mutex);
    // The state may have changed while the body arrived: check again.
    auto [target, refusal] =
        work.part ? state_->check_part(work.call, *work.part) : state_->check_put(work.call, work.args);
    // The data written for a refused body is erased, so no stored body is left without an owner.
    if (refusal) {
        data->erase();
        return Outcome<Done>::refuse(*refusal);
    }
    if (target.upload) {
        // A part sent again replaces the earlier one, as in S3.
        UploadedPart &slot = target.upload->parts[work.part->number];
        // The part being replaced keeps its data in discarded rather than losing track of it.
        if (slot.data) state_->discarded.push_back(slot.data);
        slot = UploadedPart{data, std::move(digest), now_iso8601()};
        // The changed part is recorded by upload id and part number.
        state_->dirty_parts.emplace(target.upload->id, work.part->number);
    } else if (target.job) {
        // receive_blob can still refuse the blob after the body is in; that refusal is returned as
        // is.
        if (auto late =
                state_->receive_blob(work.call, *target.job, target.blob, data, std::move(digest), work.args.metadata))
            return Outcome<Done>::refuse(*late);
    } else {
        const uint64_t size = data->size();
        // A plain put stores one part covering bytes 0 to size, with an ETag made from its single
        // digest, and asks for it to be cached.
        state_->store_object(*target.bucket, work.args.key, {data}, {{0, size}}, object_etag({digest}),
                             work.call.user->id, work.args.metadata, true);
    }
    std::string why;
    // Every accepted change is flushed before success is returned; a flush failure becomes a 500
    // carrying the reason.
    if (!state_->flush(why)) return Outcome<Done>::refuse(state_->refuse(work.call, 500, "InternalError", why));
    return {};
}

Outcome<Done> Appliance::put_object(const Credentials &who, const PutObjectArgs &args, BodySource &body) {
    auto begun = begin_put(who, args);
    if (!begun.ok()) return carry<Done>(begun);
    Upload &upload = *begun.value;
    // The buffer is sized exactly as in get_object.
    std::string piece(std::min<uint64_t>(kBodyPiece, std::max<uint64_t>(upload.limit(), 1)), '\0');
    for (uint64_t received = 0; received < upload.limit();) {
        const size_t want = std::min<uint64_t>(piece.size(), upload.limit() - received);
        const std::optional<size_t> got = body.read(piece.data(), want);
        if (!got) return Outcome<Done>::break_off("the sender aborted the body");
        // A read of 0 bytes before the limit means the body ended early. A read of more than was
        // asked for is treated as broken too.
        if (*got == 0 || *got > want)
            return Outcome<Done>::break_off("the body ended after " + std::to_string(received) + " of " +
                                            std::to_string(args.length) + " bytes");
        if (!upload.write(piece.data(), *got))
            return Outcome<Done>::break_off("the appliance could not store the body");
        received += *got;
    }
    // finish_put compares the bytes received with the declared length and stores the result.
    return finish_put(upload);
}

Outcome<Done> Appliance::delete_object(const Credentials &who, const std::string &bucket, const std::string &key) {
    std::lock_guard lock(state_->mutex);
    Commit commit(*state_);
    Call call{0, object_resource(bucket, key), nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::DeleteObject, who)) return Outcome<Done>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<Done>::refuse(*refusal);
    auto it = found->objects.find(key);
    if (it == found->objects.end())
        return Outcome<Done>::refuse(state_->refuse(call, 404, "NoSuchKey", "The key does not exist."));
    // remove_object takes the object out of the cache count and hands its data to discarded before
    // erasing the key.
    state_->remove_object(*found, it);
    state_->refresh();
    return {};
}

Outcome<Done> Appliance::delete_folder(const Credentials &who, const std::string &bucket, const std::string &folder) {
    std::lock_guard lock(state_->mutex);
    Commit commit(*state_);
    Call call{0, object_resource(bucket, folder), nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::DeleteFolder, who)) return Outcome<Done>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<Done>::refuse(*refusal);
    // An empty folder name is refused only after the bucket checks, so a missing bucket is
    // reported first.
    if (folder.empty())
        return Outcome<Done>::refuse(state_->refuse(call, 400, "InvalidArgument", "A folder name must not be empty"));
    // The slash is added so that folder "docs" matches "docs/x" but not "docs2/x".
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    auto it = found->objects.lower_bound(prefix);
    // A folder exists only while some key starts with its prefix; otherwise the answer is 404.
    if (it == found->objects.end() || !starts_with(it->first, prefix))
        return Outcome<Done>::refuse(state_->refuse(call, 404, "NoSuchKey", "The folder does not exist."));
    while (it != found->objects.end() && starts_with(it->first, prefix)) {
        // The next iterator is taken first, because erasing it invalidates it.
        auto next = std::next(it);
        state_->remove_object(*found, it);
        it = next;
    }
    state_->refresh();
    return {};
}

std::pair<PutTarget, std::optional<Refusal>> Appliance::State::check_put(const Call &call, const PutObjectArgs &args) {
    auto [bucket, refusal] = own_bucket(call, args.bucket);
    if (refusal) return {{}, refusal};
    // Empty keys are refused on their own; other problems come from key_problem, and "too long"
    // becomes KeyTooLongError.
    if (args.key.empty()) return {{}, refuse(call, 400, "InvalidArgument", "An object key must not be empty")};
    if (const std::string problem = key_problem(args.key); !problem.empty())
        return {{},
                refuse(call, 400, problem == "too long" ? "KeyTooLongError" : "InvalidArgument",
                       "The object key is " + problem)};
    const Refusal exists = refuse(call, 409, "ObjectAlreadyExists", "An object with this key already exists");
    if (!args.job) {
        // A plain put never overwrites: an existing key is refused with 409.
        if (bucket->objects.count(args.key)) return {{}, exists};
        return {PutTarget{bucket, nullptr, 0}, std::nullopt};
    }
    auto [job, job_refusal] = own_job(call, *args.job);
    if (job_refusal) return {{}, job_refusal};
    if (auto misfit = job_misfit(call, *job, JobType::Put, args.bucket)) return {{}, misfit};
    // The key and offset have to name the start of one of the job's blobs, and the body has to
    // carry that blob's exact length.
    const std::optional<uint64_t> index = job->layout.find(args.key, args.offset);
    if (!index)
        return {{},
                refuse(call, 400, "InvalidArgument",
                       "No blob of the job starts at offset " + std::to_string(args.offset) + " of " + args.key)};
    const uint64_t length = job->layout.blob(*index).length;
    if (length != args.length)
        return {{},
                refuse(call, 400, "InvalidArgument",
                       "The body must carry the blob's " + std::to_string(length) + " bytes, not " +
                           std::to_string(args.length))};
    // A completed job stored all its objects.
    auto pending = job->pending.find(args.key);
    if (job->status == JobStatus::Completed || (pending != job->pending.end() && pending->second.done) ||
        bucket->objects.count(args.key))
        return {{}, exists};
    // A blob can only be taken once its chunk is ready; until then the answer is 503.
    if (!chunk_ready(*job, job->layout.chunk_of(*index)))
        return {{}, refuse(call, 503, "ChunkNotReady", "The blob's chunk is not ready yet")};
    return {PutTarget{bucket, job, *index}, std::nullopt};
}

// ---- object storage ---------------------------------------------------------------

void Appliance::State::store_object(Bucket &bucket, const std::string &key, std::vector<Data> parts,
                                    std::vector<std::pair<uint64_t, uint64_t>> blobs, std::string etag,
                                    const std::string &owner_id, const Metadata &metadata, bool cache) {
    Object object;
    // Each stored object gets the next serial number.
    object.serial = ++object_serial;
    // The size is the sum of the blob lengths; their offsets play no part in it.
    for (const auto &[offset, length] : blobs) object.size += length;
    object.etag = std::move(etag);
    object.last_modified = now_iso8601();
    object.owner_id = owner_id;
    object.metadata = metadata;
    object.parts = std::move(parts);
    object.blobs = std::move(blobs);
    // Starting out of the cache lets set_in_cache below add the size to objects_cached, instead of
    // returning early.
    object.in_cache = false;
    object.last_use = next_tick();
    // insert_or_assign replaces any object already under the key; the reference points at the copy
    // held in the map.
    Object &stored = bucket.objects.insert_or_assign(key, std::move(object)).first->second;
    dirty_objects.emplace(bucket.name, key);
    // The object is cached only when asked to and make_room succeeds; otherwise it stays on tape
    // only.
    if (cache && make_room(stored.size)) set_in_cache(stored, true);
}

void Appliance::State::remove_object(Bucket &bucket, std::map<std::string, Object>::iterator it) {
    // Leaving the cache first takes the object's size off objects_cached while the object still
    // exists.
    set_in_cache(it->second, false);
    for (const Data &part : it->second.parts) discarded.push_back(part);
    dirty_objects.emplace(bucket.name, it->first);
    bucket.objects.erase(it);
}

void Appliance::State::set_in_cache(Object &object, bool in_cache) {
    // Returning when nothing changes keeps objects_cached from counting an object twice or taking
    // it off twice.
    if (object.in_cache == in_cache) return;
    object.in_cache = in_cache;
    if (in_cache)
        objects_cached += object.size;
    else
        objects_cached -= object.size;
}

}  // namespace granary

namespace granary {

// ---- the two halves of a body's journey ---------------------------------------

Upload::Upload(std::unique_ptr<Work> work) : work_(std::move(work)) {}
Upload::~Upload() = default;

uint64_t Upload::length() const {
    return work_->args.length;
}

const std::string &Upload::etag() const {
    return work_->etag;
}

// A cut body takes only its first half: a length of 7 gives a limit of 3.
uint64_t Upload::limit() const {
    return work_->call.cut_body ? work_->args.length / 2 : work_->args.length;
}

bool Upload::write(const char *data, size_t size) {
    Work &w = *work_;
    // A write past the declared length is refused, tested as size > length - received so the check
    // cannot overflow. After one failure every later write fails, and finish_put reports it.
    if (w.failed || size > w.args.length - w.received || !w.writer->write(data, size)) {
        w.failed = true;
        return false;
    }
    // The digest and the count cover only bytes the writer accepted.
    w.digest.update(data, size);
    w.received += size;
    return true;
}

Download::Download(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
Download::~Download() = default;

uint64_t Download::length() const {
    return plan_->get.length;
}

uint64_t Download::limit() const {
    return plan_->cut ? length() / 2 : length();
}

const ObjectHead &Download::head() const {
    return plan_->get.head;
}

bool Download::read(uint64_t from, char *buffer, size_t size) {
    Plan &p = *plan_;
    // Overflow-safe bounds check: reading from `from` for `size` bytes has to stay within the
    // planned length.
    if (from > p.get.length || size > p.get.length - from) return false;
    while (size > 0) {
        // at is the absolute offset in the object, since the plan may begin part-way through.
        const uint64_t at = p.get.begin + from;
        auto piece = std::find_if(p.get.pieces.begin(), p.get.pieces.end(), [&](const auto &candidate) {
            return at >= candidate.start && at < candidate.start + candidate.length;
        });
        if (piece == p.get.pieces.end()) return false;
        // A read can cross pieces. With pieces {0,50} and {50,50}, at 45 and size 10, it takes 5
        // bytes from the first piece, then 5 from the second.
        const size_t take = std::min<uint64_t>(size, piece->start + piece->length - at);
        if (!piece->reader->read(at - piece->start, buffer, take)) return false;
        buffer += take;
        size -= take;
        from += take;
        // sent keeps the furthest byte read; finish_get compares it with the length to tell
        // whether the whole body went out.
        p.sent = std::max(p.sent, from);
    }
    return true;
}

}  // namespace granary
