// The appliance on disk: what a restart finds, and what a crash in the middle
// of an upload leaves (nothing, or the whole object).
#include <signal.h>

#include <cstring>
#include <functional>

#include "server_fixture.h"

using namespace appliance_test;

namespace {

// A put's body that runs `at_threshold` once `threshold` bytes were handed out.
struct KillingSource {
    // The whole body, handed out in pieces as the client asks for them.
    std::string data;
    size_t threshold;
    std::function<void()> at_threshold;
    size_t position = 0;
    bool fired = false;

    // A read callback that copies up to size*count bytes from position, so a read at the end
    // returns 0 and ends the body. The hook runs once, before the copy, on the first read that
    // finds at least threshold bytes already handed out.
    static size_t read(void *buffer, size_t size, size_t count, void *user) {
        auto *s = static_cast<KillingSource *>(user);
        if (!s->fired && s->position >= s->threshold) {
            s->fired = true;
            s->at_threshold();
        }
        // For example, with 4 MiB of data, position at 4 MiB minus 1000 and a request of 64 KiB, n
        // is 1000.
        const size_t n = std::min(size * count, s->data.size() - s->position);
        std::memcpy(buffer, s->data.data() + s->position, n);
        s->position += n;
        return n;
    }
};

// Puts the source as key in bucket b, into the given job at offset when a job is given. The
// request is freed whatever the result.
ErrorResult put_killing(gs3_client *client, const std::string &key, KillingSource &source,
                        const std::optional<std::string> &job = std::nullopt, uint64_t offset = 0) {
    gs3_request *request = gs3_init_put_object_request("b", key.c_str(), source.data.size());
    if (job) {
        gs3_request_set_job(request, job->c_str());
        gs3_request_set_offset(request, offset);
    }
    ErrorResult result = take(gs3_put_object_request(client, request, &source, KillingSource::read));
    gs3_request_free(request);
    return result;
}

}  // namespace

