// The appliance's request/response boundary: plain values in, plain values out.
//
// Every operation of a Granary appliance is a method of granary::Service. The
// in-process appliance implements it directly; a network transport implements
// it by carrying the same values over the wire. Nothing here knows about libgs3
// records or about the process the appliance runs in.
#ifndef GRANARY_PROTOCOL_H
#define GRANARY_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace granary {

// Every request carries the caller's keys; the appliance checks them first. A
// network server never sees the secret: it sets `proof`, which checks the
// request's signature with the secret the appliance holds for the access ID.
struct Credentials {
    std::string access_id;
    std::string secret_key;
    std::function<bool(const std::string &secret_key)> proof;
};

// The appliance's answer when it refuses a request (an S3 error body).
struct Refusal {
    int status = 0;    // HTTP status, such as 404
    std::string code;  // such as "NoSuchKey"
    std::string message;
    std::string resource;     // such as "/bucket/key"
    uint64_t request_id = 0;  // serial number of the request on this appliance
};

struct Done {};

// What came back: a value, a refusal, or an exchange that broke off before an
// answer (a body that ended short or was aborted, a dropped connection).
template <class T>
struct Outcome {
    T value{};
    std::optional<Refusal> refusal;
    std::optional<std::string> broken;  // why the exchange broke off

    bool ok() const {
        return !refusal && !broken;
    }

    static Outcome refuse(Refusal r) {
        Outcome o;
        o.refusal = std::move(r);
        return o;
    }
    static Outcome break_off(std::string why) {
        Outcome o;
        o.broken = std::move(why);
        return o;
    }
};

using Metadata = std::map<std::string, std::vector<std::string>>;

struct Owner {
    std::string id;
    std::string display_name;
};

struct BucketInfo {
    std::string name;
    std::string creation_date;  // ISO 8601 UTC with milliseconds
};

struct ServiceListing {
    Owner owner;
    std::vector<BucketInfo> buckets;  // by name
};

struct ListQuery {
    std::optional<std::string> prefix;
    std::optional<std::string> delimiter;
    std::optional<std::string> marker;
    std::optional<uint32_t> max_keys;
};

struct ObjectEntry {
    std::string key;
    uint64_t size = 0;
    std::string etag;  // without quotes
    std::string last_modified;
    Owner owner;
    std::string storage_class;
};

struct BucketListing {
    std::string name;
    std::string creation_date;
    std::optional<std::string> prefix;
    std::optional<std::string> delimiter;
    std::optional<std::string> marker;
    int max_keys = 0;
    bool truncated = false;
    std::optional<std::string> next_marker;
    std::vector<ObjectEntry> objects;
    std::vector<std::string> common_prefixes;
};

struct ObjectHead {
    uint64_t size = 0;
    std::string etag;
    std::string last_modified;
    Metadata metadata;
};

// A put names a blob of a job by `job` and `offset`; without a job it stores a
// whole object of `length` bytes at once.
struct PutObjectArgs {
    std::string bucket;
    std::string key;
    uint64_t length = 0;
    std::optional<std::string> job;
    uint64_t offset = 0;
    Metadata metadata;
};

// A get within a job returns one blob, named by `offset`; without a job it
// returns `length` bytes from `offset` (0 means up to the end of the object).
struct GetObjectArgs {
    std::string bucket;
    std::string key;
    uint64_t length = 0;
    std::optional<std::string> job;
    uint64_t offset = 0;
};

// Where a put's body comes from. read() fills up to `max` bytes and returns the
// count (0 ends the body) or nullopt when the sender aborts.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::optional<size_t> read(char *buffer, size_t max) = 0;
};

// Where a get's body goes. write() returns false when the receiver aborts.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual bool write(const char *data, size_t size) = 0;
};

enum class JobType { Put = 0, Get = 1, Verify = 2 };
enum class JobStatus { InProgress = 0, Completed = 1, Canceled = 2 };
enum class ChunkOrder { None = 0, InOrder = 1 };

// One object of a bulk job request: a put names the object's size in `length`;
// a get names the byte range `offset`, `length`.
struct JobObject {
    std::string name;
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct BulkJobArgs {
    std::string bucket;
    std::vector<JobObject> objects;
    std::optional<std::string> name;
    std::optional<ChunkOrder> order;
};

struct BlobInfo {
    std::string id;
    std::string bucket;
    std::string name;
    uint64_t offset = 0;  // in the object
    uint64_t length = 0;
    bool in_cache = false;
};

struct ChunkInfo {
    std::string id;
    uint32_t number = 0;
    std::string node_id;
    std::vector<BlobInfo> blobs;
};

struct JobInfo {
    std::string id;
    std::string name;
    std::string bucket;
    std::string user_id;
    std::string user_name;
    std::string start_date;
    JobType type = JobType::Put;
    JobStatus status = JobStatus::InProgress;
    ChunkOrder order = ChunkOrder::None;
    uint64_t original_size = 0;
    uint64_t cached_size = 0;
    uint64_t completed_size = 0;
    std::vector<ChunkInfo> chunks;
};

struct ActiveJobQuery {
    std::optional<std::string> name;
    std::optional<JobType> type;
    std::optional<std::string> bucket;
};

// Every request an appliance answers. Implementations are safe to call from
// many threads at once; body callbacks run on the calling thread.
class Service {
public:
    virtual ~Service() = default;

    virtual Outcome<ServiceListing> get_service(const Credentials &who) = 0;
    virtual Outcome<BucketListing> get_bucket(const Credentials &who, const std::string &bucket,
                                              const ListQuery &query) = 0;
    virtual Outcome<Done> put_bucket(const Credentials &who, const std::string &bucket) = 0;
    virtual Outcome<Done> delete_bucket(const Credentials &who, const std::string &bucket, bool force) = 0;
    virtual Outcome<ObjectHead> head_object(const Credentials &who, const std::string &bucket,
                                            const std::string &key) = 0;
    virtual Outcome<Done> get_object(const Credentials &who, const GetObjectArgs &args, BodySink &body) = 0;
    virtual Outcome<Done> put_object(const Credentials &who, const PutObjectArgs &args, BodySource &body) = 0;
    virtual Outcome<Done> delete_object(const Credentials &who, const std::string &bucket, const std::string &key) = 0;
    virtual Outcome<Done> delete_folder(const Credentials &who, const std::string &bucket,
                                        const std::string &folder) = 0;
    virtual Outcome<JobInfo> start_bulk_put(const Credentials &who, const BulkJobArgs &args) = 0;
    virtual Outcome<JobInfo> start_bulk_get(const Credentials &who, const BulkJobArgs &args) = 0;
    // The job with only its chunks that are ready and not yet fully moved.
    virtual Outcome<JobInfo> ready_chunks(const Credentials &who, const std::string &job_id) = 0;
    // Jobs without their chunks.
    virtual Outcome<std::vector<JobInfo>> active_jobs(const Credentials &who, const ActiveJobQuery &query) = 0;
    virtual Outcome<JobInfo> describe_job(const Credentials &who, const std::string &job_id) = 0;
    virtual Outcome<Done> cancel_job(const Credentials &who, const std::string &job_id) = 0;
};

}  // namespace granary

#endif
