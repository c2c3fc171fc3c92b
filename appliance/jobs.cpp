// Bulk jobs, chunk readiness and the cache.
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "model.h"

namespace granary {

namespace {

// Every chunk that describe() lists names this one node as the place of its blobs.
constexpr const char *kNodeId = "granary-node-1";

// Turns a bucket name into the resource path the calls check against. For example, "logs" becomes
// "/logs".
std::string bucket_resource(const std::string &bucket) {
    return "/" + bucket;
}

// Blobs that cutting [from, to) by `blob_size` from `origin` makes; an empty range is one.
uint64_t pieces_of(uint64_t origin, uint64_t from, uint64_t to, uint64_t blob_size) {
    // An empty range still counts as one blob, so a zero-length object gets a place in the layout.
    // `blob_size` must not be zero; both callers clamp it to at least 1.
    if (from >= to) return 1;
    // This is the index of the blob holding the last byte, minus the index of the blob holding the
    // first, plus one. For example, with origin 100, from 105, to 110 and blob_size 4: (9/4) -
    // (5/4) + 1 = 2 - 1 + 1 = 2 blobs, the parts of [104,108) and [108,112) inside the range.
    return (to - origin - 1) / blob_size - (from - origin) / blob_size + 1;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Clamps at UINT64_MAX instead of wrapping around. Without the clamp, a huge request could sum
    // to a small total and pass over_limits.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A refusal when a job of `bytes` cut into `pieces` blobs exceeds the appliance's limits.
std::optional<Refusal> over_limits(const Appliance::State &state, const Call &call, uint64_t bytes, uint64_t pieces) {
    // Bytes are checked before pieces, so a job over both limits is refused as EntityTooLarge.
    if (bytes > state.settings.max_job_bytes)
        return state.refuse(call, 400, "EntityTooLarge",
                            "The job moves " + std::to_string(bytes) + " bytes; the most a job may move is " +
                                std::to_string(state.settings.max_job_bytes));
    if (pieces > state.settings.max_job_pieces)
        return state.refuse(call, 400, "InvalidArgument",
                            "The job would be cut into " + std::to_string(pieces) +
                                " blobs; the most a job may have is " + std::to_string(state.settings.max_job_pieces));
    return std::nullopt;
}

// Fills the job from the call and arguments, using an empty name and ChunkOrder::None when they
// are absent. The layout starts with the configured blob size and no spans. The job is not
// recorded here; the caller adds spans and then hands it to add_job_laid_out.
Job new_job(Appliance::State &state, const Call &call, const BulkJobArgs &args, JobType type) {
    Job job;
    job.id = state.new_id();
    job.name = args.name.value_or("");
    job.bucket = args.bucket;
    job.user_id = call.user->id;
    job.start_date = now_iso8601();
    job.type = type;
    job.order = args.order.value_or(ChunkOrder::None);
    job.layout = JobLayout(state.settings.blob_size);
    return job;
}

// Groups the job's blobs into chunks and records it.
std::string add_job_laid_out(Appliance::State &state, Job job) {
    // Grouping must come after every span has been added. original_size is read after grouping,
    // from the laid-out bytes.
    job.layout.group(state.settings.chunk_size);
    job.original_size = job.layout.bytes();
    // The id is copied before the move, because `job` is moved-from once add_job takes it.
    std::string id = job.id;
    state.add_job(std::move(job));
    return id;
}

}  // namespace

// ---- requests ---------------------------------------------------------------------

Outcome<JobInfo> Appliance::start_bulk_put(const Credentials &who, const BulkJobArgs &args) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Commit commit(s);
    Call call{0, bucket_resource(args.bucket), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::StartBulkPut, who)) return Outcome<JobInfo>::refuse(*refusal);
    auto [bucket, refusal] = s.own_bucket(call, args.bucket);
    if (refusal) return Outcome<JobInfo>::refuse(*refusal);
    // A job with no objects is refused before any per-object check.
    if (args.objects.empty())
        return Outcome<JobInfo>::refuse(s.refuse(call, 400, "InvalidArgument", "A bulk job needs at least one object"));
    // Collects the names already seen so that a repeated name is caught. Objects are checked in
    // order and the first bad one decides the refusal; nothing is recorded until all have passed.
    std::set<std::string> names;
    for (const JobObject &wanted : args.objects) {
        if (wanted.name.empty() || !names.insert(wanted.name).second)
            return Outcome<JobInfo>::refuse(
                s.refuse(call, 400, "InvalidArgument", "Object names of a job must be distinct and not empty"));
        // An empty problem string means the key is acceptable. Only "too long" maps to
        // KeyTooLongError; every other problem is InvalidArgument.
        if (const std::string problem = key_problem(wanted.name); !problem.empty())
            return Outcome<JobInfo>::refuse(s.refuse(call, 400,
                                                     problem == "too long" ? "KeyTooLongError" : "InvalidArgument",
                                                     "The object key is " + problem));
        // Only keys already stored in the bucket are refused here.
        if (bucket->objects.count(wanted.name))
            return Outcome<JobInfo>::refuse(s.refuse(call, 409, "ObjectAlreadyExists",
                                                     "An object with the key " + wanted.name + " already exists"));
    }
    // Clamped to at least 1 so that pieces_of never divides by zero.
    const uint64_t blob_size = std::max<uint64_t>(s.settings.blob_size, 1);
    uint64_t bytes = 0, pieces = 0;
    // Each put object is cut from offset 0. For example, with blob_size 4, lengths 10 and 0 give
    // 10 bytes and 3 + 1 = 4 pieces.
    for (const JobObject &wanted : args.objects) {
        bytes = saturating_add(bytes, wanted.length);
        pieces = saturating_add(pieces, pieces_of(0, 0, wanted.length, blob_size));
    }
    if (auto too_big = over_limits(s, call, bytes, pieces)) return Outcome<JobInfo>::refuse(*too_big);
    // The job is created only after every check has passed, so a refused request leaves no job
    // behind.
    Job job = new_job(s, call, args, JobType::Put);
    for (const JobObject &wanted : args.objects) {
        job.pending[wanted.name].size = wanted.length;
        // A put span starts at 0 and covers the whole object. Its serial is 0, because no stored
        // object exists yet.
        job.layout.add(Span{wanted.name, 0, 0, wanted.length, 0, 0});
    }
    const std::string id = add_job_laid_out(s, std::move(job));
    // Readies as many chunks as room allows now, so the reply already shows them.
    s.refresh();
    Outcome<JobInfo> out;
    // Looked up again because the job now lives in the state's job map.
    out.value = s.describe(s.jobs.at(id), State::Chunks::All);
    return out;
}

