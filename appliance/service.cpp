// Buckets and objects: the S3 side of the appliance.
#include <algorithm>
#include <utility>

#include "model.h"

namespace granary {

namespace {

constexpr uint64_t kBodyPiece = 64 * 1024;
constexpr uint32_t kMaxKeys = 1000;

bool valid_bucket_name(const std::string &name) {
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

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

// S3 ListObjects (version 1) over the keys of one bucket.
BucketListing list_keys(const Bucket &bucket, const ListQuery &query,
                        const Appliance::State &state) {
    BucketListing page;
    page.name = bucket.name;
    page.creation_date = bucket.creation_date;
    page.prefix = query.prefix;
    page.delimiter = query.delimiter;
    page.marker = query.marker;
    const uint32_t max_keys = std::min(query.max_keys.value_or(kMaxKeys), kMaxKeys);
    page.max_keys = static_cast<int>(max_keys);

    const std::string prefix = query.prefix.value_or("");
    const std::string delimiter = query.delimiter.value_or("");
    auto it = bucket.objects.lower_bound(prefix);
    if (query.marker && *query.marker >= prefix) it = bucket.objects.upper_bound(*query.marker);

    uint32_t count = 0;
    std::string last;
    for (; it != bucket.objects.end(); ++it) {
        const std::string &key = it->first;
        if (!starts_with(key, prefix)) break;
        const size_t cut = delimiter.empty() ? std::string::npos : key.find(delimiter, prefix.size());
        if (cut != std::string::npos) {
            std::string common = key.substr(0, cut + delimiter.size());
            // Keys rolled up into a prefix that an earlier page ended on are done.
            if (query.marker && common <= *query.marker) continue;
            if (!page.common_prefixes.empty() && page.common_prefixes.back() == common) continue;
            if (count == max_keys) {
                page.truncated = true;
                break;
            }
            page.common_prefixes.push_back(common);
            last = std::move(common);
        } else {
            if (count == max_keys) {
                page.truncated = true;
                break;
            }
            page.objects.push_back(entry_of(key, it->second, state.user_by_id(it->second.owner_id)));
            last = key;
        }
        ++count;
    }
    if (page.truncated && count > 0) page.next_marker = last;
    return page;
}

// Reads exactly `length` bytes of a put's body; `cut` stops half-way as if the
// connection dropped.
std::optional<std::string> read_body(BodySource &body, uint64_t length, bool cut,
                                     std::string &why) {
    const uint64_t limit = cut ? length / 2 : length;
    std::string data;
    data.reserve(limit);
    std::string piece(std::min(kBodyPiece, std::max<uint64_t>(limit, 1)), '\0');
    while (data.size() < limit) {
        const size_t want = std::min<uint64_t>(piece.size(), limit - data.size());
        const std::optional<size_t> got = body.read(piece.data(), want);
        if (!got) {
            why = "the sender aborted the body";
            return std::nullopt;
        }
        if (*got == 0 || *got > want) {
            why = "the body ended after " + std::to_string(data.size()) + " of " +
                  std::to_string(length) + " bytes";
            return std::nullopt;
        }
        data.append(piece.data(), *got);
    }
    if (cut) {
        why = "the appliance stopped reading the body half-way";
        return std::nullopt;
    }
    return data;
}

// Sends `length` bytes of `data` from `begin`; `cut` stops half-way.
std::optional<std::string> send_body(BodySink &body, const std::string &data, uint64_t begin,
                                     uint64_t length, bool cut) {
    const uint64_t limit = cut ? length / 2 : length;
    for (uint64_t sent = 0; sent < limit;) {
        const uint64_t piece = std::min(kBodyPiece, limit - sent);
        if (!body.write(data.data() + begin + sent, piece)) return "the receiver aborted the body";
        sent += piece;
    }
    if (cut) return "the appliance stopped sending the body half-way";
    return std::nullopt;
}

}  // namespace

// ---- buckets --------------------------------------------------------------------

Outcome<ServiceListing> Appliance::get_service(const Credentials &who) {
    std::lock_guard lock(state_->mutex);
    Call call{0, "/", nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::GetService, who))
        return Outcome<ServiceListing>::refuse(*refusal);
    Outcome<ServiceListing> out;
    out.value.owner = Owner{call.user->id, call.user->name};
    for (const auto &[name, bucket] : state_->buckets)
        if (bucket.owner_id == call.user->id)
            out.value.buckets.push_back(BucketInfo{name, bucket.creation_date});
    return out;
}

Outcome<BucketListing> Appliance::get_bucket(const Credentials &who, const std::string &bucket,
                                             const ListQuery &query) {
    std::lock_guard lock(state_->mutex);
    Call call{0, "/" + bucket, nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::GetBucket, who))
        return Outcome<BucketListing>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<BucketListing>::refuse(*refusal);
    Outcome<BucketListing> out;
    out.value = list_keys(*found, query, *state_);
    return out;
}

