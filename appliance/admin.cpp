// The admin interface, the registry of named appliances, request bookkeeping
// and the tape mover.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "durable.h"
#include "lock_annotations.h"
#include "model.h"

namespace granary {

// The range check keeps a value cast from outside the operation table, such as kRequestKinds
// itself, from indexing operation_info and gives "Unknown" instead.
const char *request_kind_name(RequestKind kind) {
    const int index = static_cast<int>(kind);
    return index >= 0 && index < kRequestKinds ? operation_info(kind).name : "Unknown";
}

// The reason for a failure is thrown away here, so a caller learns only that the result is null.
std::shared_ptr<Appliance> Appliance::create(const Settings &settings) {
    std::string why;
    return open(settings, why);
}

// The appliance is built first so that its State exists to be filled. With a data folder, the
// database is opened and read, then loaded objects are admitted to the cache and refresh runs. If
// opening or loading fails, null is returned and the half-built appliance is destroyed; its mover
// was never started, so the destructor's joinable check skips the join.
std::shared_ptr<Appliance> Appliance::open(const Settings &settings, std::string &why) {
    std::shared_ptr<Appliance> appliance(new Appliance(settings));
    State &state = *appliance->state_;
    if (!settings.data_folder.empty()) {
        state.disk = Disk::open(settings.data_folder, why);
        if (!state.disk || !state.disk->load(state, why)) return nullptr;
        state.fill_cache();
        state.refresh();
    }
    // The mover starts only after loading, so it never sees a half-read state. It holds a
    // reference into the State that state_ owns on the heap, which stays valid because the
    // destructor joins the thread before state_ is released.
    state.mover = std::thread([&state] { state.mover_loop(); });
    return appliance;
}

Appliance::Appliance(const Settings &settings) : state_(std::make_unique<State>(settings)) {}

// The flag is set under the mutex so the mover cannot check it and then start waiting without
// seeing it. The notify comes after the lock is dropped, and the join finishes before the members,
// and with them the State, are destroyed.
Appliance::~Appliance() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->mover_wake.notify_all();
    if (state_->mover.joinable()) state_->mover.join();
}

Appliance::State::State(const Settings &s) : settings(s), random(std::random_device{}()) {}

Appliance::State::~State() = default;

// All dirty sets go to the disk in one save. They are cleared and the discarded payloads erased
// only after the save succeeded, so a failed save keeps everything for the next try. When only
// jobs changed and jobs_may_wait is set, the save may skip syncing. For example, dirty_jobs = {j1}
// with every other set empty gives save(..., sync = false). With nothing dirty, the disk is not
// touched at all.
bool Appliance::State::flush(std::string &why, bool jobs_may_wait) {
    const bool only_jobs = dirty_buckets.empty() && dirty_objects.empty() && discarded.empty() &&
                           dirty_uploads.empty() && dirty_parts.empty();
    if (only_jobs && dirty_jobs.empty()) return true;
    if (disk && !disk->save(*this, why, !(jobs_may_wait && only_jobs))) return false;
    dirty_buckets.clear();
    dirty_objects.clear();
    dirty_jobs.clear();
    dirty_uploads.clear();
    dirty_parts.clear();
    // Payloads are erased only after the rows that stopped naming them are committed, so a
    // committed row never names a file that is already gone.
    for (const Data &data : discarded) data->erase();
    discarded.clear();
    return true;
}

// Any exception from flush, such as a failed allocation, becomes a message. The failure is only
// printed: the dirty sets stay as they were, and the next change flushes them again.
void Appliance::State::flush_quietly() {
    std::string why;
    try {
        if (flush(why, true)) return;
    } catch (...) {
        why = "Out of memory while recording a change";
    }
    std::fprintf(stderr, "granary: %s (retried with the next change)\n", why.c_str());
}

// A durable appliance writes payloads to files named with fresh ids. Otherwise memory is used,
// sized by the hint.
std::unique_ptr<PayloadWriter> Appliance::State::new_writer(uint64_t size_hint) {
    return disk ? disk->writer([this] { return new_id(); }) : memory_writer(size_hint);
}

