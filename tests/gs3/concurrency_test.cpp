// Many threads on one client, and many clients on one appliance. Run under
// ThreadSanitizer to find data races.
#include <atomic>
#include <thread>

#include "fixture.h"

using namespace gs3test;

class Concurrency : public TransportTest {};

TEST_P(Concurrency, ManyThreadsShareOneClient) {
    granary::Settings settings;
    // Small blob and chunk sizes split each 3000 to 3019 byte object into several blobs, for
    // example 3000 bytes into 1024, 1024 and 952.
    settings.blob_size = 1024;
    settings.chunk_size = 4096;
    Lab lab(settings);
    Client alice = lab.alice();
    ASSERT_TRUE(put_bucket(alice, "b").ok);
    std::atomic<int> lines{0};
    // The counter is atomic because trace lines are logged from all worker threads at once.
    gs3_client_register_logging(
        alice, GS3_TRACE, [](const char *, void *user) { ++*static_cast<std::atomic<int> *>(user); }, &lines);

    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::atomic<bool> running{true};
    // Alternates the redirect limit between 1 and 5 while requests are in flight, so a data race
    // on that setting shows up under ThreadSanitizer.
    std::thread redirects([&] {
        // The plug-in writes the limit while other requests run.
        for (uint64_t n = 0; running; ++n) gs3_client_set_num_redirects(alice, n % 2 ? 1 : 5);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string key = "t" + std::to_string(t) + "/" + std::to_string(round);
                const std::string data = pattern(static_cast<size_t>(3000 + round), static_cast<unsigned>(t));
                JobPtr job = start_put_job(alice, "b", {{key, 0, data.size()}});
                if (!job) {
                    ++failures;
                    continue;
                }
                // Each blob is sent as its own put at its offset within the job.
                for (const Blob &blob : blobs_of(job.get()))
                    if (!put_object(alice, "b", key, data.substr(blob.offset, blob.length), text(job->job_id),
                                    blob.offset)
                             .ok)
                        ++failures;
                std::string back;
                if (!get_object(alice, "b", key, back).ok || back != data) ++failures;
                // Lists the thread's own prefix with "/" as delimiter; success is a non-null page.
                if (!list(alice, "b", {"t" + std::to_string(t) + "/", "/", std::nullopt, 0})) ++failures;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    // Cleared only after all workers have joined, so the limit keeps changing for every request.
    running = false;
    redirects.join();
    EXPECT_EQ(failures, 0);
    // Keys are unique per thread and round, so 6 * 20 = 120 objects are expected.
    EXPECT_EQ(keys_of(list(alice, "b").get()).size(), static_cast<size_t>(kThreads * kRounds));
    // More than 6 * 20 * 4 = 480 lines, at least four trace lines per round on average.
    EXPECT_GT(lines, kThreads * kRounds * 4);
}

TEST_P(Concurrency, ManyClientsShareOneAppliance) {
    Lab lab;
    constexpr int kClients = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            // Clients alternate between alice and bob, and each makes its own bucket.
            Client session = c % 2 ? lab.bob() : lab.alice();
            const std::string bucket = "bucket" + std::to_string(c);
            if (!put_bucket(session, bucket).ok) ++failures;
            for (int i = 0; i < 30; ++i) {
                const std::string key = "k" + std::to_string(i);
                if (!put_object(session, bucket, key, pattern(100, static_cast<unsigned>(i))).ok) ++failures;
                ErrorResult reply;
                if (!head(session, bucket, key, &reply)) ++failures;
                if (i % 3 == 0 && !delete_object(session, bucket, key).ok) ++failures;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // 4 * 30 = 120; the heads and deletes do not count as PutObject.
    EXPECT_EQ(lab->request_count(granary::RequestKind::PutObject), kClients * 30u);
}

TEST_P(Concurrency, StagingWhileTheApplianceGoesAway) {
    // The tape mover must end, and the appliance be destroyed, while staging
    // requests are still queued.
    for (int i = 0; i < 3; ++i) {
        // Each pass destroys the lab at the end of its body while the one-hour staging delay keeps
        // the request queued.
        Lab lab;
        Client alice = lab.alice();
        ASSERT_TRUE(put_bucket(alice, "b").ok);
        ASSERT_TRUE(put_object(alice, "b", "k", "data").ok);
        ASSERT_TRUE(lab->evict("b", "k"));
        lab->set_staging_delay(std::chrono::hours(1));
        // Starting a get job for an evicted object must still succeed.
        EXPECT_NE(start_get_job(alice, "b", {{"k", 0, 4}}), nullptr);
    }
}

OVER_BOTH_TRANSPORTS(Concurrency);
