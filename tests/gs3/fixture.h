// Shared helpers of the libgs3 and appliance tests: an appliance with two users
// behind a mem:// name, clients for them, and thin wrappers over the C calls
// that free what they receive.
#ifndef GS3_TESTS_FIXTURE_H
#define GS3_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance.h"
#include "gs3.h"
#include "server/http_server.h"
#include "support.h"

namespace gs3test {

using test_support::Client;
using test_support::ErrorResult;
using test_support::pattern;
using test_support::take;
using test_support::text;
using test_support::Transport;
using test_support::transport_name;

// Every behaviour is checked over both transports (OVER_BOTH_TRANSPORTS).
// The transport of the Labs made from now on; TransportTest sets it per test.
void use_transport(Transport transport);
Transport current_transport();

class TransportTest : public ::testing::TestWithParam<Transport> {
protected:
    TransportTest() {
        use_transport(GetParam());
    }
};

template <class T, void (*Free)(T *)>
struct Freer {
    void operator()(T *p) const {
        Free(p);
    }
};
template <class T, void (*Free)(T *)>
using Ptr = std::unique_ptr<T, Freer<T, Free>>;

using ServicePtr = Ptr<gs3_list_all_my_buckets_result_response, gs3_list_all_my_buckets_result_response_free>;
using ListingPtr = Ptr<gs3_list_bucket_result_response, gs3_list_bucket_result_response_free>;
using HeadPtr = Ptr<gs3_head_object_response, gs3_head_object_response_free>;
using JobPtr = Ptr<gs3_master_object_list_response, gs3_master_object_list_response_free>;
using ActivePtr = Ptr<gs3_active_job_list_response, gs3_active_job_list_response_free>;
using RequestPtr = Ptr<gs3_request, gs3_request_free>;
using BulkPtr = Ptr<gs3_bulk_object_list_response, gs3_bulk_object_list_response_free>;

::testing::AssertionResult refused(const ErrorResult &reply, int http, const std::string &error);
::testing::AssertionResult failed(const ErrorResult &reply, gs3_error_code code);

// An appliance with users alice and bob: registered under a fresh name for
// mem://, or durable in a temporary folder and served on 127.0.0.1 for HTTP.
class Lab {
public:
    explicit Lab(const granary::Settings &settings = {});
    ~Lab();
    Lab(const Lab &) = delete;
    Lab &operator=(const Lab &) = delete;
    granary::Appliance &appliance() const {
        return *appliance_;
    }
    granary::Appliance *operator->() const {
        return appliance_.get();
    }
    const std::string &endpoint() const {
        return endpoint_;
    }
    Transport transport() const {
        return transport_;
    }
    Client alice() const {
        return Client(endpoint(), "AKALICE", "alice-secret");
    }
    Client bob() const {
        return Client(endpoint(), "AKBOB", "bob-secret");
    }

private:
    Transport transport_;
    std::string name_;                               // mem://
    std::unique_ptr<test_support::TempDir> folder_;  // HTTP: the data folder
    std::shared_ptr<granary::Appliance> appliance_;
    std::unique_ptr<granary::server::HttpServer> server_;
    std::string endpoint_;
};

// ---- wrappers over single requests ----------------------------------------
ErrorResult put_bucket(gs3_client *client, const std::string &bucket);
ErrorResult put_object(gs3_client *client, const std::string &bucket, const std::string &key, const std::string &data,
                       const std::optional<std::string> &job = std::nullopt, uint64_t offset = 0,
                       const std::vector<std::pair<std::string, std::string>> &metadata = {});
ErrorResult get_object(gs3_client *client, const std::string &bucket, const std::string &key, std::string &out,
                       const std::optional<std::string> &job = std::nullopt, uint64_t offset = 0, uint64_t length = 0);
// A get whose body may land in a 1 MiB area of its own (gs3_request_set_landing);
// `landed` counts the bytes that the write callback found in that area.
ErrorResult get_object_landing(gs3_client *client, const std::string &bucket, const std::string &key, uint64_t length,
                               std::string &out, size_t &landed);
// A put of `data` whose source offers the caller's memory every other time it
// is asked (gs3_request_set_source); `in_place` counts the bytes the read callback
// was handed where they lie. The read callback aborts, or ends the body, once
// the bytes before `abort_at`, or `end_at`, are taken.
struct SourcePlan {
    uint64_t abort_at = UINT64_MAX;
    uint64_t end_at = UINT64_MAX;
};
ErrorResult put_object_offered(gs3_client *client, const std::string &bucket, const std::string &key,
                               const std::string &data, size_t &in_place, const SourcePlan &plan = {});
ErrorResult delete_object(gs3_client *client, const std::string &bucket, const std::string &key);
HeadPtr head(gs3_client *client, const std::string &bucket, const std::string &key, ErrorResult *reply = nullptr);

struct ListArgs {
    std::optional<std::string> prefix;
    std::optional<std::string> delimiter;
    std::optional<std::string> marker;
    uint32_t max_keys = 0;  // 0: not sent
};
ListingPtr list(gs3_client *client, const std::string &bucket, const ListArgs &args = {}, ErrorResult *reply = nullptr);
std::vector<std::string> keys_of(const gs3_list_bucket_result_response *page);
std::vector<std::string> prefixes_of(const gs3_list_bucket_result_response *page);

// ---- jobs -------------------------------------------------------------------
struct Want {
    std::string name;
    uint64_t offset;
    uint64_t length;
};
// A bulk object list built the way the plug-in builds one: zero-filled heap
// records and gs3_str_init strings.
BulkPtr bulk_list(const std::string &bucket, const std::vector<Want> &wants);
JobPtr start_put_job(gs3_client *client, const std::string &bucket, const std::vector<Want> &wants,
                     ErrorResult *reply = nullptr, const char *name = nullptr);
JobPtr start_get_job(gs3_client *client, const std::string &bucket, const std::vector<Want> &wants,
                     ErrorResult *reply = nullptr, const char *name = nullptr, bool in_order = true);
JobPtr ready_chunks(gs3_client *client, const std::string &job_id, ErrorResult *reply = nullptr);
JobPtr describe_job(gs3_client *client, const std::string &job_id, ErrorResult *reply = nullptr);
ErrorResult cancel_job(gs3_client *client, const std::string &job_id);

struct Blob {
    std::string name;
    uint64_t offset;
    uint64_t length;
    uint32_t chunk;
    bool operator==(const Blob &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Blob &blob);
std::vector<Blob> blobs_of(const gs3_master_object_list_response *job);

// Polls the ready chunks until `done` holds for them; false after a generous limit.
template <class Done>
bool wait_for_chunks(gs3_client *client, const std::string &job_id, Done done);

}  // namespace gs3test

#include <chrono>
#include <thread>

template <class Done>
bool gs3test::wait_for_chunks(gs3_client *client, const std::string &job_id, Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        JobPtr job = ready_chunks(client, job_id);
        if (job && done(blobs_of(job.get()))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

#endif