// Loaded objects start outside the cache. Each object that make_room can fit is admitted in
// iteration order, and ticks rise along the way, so objects visited earlier look older. An object
// that does not fit stays on tape only.
void Appliance::State::fill_cache() {
    for (auto &[name, bucket] : buckets)
        for (auto &[key, object] : bucket.objects)
            if (make_room(object.size)) {
                set_in_cache(object, true);
                object.last_use = next_tick();
            }
}

// A linear scan refuses a name or an access ID that is already used. On a durable appliance, the
// disk returns the id it stored earlier for this name, if any, in place of the fresh one.
std::optional<std::string> Appliance::add_user(const std::string &name, const std::string &access_id,
                                               const std::string &secret_key) {
    std::lock_guard lock(state_->mutex);
    for (const User &user : state_->users)
        if (user.name == name || user.access_id == access_id) return std::nullopt;
    std::string id = state_->new_id();
    // A durable appliance keeps a user's id, so that buckets stay theirs across restarts.
    if (state_->disk) id = state_->disk->user_id(name, id);
    User user{id, name, access_id, secret_key};
    state_->users.push_back(user);
    return user.id;
}

// An object with pins cannot be evicted, and the call answers false for it just as for a missing
// object.
bool Appliance::evict(const std::string &bucket, const std::string &key) {
    std::lock_guard lock(state_->mutex);
    Object *object = state_->find_object(bucket, key);
    if (!object || object->pins > 0) return false;
    state_->set_in_cache(*object, false);
    state_->refresh();
    return true;
}

bool Appliance::in_cache(const std::string &bucket, const std::string &key) const {
    std::lock_guard lock(state_->mutex);
    const Object *object = state_->find_object(bucket, key);
    return object && object->in_cache;
}

uint64_t Appliance::cache_used() const {
    std::lock_guard lock(state_->mutex);
    return state_->used_bytes();
}

ApplianceGauges Appliance::gauges() const {
    std::lock_guard lock(state_->mutex);
    ApplianceGauges out;
    out.cache_used = state_->used_bytes();
    out.cache_capacity = state_->settings.cache_capacity;
    // Each job counts in the slot of its status, so JobStatus values must stay below the three
    // slots of jobs.
    for (const auto &[id, job] : state_->jobs) ++out.jobs[static_cast<int>(job.status)];
    out.objects_waiting_for_tape = state_->staging.size();
    out.staging_buckets = state_->staging_buckets;
    out.staging_seconds = state_->staging_seconds;
    return out;
}

std::optional<JobFootprint> Appliance::job_footprint(const std::string &job_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return std::nullopt;
    const Job &job = it->second;
    JobFootprint footprint;
    // The whole job row is encoded here, under the model's lock, just to measure it, so the cost
    // grows with the job.
    footprint.row_bytes = job_row(job).size();
    footprint.piece_records = job.layout.spans().size() + job.layout.runs().size() + job.moved.ranges().size() +
                              job.received.size() + job.ready.ranges().size() + job.dropped.ranges().size() +
                              job.pinned.ranges().size() + job.chunk_use.size() + job.pending.size() +
                              job.chunk_ids.size() + job.blob_ids.size();
    return footprint;
}

void Appliance::set_cache_capacity(uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->settings.cache_capacity = bytes;
    state_->refresh();
}

// The notify comes after the lock is released and wakes the mover, which recomputes due times with
// the new delay instead of sleeping until a deadline computed from the old one.
void Appliance::set_staging_delay(std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(state_->mutex);
        state_->settings.staging_delay = delay;
    }
    state_->mover_wake.notify_all();
}

uint64_t Appliance::request_count(RequestKind kind) const {
    std::lock_guard lock(state_->mutex);
    // at() throws std::out_of_range for a kind outside the counters.
    return state_->counts.at(static_cast<size_t>(kind));
}

void Appliance::reset_request_counts() {
    std::lock_guard lock(state_->mutex);
    state_->counts.fill(0);
}

// Faults queue up in order. begin uses the first one of the matching kind that has requests left,
// so two faults for one kind take effect one after the other. A count of 0 never matches.
void Appliance::fail_next(RequestKind kind, unsigned count, int status, const std::string &code,
                          const std::string &message) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(Fault{kind, count, false, status, code, message});
}

