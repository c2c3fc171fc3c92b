// A bucket, its objects and its jobs belong to the user who made the bucket.
#include <functional>

#include "fixture.h"

using namespace gs3test;

class Access : public TransportTest {};

// Alice owns the bucket, its objects and a job; every attempt by bob must be answered 403
// AccessDenied, and afterwards alice's data and job must be unchanged.
TEST_P(Access, AnotherUsersBucketObjectsAndJobsAreRefused) {
    Lab lab;
    Client alice = lab.alice(), bob = lab.bob();
    ASSERT_TRUE(put_bucket(alice, "private").ok);
    ASSERT_TRUE(put_object(alice, "private", "k", "secret data").ok);
    ASSERT_TRUE(put_object(alice, "private", "f/x", "1").ok);
    // The job is alice's, so the attempts that name its id (put into the job, ready chunks,
    // describe, cancel) test job ownership separately from bucket ownership.
    JobPtr job = start_put_job(alice, "private", {{"new", 0, 3}});
    const std::string id = text(job->job_id);

    // Each entry pairs a title with a lambda that returns the reply. Helpers that return a
    // response pointer report their ErrorResult through an out parameter, which the lambda
    // returns.
    const std::vector<std::pair<const char *, std::function<ErrorResult()>>> attempts = {
        {"list",
         [&] {
             ErrorResult r;
             list(bob, "private", {}, &r);
             return r;
         }},
        {"head",
         [&] {
             ErrorResult r;
             head(bob, "private", "k", &r);
             return r;
         }},
        {"get",
         [&] {
             std::string d;
             return get_object(bob, "private", "k", d);
         }},
        {"put", [&] { return put_object(bob, "private", "other", "x"); }},
        {"put into the job", [&] { return put_object(bob, "private", "new", "abc", id, 0); }},
        {"delete", [&] { return delete_object(bob, "private", "k"); }},
        {"folder delete",
         [&] {
             RequestPtr r(gs3_init_delete_folder_recursively_granary_request("f", "private"));
             return take(gs3_delete_folder_recursively_granary_request(bob, r.get()));
         }},
        {"forced bucket delete",
         [&] {
             RequestPtr r(gs3_init_delete_bucket_granary_request("private"));
             gs3_request_set_force(r.get(), GS3_TRUE);
             return take(gs3_delete_bucket_granary_request(bob, r.get()));
         }},
        {"bulk put",
         [&] {
             ErrorResult r;
             start_put_job(bob, "private", {{"x", 0, 1}}, &r);
             return r;
         }},
        {"bulk get",
         [&] {
             ErrorResult r;
             start_get_job(bob, "private", {{"k", 0, 1}}, &r);
             return r;
         }},
        {"ready chunks",
         [&] {
             ErrorResult r;
             ready_chunks(bob, id, &r);
             return r;
         }},
        {"describe",
         [&] {
             ErrorResult r;
             describe_job(bob, id, &r);
             return r;
         }},
        {"cancel", [&] { return cancel_job(bob, id); }},
        {"active jobs of the bucket",
         [&] {
             RequestPtr r(gs3_init_get_active_jobs_granary_request());
             gs3_request_set_bucket_id(r.get(), "private");
             gs3_active_job_list_response *jobs = nullptr;
             ErrorResult reply = take(gs3_get_active_jobs_granary_request(bob, r.get(), &jobs));
             // A refused request must leave the response pointer null.
             EXPECT_EQ(jobs, nullptr);
             return reply;
         }},
    };
    // SCOPED_TRACE names the attempt in any failure message.
    for (const auto &[title, attempt] : attempts) {
        SCOPED_TRACE(title);
        EXPECT_TRUE(refused(attempt(), 403, "AccessDenied"));
    }

    // Listing all active jobs with no bucket succeeds for bob, but none of alice's jobs may
    // appear.
    RequestPtr all(gs3_init_get_active_jobs_granary_request());
    gs3_active_job_list_response *jobs = nullptr;
    ASSERT_TRUE(take(gs3_get_active_jobs_granary_request(bob, all.get(), &jobs)).ok);
    ActivePtr owned(jobs);
    EXPECT_EQ(jobs->num_active_jobs, 0u);

    // Nothing of alice's changed.
    EXPECT_EQ(keys_of(list(alice, "private").get()), (std::vector<std::string>{"f/x", "k"}));
    // Still in progress, so bob's cancel had no effect.
    EXPECT_EQ(describe_job(alice, id)->status, GS3_JOB_STATUS_IN_PROGRESS);
}

OVER_BOTH_TRANSPORTS(Access);
