// libgs3's private declarations, shared by its source files.
#ifndef GS3_INTERNAL_H
#define GS3_INTERNAL_H

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gs3.h"
#include "operations.h"
#include "protocol.h"
#include "thread_safety.h"

// A request's operation, from the table libgs3 shares with the appliance.
using Gs3Op = granary::Operation;

struct gs3_request {
    Gs3Op op = Gs3Op::GetService;
    std::optional<std::string> bucket;
    std::optional<std::string> key;     // object, or folder for a folder delete
    std::optional<std::string> job_id;  // the job a job request is about
    uint64_t length = 0;
    // A bulk job request as the service takes it: its objects, and the name and
    // chunk order its setters give. nullopt: no usable object list was given.
    std::optional<granary::BulkJobArgs> bulk;

    std::optional<std::string> bucket_id;
    std::optional<std::string> delimiter;
    std::optional<std::string> prefix;
    std::optional<std::string> marker;
    std::optional<std::string> job;
    std::optional<std::string> name;  // of the jobs an active-job listing asks for
    std::optional<uint32_t> max_keys;
    bool force = false;
    uint64_t offset = 0;
    granary::Metadata metadata;
    std::optional<granary::JobType> type;
    std::optional<uint64_t> max_redirects;  // nullopt: the client's limit
    gs3_landing_callback landing = nullptr;
    gs3_source_callback source = nullptr;
};

struct gs3_metadata {
    gs3_metadata_entry **entries;
    size_t num_entries;
};

namespace gs3 {

// The connections, DNS answers and TLS sessions of one client. Each request
// gets a fresh libcurl handle: libcurl 7.88 keeps state of a handle's last
// answer that a reused handle reads after freeing it (a folded first header
// line of the next answer), so handles are never reused. DNS answers and TLS
// sessions are shared by all requests through a libcurl share. Connections are
// not: libcurl's connection cache is not safe for transfers running on several
// threads at once (shared, it corrupted the heap), so each multi handle of the
// pool keeps its own, and a multi handle serves one request at a time. A
// request takes the multi handle returned last, whose connection is the most
// likely to be open still.
class CurlPool {
public:
    CurlPool();
    ~CurlPool();
    CurlPool(const CurlPool &) = delete;
    CurlPool &operator=(const CurlPool &) = delete;
    void *take();             // a new CURL handle on the share, or null when libcurl cannot make one
    void give(void *handle);  // cleans the handle up
    // A CURLM to run one handle on, with the connections it kept between requests, or
    // null when libcurl cannot make one. The caller has it alone until give_multi.
    void *take_multi();
    void give_multi(void *multi);  // keeps it, and its connections, for a later take_multi, or cleans it up

    // Memory for a listing page's body, kept from one page to the next: a page is
    // a few hundred kilobytes, and memory new each time is mapped, grown and
    // faulted in again for every page of a large listing. take_body hands out an
    // empty string, with the room of one given back earlier if there is one;
    // give_body keeps up to kKeptBodies of at most kKeptBodyBytes.
    std::string take_body();
    void give_body(std::string &&body);