void Appliance::cut_body_next(RequestKind kind, unsigned count) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(Fault{kind, count, true, 0, {}, {}});
}

void Appliance::clear_faults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

// ---- request bookkeeping ------------------------------------------------------

Refusal Appliance::State::refuse(const Call &call, int status, const std::string &code,
                                 const std::string &message) const {
    return Refusal{status, code, message, call.resource, call.id};
}

// The serial and the counter are bumped before any check, so refused requests are counted too.
// Injected faults come before authentication and answer even bad credentials. A cut fault refuses
// nothing: it only marks the call, and authentication still runs. For example, fail_next(kind, 2,
// ...) refuses the next two requests of that kind, with remaining going 2 → 1 → 0, and the third
// one passes.
std::optional<Refusal> Appliance::State::begin(Call &call, RequestKind kind, const Credentials &who) {
    call.id = ++request_serial;
    ++counts.at(static_cast<size_t>(kind));
    auto fault = std::find_if(faults.begin(), faults.end(),
                              [kind](const Fault &f) { return f.kind == kind && f.remaining > 0; });
    if (fault != faults.end()) {
        --fault->remaining;
        if (fault->cut)
            call.cut_body = true;
        else
            return refuse(call, fault->status, fault->code, fault->message);
    }
    auto user = std::find_if(users.begin(), users.end(), [&](const User &u) { return u.access_id == who.access_id; });
    if (user == users.end())
        return refuse(call, 403, "InvalidAccessKeyId", "The access key ID you provided does not exist in our records.");
    // When the credentials carry a proof, that callback judges the stored secret. Otherwise the
    // two secrets are compared directly.
    if (who.proof ? !who.proof(user->secret_key) : user->secret_key != who.secret_key)
        return refuse(call, 403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you "
                      "provided. Check your key and signing method.");
    call.user = &*user;
    return std::nullopt;
}

const User *Appliance::State::user_by_id(const std::string &id) const {
    for (const User &user : users)
        if (user.id == id) return &user;
    return nullptr;
}

// The caller must have passed begin, because call.user is dereferenced. A missing bucket answers
// 404 before ownership is checked, so a stranger's missing bucket and their own missing bucket
// look alike.
std::pair<Bucket *, std::optional<Refusal>> Appliance::State::own_bucket(const Call &call, const std::string &name) {
    auto it = buckets.find(name);
    if (it == buckets.end()) return {nullptr, refuse(call, 404, "NoSuchBucket", "The bucket does not exist")};
    if (it->second.owner_id != call.user->id) return {nullptr, refuse(call, 403, "AccessDenied", "Access Denied")};
    return {&it->second, std::nullopt};
}

std::pair<Job *, std::optional<Refusal>> Appliance::State::own_job(const Call &call, const std::string &id) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return {nullptr, refuse(call, 404, "NoSuchJob", "The job does not exist")};
    if (it->second.user_id != call.user->id) return {nullptr, refuse(call, 403, "AccessDenied", "Access Denied")};
    // Each owner's request that names a job stamps this time, and the job expiry counts from it.
    it->second.last_activity = std::chrono::steady_clock::now();
    return {&it->second, std::nullopt};
}

// The pointer refers to an element inside the bucket's objects and holds only while that container
// is left alone.
Object *Appliance::State::find_object(const std::string &bucket, const std::string &key) {
    auto b = buckets.find(bucket);
    if (b == buckets.end()) return nullptr;
    auto o = b->second.objects.find(key);
    return o == b->second.objects.end() ? nullptr : &o->second;
}

// ---- the tape mover -------------------------------------------------------------