Outcome<JobInfo> Appliance::start_bulk_get(const Credentials &who, const BulkJobArgs &args) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Commit commit(s);
    Call call{0, bucket_resource(args.bucket), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::StartBulkGet, who)) return Outcome<JobInfo>::refuse(*refusal);
    auto [bucket, refusal] = s.own_bucket(call, args.bucket);
    if (refusal) return Outcome<JobInfo>::refuse(*refusal);
    if (args.objects.empty())
        return Outcome<JobInfo>::refuse(s.refuse(call, 400, "InvalidArgument", "A bulk job needs at least one object"));
    // Clamped to at least 1 for the same reason as in start_bulk_put: pieces_of divides by it.
    const uint64_t blob_size = std::max<uint64_t>(s.settings.blob_size, 1);
    uint64_t bytes = 0, pieces = 0;
    for (const JobObject &wanted : args.objects) {
        auto it = bucket->objects.find(wanted.name);
        if (it == bucket->objects.end())
            return Outcome<JobInfo>::refuse(
                s.refuse(call, 404, "NoSuchKey", "The key " + wanted.name + " does not exist."));
        const Object &object = it->second;
        // Checks the offset first, so `object.size - wanted.offset` cannot underflow. For example,
        // size 10, offset 4 and length 7 give 7 > 6, which is refused with 416.
        if (wanted.offset > object.size || wanted.length > object.size - wanted.offset)
            return Outcome<JobInfo>::refuse(
                s.refuse(call, 416, "InvalidRange", "The range is not within the object " + wanted.name));
        bytes = saturating_add(bytes, wanted.length);
        // A zero-length range still takes one blob, matching the span added for it below.
        if (wanted.length == 0) pieces = saturating_add(pieces, 1);
        // Cannot overflow, since the check above keeps offset + length within the object's size.
        const uint64_t end = wanted.offset + wanted.length;
        // Pieces are counted per stored blob and cut from that blob's start. For example, with
        // stored blobs [0,8) and [8,16), blob_size 4, offset 6 and length 6: [6,8) gives 1 piece
        // and [8,12) gives 1, so 2 in all.
        for (const auto &[offset, length] : object.blobs) {
            const uint64_t from = std::max(offset, wanted.offset);
            const uint64_t to = std::min(offset + length, end);
            if (from < to) pieces = saturating_add(pieces, pieces_of(offset, from, to, blob_size));
        }
    }
    if (auto too_big = over_limits(s, call, bytes, pieces)) return Outcome<JobInfo>::refuse(*too_big);
    Job job = new_job(s, call, args, JobType::Get);
    for (const JobObject &wanted : args.objects) {
        // Cannot miss: the key was found above, and the lock has been held since.
        const Object &object = bucket->objects.find(wanted.name)->second;
        if (wanted.length == 0) {
            // A span that starts and ends at the offset, giving the one blob counted above.
            job.layout.add(Span{wanted.name, wanted.offset, wanted.offset, wanted.offset, object.serial, 0});
            continue;
        }
        // The blobs follow the object's stored blobs, so each one reads whole
        // stored blobs wherever the range allows.
        const uint64_t end = wanted.offset + wanted.length;
        for (const auto &[offset, length] : object.blobs) {
            const uint64_t from = std::max(offset, wanted.offset);
            const uint64_t to = std::min(offset + length, end);
            if (from < to) job.layout.add(Span{wanted.name, offset, from, to, object.serial, 0});
        }
    }
    const std::string id = add_job_laid_out(s, std::move(job));
    s.refresh();
    Outcome<JobInfo> out;
    out.value = s.describe(s.jobs.at(id), State::Chunks::All);
    return out;
}

