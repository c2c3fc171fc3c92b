// The appliance's private state, shared by its source files.
#ifndef GRANARY_MODEL_H
#define GRANARY_MODEL_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appliance.h"
#include "layout.h"
#include "payload.h"

namespace granary {

class Disk;

struct User {
    std::string id;
    std::string name;
    std::string access_id;
    std::string secret_key;
};

struct Object {
    uint64_t serial = 0;  // tells a re-created key from the one a job was made for
    uint64_t size = 0;
    std::string etag;
    std::string last_modified;
    std::string owner_id;
    Metadata metadata;
    std::vector<std::pair<uint64_t, uint64_t>> blobs;  // offset, length as stored
    std::vector<Data> parts;                           // the bytes of each stored blob
    bool in_cache = true;
    uint64_t last_use = 0;
    int pins = 0;  // ready get chunks that still need the data in the cache
};

struct Bucket {
    std::string name;
    std::string owner_id;
    std::string creation_date;
    std::map<std::string, Object> objects;  // std::string orders keys by bytes
};

// A part of a multipart upload, stored as it arrived.
struct UploadedPart {
    Data data;
    std::string digest;  // binary MD5
    std::string last_modified;
};

// An S3 multipart upload in progress: its parts become the object's stored blobs
// when it completes.
struct MultipartUpload {
    std::string id;
    std::string bucket;
    std::string key;
    std::string owner_id;
    std::string initiated;
    Metadata metadata;
    std::map<uint32_t, UploadedPart> parts;  // by part number
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// The bytes of a put job's blob that arrived while its object is incomplete.
struct ReceivedBlob {
    Data data;
    std::string digest;  // binary MD5, taken before the state's lock
};

// An object that a put job is still receiving.
struct PendingObject {
    uint64_t size = 0;
    Metadata metadata;
    bool done = false;
    bool dropped = false;  // part of its data left the cache before it was complete
};

// A job's blobs and chunks are a layout of a few records per object; what
// happened to them is kept as ranges of indices and records of the blobs and
// chunks that were touched, so that an untouched job costs little whatever its
// size. An ended job keeps only what its answers need: a completed one its
// layout, a cancelled one its sizes.
struct Job {
    std::string id;
    std::string name;
    std::string bucket;
    std::string user_id;
    std::string start_date;
    JobType type = JobType::Put;
    JobStatus status = JobStatus::InProgress;
    ChunkOrder order = ChunkOrder::None;
    JobLayout layout;
    IndexSet moved;                                // blobs
    std::map<uint64_t, ReceivedBlob> received;     // put jobs, by blob
    IndexSet ready;                                // chunks
    IndexSet dropped;                              // put chunks whose moved data left the cache (it is safe on tape)
    IndexSet pinned;                               // get chunks whose objects are pinned in the cache
    std::map<uint64_t, uint64_t> chunk_use;        // put chunks that received data: their last use
    std::map<std::string, PendingObject> pending;  // put jobs, by key
    // Ids that rows of earlier versions drew at random, by index; empty when
    // the ids derive from the job's.
    std::vector<std::string> chunk_ids;
    std::vector<std::string> blob_ids;
    uint64_t original_size = 0;
    uint64_t completed_size = 0;  // ended jobs; in progress it follows from `moved`
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// Clears what an ended job no longer needs, after its data was given up.
void shed_pieces(Job &job);

struct Fault {
    RequestKind kind;
    unsigned remaining = 0;
    bool cut = false;  // stop the body half-way instead of refusing
    int status = 0;
    std::string code;
    std::string message;
};

struct StageRequest {
    std::string bucket;
    std::string key;
    uint64_t serial = 0;
    std::chrono::steady_clock::time_point requested;
};

// What a get sends, found under the lock and sent without it. The readers are
// opened under the lock, so a delete meanwhile does not take the bytes away.
struct GetPlan {
    struct Piece {
        uint64_t start = 0;  // in the object
        uint64_t length = 0;
        std::shared_ptr<PayloadReader> reader;
    };
    std::vector<Piece> pieces;
    uint64_t begin = 0;
    uint64_t length = 0;
    std::optional<std::string> job;
    uint64_t blob = 0;
    ObjectHead head;  // plain gets
};

// The state of a job's pieces: a completed job moved all and needs no more room.
bool chunk_ready(const Job &job, uint64_t chunk);
bool chunk_moved(const Job &job, uint64_t chunk);
std::string chunk_id(const Job &job, uint64_t chunk);
std::string blob_id(const Job &job, uint64_t blob);

// Opens readers for the parts of `object` that [begin, begin + length) touches;
// false when one cannot be opened.
bool open_pieces(const Object &object, uint64_t begin, uint64_t length, GetPlan &plan);

// An incremental MD5.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    void update(const char *data, size_t size);
    std::string raw();  // the binary digest; ends the digest

private:
    void *context_;
};

// Where a put's body goes: a whole object, a blob of a put job, or a part of a
// multipart upload.
struct PutTarget {
    Bucket *bucket = nullptr;
    Job *job = nullptr;
    uint64_t blob = 0;
    MultipartUpload *upload = nullptr;
};

// One request being answered: who asked, about what, and its serial number.
struct Call {
    uint64_t id = 0;
    std::string resource;
    const User *user = nullptr;
    bool cut_body = false;
};

struct Upload::Work {
    Call call;
    PutObjectArgs args;
    std::optional<PartArgs> part;  // a part of a multipart upload, not an object
    std::unique_ptr<PayloadWriter> writer;
    Md5 digest;
    uint64_t received = 0;
    bool failed = false;  // the writer failed or the body overran
    std::string etag;
};

struct Download::Plan {
    GetPlan get;
    uint64_t sent = 0;
    bool cut = false;
};

struct Appliance::State {
    explicit State(const Settings &s);
    ~State();