TEST(Durability, RestartFindsObjectsJobsAndOwnersAsTheyWere) {
    // Blobs and chunks of 1024 bytes split the 3000-byte object into three blobs, the last of 952
    // bytes.
    ServerProcess server({"--blob-size", "1024", "--chunk-size", "1024"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const std::string whole = pattern(5000, 1);
    const std::string split = pattern(3000, 2);
    std::string job;
    {
        Client alice(server.endpoint(), "AKALICE", "alice-secret");
        ASSERT_TRUE(put_bucket(alice, "b").ok);
        ASSERT_TRUE(put_object(alice, "b", "whole", whole).ok);
        job = start_put_job(alice, "b", {{"split", split.size()}});
        ASSERT_FALSE(job.empty());
        // Only the first blob is written before the hard kill, so the job stays open across the
        // restart.
        ASSERT_TRUE(put_object(alice, "b", "split", split.substr(0, 1024), job, 0).ok);
    }
    // object_files(true) counts more files than object_files(), so some files were made ahead for
    // blobs not yet written.
    ASSERT_GT(server.object_files(true).size(), server.object_files().size());  // made ahead
    server.kill_hard();
    ASSERT_TRUE(server.start()) << server.stderr_text();
    // What was made ahead and never written is gone with the other unnamed files.
    EXPECT_EQ(server.object_files(true).size(), server.object_files().size());

    Client alice(server.endpoint(), "AKALICE", "alice-secret");
    Client bob(server.endpoint(), "AKBOB", "bob-secret");
    std::string data, etag;
    ASSERT_TRUE(get_object(alice, "b", "whole", data).ok);
    EXPECT_EQ(data, whole);
    ASSERT_TRUE(head_object(alice, "b", "whole", &etag).ok);
    EXPECT_EQ(etag, md5_hex(whole));
    EXPECT_EQ(list_keys(alice, "b"), std::vector<std::string>{"whole"});
    ErrorResult refused;
    list_keys(bob, "b", &refused);
    EXPECT_EQ(refused.error, "AccessDenied");

    // The job survived the restart and takes the two blobs that remain, at offsets 1024 and 2048.
    // Once the last is in, no job is active.
    EXPECT_EQ(active_job_ids(alice), std::vector<std::string>{job});
    EXPECT_TRUE(put_object(alice, "b", "split", split.substr(1024, 1024), job, 1024).ok);
    EXPECT_TRUE(put_object(alice, "b", "split", split.substr(2048), job, 2048).ok);
    ASSERT_TRUE(get_object(alice, "b", "split", data).ok);
    EXPECT_EQ(data, split);
    EXPECT_TRUE(active_job_ids(alice).empty());
    EXPECT_EQ(server.object_files().size(), 4u);  // one for "whole", three blobs of "split"
}

// SIGKILL while an upload's body is on its way, at several points of the body;
// after a restart the object is absent (or whole), no stray file is left, and
// the next upload of the same name succeeds.
TEST(Durability, KilledDuringUploadsLeavesNoPartialObject) {
    // A 4 MiB body. The kill comes 64 KiB in, half-way, 64 KiB before the end, and half-way
    // through a put into a job.
    const std::string body = pattern(4u << 20, 3);
    struct Point {
        const char *title;
        size_t threshold;
        bool in_job;
    };
    const Point points[] = {
        {"after the first piece", 64u << 10, false},
        {"half-way", body.size() / 2, false},
        {"before the last piece", body.size() - (64u << 10), false},
        {"half-way through a blob of a job", body.size() / 2, true},
    };
    for (const Point &point : points) {
        SCOPED_TRACE(point.title);
        ServerProcess server;
        ASSERT_TRUE(server.start()) << server.stderr_text();
        std::string job;
        {
            Client alice(server.endpoint(), "AKALICE", "alice-secret");
            ASSERT_TRUE(put_bucket(alice, "b").ok);
            ASSERT_TRUE(put_object(alice, "b", "kept", "small and safe").ok);
            if (point.in_job) job = start_put_job(alice, "b", {{"big", body.size()}});
            // The hook kills the server from inside the upload's read, so the put must fail and
            // the hook must have fired.
            KillingSource source{body, point.threshold, [&] { server.kill_hard(); }};
            EXPECT_FALSE(put_killing(alice, "big", source, point.in_job ? std::optional(job) : std::nullopt).ok);
            EXPECT_TRUE(source.fired);
        }
        ASSERT_TRUE(server.start()) << server.stderr_text();
        Client alice(server.endpoint(), "AKALICE", "alice-secret");
        EXPECT_EQ(list_keys(alice, "b"), std::vector<std::string>{"kept"});
        std::string data;
        EXPECT_EQ(get_object(alice, "b", "big", data).error, "NoSuchKey");
        // Only the file of kept is left: the interrupted upload leaves no stray file.
        EXPECT_EQ(server.object_files().size(), 1u);

        // The same name must upload whole after the restart, into the same job when the
        // interrupted put was in one.
        if (point.in_job) {
            EXPECT_TRUE(put_object(alice, "b", "big", body, job, 0).ok);
        } else {
            EXPECT_TRUE(put_object(alice, "b", "big", body).ok);
        }
        ASSERT_TRUE(get_object(alice, "b", "big", data).ok);
        EXPECT_TRUE(data == body);
    }
}

// A hard kill right after a put that succeeded must still leave the whole body to be read after
// the restart.
TEST(Durability, KilledRightAfterAPutKeepsTheWholeObject) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const std::string body = pattern(1u << 20, 4);
    {
        Client alice(server.endpoint(), "AKALICE", "alice-secret");
        ASSERT_TRUE(put_bucket(alice, "b").ok);
        ASSERT_TRUE(put_object(alice, "b", "k", body).ok);
    }
    server.kill_hard();
    ASSERT_TRUE(server.start()) << server.stderr_text();
    Client alice(server.endpoint(), "AKALICE", "alice-secret");
    std::string data;
    ASSERT_TRUE(get_object(alice, "b", "k", data).ok);
    EXPECT_TRUE(data == body);
}

// A keys file that others can read stops the start with a chmod 600 hint. A blob size that is not
// a number names its option, and --help exits with 0 and lists --cache-capacity.
TEST(ServerProgram, RefusesKeysOthersCanReadAndBadSettings) {
    ServerProcess exposed;
    ASSERT_EQ(::chmod(exposed.keys().c_str(), 0644), 0);
    EXPECT_FALSE(exposed.start());
    EXPECT_NE(exposed.stderr_text().find("chmod 600"), std::string::npos) << exposed.stderr_text();

    ServerProcess bad({"--blob-size", "lots"});
    EXPECT_FALSE(bad.start());
    EXPECT_NE(bad.stderr_text().find("blob-size"), std::string::npos) << bad.stderr_text();

    const Shell help = run(quote(GRANARY_APPLIANCE_BIN) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--cache-capacity"), std::string::npos);
}