// A cancelled job is refused as if it were missing. After refresh, Chunks::Ready lists only chunks
// that are ready and not yet fully moved.
Outcome<JobInfo> Appliance::ready_chunks(const Credentials &who, const std::string &job_id) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Call call{0, job_resource(job_id), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::ReadyChunks, who)) return Outcome<JobInfo>::refuse(*refusal);
    auto [job, refusal] = s.own_job(call, job_id);
    if (refusal) return Outcome<JobInfo>::refuse(*refusal);
    if (job->status == JobStatus::Canceled)
        return Outcome<JobInfo>::refuse(s.refuse(call, 404, "NoSuchJob", "The job was canceled"));
    s.refresh();
    Outcome<JobInfo> out;
    out.value = s.describe(*job, State::Chunks::Ready);
    return out;
}

Outcome<std::vector<JobInfo>> Appliance::active_jobs(const Credentials &who, const ActiveJobQuery &query) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Call call{0, "/_granary/active_job", nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::ActiveJobs, who))
        return Outcome<std::vector<JobInfo>>::refuse(*refusal);
    // A bucket filter is first checked for ownership, so a bucket the caller may not use is
    // refused rather than giving an empty list.
    if (query.bucket) {
        if (auto refusal = s.own_bucket(call, *query.bucket).second)
            return Outcome<std::vector<JobInfo>>::refuse(*refusal);
    }
    Outcome<std::vector<JobInfo>> out;
    // `active` holds only in-progress jobs, since end_job removes ids from it. Ended jobs are
    // therefore never listed here. Each listed job belongs to the caller and matches every filter
    // given.
    for (const std::string &id : s.active) {
        const Job &job = s.jobs.at(id);
        if (job.user_id != call.user->id) continue;
        if (query.name && job.name != *query.name) continue;
        if (query.type && job.type != *query.type) continue;
        if (query.bucket && job.bucket != *query.bucket) continue;
        out.value.push_back(s.describe(job, State::Chunks::None));
    }
    return out;
}

// Describes a job of any status. A cancelled job's layout has been cleared, so it lists no chunks.
Outcome<JobInfo> Appliance::describe_job(const Credentials &who, const std::string &job_id) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Call call{0, job_resource(job_id), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::DescribeJob, who)) return Outcome<JobInfo>::refuse(*refusal);
    auto [job, refusal] = s.own_job(call, job_id);
    if (refusal) return Outcome<JobInfo>::refuse(*refusal);
    s.refresh();
    Outcome<JobInfo> out;
    out.value = s.describe(*job, State::Chunks::All);
    return out;
}

Outcome<Done> Appliance::cancel_job(const Credentials &who, const std::string &job_id) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Commit commit(s);
    Call call{0, job_resource(job_id), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::CancelJob, who)) return Outcome<Done>::refuse(*refusal);
    auto [job, refusal] = s.own_job(call, job_id);
    if (refusal) return Outcome<Done>::refuse(*refusal);
    // Only an in-progress job is ended. Cancelling a job that has already ended succeeds and
    // changes nothing. refresh runs because released pins and room may let other jobs' chunks
    // become ready.
    if (job->status == JobStatus::InProgress) {
        s.end_job(*job, JobStatus::Canceled);
        s.refresh();
    }
    return {};
}

// ---- moving data ----------------------------------------------------------------