Outcome<Done> Appliance::put_bucket(const Credentials &who, const std::string &bucket) {
    std::lock_guard lock(state_->mutex);
    Call call{0, "/" + bucket, nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::PutBucket, who))
        return Outcome<Done>::refuse(*refusal);
    if (!valid_bucket_name(bucket))
        return Outcome<Done>::refuse(
            state_->refuse(call, 400, "InvalidBucketName", "The bucket name is not valid."));
    if (state_->buckets.count(bucket))
        return Outcome<Done>::refuse(state_->refuse(
            call, 409, "BucketAlreadyExists", "The requested bucket name is not available."));
    state_->buckets.emplace(bucket, Bucket{bucket, call.user->id, now_iso8601(), {}});
    return {};
}

Outcome<Done> Appliance::delete_bucket(const Credentials &who, const std::string &bucket,
                                       bool force) {
    std::lock_guard lock(state_->mutex);
    Call call{0, "/" + bucket, nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::DeleteBucket, who))
        return Outcome<Done>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<Done>::refuse(*refusal);
    if (!force && !found->objects.empty())
        return Outcome<Done>::refuse(state_->refuse(call, 409, "BucketNotEmpty",
                                                    "The bucket you tried to delete is not empty"));
    state_->forget_jobs_of(bucket);
    while (!found->objects.empty()) state_->remove_object(*found, found->objects.begin());
    state_->buckets.erase(bucket);
    state_->refresh();
    return {};
}

// ---- objects --------------------------------------------------------------------

Outcome<ObjectHead> Appliance::head_object(const Credentials &who, const std::string &bucket,
                                           const std::string &key) {
    std::lock_guard lock(state_->mutex);
    Call call{0, object_resource(bucket, key), nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::HeadObject, who))
        return Outcome<ObjectHead>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<ObjectHead>::refuse(*refusal);
    auto it = found->objects.find(key);
    if (it == found->objects.end())
        return Outcome<ObjectHead>::refuse(
            state_->refuse(call, 404, "NoSuchKey", "The key does not exist."));
    Outcome<ObjectHead> out;
    out.value = ObjectHead{it->second.size, it->second.etag, it->second.last_modified,
                           it->second.metadata};
    return out;
}

std::pair<GetPlan, std::optional<Refusal>> Appliance::State::plan_get(const Call &call,
                                                                      const GetObjectArgs &args) {
    auto [bucket, refusal] = own_bucket(call, args.bucket);
    if (refusal) return {{}, refusal};
    if (args.job) return plan_job_get(call, args);
    auto it = bucket->objects.find(args.key);
    if (it == bucket->objects.end())
        return {{}, refuse(call, 404, "NoSuchKey", "The key does not exist.")};
    Object &object = it->second;
    if (!object.in_cache)
        return {{}, refuse(call, 403, "InvalidObjectState",
                           "The object is on tape only; stage it with a get job first")};
    if (args.offset > object.size ||
        (args.length != 0 && args.length > object.size - args.offset))
        return {{}, refuse(call, 416, "InvalidRange", "The requested range is not satisfiable")};
    object.last_use = next_tick();
    const uint64_t length = args.length != 0 ? args.length : object.size - args.offset;
    return {GetPlan{object.data, args.offset, length, std::nullopt, 0}, std::nullopt};
}

Outcome<Done> Appliance::get_object(const Credentials &who, const GetObjectArgs &args,
                                    BodySink &body) {
    GetPlan plan;
    bool cut = false;
    {
        std::lock_guard lock(state_->mutex);
        Call call{0, object_resource(args.bucket, args.key), nullptr, false};
        if (auto refusal = state_->begin(call, RequestKind::GetObject, who))
            return Outcome<Done>::refuse(*refusal);
        auto [planned, refusal] = state_->plan_get(call, args);
        if (refusal) return Outcome<Done>::refuse(*refusal);
        plan = std::move(planned);
        cut = call.cut_body;
    }
    if (auto broken = send_body(body, *plan.data, plan.begin, plan.length, cut))
        return Outcome<Done>::break_off(*broken);
    if (plan.job) {
        std::lock_guard lock(state_->mutex);
        state_->blob_sent(*plan.job, plan.blob);
    }
    return {};
}

Outcome<Done> Appliance::put_object(const Credentials &who, const PutObjectArgs &args,
                                    BodySource &body) {
    Call call{0, object_resource(args.bucket, args.key), nullptr, false};
    {
        std::lock_guard lock(state_->mutex);
        if (auto refusal = state_->begin(call, RequestKind::PutObject, who))
            return Outcome<Done>::refuse(*refusal);
        if (auto refusal = state_->check_put(call, args).second)
            return Outcome<Done>::refuse(*refusal);
    }
    std::string why;
    std::optional<std::string> data = read_body(body, args.length, call.cut_body, why);
    if (!data) return Outcome<Done>::break_off(why);
    // Digesting a large blob takes long: never under the state's lock.
    std::string digest = md5_raw(data->data(), data->size());

    std::lock_guard lock(state_->mutex);
    // The state may have changed while the body arrived: check again.
    auto [target, refusal] = state_->check_put(call, args);
    if (refusal) return Outcome<Done>::refuse(*refusal);
    auto bytes = std::make_shared<const std::string>(std::move(*data));
    if (target.job) {
        if (auto late = state_->receive_blob(call, *target.job, target.blob, bytes, std::move(digest),
                                             args.metadata))
            return Outcome<Done>::refuse(*late);
        return {};
    }
    state_->store_object(*target.bucket, args.key, bytes, {{0, bytes->size()}}, object_etag({digest}),
                         call.user->id, args.metadata, true);
    return {};
}

