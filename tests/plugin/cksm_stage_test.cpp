// CKSM with MD5, and SITE STAGE.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "commands.h"
#include "plugin_fixture.h"
#include "tgs3.h"

using granary::RequestKind;
using granary_test::PluginTest;
using tarvex::test::CommandResult;
using tarvex::test::CommandSettings;
using tarvex::test::TransferSettings;
using tarvex::test::UploadSource;

namespace
{

// Blob size for every test here; the constructor makes each chunk two blobs.
constexpr uint64_t kBlob = 4096;

// Returns the MD5 of data as lowercase hex, two digits per byte, which is the form CKSM replies
// are compared against; the three-byte buffer holds two digits and the terminating NUL.
std::string md5_hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; i++) {
        snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

std::string stage_job_name(const char *object)
{
    // Builds the name a stage job is looked up under: the object key alone, without its bucket,
    // hashed with bound 2147483647.
    return "Tarvex Stage " + std::to_string(tarvex_hashtable_string_hash(object, 2147483647));
}

}  // namespace

class CksmStage : public PluginTest
{
protected:
    // Set in the constructor so the sizes are in place before PluginTest::SetUp runs.
    CksmStage()
    {
        settings_.blob_size = kBlob;
        settings_.chunk_size = 2 * kBlob;
    }
    // Each test starts with shortened polls, an open session and the bucket "b" that all paths
    // below use.
    void SetUp() override
    {
        PluginTest::SetUp();
        shorten_polls();
        session_ = start_session();
        make_bucket(session_, "b");
    }

    // Uploads through the plug-in, so that the object is stored in blobs.
    void upload(const std::string &path, const std::string &data)
    {
        TransferSettings settings;
        // Blocks of 1024 bytes, so a single 4096-byte blob takes four blocks.
        settings.operation.block_size = 1024;
        settings.operation.upload = UploadSource::bytes(data);
        // ASSERT_TRUE here returns only from this helper; the test itself goes on after a failed
        // upload.
        ASSERT_TRUE(host_.recv(session_, path, settings).outcome.ok);
    }
    CommandResult cksm(const std::string &path, CommandSettings settings = {})
    {
        return host_.command(session_, TARVEX_GFS_CMD_CKSM, path, settings);
    }
    CommandResult stage(const std::string &timeout, const std::string &path)
    {
        CommandSettings settings;
        // Four arguments, the fixed count SITE STAGE is registered with.
        settings.operation.command_args = {"SITE", "STAGE", timeout, path};
        return host_.command(session_, SITE_STAGE_COMMAND_ID, path, settings);
    }
    size_t active_get_jobs(const std::string &name)
    {
        gs3_active_job_list_response *jobs = nullptr;
        EXPECT_EQ(tgs3_get_active_jobs(client(session_), "b", name.c_str(), GS3_JOB_REQUEST_TYPE_GET, &jobs),
                  TARVEX_SUCCESS);
        // A null list counts as no jobs.
        size_t count = jobs ? jobs->num_active_jobs : 0;
        gs3_active_job_list_response_free(jobs);
        return count;
    }

    void *session_ = nullptr;
};

// ---- CKSM ------------------------------------------------------------------------------

TEST_F(CksmStage, ChecksumChecks)
{
    // "o" is stored directly, not through upload.
    put_object("b", "o", "data", alice);
    // Refusals: any offset other than 0 or length other than -1 is partial, and an algorithm other
    // than MD5 is refused; "/" and a bare bucket are not objects, and "MD5" in capitals gets as
    // far as that path check, so the algorithm name is matched without regard to case.
    struct Case {
        const char *path;
        tarvex_off_t offset;
        tarvex_off_t length;
        const char *alg;
        const char *message;
    } cases[] = {
        {"/b/o", 5, -1, "md5", "Partial checksums not supported"},
        {"/b/o", 0, 10, "md5", "Partial checksums not supported"},
        {"/b/o", 0, -1, "sha1", "Only MD5 checksums are supported"},
        {"/", 0, -1, "md5", "Can only checksum objects within buckets"},
        {"/b", 0, -1, "MD5", "Can only checksum objects within buckets"},
        {"/b/missing", 0, -1, "md5", "No such object"},
    };
    // Every refusal is reported from the "cksm" source and carries no reply text.
    for (const Case &c : cases) {
        CommandSettings settings;
        settings.cksm_offset = c.offset;
        settings.cksm_length = c.length;
        settings.cksm_alg = c.alg;
        CommandResult result = cksm(c.path, settings);
        EXPECT_EQ(result.outcome.message, c.message) << c.path << " " << c.alg;
        EXPECT_EQ(result.outcome.source_file, "cksm");
        EXPECT_FALSE(result.text.has_value());
    }
    CommandSettings mixed_case;
    mixed_case.cksm_alg = "Md5";
    EXPECT_EQ(cksm("/b/o", mixed_case).text, md5_hex("data"));
}