// Copies into the cache the first object whose staging delay has passed and for
// which the cache has room. Otherwise sets `next_due` to the time the next
// request comes due, if any is still waiting for its delay.
bool Appliance::State::stage_due(std::optional<std::chrono::steady_clock::time_point> &next_due) {
    // Entries whose object is gone, was replaced (its serial differs) or is already cached are
    // dropped on the way. Entries still waiting for their delay lower next_due. For example, with
    // a delay of 1000 ms, a request made at t = 0 and now = 400, the entry is due at t = 1000,
    // which becomes next_due. An entry that is due but lacks room is skipped, so a smaller object
    // behind it may still go in, and it sets no deadline.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = staging.begin(); it != staging.end();) {
        Object *object = find_object(it->bucket, it->key);
        if (!object || object->serial != it->serial || object->in_cache) {
            it = staging.erase(it);
            continue;
        }
        const auto due = it->requested + settings.staging_delay;
        if (due > now) {
            if (!next_due || due < *next_due) next_due = due;
            ++it;
            continue;
        }
        if (!make_room(object->size)) {
            ++it;
            continue;
        }
        set_in_cache(*object, true);
        object->last_use = next_tick();
        count_staged(std::chrono::duration<double>(now - it->requested).count());
        // The iterator is not reassigned because the function returns right after this. Staging
        // one object per call lets the mover run expire_jobs and refresh between objects.
        staging.erase(it);
        refresh();
        return true;
    }
    return false;
}

void Appliance::State::count_staged(double seconds) {
    // The wait lands in the first bucket whose bound is not below it. For example, 0.5 s passes
    // 0.1 and stops at 1, giving bucket 1; exactly 1 s is also bucket 1. 20000 s passes all eight
    // bounds and lands in bucket 8, the overflow.
    size_t bucket = 0;
    while (bucket < kStagingSecondsBounds.size() && seconds > kStagingSecondsBounds[bucket]) ++bucket;
    ++staging_buckets[bucket];
    staging_seconds += seconds;
}

void Appliance::State::mover_loop() {
    // The mutex is held at all times except while waiting. Both passes may lower next_due. After a
    // staged object the loop runs again at once, because more may be due. Otherwise it sleeps
    // until the earliest deadline or, with none, until notified.
    std::unique_lock lock(mutex);
    while (!stopping) {
        std::optional<std::chrono::steady_clock::time_point> next_due;
        bool staged = false;
        try {
            expire_jobs(next_due);
            staged = stage_due(next_due);
        } catch (...) {
            // Out of memory: leave the requests queued and wait for the next change.
        }
        if (staged) continue;
        if (next_due)
            mover_wake.wait_until(lock, *next_due);
        else
            mover_wake.wait(lock);
    }
}

// ---- registry -------------------------------------------------------------------

namespace {

// The registry is a function-local static, built on first use, so registering from other static
// initialisers does not depend on initialisation order.
struct Registry {
    Mutex mutex;
    std::map<std::string, std::shared_ptr<Appliance>> appliances GUARDED_BY(mutex);
};

Registry &registry() {
    static Registry instance;
    return instance;
}

}  // namespace

bool register_appliance(const std::string &name, std::shared_ptr<Appliance> appliance) {
    if (!appliance) return false;
    Registry &r = registry();
    MutexLock lock(r.mutex);
    // emplace never replaces an existing entry, so a taken name answers false and the registered
    // appliance stays.
    return r.appliances.emplace(name, std::move(appliance)).second;
}

bool unregister_appliance(const std::string &name) {
    // The appliance's destructor joins its mover thread. Running that while the registry mutex is
    // held would stall every other lookup.
    std::shared_ptr<Appliance> leaving;  // destroyed after the lock is released
    Registry &r = registry();
    MutexLock lock(r.mutex);
    auto it = r.appliances.find(name);
    if (it == r.appliances.end()) return false;
    leaving = std::move(it->second);
    r.appliances.erase(it);
    return true;
}

std::shared_ptr<Appliance> find_appliance(const std::string &name) {
    Registry &r = registry();
    MutexLock lock(r.mutex);
    auto it = r.appliances.find(name);
    // The copy of the shared pointer keeps the appliance alive for the caller even if it is
    // unregistered afterwards.
    return it == r.appliances.end() ? nullptr : it->second;
}

ScopedAppliance::ScopedAppliance(std::string name, const Settings &settings)
    : name_(std::move(name)), appliance_(Appliance::create(settings)) {
    // registered_ is false when creation failed, because a null appliance is refused, or when the
    // name was taken.
    registered_ = register_appliance(name_, appliance_);
}

ScopedAppliance::~ScopedAppliance() {
    // Unregistering only what this scope registered keeps it from removing another appliance that
    // already held the name.
    if (registered_) unregister_appliance(name_);
}

}  // namespace granary
