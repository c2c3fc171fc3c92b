// The Granary appliance model and its admin interface.
//
// An Appliance answers every request of granary::Service (protocol.h) with S3
// semantics plus bulk jobs, a disk cache and tape. Tests and operators shape it
// through the admin calls below. Registering an appliance under a name makes it
// reachable by libgs3 at the endpoint "mem://NAME"; the registry is one per
// process.
//
//   auto appliance = granary::Appliance::create({.blob_size = 4, .chunk_size = 8});
//   appliance->add_user("alice", "AKALICE", "alice-secret");
//   granary::register_appliance("lab", appliance);   // now mem://lab works
//   ...
//   granary::unregister_appliance("lab");
//
// or, scoped: granary::ScopedAppliance lab("lab", settings);
#ifndef GRANARY_APPLIANCE_H
#define GRANARY_APPLIANCE_H

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "operations.h"
#include "protocol.h"

namespace granary {

inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

struct Settings {
    uint64_t blob_size = 64ull << 20;            // objects are cut into blobs of at most this
    uint64_t chunk_size = 256ull << 20;          // a chunk groups blobs up to this many bytes
    uint64_t cache_capacity = kUnlimited;        // bytes
    std::chrono::milliseconds staging_delay{0};  // tape to cache, per object
    // A bulk job above either limit is refused before anything is allocated for it.
    uint64_t max_job_bytes = 5ull << 40;  // the bytes a job moves, all objects together
    uint64_t max_job_pieces = 200000;     // the blobs a job is cut into
    // A job no request named for this long is removed with everything it received,
    // ended or not. Counted from the start for jobs read back after a restart.
    std::chrono::milliseconds job_expiry = std::chrono::hours(24);
    // Empty: everything in memory. Otherwise objects are files under this
    // folder and buckets, objects and jobs are kept in a database there, so
    // that they survive a restart.
    std::string data_folder;
};

// Every kind of request, for the request counters and failure injection: the
// operations of the table libgs3 shares (protocol/operations.h).
using RequestKind = Operation;
inline constexpr int kRequestKinds = static_cast<int>(kOperationCount);

const char *request_kind_name(RequestKind kind);

// ---- multipart uploads (S3) ------------------------------------------------
// S3's rules: parts are numbered 1 to 10000, and every part of a completed upload
// but the last holds at least kMinPartSize bytes.
inline constexpr uint32_t kMaxPartNumber = 10000;
inline constexpr uint64_t kMinPartSize = 5ull << 20;

struct PartArgs {
    std::string bucket;
    std::string key;
    std::string upload_id;
    uint32_t number = 0;
    uint64_t length = 0;
};

struct PartInfo {
    uint32_t number = 0;
    uint64_t size = 0;
    std::string etag;  // hex MD5, without quotes
    std::string last_modified;
};

struct MultipartInfo {
    std::string upload_id;
    std::string bucket;
    std::string key;
    std::string initiated;
    Owner owner;
};

// ListParts: parts after `marker`, at most `max_parts`.
struct PartListing {
    MultipartInfo upload;
    uint32_t marker = 0;
    uint32_t max_parts = 0;
    bool truncated = false;
    uint32_t next_marker = 0;
    std::vector<PartInfo> parts;
};

// ListMultipartUploads: uploads ordered by key, then by upload id.
struct UploadQuery {
    std::optional<std::string> prefix;
    std::optional<std::string> key_marker;
    std::optional<std::string> upload_id_marker;
    uint32_t max_uploads = 1000;
};

struct UploadListing {
    bool truncated = false;
    std::string next_key_marker;
    std::string next_upload_id_marker;
    std::vector<MultipartInfo> uploads;
};

// A part named by CompleteMultipartUpload.
struct CompletedPart {
    uint32_t number = 0;
    std::string etag;  // without quotes
};

// A put whose body the caller pushes in pieces (a network server reading a
// request body), made by Appliance::begin_put and ended by finish_put.
class Upload {
public:
    ~Upload();
    uint64_t length() const;  // announced
    // The bytes to take before breaking off: half the body when a cut was
    // injected, else length().
    uint64_t limit() const;
    // False when the bytes run past the announced length or cannot be stored.
    bool write(const char *data, size_t size);
    // The MD5 of the body in hex, once finish_put stored it.
    const std::string &etag() const;