TEST_F(CksmStage, EntityTagAnswersWithoutAJob)
{
    // 4095 bytes stay inside one blob, and the checksum comes back from the entity tag with no
    // bulk get.
    std::string data(kBlob - 1, 'e');
    upload("/b/small", data);
    CommandResult result = cksm("/b/small");
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.text, md5_hex(data));
    EXPECT_EQ(appliance_->request_count(RequestKind::StartBulkGet), 0u);
}

TEST_F(CksmStage, ObjectInSeveralBlobsIsReadBack)
{
    // 5 * 4096 + 17 = 20497 bytes take six blobs; the '-' in the entity tag shows it is not a
    // plain MD5, so the checksum must be computed from data read back through one bulk get.
    std::string data = tarvex::test::pattern_bytes(tarvex::test::offset_pattern(), 0, 5 * kBlob + 17);
    upload("/b/big", data);
    gs3_object *object = nullptr;
    ASSERT_EQ(tgs3_get_object(client(session_), "b", "big", &object), TARVEX_SUCCESS);
    ASSERT_NE(object, nullptr);
    EXPECT_NE(std::string(object->e_tag->value).find('-'), std::string::npos);
    tgs3_free_object(object);

    CommandResult result = cksm("/b/big");
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.text, md5_hex(data));
    EXPECT_TRUE(result.intermediate.empty());  // update interval 0
    EXPECT_EQ(appliance_->request_count(RequestKind::StartBulkGet), 1u);
}

TEST_F(CksmStage, ProgressRepliesAtTheUpdateInterval)
{
    std::string data(6 * kBlob, 'p');
    upload("/b/slow", data + "x");  // not a single blob
    // Evicting the object makes the checksum wait for staging, which the delay stretches to 2.5 s.
    ASSERT_TRUE(appliance_->evict("b", "slow"));
    appliance_->set_staging_delay(std::chrono::milliseconds(2500));
    worker_set_poll_interval_ms(1000);  // six polls outlast the staging
    CommandSettings settings;
    // An update interval of 1 asks for progress replies while the checksum waits; each one must be
    // a byte count between 1 and the object's 24577 bytes.
    settings.operation.update_interval = 1;
    CommandResult result = cksm("/b/slow", settings);
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.text, md5_hex(data + "x"));
    ASSERT_FALSE(result.intermediate.empty());
    for (const std::string &progress : result.intermediate) {
        uint64_t bytes = std::stoull(progress);
        EXPECT_GT(bytes, 0u);
        EXPECT_LE(bytes, data.size() + 1);
    }
}

TEST_F(CksmStage, ChecksumGivesUpOnChunksThatNeverComeReady)
{
    // Three blobs, 12288 bytes, evicted with a staging delay of an hour, so no chunk ever comes
    // ready.
    upload("/b/archived", std::string(3 * kBlob, 'a'));
    ASSERT_TRUE(appliance_->evict("b", "archived"));
    appliance_->set_staging_delay(std::chrono::hours(1));
    // Counts are reset after the upload so that only the checksum's requests are counted: six
    // readiness polls, then one cancel of its job.
    appliance_->reset_request_counts();
    CommandResult result = cksm("/b/archived");
    EXPECT_EQ(result.outcome.message, "Chunk not ready before timeout.");
    EXPECT_EQ(appliance_->request_count(RequestKind::ReadyChunks), 6u);
    EXPECT_EQ(appliance_->request_count(RequestKind::CancelJob), 1u);
}

// ---- SITE STAGE --------------------------------------------------------------------------