std::optional<Refusal> Appliance::State::job_misfit(const Call &call, const Job &job, JobType type,
                                                    const std::string &bucket) const {
    // The checks run in this order: cancelled, then wrong type, then wrong bucket.
    if (job.status == JobStatus::Canceled) return refuse(call, 404, "NoSuchJob", "The job was canceled");
    if (job.type != type)
        return refuse(call, 400, "InvalidArgument",
                      type == JobType::Put ? "The job is not a put job" : "The job is not a get job");
    if (job.bucket != bucket) return refuse(call, 400, "InvalidArgument", "The job belongs to another bucket");
    return std::nullopt;
}

// Validation order: the blob must start exactly at (key, offset) in the job's layout, must match
// any given length, and must belong to a ready chunk. The stored object must still carry the
// serial recorded in the span; a deleted or replaced object gives 404. The returned plan carries
// the job id and blob index that blob_sent takes once the bytes have gone out.
std::pair<GetPlan, std::optional<Refusal>> Appliance::State::plan_job_get(const Call &call, const GetObjectArgs &args) {
    auto [job, refusal] = own_job(call, *args.job);
    if (refusal) return {{}, refusal};
    if (auto misfit = job_misfit(call, *job, JobType::Get, args.bucket)) return {{}, misfit};
    const std::optional<uint64_t> index = job->layout.find(args.key, args.offset);
    if (!index)
        return {{},
                refuse(call, 400, "InvalidArgument",
                       "No blob of the job starts at offset " + std::to_string(args.offset) + " of " + args.key)};
    const BlobPlace blob = job->layout.blob(*index);
    // A length of 0 accepts whatever the blob holds.
    if (args.length != 0 && args.length != blob.length)
        return {{},
                refuse(call, 400, "InvalidArgument",
                       "The blob holds " + std::to_string(blob.length) + " bytes, not " + std::to_string(args.length))};
    // 503 tells the client to retry once the chunk's objects are staged.
    if (!chunk_ready(*job, job->layout.chunk_of(*index)))
        return {{}, refuse(call, 503, "ChunkNotReady", "The blob's chunk is not ready yet")};
    Object *object = find_object(job->bucket, blob.span->key);
    if (!object || object->serial != blob.span->object_serial)
        return {{}, refuse(call, 404, "NoSuchKey", "The key does not exist.")};
    // The fresh tick marks the object as recently used, so least_recently_used drops it later.
    object->last_use = next_tick();
    GetPlan plan;
    if (!open_pieces(*object, blob.offset, blob.length, plan))
        return {{}, refuse(call, 500, "InternalError", "The object's data cannot be read")};
    plan.job = job->id;
    plan.blob = *index;
    return {std::move(plan), std::nullopt};
}

void Appliance::State::blob_sent(const std::string &job_id, uint64_t index) {
    auto it = jobs.find(job_id);
    // An unknown or ended job is ignored, because its per-blob sets may already be cleared.
    if (it == jobs.end() || it->second.status != JobStatus::InProgress) return;
    Job &job = it->second;
    job.moved.insert(index);
    dirty_jobs.insert(job.id);
    const uint64_t chunk = job.layout.chunk_of(index);
    // A pinned chunk is unpinned once every blob in it has been sent, which lets its objects be
    // dropped from the cache again.
    if (job.pinned.contains(chunk) && chunk_moved(job, chunk)) pin_chunk(job, chunk, -1);
    finish_job_if_done(job);
    refresh();
}