    // Guards every field below; the mover waits on mover_wake with it.
    std::mutex mutex;
    std::condition_variable mover_wake;
    bool stopping = false;
    std::thread mover;

    Settings settings;
    std::mt19937_64 random;
    uint64_t request_serial = 0;
    uint64_t object_serial = 0;
    uint64_t tick = 0;
    uint64_t objects_cached = 0;  // bytes of complete objects in the cache
    std::array<uint64_t, kRequestKinds> counts{};
    std::vector<Fault> faults;
    std::deque<User> users;  // a deque keeps Call::user valid while users are added
    std::map<std::string, Bucket> buckets;
    std::map<std::string, Job> jobs;
    std::map<std::string, MultipartUpload> uploads;  // by id
    std::vector<std::string> active;  // ids of active jobs, oldest first  // ids of active jobs, oldest first
    // No job expires before this: the earliest due time found by the last scan, or
    // a new job's if earlier. A job's due time only moves later, so the mover scans
    // the jobs only once this has passed, not at every request that wakes it.
    std::chrono::steady_clock::time_point expiry_check = std::chrono::steady_clock::time_point::min();
    std::deque<StageRequest> staging;
    // Staged objects' waits, for ApplianceGauges.
    std::array<uint64_t, kStagingSecondsBounds.size() + 1> staging_buckets{};
    double staging_seconds = 0;

    // ---- durability: null `disk` keeps everything in memory --------------
    std::unique_ptr<Disk> disk;
    uint64_t job_sequence = 0;  // orders jobs by creation across restarts
    std::map<std::string, uint64_t> job_order;
    std::set<std::string> dirty_buckets;
    std::set<std::pair<std::string, std::string>> dirty_objects;
    std::set<std::string> dirty_jobs;
    std::set<std::string> dirty_uploads;
    std::set<std::pair<std::string, uint32_t>> dirty_parts;  // upload id, part number
    std::vector<Data> discarded;                             // erased once a commit no longer refers to them
    // Writes what changed to disk in one transaction; false (with `why`) when it failed.
    // With `jobs_may_wait`, a transaction that changes nothing but jobs is not flushed
    // to the disk before it returns (see Disk::save).
    bool flush(std::string &why, bool jobs_may_wait = false);
    // The flush at the end of a request; a failure is reported and retried at the next one.
    // A request's received bytes are never recorded here: finish_put flushes them itself.
    void flush_quietly();
    std::unique_ptr<PayloadWriter> new_writer(uint64_t size_hint);

    // ---- helpers, all called with `mutex` held --------------------------
    std::string new_id();
    uint64_t next_tick() {
        return ++tick;
    }

    // Counts the request, applies an injected fault, checks the keys.
    std::optional<Refusal> begin(Call &call, RequestKind kind, const Credentials &who);
    Refusal refuse(const Call &call, int status, const std::string &code, const std::string &message) const;
    const User *user_by_id(const std::string &id) const;
    // The caller's bucket, or a refusal (404 NoSuchBucket, 403 AccessDenied).
    std::pair<Bucket *, std::optional<Refusal>> own_bucket(const Call &call, const std::string &name);
    std::pair<Job *, std::optional<Refusal>> own_job(const Call &call, const std::string &id);
    Object *find_object(const std::string &bucket, const std::string &key);