TEST_F(CksmStage, StageReplies)
{
    // Not evicted, so "resident" is ready at once; "empty" has no data at all.
    upload("/b/resident", std::string(3 * kBlob, 'r'));
    put_object("b", "empty", "", alice);
    // Keys that sort before "dir/" hide the folder from a page of one entry.
    for (const char *key : {"dir-1", "dir.txt", "dir/inner"})
        put_object("b", key, "i", alice);
    // Timeouts 0, "10s", -5 and 2147483647 all pass for a resident object; the root, a bucket and
    // a folder known only from the key "dir/inner" answer 450 as if they were still being
    // retrieved.
    struct Case {
        const char *timeout;
        const char *path;
        const char *text;
    } cases[] = {
        {"0", "/b/resident", "250 Stage of file /b/resident succeeded.\r\n"},
        {"10s", "/b/resident", "250 Stage of file /b/resident succeeded.\r\n"},
        {"-5", "/b/resident", "250 Stage of file /b/resident succeeded.\r\n"},
        {"2147483647", "/b/resident", "250 Stage of file /b/resident succeeded.\r\n"},
        {"0", "/b/empty", "250 Stage of file /b/empty succeeded.\r\n"},
        {"0", "/", "450 /: is being retrieved from the archive...\r\n"},
        {"0", "/b", "450 /b: is being retrieved from the archive...\r\n"},
        {"0", "/b/dir", "450 /b/dir: is being retrieved from the archive...\r\n"},
    };
    for (const Case &c : cases) {
        CommandResult result = stage(c.timeout, c.path);
        ASSERT_TRUE(result.outcome.ok) << c.path << result.outcome.describe();
        EXPECT_EQ(result.text, c.text);
    }
    EXPECT_EQ(active_get_jobs(stage_job_name("resident")), 0u);  // staged: the job was cancelled

    // Refused timeouts: a word, an empty string, a number too large for 64 bits, 2147483648 just
    // above the largest accepted value, and -2147483649.
    for (const char *timeout : {"soon", "", "99999999999999999999", "2147483648", "-2147483649"})
        EXPECT_EQ(stage(timeout, "/b/resident").outcome.message, "Illegal timeout value") << timeout;
    EXPECT_EQ(stage("0", "/b/missing").outcome.message, "No such file or directory");
}

TEST_F(CksmStage, StagesOfAnArchivedObjectShareOneJob)
{
    // Two stages with timeout 0 of one evicted object both answer 450, yet the appliance sees a
    // single StartBulkGet and holds one job under the key's stage name, so the second stage finds
    // the first one's job.
    upload("/b/tape", std::string(3 * kBlob, 't'));
    ASSERT_TRUE(appliance_->evict("b", "tape"));
    appliance_->set_staging_delay(std::chrono::hours(1));
    for (int i = 0; i < 2; i++) {
        CommandResult result = stage("0", "/b/tape");
        ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
        EXPECT_EQ(result.text, "450 /b/tape: is being retrieved from the archive...\r\n");
    }
    EXPECT_EQ(appliance_->request_count(RequestKind::StartBulkGet), 1u);
    EXPECT_EQ(active_get_jobs(stage_job_name("tape")), 1u);
}

TEST_F(CksmStage, FailedReadinessCheckCancelsTheStageJob)
{
    upload("/b/tape", std::string(3 * kBlob, 't'));
    ASSERT_TRUE(appliance_->evict("b", "tape"));
    appliance_->set_staging_delay(std::chrono::hours(1));
    // One readiness check fails with HTTP 500; the stage then fails and cancels the job it
    // started, leaving none active.
    appliance_->fail_next(RequestKind::ReadyChunks, 1, 500, "InternalError");
    CommandResult result = stage("0", "/b/tape");
    EXPECT_FALSE(result.outcome.ok);
    EXPECT_EQ(appliance_->request_count(RequestKind::CancelJob), 1u);
    EXPECT_EQ(active_get_jobs(stage_job_name("tape")), 0u);
}

TEST_F(CksmStage, ArchivedObjectStagedWithinTheTimeout)
{
    upload("/b/tape", std::string(3 * kBlob, 't'));
    ASSERT_TRUE(appliance_->evict("b", "tape"));
    // Staging takes 1.5 s, within a timeout of "30", so the stage waits, answers 250, leaves the
    // object in cache and cancels its job.
    appliance_->set_staging_delay(std::chrono::milliseconds(1500));
    CommandResult result = stage("30", "/b/tape");
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.text, "250 Stage of file /b/tape succeeded.\r\n");
    EXPECT_TRUE(appliance_->in_cache("b", "tape"));
    EXPECT_EQ(active_get_jobs(stage_job_name("tape")), 0u);
}