std::optional<Refusal> Appliance::State::receive_blob(const Call &call, Job &job, uint64_t index, Data data,
                                                      std::string digest, const Metadata &metadata) {
    // Each received blob goes to the pending entry of its object.
    const std::string key = job.layout.blob(index).span->key;
    PendingObject &pending = job.pending[key];
    dirty_jobs.insert(job.id);
    ReceivedBlob &arrived = job.received[index];
    // When a blob is sent twice, the earlier bytes are handed to `discarded` and replaced.
    if (arrived.data) discarded.push_back(arrived.data);  // sent twice: the later bytes count
    arrived = ReceivedBlob{std::move(data), std::move(digest)};
    job.moved.insert(index);
    // Metadata from each blob is merged in; a later blob overwrites a name an earlier one gave.
    for (const auto &[name, values] : metadata) pending.metadata[name] = values;
    // Records the chunk's last use for least_recently_used.
    job.chunk_use[job.layout.chunk_of(index)] = next_tick();

    // The blobs of one object, in object order (a put job names each object once).
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Each span of this key contributes its blob indices [first_blob, first_blob + pieces).
    for (const Span &span : job.layout.spans())
        if (span.key == key) ranges.emplace_back(span.first_blob, span.first_blob + job.layout.pieces(span));
    const bool complete = std::all_of(ranges.begin(), ranges.end(),
                                      [&](const auto &r) { return job.moved.contains_all(r.first, r.second); });
    if (complete) {
        // If any blob of the object is marked moved but has no bytes, the call fails with 500
        // rather than storing an object with a gap.
        for (const auto &[first, end] : ranges)
            for (uint64_t i = first; i < end; ++i)
                if (!job.received.count(i))
                    return refuse(call, 500, "InternalError", "The job lost received blobs of " + key);
        Bucket &bucket = buckets.at(job.bucket);
        // Only the blob just received is undone: it is no longer moved and its bytes are
        // discarded. The object's other blobs stay received.
        if (bucket.objects.count(key)) {
            job.moved.erase(index);
            discarded.push_back(arrived.data);
            job.received.erase(index);
            return refuse(call, 409, "ObjectAlreadyExists", "An object with this key already exists");
        }
        // The object keeps the blobs' bytes as its parts: nothing is copied.
        std::vector<Data> bytes;
        std::vector<std::pair<uint64_t, uint64_t>> layout;
        std::vector<std::string> digests;
        // Parts are gathered in object order. Each received entry is erased as it is handed over,
        // so end_job will not discard bytes that now belong to the object.
        for (const auto &[first, end] : ranges) {
            for (uint64_t i = first; i < end; ++i) {
                auto part = job.received.find(i);
                const BlobPlace place = job.layout.blob(i);
                bytes.push_back(part->second.data);
                layout.emplace_back(place.offset, place.length);
                digests.push_back(std::move(part->second.digest));
                job.received.erase(part);
            }
        }
        // A done object adds nothing to pending_bytes, so its chunks reserve no more room.
        pending.done = true;
        // The last flag is false when make_room dropped a chunk of this object while it was still
        // arriving.
        store_object(bucket, key, std::move(bytes), std::move(layout), object_etag(digests), job.user_id,
                     pending.metadata, !pending.dropped);
    }
    finish_job_if_done(job);
    refresh();
    return std::nullopt;
}

// ---- job life ---------------------------------------------------------------------

bool chunk_ready(const Job &job, uint64_t chunk) {
    // A completed job has its ready set cleared by shed_pieces, so every one of its chunks counts
    // as ready.
    return job.status == JobStatus::Completed || job.ready.contains(chunk);
}

bool chunk_moved(const Job &job, uint64_t chunk) {
    // A completed job has its moved set cleared, so every chunk counts as moved.
    if (job.status == JobStatus::Completed) return true;
    const auto [first, end] = job.layout.chunk_blobs(chunk);
    return job.moved.contains_all(first, end);
}

std::string chunk_id(const Job &job, uint64_t chunk) {
    // Stored ids come first. Otherwise the id is derived from the job id and index, for example
    // from "<id>/chunk/3".
    if (chunk < job.chunk_ids.size()) return job.chunk_ids[chunk];
    return derived_id(job.id + "/chunk/" + std::to_string(chunk));
}

std::string blob_id(const Job &job, uint64_t blob) {
    // Same rule as chunk_id, using "/blob/" and the blob index.
    if (blob < job.blob_ids.size()) return job.blob_ids[blob];
    return derived_id(job.id + "/blob/" + std::to_string(blob));
}

void shed_pieces(Job &job) {
    // Leaves an in-progress job untouched. An ended job keeps only what describe needs.
    if (job.status == JobStatus::InProgress) return;
    job.received = {};
    job.moved = {};
    job.ready = {};
    job.dropped = {};
    job.pinned = {};
    job.chunk_use = {};
    job.pending = {};
    // A completed job still lists its chunks and blobs; a cancelled one is never moved again.
    if (job.status == JobStatus::Canceled) {
        job.layout = JobLayout();
        job.chunk_ids = {};
        job.blob_ids = {};
    }
}

void Appliance::State::finish_job_if_done(Job &job) {
    // The job completes when its moved set holds as many blobs as the layout has.
    if (job.moved.size() == job.layout.blob_count()) end_job(job, JobStatus::Completed);
}

void Appliance::State::end_job(Job &job, JobStatus status) {
    while (!job.pinned.empty()) pin_chunk(job, job.pinned.ranges().begin()->first, -1);
    for (const auto &[index, arrived] : job.received)
        if (arrived.data) discarded.push_back(arrived.data);
    job.received.clear();
    // Must run while status and the moved set still hold their in-progress values. A second
    // end_job keeps the first total.
    if (job.status == JobStatus::InProgress) job.completed_size = describe(job, Chunks::None).completed_size;
    job.status = status;
    shed_pieces(job);
    dirty_jobs.insert(job.id);
    active.erase(std::remove(active.begin(), active.end(), job.id), active.end());
}

