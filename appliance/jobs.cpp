// Bulk jobs, chunk readiness and the cache.
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "model.h"

namespace granary {

namespace {

constexpr const char *kNodeId = "granary-node-1";

std::string bucket_resource(const std::string &bucket) {
    return "/" + bucket;
}

void add_blob(Job &job, std::string id, const std::string &key, uint64_t offset, uint64_t length, uint64_t serial) {
    JobBlob blob;
    blob.id = std::move(id);
    blob.key = key;
    blob.offset = offset;
    blob.length = length;
    blob.object_serial = serial;
    job.blobs.push_back(std::move(blob));
}

// Cuts [offset, offset + length) into blobs of at most `blob_size`, counted
// from `origin`; an empty range is one empty blob.
void cut_range(Appliance::State &state, Job &job, const std::string &key, uint64_t origin, uint64_t offset,
               uint64_t length, uint64_t serial) {
    const uint64_t blob_size = std::max<uint64_t>(state.settings.blob_size, 1);
    if (length == 0) {
        add_blob(job, state.new_id(), key, offset, 0, serial);
        return;
    }
    const uint64_t end = offset + length;
    while (offset < end) {
        const uint64_t boundary = origin + ((offset - origin) / blob_size + 1) * blob_size;
        const uint64_t stop = std::min(end, boundary);
        add_blob(job, state.new_id(), key, offset, stop - offset, serial);
        offset = stop;
    }
}

// Groups the blobs, in order, into chunks of at most chunk_size bytes; a blob
// larger than that gets a chunk of its own.
void group_chunks(Appliance::State &state, Job &job) {
    uint64_t filled = 0;
    for (size_t i = 0; i < job.blobs.size(); ++i) {
        JobBlob &blob = job.blobs[i];
        if (job.chunks.empty() || (filled > 0 && filled + blob.length > state.settings.chunk_size)) {
            JobChunk chunk;
            chunk.id = state.new_id();
            chunk.number = static_cast<uint32_t>(job.chunks.size() + 1);
            job.chunks.push_back(std::move(chunk));
            filled = 0;
        }
        blob.chunk = job.chunks.size() - 1;
        job.chunks.back().blobs.push_back(i);
        filled += blob.length;
    }
}

// Blobs that cutting [from, to) by `blob_size` from `origin` makes; an empty range is one.
uint64_t pieces_of(uint64_t origin, uint64_t from, uint64_t to, uint64_t blob_size) {
    if (from >= to) return 1;
    return (to - origin - 1) / blob_size - (from - origin) / blob_size + 1;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A refusal when a job of `bytes` cut into `pieces` blobs exceeds the appliance's limits.
std::optional<Refusal> over_limits(const Appliance::State &state, const Call &call, uint64_t bytes, uint64_t pieces) {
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

Job new_job(Appliance::State &state, const Call &call, const BulkJobArgs &args, JobType type) {
    Job job;
    job.id = state.new_id();
    job.name = args.name.value_or("");
    job.bucket = args.bucket;
    job.user_id = call.user->id;
    job.start_date = now_iso8601();
    job.type = type;
    job.order = args.order.value_or(ChunkOrder::None);
    return job;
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
    if (args.objects.empty())
        return Outcome<JobInfo>::refuse(s.refuse(call, 400, "InvalidArgument", "A bulk job needs at least one object"));
    std::set<std::string> names;
    for (const JobObject &wanted : args.objects) {
        if (wanted.name.empty() || !names.insert(wanted.name).second)
            return Outcome<JobInfo>::refuse(
                s.refuse(call, 400, "InvalidArgument", "Object names of a job must be distinct and not empty"));
        if (const std::string problem = key_problem(wanted.name); !problem.empty())
            return Outcome<JobInfo>::refuse(s.refuse(call, 400,
                                                     problem == "too long" ? "KeyTooLongError" : "InvalidArgument",
                                                     "The object key is " + problem));
        if (bucket->objects.count(wanted.name))
            return Outcome<JobInfo>::refuse(s.refuse(call, 409, "ObjectAlreadyExists",
                                                     "An object with the key " + wanted.name + " already exists"));
    }
    const uint64_t blob_size = std::max<uint64_t>(s.settings.blob_size, 1);
    uint64_t bytes = 0, pieces = 0;
    for (const JobObject &wanted : args.objects) {
        bytes = saturating_add(bytes, wanted.length);
        pieces = saturating_add(pieces, pieces_of(0, 0, wanted.length, blob_size));
    }
    if (auto too_big = over_limits(s, call, bytes, pieces)) return Outcome<JobInfo>::refuse(*too_big);
    Job job = new_job(s, call, args, JobType::Put);
    for (const JobObject &wanted : args.objects) {
        job.pending[wanted.name].size = wanted.length;
        cut_range(s, job, wanted.name, 0, 0, wanted.length, 0);
    }
    group_chunks(s, job);
    const std::string id = job.id;
    s.add_job(std::move(job));
    s.refresh();
    Outcome<JobInfo> out;
    out.value = s.describe(s.jobs.at(id), false);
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
    const uint64_t blob_size = std::max<uint64_t>(s.settings.blob_size, 1);
    uint64_t bytes = 0, pieces = 0;
    for (const JobObject &wanted : args.objects) {
        auto it = bucket->objects.find(wanted.name);
        if (it == bucket->objects.end())
            return Outcome<JobInfo>::refuse(
                s.refuse(call, 404, "NoSuchKey", "The key " + wanted.name + " does not exist."));
        const Object &object = it->second;
        if (wanted.offset > object.size || wanted.length > object.size - wanted.offset)
            return Outcome<JobInfo>::refuse(
                s.refuse(call, 416, "InvalidRange", "The range is not within the object " + wanted.name));
        bytes = saturating_add(bytes, wanted.length);
        if (wanted.length == 0) pieces = saturating_add(pieces, 1);
        const uint64_t end = wanted.offset + wanted.length;
        for (const auto &[offset, length] : object.blobs) {
            const uint64_t from = std::max(offset, wanted.offset);
            const uint64_t to = std::min(offset + length, end);
            if (from < to) pieces = saturating_add(pieces, pieces_of(offset, from, to, blob_size));
        }
    }
    if (auto too_big = over_limits(s, call, bytes, pieces)) return Outcome<JobInfo>::refuse(*too_big);
    Job job = new_job(s, call, args, JobType::Get);
    for (const JobObject &wanted : args.objects) {
        const Object &object = bucket->objects.find(wanted.name)->second;
        if (wanted.length == 0) {
            cut_range(s, job, wanted.name, wanted.offset, wanted.offset, 0, object.serial);
            continue;
        }
        // The blobs follow the object's stored blobs, so each one reads whole
        // stored blobs wherever the range allows.
        const uint64_t end = wanted.offset + wanted.length;
        for (const auto &[offset, length] : object.blobs) {
            const uint64_t from = std::max(offset, wanted.offset);
            const uint64_t to = std::min(offset + length, end);
            if (from < to) cut_range(s, job, wanted.name, offset, from, to - from, object.serial);
        }
    }
    group_chunks(s, job);
    const std::string id = job.id;
    s.add_job(std::move(job));
    s.refresh();
    Outcome<JobInfo> out;
    out.value = s.describe(s.jobs.at(id), false);
    return out;
}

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
    out.value = s.describe(*job, true);
    return out;
}

Outcome<std::vector<JobInfo>> Appliance::active_jobs(const Credentials &who, const ActiveJobQuery &query) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Call call{0, "/_granary/active_job", nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::ActiveJobs, who))
        return Outcome<std::vector<JobInfo>>::refuse(*refusal);
    if (query.bucket) {
        if (auto refusal = s.own_bucket(call, *query.bucket).second)
            return Outcome<std::vector<JobInfo>>::refuse(*refusal);
    }
    Outcome<std::vector<JobInfo>> out;
    for (const std::string &id : s.active) {
        const Job &job = s.jobs.at(id);
        if (job.user_id != call.user->id) continue;
        if (query.name && job.name != *query.name) continue;
        if (query.type && job.type != *query.type) continue;
        if (query.bucket && job.bucket != *query.bucket) continue;
        JobInfo info = s.describe(job, false);
        info.chunks.clear();
        out.value.push_back(std::move(info));
    }
    return out;
}

Outcome<JobInfo> Appliance::describe_job(const Credentials &who, const std::string &job_id) {
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    Call call{0, job_resource(job_id), nullptr, false};
    if (auto refusal = s.begin(call, RequestKind::DescribeJob, who)) return Outcome<JobInfo>::refuse(*refusal);
    auto [job, refusal] = s.own_job(call, job_id);
    if (refusal) return Outcome<JobInfo>::refuse(*refusal);
    s.refresh();
    Outcome<JobInfo> out;
    out.value = s.describe(*job, false);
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
    if (job->status == JobStatus::InProgress) {
        s.end_job(*job, JobStatus::Canceled);
        s.refresh();
    }
    return {};
}

// ---- moving data ----------------------------------------------------------------

std::optional<Refusal> Appliance::State::job_misfit(const Call &call, const Job &job, JobType type,
                                                    const std::string &bucket) const {
    if (job.status == JobStatus::Canceled) return refuse(call, 404, "NoSuchJob", "The job was canceled");
    if (job.type != type)
        return refuse(call, 400, "InvalidArgument",
                      type == JobType::Put ? "The job is not a put job" : "The job is not a get job");
    if (job.bucket != bucket) return refuse(call, 400, "InvalidArgument", "The job belongs to another bucket");
    return std::nullopt;
}

std::optional<size_t> Appliance::State::find_blob(const Job &job, const std::string &key, uint64_t offset) const {
    for (size_t i = 0; i < job.blobs.size(); ++i)
        if (job.blobs[i].key == key && job.blobs[i].offset == offset) return i;
    return std::nullopt;
}

std::pair<GetPlan, std::optional<Refusal>> Appliance::State::plan_job_get(const Call &call, const GetObjectArgs &args) {
    auto [job, refusal] = own_job(call, *args.job);
    if (refusal) return {{}, refusal};
    if (auto misfit = job_misfit(call, *job, JobType::Get, args.bucket)) return {{}, misfit};
    const std::optional<size_t> index = find_blob(*job, args.key, args.offset);
    if (!index)
        return {{},
                refuse(call, 400, "InvalidArgument",
                       "No blob of the job starts at offset " + std::to_string(args.offset) + " of " + args.key)};
    const JobBlob &blob = job->blobs[*index];
    if (args.length != 0 && args.length != blob.length)
        return {{},
                refuse(call, 400, "InvalidArgument",
                       "The blob holds " + std::to_string(blob.length) + " bytes, not " + std::to_string(args.length))};
    if (!job->chunks[blob.chunk].ready)
        return {{}, refuse(call, 503, "ChunkNotReady", "The blob's chunk is not ready yet")};
    Object *object = find_object(job->bucket, blob.key);
    if (!object || object->serial != blob.object_serial)
        return {{}, refuse(call, 404, "NoSuchKey", "The key does not exist.")};
    object->last_use = next_tick();
    GetPlan plan;
    if (!open_pieces(*object, blob.offset, blob.length, plan))
        return {{}, refuse(call, 500, "InternalError", "The object's data cannot be read")};
    plan.job = job->id;
    plan.blob = *index;
    return {std::move(plan), std::nullopt};
}

void Appliance::State::blob_sent(const std::string &job_id, size_t index) {
    auto it = jobs.find(job_id);
    if (it == jobs.end() || it->second.status != JobStatus::InProgress) return;
    Job &job = it->second;
    job.blobs[index].moved = true;
    dirty_jobs.insert(job.id);
    JobChunk &chunk = job.chunks[job.blobs[index].chunk];
    chunk.last_use = next_tick();
    if (chunk.pinned && chunk_moved(job, chunk)) pin_chunk(job, chunk, -1);
    finish_job_if_done(job);
    refresh();
}

std::optional<Refusal> Appliance::State::receive_blob(const Call &call, Job &job, size_t index, Data data,
                                                      std::string digest, const Metadata &metadata) {
    JobBlob &blob = job.blobs[index];
    PendingObject &pending = job.pending[blob.key];
    dirty_jobs.insert(job.id);
    blob.data = std::move(data);
    blob.digest = std::move(digest);
    blob.moved = true;
    for (const auto &[key, values] : metadata) pending.metadata[key] = values;
    job.chunks[blob.chunk].last_use = next_tick();

    std::vector<JobBlob *> parts;
    for (JobBlob &other : job.blobs)
        if (other.key == blob.key) parts.push_back(&other);
    const bool complete = std::all_of(parts.begin(), parts.end(), [](const JobBlob *b) { return b->moved; });
    if (complete) {
        Bucket &bucket = buckets.at(job.bucket);
        if (bucket.objects.count(blob.key)) {
            blob.moved = false;
            discarded.push_back(blob.data);
            blob.data.reset();
            return refuse(call, 409, "ObjectAlreadyExists", "An object with this key already exists");
        }
        std::sort(parts.begin(), parts.end(), [](const JobBlob *a, const JobBlob *b) { return a->offset < b->offset; });
        // The object keeps the blobs' bytes as its parts: nothing is copied.
        std::vector<Data> bytes;
        std::vector<std::pair<uint64_t, uint64_t>> layout;
        std::vector<std::string> digests;
        for (JobBlob *part : parts) {
            bytes.push_back(std::move(part->data));
            part->data.reset();
            layout.emplace_back(part->offset, part->length);
            digests.push_back(part->digest);
        }
        pending.done = true;
        store_object(bucket, blob.key, std::move(bytes), std::move(layout), object_etag(digests), job.user_id,
                     pending.metadata, !pending.dropped);
    }
    finish_job_if_done(job);
    refresh();
    return std::nullopt;
}

// ---- job life ---------------------------------------------------------------------

bool Appliance::State::chunk_moved(const Job &job, const JobChunk &chunk) const {
    return std::all_of(chunk.blobs.begin(), chunk.blobs.end(), [&](size_t i) { return job.blobs[i].moved; });
}

void Appliance::State::finish_job_if_done(Job &job) {
    const bool all_moved = std::all_of(job.blobs.begin(), job.blobs.end(), [](const JobBlob &b) { return b.moved; });
    if (all_moved) end_job(job, JobStatus::Completed);
}

void Appliance::State::end_job(Job &job, JobStatus status) {
    for (JobChunk &chunk : job.chunks)
        if (chunk.pinned) pin_chunk(job, chunk, -1);
    for (JobBlob &blob : job.blobs) {
        if (blob.data) discarded.push_back(blob.data);
        blob.data.reset();
    }
    job.status = status;
    // A cancelled job is never moved again: its piece lists go, only its record stays.
    if (status == JobStatus::Canceled) {
        job.blobs = {};
        job.chunks = {};
        job.pending = {};
    }
    dirty_jobs.insert(job.id);
    active.erase(std::remove(active.begin(), active.end(), job.id), active.end());
}

void Appliance::State::forget_job(std::map<std::string, Job>::iterator it) {
    if (it->second.status == JobStatus::InProgress) end_job(it->second, JobStatus::Canceled);
    dirty_jobs.insert(it->first);
    job_order.erase(it->first);
    jobs.erase(it);
}

void Appliance::State::forget_jobs_of(const std::string &bucket) {
    for (auto it = jobs.begin(); it != jobs.end();) {
        auto next = std::next(it);
        if (it->second.bucket == bucket) forget_job(it);
        it = next;
    }
}

void Appliance::State::expire_jobs(std::optional<std::chrono::steady_clock::time_point> &next_due) {
    const auto now = std::chrono::steady_clock::now();
    bool expired = false;
    for (auto it = jobs.begin(); it != jobs.end();) {
        auto next = std::next(it);
        const auto due = it->second.last_activity + settings.job_expiry;
        if (due <= now) {
            forget_job(it);
            expired = true;
        } else if (!next_due || due < *next_due) {
            next_due = due;
        }
        it = next;
    }
    if (!expired) return;
    refresh();
    flush_quietly();
}

void Appliance::State::add_job(Job job) {
    const std::string id = job.id;
    job_order[id] = ++job_sequence;
    dirty_jobs.insert(id);
    jobs.emplace(id, std::move(job));
    active.push_back(id);
    mover_wake.notify_all();  // it watches for jobs to expire
}

JobInfo Appliance::State::describe(const Job &job, bool ready_only) const {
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
    std::vector<bool> cached(job.blobs.size());
    for (size_t i = 0; i < job.blobs.size(); ++i) {
        const JobBlob &blob = job.blobs[i];
        if (job.type == JobType::Put) {
            cached[i] = blob.moved && !job.chunks[blob.chunk].dropped;
        } else {
            auto b = buckets.find(job.bucket);
            const Object *object = nullptr;
            if (b != buckets.end()) {
                auto o = b->second.objects.find(blob.key);
                if (o != b->second.objects.end()) object = &o->second;
            }
            cached[i] = object && object->serial == blob.object_serial && object->in_cache;
        }
        info.original_size += blob.length;
        if (blob.moved) info.completed_size += blob.length;
        if (cached[i]) info.cached_size += blob.length;
    }
    for (const JobChunk &chunk : job.chunks) {
        if (ready_only && (!chunk.ready || chunk_moved(job, chunk))) continue;
        ChunkInfo out{chunk.id, chunk.number, kNodeId, {}};
        for (size_t i : chunk.blobs) {
            const JobBlob &blob = job.blobs[i];
            out.blobs.push_back(BlobInfo{blob.id, job.bucket, blob.key, blob.offset, blob.length, cached[i]});
        }
        info.chunks.push_back(std::move(out));
    }
    return info;
}

// ---- readiness and the cache ------------------------------------------------------

void Appliance::State::refresh() {
    for (const std::string &id : active) {
        Job &job = jobs.at(id);
        for (JobChunk &chunk : job.chunks) {
            if (chunk.ready) continue;
            const bool ready =
                job.type == JobType::Put ? try_ready_put_chunk(job, chunk) : try_ready_get_chunk(job, chunk);
            // Put chunks get room in order; in-order get jobs hand chunks out in order.
            if (!ready && (job.type == JobType::Put || job.order == ChunkOrder::InOrder)) break;
        }
    }
    mover_wake.notify_all();
}

bool Appliance::State::try_ready_put_chunk(Job &job, JobChunk &chunk) {
    uint64_t need = 0;
    for (size_t i : chunk.blobs)
        if (!job.pending[job.blobs[i].key].done) need += job.blobs[i].length;
    if (!make_room(need)) return false;
    chunk.ready = true;
    chunk.last_use = next_tick();
    return true;
}

bool Appliance::State::try_ready_get_chunk(Job &job, JobChunk &chunk) {
    bool all_cached = true;
    for (size_t i : chunk.blobs) {
        const JobBlob &blob = job.blobs[i];
        Object *object = find_object(job.bucket, blob.key);
        if (!object || object->serial != blob.object_serial) {
            all_cached = false;
            continue;
        }
        if (!object->in_cache) {
            all_cached = false;
            request_staging(job.bucket, blob.key, *object);
        }
    }
    if (!all_cached) return false;
    chunk.ready = true;
    chunk.last_use = next_tick();
    pin_chunk(job, chunk, +1);
    return true;
}

void Appliance::State::pin_chunk(Job &job, JobChunk &chunk, int delta) {
    std::set<std::string> keys;
    for (size_t i : chunk.blobs) {
        const JobBlob &blob = job.blobs[i];
        if (!keys.insert(blob.key).second) continue;
        Object *object = find_object(job.bucket, blob.key);
        if (object && object->serial == blob.object_serial) object->pins += delta;
    }
    chunk.pinned = delta > 0;
}

void Appliance::State::request_staging(const std::string &bucket, const std::string &key, const Object &object) {
    for (const StageRequest &queued : staging)
        if (queued.bucket == bucket && queued.key == key && queued.serial == object.serial) return;
    staging.push_back(StageRequest{bucket, key, object.serial, std::chrono::steady_clock::now()});
}

uint64_t Appliance::State::reserved_bytes() const {
    uint64_t total = 0;
    for (const std::string &id : active) {
        const Job &job = jobs.at(id);
        if (job.type != JobType::Put) continue;
        for (const JobChunk &chunk : job.chunks) {
            if (!chunk.ready || chunk.dropped) continue;
            for (size_t i : chunk.blobs)
                if (!job.pending.at(job.blobs[i].key).done) total += job.blobs[i].length;
        }
    }
    return total;
}

// The least recently used thing in the cache that is safe on tape and worth
// dropping: a complete object no ready get chunk needs, or the arrived data of a
// put chunk whose object is not complete yet.
Appliance::State::Victim Appliance::State::least_recently_used() {
    Victim victim;
    for (auto &[name, bucket] : buckets)
        for (auto &[key, object] : bucket.objects)
            if (object.in_cache && object.pins == 0 && object.size > 0 && object.last_use < victim.last_use)
                victim = Victim{object.last_use, &object, nullptr, nullptr};
    for (const std::string &id : active) {
        Job &job = jobs.at(id);
        if (job.type != JobType::Put) continue;
        for (JobChunk &chunk : job.chunks) {
            if (!chunk.ready || chunk.dropped || !chunk_moved(job, chunk)) continue;
            const bool holds_pending = std::any_of(chunk.blobs.begin(), chunk.blobs.end(),
                                                   [&](size_t i) { return !job.pending.at(job.blobs[i].key).done; });
            if (holds_pending && chunk.last_use < victim.last_use)
                victim = Victim{chunk.last_use, nullptr, &job, &chunk};
        }
    }
    return victim;
}

bool Appliance::State::make_room(uint64_t need) {
    const uint64_t capacity = settings.cache_capacity;
    if (capacity == kUnlimited || need == 0) return true;
    if (need > capacity) return false;
    while (used_bytes() > capacity - need) {
        const Victim victim = least_recently_used();
        if (victim.object) {
            set_in_cache(*victim.object, false);
        } else if (victim.chunk) {
            victim.chunk->dropped = true;
            for (size_t i : victim.chunk->blobs) {
                PendingObject &pending = victim.job->pending.at(victim.job->blobs[i].key);
                if (!pending.done) pending.dropped = true;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace granary
