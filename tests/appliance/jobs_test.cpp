// Bulk jobs as an attacker or a careless client sends them: limits hold before
// anything is set aside, and cancelled jobs keep nothing of their pieces.
#include <unistd.h>

#include "server_fixture.h"

using namespace appliance_test;

namespace {

constexpr uint64_t kTiB = 1ull << 40;

// The stored row of a job, in bytes (0 when there is none).
uint64_t job_row_bytes(const ServerProcess &server, const std::string &id) {
    const std::string script =
        "import sqlite3, sys\n"
        "row = sqlite3.connect(sys.argv[1]).execute("
        "'SELECT length(CAST(body AS BLOB)) FROM jobs WHERE CAST(id AS TEXT) = ?', (sys.argv[2],)).fetchone()\n"
        "print(row[0] if row else 0)\n";
    const Shell shell =
        run("/usr/bin/python3 -c " + quote(script) + " " + quote(server.data() + "/granary.db") + " " + quote(id));
    EXPECT_EQ(shell.status, 0) << shell.output;
    return shell.status == 0 ? std::strtoull(shell.output.c_str(), nullptr, 10) : UINT64_MAX;
}

ErrorResult cancel(gs3_client *client, const std::string &id) {
    gs3_request *request = gs3_init_cancel_job_granary_request(id.c_str());
    ErrorResult result = take(gs3_cancel_job_granary_request(client, request));
    gs3_request_free(request);
    return result;
}

}  // namespace

TEST(Jobs, JobsBeyondTheLimitsAreRefusedBeforeTheyCostAnything) {
    ServerProcess server({"--blob-size", "1M", "--max-job-pieces", "1000"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    Client alice(server.endpoint(), "AKALICE", "alice-secret");
    ASSERT_TRUE(put_bucket(alice, "b").ok);

    struct Case {
        const char *what;
        std::vector<std::pair<std::string, uint64_t>> sizes;
    };
    const std::vector<Case> refused = {
        {"the largest size there is", {{"k", UINT64_MAX}}},
        {"above the default 5 TiB", {{"k", 5 * kTiB + 1}}},
        {"sizes that wrap around when added", {{"a", UINT64_MAX / 2 + 1}, {"b", UINT64_MAX / 2 + 1}}},
        {"more blobs than allowed", {{"k", 1000ull << 20 | 1}}},
        {"more blobs than allowed, many small objects", {}},
    };
    for (const Case &c : refused) {
        auto sizes = c.sizes;
        if (sizes.empty())
            for (int i = 0; i < 1001; ++i) sizes.emplace_back("k" + std::to_string(i), 0);
        EXPECT_EQ(start_put_job(alice, "b", sizes), "") << c.what;
    }
    EXPECT_TRUE(active_job_ids(alice).empty());
    // Exactly at the limit is fine.
    EXPECT_NE(start_put_job(alice, "b", {{"k", 1000ull << 20}}), "");
    EXPECT_TRUE(server.running());
}

TEST(Jobs, ACancelledJobKeepsOnlyItsRecord) {
    ServerProcess server({"--blob-size", "1M"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    Client alice(server.endpoint(), "AKALICE", "alice-secret");
    ASSERT_TRUE(put_bucket(alice, "b").ok);
    const std::string id = start_put_job(alice, "b", {{"k", 100000ull << 20}});
    ASSERT_NE(id, "");
    const uint64_t live = job_row_bytes(server, id);
    ASSERT_TRUE(cancel(alice, id).ok);
    const uint64_t cancelled = job_row_bytes(server, id);
    // A hundred thousand blobs, described in a few records, then none.
    EXPECT_LT(live, 1024u);
    EXPECT_LT(cancelled, live);
}

TEST(Jobs, AbandonedJobsExpireWithTheirDataAndCancelledOnesLoseItAtOnce) {
    ServerProcess server({"--job-expiry", "2", "--blob-size", "1000"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    Client alice(server.endpoint(), "AKALICE", "alice-secret");
    ASSERT_TRUE(put_bucket(alice, "b").ok);
    const std::string data = pattern(1000);

    // Cancelled: the blob that arrived is gone as soon as the cancel is answered.
    const std::string cancelled = start_put_job(alice, "b", {{"c", 2000}});
    ASSERT_NE(cancelled, "");
    ASSERT_TRUE(put_object(alice, "b", "c", data, cancelled, 0).ok);
    ASSERT_EQ(server.object_files().size(), 1u);
    ASSERT_TRUE(cancel(alice, cancelled).ok);
    EXPECT_TRUE(server.object_files().empty());

    // Abandoned half-way: after the expiry the job, its record and its data are gone.
    const std::string abandoned = start_put_job(alice, "b", {{"a", 2000}});
    ASSERT_NE(abandoned, "");
    ASSERT_TRUE(put_object(alice, "b", "a", data, abandoned, 0).ok);
    ASSERT_EQ(server.object_files().size(), 1u);
    for (int i = 0; i < 300 && (!server.object_files().empty() || !active_job_ids(alice).empty()); ++i)
        ::usleep(100000);
    EXPECT_TRUE(server.object_files().empty());
    EXPECT_TRUE(active_job_ids(alice).empty());
    EXPECT_EQ(job_row_bytes(server, abandoned), 0u);
    EXPECT_FALSE(put_object(alice, "b", "a", data, abandoned, 1000).ok);
}