    struct Work;
    explicit Upload(std::unique_ptr<Work> work);

private:
    friend class Appliance;
    std::unique_ptr<Work> work_;
};

// A get whose body the caller pulls in pieces, made by Appliance::begin_get.
class Download {
public:
    ~Download();
    uint64_t length() const;
    uint64_t limit() const;  // half the body when a cut was injected, else length()
    // `size` bytes from `at` (counted from the start of the get); false on an I/O error.
    bool read(uint64_t at, char *buffer, size_t size);
    // Size, ETag, date and metadata of the object (plain gets).
    const ObjectHead &head() const;

    struct Plan;
    explicit Download(std::unique_ptr<Plan> plan);

private:
    friend class Appliance;
    std::unique_ptr<Plan> plan_;
};

// What a job costs while the appliance keeps it: the bytes of its stored row
// (what a durable appliance writes) and the records that describe its blobs and
// chunks in memory (stretches of objects, runs of chunks, ranges of moved blobs
// and of ready chunks, blobs received, chunks in use, objects pending, ids).
struct JobFootprint {
    uint64_t row_bytes = 0;
    uint64_t piece_records = 0;
};

// Upper bounds (seconds) of the staging-time histogram.
inline constexpr std::array<double, 8> kStagingSecondsBounds = {0.1, 1, 10, 60, 300, 900, 3600, 14400};

// What monitoring reads, taken at one moment under the model's lock.
struct ApplianceGauges {
    uint64_t cache_used = 0;  // bytes held or reserved in the cache
    uint64_t cache_capacity = 0;
    uint64_t jobs[3] = {};                  // by JobStatus: in progress, completed, canceled (kept until expiry)
    uint64_t objects_waiting_for_tape = 0;  // asked for by a get job, not yet staged into the cache
    // Objects staged from tape since the start: how long each waited, from the
    // request to the cache, in kStagingSecondsBounds's buckets (the last: longer).
    std::array<uint64_t, kStagingSecondsBounds.size() + 1> staging_buckets{};
    double staging_seconds = 0;
};

class Appliance final : public Service {
public:
    // Starts the appliance's tape mover thread; it ends when the appliance is
    // destroyed. The caller shares ownership with whoever it hands the pointer to.
    // Null when the data folder of `settings` cannot be opened.
    static std::shared_ptr<Appliance> create(const Settings &settings = {});
    // The same, with the reason of a failure in `why`.
    static std::shared_ptr<Appliance> open(const Settings &settings, std::string &why);
    ~Appliance() override;
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // ---- admin ----------------------------------------------------------
    // Returns the new user's id, or nullopt when the name or the access ID is
    // already taken.
    std::optional<std::string> add_user(const std::string &name, const std::string &access_id,
                                        const std::string &secret_key);
    // Leaves a complete object on tape only. False when there is no such object.
    bool evict(const std::string &bucket, const std::string &key);
    // True when the object exists and its data is in the cache.
    bool in_cache(const std::string &bucket, const std::string &key) const;
    uint64_t cache_used() const;
    ApplianceGauges gauges() const;
    // Nothing for an unknown job.
    std::optional<JobFootprint> job_footprint(const std::string &job_id) const;
    void set_cache_capacity(uint64_t bytes);
    void set_staging_delay(std::chrono::milliseconds delay);

    // Requests received, refused ones included.
    uint64_t request_count(RequestKind kind) const;
    void reset_request_counts();

    // The next `count` requests of `kind` are refused with `status` and `code`.
    void fail_next(RequestKind kind, unsigned count, int status, const std::string &code,
                   const std::string &message = "Injected failure");
    // The next `count` requests of `kind` (GetObject or PutObject) stop their
    // body half-way and break off without an answer.
    void cut_body_next(RequestKind kind, unsigned count);
    void clear_faults();

    // ---- Service ----------------------------------------------------------
    Outcome<ServiceListing> get_service(const Credentials &who) override;
    Outcome<BucketListing> get_bucket(const Credentials &who, const std::string &bucket,
                                      const ListQuery &query) override;
    Outcome<Done> put_bucket(const Credentials &who, const std::string &bucket) override;
    Outcome<Done> delete_bucket(const Credentials &who, const std::string &bucket, bool force) override;
    Outcome<ObjectHead> head_object(const Credentials &who, const std::string &bucket, const std::string &key) override;
    Outcome<Done> get_object(const Credentials &who, const GetObjectArgs &args, BodySink &body) override;
    Outcome<Done> put_object(const Credentials &who, const PutObjectArgs &args, BodySource &body) override;
    Outcome<Done> delete_object(const Credentials &who, const std::string &bucket, const std::string &key) override;
    Outcome<Done> delete_folder(const Credentials &who, const std::string &bucket, const std::string &folder) override;
    Outcome<JobInfo> start_bulk_put(const Credentials &who, const BulkJobArgs &args) override;
    Outcome<JobInfo> start_bulk_get(const Credentials &who, const BulkJobArgs &args) override;
    Outcome<JobInfo> ready_chunks(const Credentials &who, const std::string &job_id) override;
    Outcome<std::vector<JobInfo>> active_jobs(const Credentials &who, const ActiveJobQuery &query) override;
    Outcome<JobInfo> describe_job(const Credentials &who, const std::string &job_id) override;
    Outcome<Done> cancel_job(const Credentials &who, const std::string &job_id) override;