void Appliance::State::forget_job(std::map<std::string, Job>::iterator it) {
    // An in-progress job is cancelled first so that its pins and received bytes are released. The
    // id stays in dirty_jobs after the job itself is erased.
    if (it->second.status == JobStatus::InProgress) end_job(it->second, JobStatus::Canceled);
    dirty_jobs.insert(it->first);
    job_order.erase(it->first);
    jobs.erase(it);
}

void Appliance::State::forget_jobs_of(const std::string &bucket) {
    for (auto it = jobs.begin(); it != jobs.end();) {
        // `next` is taken before forget_job erases `it`, which would invalidate the iterator.
        auto next = std::next(it);
        if (it->second.bucket == bucket) forget_job(it);
        it = next;
    }
}

void Appliance::State::expire_jobs(std::optional<std::chrono::steady_clock::time_point> &next_due) {
    const auto now = std::chrono::steady_clock::now();
    // expiry_check is the earliest due time of any job, or max() when there are none. Before it,
    // nothing can expire, so only that time is reported through `next_due`.
    if (now < expiry_check) {
        const bool any = expiry_check != std::chrono::steady_clock::time_point::max();
        if (any && (!next_due || expiry_check < *next_due)) next_due = expiry_check;
        return;
    }
    bool expired = false;
    expiry_check = std::chrono::steady_clock::time_point::max();
    for (auto it = jobs.begin(); it != jobs.end();) {
        auto next = std::next(it);
        // A job of any status expires once job_expiry has passed since its last activity.
        const auto due = it->second.last_activity + settings.job_expiry;
        if (due <= now) {
            forget_job(it);
            expired = true;
        } else {
            expiry_check = std::min(expiry_check, due);
            if (!next_due || due < *next_due) next_due = due;
        }
        it = next;
    }
    // expire_uploads comes first in the expression so that it runs even when a job has already
    // expired.
    expired = expire_uploads(now, next_due) || expired;
    // Only when something expired are readiness recomputed and the state flushed.
    if (!expired) return;
    refresh();
    flush_quietly();
}

void Appliance::State::add_job(Job job) {
    const std::string id = job.id;
    // The mover waits no later than expiry_check: it needs waking only when this job is due earlier.
    const auto due = job.last_activity + settings.job_expiry;
    const bool earlier = due < expiry_check;
    if (earlier) expiry_check = due;
    // Each new job gets the next sequence number.
    job_order[id] = ++job_sequence;
    dirty_jobs.insert(id);
    jobs.emplace(id, std::move(job));
    active.push_back(id);
    // The mover is woken only after the job is stored, so it sees the job.
    if (earlier) mover_wake.notify_all();
}

// A blob counts as cached only while its object is in the bucket and in the cache.
bool Appliance::State::span_cached(const Job &job, const Span &span) const {
    auto b = buckets.find(job.bucket);
    if (b == buckets.end()) return false;
    auto o = b->second.objects.find(span.key);
    if (o == b->second.objects.end() || !o->second.in_cache) return false;
    // A put job's stretch names no object until it is complete.
    return job.type == JobType::Put || o->second.serial == span.object_serial;
}

