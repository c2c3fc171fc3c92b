// libgs3's private declarations, shared by its source files.
#ifndef GS3_INTERNAL_H
#define GS3_INTERNAL_H

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gs3.h"
#include "protocol.h"

enum class Gs3Op {
    GetService,
    GetBucket,
    PutBucket,
    HeadObject,
    GetObject,
    PutObject,
    DeleteObject,
    DeleteBucket,
    DeleteFolder,
    PutBulkJob,
    GetBulkJob,
    ReadyChunks,
    ActiveJobs,
    GetJob,
    CancelJob,
};

struct gs3_request {
    Gs3Op op = Gs3Op::GetService;
    std::optional<std::string> bucket;
    std::optional<std::string> key;     // object, or folder for a folder delete
    std::optional<std::string> job_id;  // the job a job request is about
    uint64_t length = 0;
    std::optional<std::vector<granary::JobObject>> bulk;  // nullopt: no usable list given

    std::optional<std::string> bucket_id;
    std::optional<std::string> delimiter;
    std::optional<std::string> prefix;
    std::optional<std::string> marker;
    std::optional<std::string> job;
    std::optional<std::string> name;
    std::optional<uint32_t> max_keys;
    bool force = false;
    uint64_t offset = 0;
    granary::Metadata metadata;
    std::optional<granary::JobType> type;
    std::optional<granary::ChunkOrder> order;
};

struct gs3_metadata {
    gs3_metadata_entry **entries;
    size_t num_entries;
};

namespace gs3 {

// The private state behind gs3_client::impl.
struct ClientState {
    std::mutex mutex;  // guards the three logging fields
    gs3_log_lvl log_level = GS3_ERROR;
    gs3_log_callback log_callback = nullptr;
    void *log_user_data = nullptr;
};

// ---- allocation: every record is malloc'd so that its _free can free() it -----
template <class T>
T *alloc_record() {
    void *memory = std::calloc(1, sizeof(T));
    if (!memory) throw std::bad_alloc();
    return static_cast<T *>(memory);
}

template <class T>
T **alloc_array(size_t count) {
    if (count == 0) return nullptr;
    void *memory = std::calloc(count, sizeof(T *));
    if (!memory) throw std::bad_alloc();
    return static_cast<T **>(memory);
}

template <class T, void (*Free)(T *)>
struct Freer {
    void operator()(T *record) const { Free(record); }
};
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

gs3_str *new_str(const std::string &value);                 // throws std::bad_alloc
gs3_str *new_str(const std::optional<std::string> &value);  // null for nullopt
gs3_str *new_str_or_null(const std::string &value);         // null for ""

// Response builders; each throws std::bad_alloc and leaks nothing.
gs3_list_all_my_buckets_result_response *build(const granary::ServiceListing &listing);
gs3_list_bucket_result_response *build(const granary::BucketListing &listing);
gs3_head_object_response *build(const granary::ObjectHead &head);
gs3_master_object_list_response *build(const granary::JobInfo &job);
gs3_active_job_list_response *build(const std::vector<granary::JobInfo> &jobs);

// The appliance behind an endpoint, or null with `why` set.
std::shared_ptr<granary::Service> resolve(const std::string &endpoint, std::string &why);

}  // namespace gs3

#endif