    // Objects.
    std::pair<GetPlan, std::optional<Refusal>> plan_get(const Call &call, const GetObjectArgs &args);
    std::pair<PutTarget, std::optional<Refusal>> check_put(const Call &call, const PutObjectArgs &args);
    void store_object(Bucket &bucket, const std::string &key, std::vector<Data> parts,
                      std::vector<std::pair<uint64_t, uint64_t>> blobs, std::string etag, const std::string &owner_id,
                      const Metadata &metadata, bool cache);

    // Cache.
    struct Victim {
        uint64_t last_use = UINT64_MAX;
        Object *object = nullptr;
        Job *job = nullptr;
        uint64_t chunk = 0;
    };
    Victim least_recently_used();
    uint64_t reserved_bytes() const;
    uint64_t used_bytes() const {
        return objects_cached + reserved_bytes();
    }
    bool make_room(uint64_t need);
    void set_in_cache(Object &object, bool in_cache);
    void remove_object(Bucket &bucket, std::map<std::string, Object>::iterator it);
    void add_job(Job job);
    // Puts objects into the cache while there is room (after a restart).
    void fill_cache();

    // Jobs.
    void refresh();
    // A refusal when a request within `job` does not fit it.
    std::optional<Refusal> job_misfit(const Call &call, const Job &job, JobType type, const std::string &bucket) const;
    std::pair<GetPlan, std::optional<Refusal>> plan_job_get(const Call &call, const GetObjectArgs &args);
    // Marks a blob of a get job as sent.
    void blob_sent(const std::string &job_id, uint64_t blob);
    // Takes the bytes of a put job's blob; a refusal when its object appeared meanwhile.
    std::optional<Refusal> receive_blob(const Call &call, Job &job, uint64_t blob, Data data, std::string digest,
                                        const Metadata &metadata);
    bool try_ready_put_chunk(Job &job, uint64_t chunk);
    bool try_ready_get_chunk(Job &job, uint64_t chunk);
    void pin_chunk(Job &job, uint64_t chunk, int delta);
    void request_staging(const std::string &bucket, const std::string &key, const Object &object);
    void finish_job_if_done(Job &job);
    void end_job(Job &job, JobStatus status);
    void forget_jobs_of(const std::string &bucket);

    // Multipart uploads.
    std::pair<MultipartUpload *, std::optional<Refusal>> own_upload(const Call &call, const std::string &bucket,
                                                                    const std::string &key, const std::string &id);
    std::pair<PutTarget, std::optional<Refusal>> check_part(const Call &call, const PartArgs &args);
    void forget_upload(std::map<std::string, MultipartUpload>::iterator it);
    void forget_uploads_of(const std::string &bucket);
    // Removes the uploads no request named for longer than the job expiry.
    bool expire_uploads(std::chrono::steady_clock::time_point now,
                        std::optional<std::chrono::steady_clock::time_point> &next_due);
    // Removes the jobs inactive for longer than the expiry; tells when the next one is due.
    void expire_jobs(std::optional<std::chrono::steady_clock::time_point> &next_due);
    void forget_job(std::map<std::string, Job>::iterator it);
    // Which chunks a description lists.
    enum class Chunks { All, Ready, None };
    JobInfo describe(const Job &job, Chunks chunks) const;
    // The bytes of put blobs whose objects are incomplete, in the chunks [first, end).
    uint64_t pending_bytes(const Job &job, uint64_t first, uint64_t end) const;
    // Whether the object a stretch of a job reads (or, once complete, wrote) is in the cache.
    bool span_cached(const Job &job, const Span &span) const;

    void mover_loop();
    bool stage_due(std::optional<std::chrono::steady_clock::time_point> &next_due);
    void count_staged(double seconds);
};

// ---- support ----------------------------------------------------------------
std::string now_iso8601();
std::string md5_hex(const std::string &data);
std::string md5_raw(const std::string &data);
std::string hex(const std::string &bytes);
std::string md5_raw(const char *data, size_t length);
// An id in the form of a random UUID, drawn from `seed` so that it is the same every time.
std::string derived_id(const std::string &seed);
// The ETag of an object from the binary MD5s of its blobs, in object order.
std::string object_etag(const std::vector<std::string> &digests);
std::string job_resource(const std::string &job_id);
std::string object_resource(const std::string &bucket, const std::string &key);
bool valid_bucket_name(const std::string &name);
// Empty when the key may be stored, else why not.
std::string key_problem(const std::string &key);

// Flushes the state's changes when a request's work under the lock is done.
class Commit {
public:
    explicit Commit(Appliance::State &state) : state_(state) {}
    ~Commit() {
        state_.flush_quietly();
    }
    Commit(const Commit &) = delete;
    Commit &operator=(const Commit &) = delete;

private:
    Appliance::State &state_;
};

}  // namespace granary

#endif