JobInfo Appliance::State::describe(const Job &job, Chunks chunks) const {
    JobInfo info;
    info.id = job.id;
    info.name = job.name;
    info.bucket = job.bucket;
    info.user_id = job.user_id;
    if (const User *user = user_by_id(job.user_id)) info.user_name = user->name;
    info.start_date = job.start_date;
    info.type = job.type;
    info.status = job.status;
    info.order = job.order;
    info.original_size = job.original_size;
    const JobLayout &layout = job.layout;
    // In progress, a put blob is in the cache once it arrived, until its chunk is
    // dropped; otherwise a blob is where its object is.
    const bool by_arrival = job.type == JobType::Put && job.status == JobStatus::InProgress;
    // The bytes of the moved blobs among [first, end).
    auto moved_bytes = [&](uint64_t first, uint64_t end) {
        uint64_t total = 0;
        const auto &ranges = job.moved.ranges();
        auto it = ranges.upper_bound(first);
        if (it != ranges.begin()) --it;
        for (; it != ranges.end() && it->first < end; ++it) {
            const uint64_t from = std::max(first, it->first), to = std::min(end, it->second);
            if (from < to) total += layout.bytes_of(from, to);
        }
        return total;
    };
    // Ended jobs clear their moved set, so the total saved by end_job is used instead.
    info.completed_size =
        job.status == JobStatus::InProgress ? moved_bytes(0, layout.blob_count()) : job.completed_size;
    if (by_arrival) {
        info.cached_size = info.completed_size;
        // Each dropped chunk range loses the moved bytes of its blobs. For example, 12 bytes moved
        // with a dropped chunk holding 4 of them leaves 8 cached.
        for (const auto &[first, end] : job.dropped.ranges())
            info.cached_size -= moved_bytes(layout.chunk_blobs(first).first, layout.chunk_blobs(end - 1).second);
    } else {
        for (const Span &span : layout.spans())
            if (span_cached(job, span)) info.cached_size += span.to - span.from;
    }
    // Chunks::None gives the sizes only.
    if (chunks == Chunks::None) return info;

    auto list = [&](uint64_t chunk) {
        // Chunk numbers in the reply count from 1.
        ChunkInfo out{chunk_id(job, chunk), static_cast<uint32_t>(chunk + 1), kNodeId, {}};
        const auto [first, end] = layout.chunk_blobs(chunk);
        const bool chunk_dropped = job.dropped.contains(chunk);
        layout.each_span(first, end, [&](const Span &span, uint64_t a, uint64_t b) {
            const bool object_cached = !by_arrival && span_cached(job, span);
            for (uint64_t i = a; i < b; ++i) {
                const BlobPlace place = layout.blob(i);
                const bool cached = by_arrival ? job.moved.contains(i) && !chunk_dropped : object_cached;
                out.blobs.push_back(
                    BlobInfo{blob_id(job, i), job.bucket, span.key, place.offset, place.length, cached});
            }
        });
        info.chunks.push_back(std::move(out));
    };
    // All lists every chunk. Otherwise only chunks that are ready and not yet fully moved are
    // listed.
    if (chunks == Chunks::All) {
        for (uint64_t chunk = 0; chunk < layout.chunk_count(); ++chunk) list(chunk);
        return info;
    }
    for (const auto &[first, end] : job.ready.ranges())
        for (uint64_t chunk = first; chunk < end; ++chunk)
            if (!chunk_moved(job, chunk)) list(chunk);
    return info;
}

// ---- readiness and the cache ------------------------------------------------------

void Appliance::State::refresh() {
    for (const std::string &id : active) {
        Job &job = jobs.at(id);
        const uint64_t count = job.layout.chunk_count();
        // Walks only chunks that are not ready, from the first missing one. A put job always stops
        // at its first chunk that cannot get room; a get job stops there only when it is InOrder,
        // and otherwise tries later chunks too.
        for (uint64_t chunk = job.ready.first_missing(0); chunk < count; chunk = job.ready.first_missing(chunk + 1)) {
            const bool ready =
                job.type == JobType::Put ? try_ready_put_chunk(job, chunk) : try_ready_get_chunk(job, chunk);
            // Put chunks get room in order; in-order get jobs hand chunks out in order.
            if (!ready && (job.type == JobType::Put || job.order == ChunkOrder::InOrder)) break;
        }
    }
    // Room may have come free for an object waiting to be staged. Only then has the
    // mover anything to do: this runs at most requests, and waking it costs a switch.
    if (!staging.empty()) mover_wake.notify_all();
}

uint64_t Appliance::State::pending_bytes(const Job &job, uint64_t first, uint64_t end) const {
    // Covers chunks [first, end); `end` must exceed `first`. A blob counts unless its object is
    // done.
    const uint64_t first_blob = job.layout.chunk_blobs(first).first;
    const uint64_t end_blob = job.layout.chunk_blobs(end - 1).second;
    uint64_t total = 0;
    job.layout.each_span(first_blob, end_blob, [&](const Span &span, uint64_t a, uint64_t b) {
        auto pending = job.pending.find(span.key);
        if (pending == job.pending.end() || !pending->second.done) total += job.layout.bytes_of(a, b);
    });
    return total;
}

bool Appliance::State::try_ready_put_chunk(Job &job, uint64_t chunk) {
    // Needs room only for bytes whose objects are not yet complete.
    if (!make_room(pending_bytes(job, chunk, chunk + 1))) return false;
    job.ready.insert(chunk);
    return true;
}

bool Appliance::State::try_ready_get_chunk(Job &job, uint64_t chunk) {
    bool all_cached = true;
    const auto [first, end] = job.layout.chunk_blobs(chunk);
    // Every span is visited, so each uncached object of the chunk is queued for staging, not just
    // the first.
    job.layout.each_span(first, end, [&](const Span &span, uint64_t, uint64_t) {
        Object *object = find_object(job.bucket, span.key);
        // An object that is deleted or replaced leaves the chunk unready.
        if (!object || object->serial != span.object_serial) {
            all_cached = false;
            return;
        }
        if (!object->in_cache) {
            all_cached = false;
            request_staging(job.bucket, span.key, *object);
        }
    });
    if (!all_cached) return false;
    job.ready.insert(chunk);
    // A chunk moved before a restart needs its objects no more.
    if (!chunk_moved(job, chunk)) pin_chunk(job, chunk, +1);
    return true;
}