Outcome<Done> Appliance::delete_object(const Credentials &who, const std::string &bucket,
                                       const std::string &key) {
    std::lock_guard lock(state_->mutex);
    Call call{0, object_resource(bucket, key), nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::DeleteObject, who))
        return Outcome<Done>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<Done>::refuse(*refusal);
    auto it = found->objects.find(key);
    if (it == found->objects.end())
        return Outcome<Done>::refuse(
            state_->refuse(call, 404, "NoSuchKey", "The key does not exist."));
    state_->remove_object(*found, it);
    state_->refresh();
    return {};
}

Outcome<Done> Appliance::delete_folder(const Credentials &who, const std::string &bucket,
                                       const std::string &folder) {
    std::lock_guard lock(state_->mutex);
    Call call{0, object_resource(bucket, folder), nullptr, false};
    if (auto refusal = state_->begin(call, RequestKind::DeleteFolder, who))
        return Outcome<Done>::refuse(*refusal);
    auto [found, refusal] = state_->own_bucket(call, bucket);
    if (refusal) return Outcome<Done>::refuse(*refusal);
    if (folder.empty())
        return Outcome<Done>::refuse(
            state_->refuse(call, 400, "InvalidArgument", "A folder name must not be empty"));
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    auto it = found->objects.lower_bound(prefix);
    if (it == found->objects.end() || !starts_with(it->first, prefix))
        return Outcome<Done>::refuse(
            state_->refuse(call, 404, "NoSuchKey", "The folder does not exist."));
    while (it != found->objects.end() && starts_with(it->first, prefix)) {
        auto next = std::next(it);
        state_->remove_object(*found, it);
        it = next;
    }
    state_->refresh();
    return {};
}

std::pair<PutTarget, std::optional<Refusal>> Appliance::State::check_put(const Call &call,
                                                                       const PutObjectArgs &args) {
    auto [bucket, refusal] = own_bucket(call, args.bucket);
    if (refusal) return {{}, refusal};
    if (args.key.empty())
        return {{}, refuse(call, 400, "InvalidArgument", "An object key must not be empty")};
    const Refusal exists =
        refuse(call, 409, "ObjectAlreadyExists", "An object with this key already exists");
    if (!args.job) {
        if (bucket->objects.count(args.key)) return {{}, exists};
        return {PutTarget{bucket, nullptr, 0}, std::nullopt};
    }
    auto [job, job_refusal] = own_job(call, *args.job);
    if (job_refusal) return {{}, job_refusal};
    if (auto misfit = job_misfit(call, *job, JobType::Put, args.bucket)) return {{}, misfit};
    const std::optional<size_t> index = find_blob(*job, args.key, args.offset);
    if (!index)
        return {{}, refuse(call, 400, "InvalidArgument",
                           "No blob of the job starts at offset " + std::to_string(args.offset) +
                               " of " + args.key)};
    const JobBlob &blob = job->blobs[*index];
    if (blob.length != args.length)
        return {{}, refuse(call, 400, "InvalidArgument",
                           "The body must carry the blob's " + std::to_string(blob.length) +
                               " bytes, not " + std::to_string(args.length))};
    if (job->pending[args.key].done || bucket->objects.count(args.key)) return {{}, exists};
    if (!job->chunks[blob.chunk].ready)
        return {{}, refuse(call, 503, "ChunkNotReady", "The blob's chunk is not ready yet")};
    return {PutTarget{bucket, job, *index}, std::nullopt};
}

// ---- object storage ---------------------------------------------------------------

void Appliance::State::store_object(Bucket &bucket, const std::string &key, Data data,
                                    std::vector<std::pair<uint64_t, uint64_t>> blobs,
                                    std::string etag, const std::string &owner_id,
                                    const Metadata &metadata, bool cache) {
    Object object;
    object.serial = ++object_serial;
    object.size = data->size();
    object.etag = std::move(etag);
    object.last_modified = now_iso8601();
    object.owner_id = owner_id;
    object.metadata = metadata;
    object.data = std::move(data);
    object.blobs = std::move(blobs);
    object.in_cache = false;
    object.last_use = next_tick();
    Object &stored = bucket.objects.insert_or_assign(key, std::move(object)).first->second;
    if (cache && make_room(stored.size)) set_in_cache(stored, true);
}

void Appliance::State::remove_object(Bucket &bucket, std::map<std::string, Object>::iterator it) {
    set_in_cache(it->second, false);
    bucket.objects.erase(it);
}

void Appliance::State::set_in_cache(Object &object, bool in_cache) {
    if (object.in_cache == in_cache) return;
    object.in_cache = in_cache;
    if (in_cache)
        objects_cached += object.size;
    else
        objects_cached -= object.size;
}

}  // namespace granary