    // Called by libcurl around its use of the shared data of one kind.
    void lock(int data) NO_THREAD_SAFETY_ANALYSIS;
    void unlock(int data) NO_THREAD_SAFETY_ANALYSIS;

private:
    static constexpr int kLockKinds = 8;  // above libcurl's CURL_LOCK_DATA_LAST
    // Multi handles kept between requests, each with the connections it opened:
    // curl_easy_perform would make one, with its socket pair and an empty
    // connection cache, for every new easy handle. Beyond this many requests at
    // once, the extra multi handles are cleaned up, and their connections closed,
    // when their request ends.
    static constexpr size_t kIdleMultis = 16;
    void *share_ = nullptr;  // CURLSH, null when libcurl could not make one
    // Each guards one kind of the share's data, which is libcurl's and out of
    // the analysis's sight: libcurl pairs lock() and unlock() itself.
    tarvex::Mutex locks_[kLockKinds];
    tarvex::Mutex idle_mutex_;
    // CURLM handles without an easy handle, owned by the pool; the last given first.
    std::vector<void *> idle_multis_ GUARDED_BY(idle_mutex_);
    static constexpr size_t kKeptBodies = 4;
    static constexpr size_t kKeptBodyBytes = 1u << 20;
    std::vector<std::string> kept_bodies_ GUARDED_BY(idle_mutex_);
};

// The private state behind gs3_client::impl.
struct ClientState {
    std::atomic<uint32_t> stall_timeout{GS3_DEFAULT_STALL_TIMEOUT};      // seconds, 0: none
    std::atomic<uint32_t> request_timeout{GS3_DEFAULT_REQUEST_TIMEOUT};  // seconds, 0: none
    tarvex::Mutex log_mutex;
    gs3_log_lvl log_level GUARDED_BY(log_mutex) = GS3_ERROR;
    gs3_log_callback log_callback GUARDED_BY(log_mutex) = nullptr;
    void *log_user_data GUARDED_BY(log_mutex) = nullptr;
    CurlPool pool;
};

// A sink that can also take a buffer its sender no longer needs, as it is,
// without a copy: the HTTP transport hands over libcurl's receive buffer. It
// may also offer the memory where its next bytes would go (`landing`): a
// transport that reads them straight into it then hands that memory to `take`.
class ScratchSink : public granary::BodySink {
public:
    virtual bool take(char *data, size_t size) = 0;
    virtual bool lands() const {
        return false;
    }
    // Null, or memory for at most `capacity` (> 0) bytes, the sink's own.
    virtual char *landing(size_t &capacity) {
        capacity = 0;
        return nullptr;
    }
};

// A source that can also offer the memory where its next bytes lie
// (`offer`): a transport that sends them straight from there then hands that
// memory, with the count sent, to `read`, which takes them as placed.
class OfferingSource : public granary::BodySource {
public:
    virtual bool offers() const {
        return false;
    }
    // Null, or the source's own memory holding `length` (> 0) next bytes.
    virtual const char *offer(size_t &length) {
        length = 0;
        return nullptr;
    }
};

struct ListingPageFree {
    void operator()(gs3_list_bucket_result_response *page) const {
        gs3_list_bucket_result_response_free(page);
    }
};
using ListingPage = std::unique_ptr<gs3_list_bucket_result_response, ListingPageFree>;

// A transport that tells which library error an exchange without an answer is.
class Transport : public granary::Service {
public:
    virtual gs3_error_code failure_code() const = 0;
    // get_bucket's page as the response record, read from the answer without
    // the shared values in between.
    virtual granary::Outcome<ListingPage> get_bucket_page(const granary::Credentials &who, const std::string &bucket,
                                                          const granary::ListQuery &query) = 0;
    // The method and the path and query of the last request that went out, not
    // percent-encoded, for the log line; empty when none went out.
    virtual std::pair<std::string, std::string> sent() const = 0;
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
    void operator()(T *record) const {
        Free(record);
    }
};
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

inline std::string lower_case(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

inline std::string trim_blanks(const std::string &text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

gs3_str *new_str(const std::string &value);                 // throws std::bad_alloc
gs3_str *new_str(const std::optional<std::string> &value);  // null for nullopt
gs3_str *new_str_or_null(const std::string &value);         // null for ""
gs3_str *new_text(const char *value, size_t size);          // throws std::bad_alloc

// Response builders; each throws std::bad_alloc and leaks nothing.
gs3_list_all_my_buckets_result_response *build(const granary::ServiceListing &listing);
gs3_list_bucket_result_response *build(const granary::BucketListing &listing);
gs3_head_object_response *build(const granary::ObjectHead &head);
gs3_master_object_list_response *build(const granary::JobInfo &job);
gs3_active_job_list_response *build(const std::vector<granary::JobInfo> &jobs);

// Where a request goes on the wire: a path and query parameters, not encoded.
struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::optional<std::string>>> query;  // nullopt: a bare name
};
Target service_target();
Target list_target(const std::string &bucket, const granary::ListQuery &query);
Target bucket_target(const std::string &bucket);
Target object_target(const std::string &bucket, const std::string &key);
Target delete_object_target(const std::string &bucket, const std::string &key);
Target get_target(const granary::GetObjectArgs &args);
Target put_target(const granary::PutObjectArgs &args);
Target delete_bucket_target(const std::string &bucket, bool force);
Target folder_target(const std::string &bucket, const std::string &folder);
Target bulk_target(const granary::BulkJobArgs &args, bool get);
Target ready_target(const std::string &job_id);
Target active_target(const granary::ActiveJobQuery &query);
Target job_target(const std::string &job_id);
// The target the HTTP transport sends a request to, for the log line of a
// request that went out through no transport of libgs3's own. The request has
// every field its operation requires.
Target request_target(const gs3_request &request);
// The path and query as text; `encoded` percent-encodes them for a URL.
std::string render(const Target &target, bool encoded);

// The appliance behind the client's endpoint, or null with `why` set.
std::shared_ptr<granary::Service> resolve(const gs3_client &client, const gs3_request &request, std::string &why);
// A transport speaking HTTP to the appliance at `endpoint` (http:// or https://).
std::shared_ptr<granary::Service> http_transport(const gs3_client &client, const gs3_request &request,
                                                 std::string &why);

}  // namespace gs3

#endif