void Appliance::State::pin_chunk(Job &job, uint64_t chunk, int delta) {
    // Counts each object once per chunk, even when several spans of it fall in the chunk.
    std::set<std::string> keys;
    const auto [first, end] = job.layout.chunk_blobs(chunk);
    job.layout.each_span(first, end, [&](const Span &span, uint64_t, uint64_t) {
        if (!keys.insert(span.key).second) return;
        Object *object = find_object(job.bucket, span.key);
        // Objects that are deleted or replaced are skipped.
        if (object && object->serial == span.object_serial) object->pins += delta;
    });
    if (delta > 0)
        job.pinned.insert(chunk);
    else
        job.pinned.erase(chunk);
}

void Appliance::State::request_staging(const std::string &bucket, const std::string &key, const Object &object) {
    // A request for the same bucket, key and serial is queued at most once.
    for (const StageRequest &queued : staging)
        if (queued.bucket == bucket && queued.key == key && queued.serial == object.serial) return;
    staging.push_back(StageRequest{bucket, key, object.serial, std::chrono::steady_clock::now()});
}

uint64_t Appliance::State::reserved_bytes() const {
    uint64_t total = 0;
    for (const std::string &id : active) {
        const Job &job = jobs.at(id);
        if (job.type != JobType::Put) continue;
        // Dropped chunks are ready chunks whose room was given back.
        for (const auto &[first, end] : job.ready.ranges()) total += pending_bytes(job, first, end);
        // Dropped ranges are a subset of the ready ones, so subtracting them leaves the room still
        // held. For example, ready pending of 20 with 8 of it dropped reserves 12.
        for (const auto &[first, end] : job.dropped.ranges()) total -= pending_bytes(job, first, end);
    }
    return total;
}

// The least recently used thing in the cache that is safe on tape and worth
// dropping: a complete object no ready get chunk needs, or the arrived data of a
// put chunk whose object is not complete yet.
Appliance::State::Victim Appliance::State::least_recently_used() {
    // When nothing qualifies, both victim pointers stay null.
    Victim victim;
    for (auto &[name, bucket] : buckets)
        for (auto &[key, object] : bucket.objects)
            if (object.in_cache && object.pins == 0 && object.size > 0 && object.last_use < victim.last_use)
                victim = Victim{object.last_use, &object, nullptr, 0};
    for (const std::string &id : active) {
        Job &job = jobs.at(id);
        for (auto it = job.chunk_use.begin(); it != job.chunk_use.end();) {
            const auto [chunk, last_use] = *it;
            // A put chunk is a candidate only once it is ready and fully received.
            if (!job.ready.contains(chunk) || !chunk_moved(job, chunk)) {
                ++it;
                continue;
            }
            // A moved chunk whose objects are all complete holds nothing to drop, now or later.
            if (pending_bytes(job, chunk, chunk + 1) == 0) {
                it = job.chunk_use.erase(it);
                continue;
            }
            if (last_use < victim.last_use) victim = Victim{last_use, nullptr, &job, chunk};
            ++it;
        }
    }
    return victim;
}

bool Appliance::State::make_room(uint64_t need) {
    const uint64_t capacity = settings.cache_capacity;
    // kUnlimited or a need of 0 always succeeds. A need above capacity can never be met.
    if (capacity == kUnlimited || need == 0) return true;
    if (need > capacity) return false;
    // Drops items until the need fits. For example, with capacity 100 and need 30, items are
    // dropped until usage is at most 70. `capacity - need` cannot underflow here.
    while (used_bytes() > capacity - need) {
        const Victim victim = least_recently_used();
        if (victim.object) {
            set_in_cache(*victim.object, false);
        } else if (victim.job) {
            Job &job = *victim.job;
            job.dropped.insert(victim.chunk);
            job.chunk_use.erase(victim.chunk);
            const auto [first, end] = job.layout.chunk_blobs(victim.chunk);
            job.layout.each_span(first, end, [&](const Span &span, uint64_t, uint64_t) {
                auto pending = job.pending.find(span.key);
                // Marks the incomplete objects of the chunk, so store_object later leaves them out
                // of the cache.
                if (pending != job.pending.end() && !pending->second.done) pending->second.dropped = true;
            });
        } else {
            // Nothing is left to drop. What was already dropped stays dropped.
            return false;
        }
    }
    return true;
}

}  // namespace granary