    // ---- multipart uploads: the appliance's S3 side only ----------------------
    // Counted and failed as PutObject (create, parts, complete), DeleteObject
    // (abort) and GetBucket (listings). An upload no request named for the job
    // expiry is removed with its parts.
    Outcome<MultipartInfo> create_multipart(const Credentials &who, const std::string &bucket, const std::string &key,
                                            const Metadata &metadata);
    // A part's body goes through the Upload like a put's; finish_put stores it.
    Outcome<std::unique_ptr<Upload>> begin_part(const Credentials &who, const PartArgs &args);
    // The new object's ETag: the MD5 of its parts' binary MD5s, "-", their count.
    Outcome<std::string> complete_multipart(const Credentials &who, const std::string &bucket, const std::string &key,
                                            const std::string &upload_id, const std::vector<CompletedPart> &parts);
    Outcome<Done> abort_multipart(const Credentials &who, const std::string &bucket, const std::string &key,
                                  const std::string &upload_id);
    Outcome<PartListing> list_parts(const Credentials &who, const std::string &bucket, const std::string &key,
                                    const std::string &upload_id, uint32_t marker, uint32_t max_parts);
    Outcome<UploadListing> list_multipart_uploads(const Credentials &who, const std::string &bucket,
                                                  const UploadQuery &query);

    // The owner of a bucket (no key) or of an object, for S3's ?acl answers;
    // counted as GetBucket or HeadObject, refused as they are.
    Outcome<Owner> owner_of(const Credentials &who, const std::string &bucket, const std::optional<std::string> &key);

    // ---- the two halves of put_object and get_object, for callers that move
    // bodies themselves. The caller owns what begin_* hands out.
    Outcome<std::unique_ptr<Upload>> begin_put(const Credentials &who, const PutObjectArgs &args);
    // Stores what arrived; a body shorter than announced breaks off and stores nothing.
    Outcome<Done> finish_put(Upload &upload);
    Outcome<std::unique_ptr<Download>> begin_get(const Credentials &who, const GetObjectArgs &args);
    // Records a blob of a get job as sent once all its bytes went out.
    void finish_get(Download &download);

    struct State;

private:
    explicit Appliance(const Settings &settings);
    std::unique_ptr<State> state_;
};

// ---- the process-wide registry behind mem://NAME ----------------------------
// The registry keeps a share of the appliance until it is unregistered. False
// when the name is taken or the appliance is null.
bool register_appliance(const std::string &name, std::shared_ptr<Appliance> appliance);
// False when nothing is registered under the name. The appliance lives on while
// others hold it (a request in flight, the creator).
bool unregister_appliance(const std::string &name);
// A share of the appliance registered under the name; null when there is none.
std::shared_ptr<Appliance> find_appliance(const std::string &name);

// Creates an appliance and registers it under `name` for the scope's lifetime.
class ScopedAppliance {
public:
    explicit ScopedAppliance(std::string name, const Settings &settings = {});
    ~ScopedAppliance();
    ScopedAppliance(const ScopedAppliance &) = delete;
    ScopedAppliance &operator=(const ScopedAppliance &) = delete;

    Appliance &operator*() const {
        return *appliance_;
    }
    Appliance *operator->() const {
        return appliance_.get();
    }
    const std::shared_ptr<Appliance> &get() const {
        return appliance_;
    }
    const std::string &name() const {
        return name_;
    }
    std::string endpoint() const {
        return "mem://" + name_;
    }
    // False when the name was already taken by another appliance.
    bool registered() const {
        return registered_;
    }

private:
    std::string name_;
    std::shared_ptr<Appliance> appliance_;
    bool registered_ = false;
};

}  // namespace granary

#endif
