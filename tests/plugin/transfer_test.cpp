// Uploads and downloads through bulk jobs, with small blobs so that every file
// spans several chunks.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "plugin_fixture.h"
#include "results.h"
#include "retr.h"
#include "stor.h"
#include "tgs3.h"

using granary::RequestKind;
using granary_test::CapturedTrace;
using granary_test::PluginTest;
using granary_test::ScopedEnv;
using granary_test::TransportPluginTest;
using tarvex::test::DownloadSink;
using tarvex::test::Outcome;
using tarvex::test::Pattern;
using tarvex::test::Range;
using tarvex::test::TransferResult;
using tarvex::test::TransferSettings;
using tarvex::test::UploadSource;

namespace
{

// Blobs are 64 KiB and host blocks 16 KiB, so one blob is four blocks.
constexpr uint64_t kBlob = 64 * 1024;
constexpr size_t kBlock = 16 * 1024;

// Deterministic bytes of the requested size, taken from the offset pattern starting at offset 0,
// so equal sizes give equal data on upload and when comparing a download.
std::string make_data(size_t size)
{
    return tarvex::test::pattern_bytes(tarvex::test::offset_pattern(), 0, size);
}

// The name of the put job expected for an object: "Tarvex Store " followed by the decimal value of
// tarvex_hashtable_string_hash over the key, with the same limit argument. Tests use it to look up
// that job or to create one in its place.
std::string store_job_name(const char *object)
{
    return "Tarvex Store " + std::to_string(tarvex_hashtable_string_hash(object, 2147483647));
}

}  // namespace

// Transfer tests against bucket "b" of a started session, run once per transport.
class Transfers : public TransportPluginTest
{
protected:
    // Runs before SetUp, which builds the appliance from settings_. A chunk of 256 KiB holds four
    // 64 KiB blobs, so multi-blob files cross chunk boundaries as well.
    Transfers()
    {
        settings_.blob_size = kBlob;
        settings_.chunk_size = 4 * kBlob;
    }
    // The base SetUp must come first because it creates the appliance. Polls are shortened so that
    // the timeout tests finish quickly. Every test then finds a session in session_ and an
    // existing bucket "b".
    void SetUp() override
    {
        PluginTest::SetUp();
        shorten_polls();
        session_ = start_session();
        make_bucket(session_, "b");
    }

    // Upload settings with 16 KiB blocks and `data` as the source; all other fields keep their
    // defaults, and tests change them on the returned copy.
    TransferSettings upload(const std::string &data)
    {
        TransferSettings settings;
        settings.operation.block_size = kBlock;
        settings.operation.upload = UploadSource::bytes(data);
        return settings;
    }
    // An upload (the host's recv) of `data` to `path` with the default upload settings; the result
    // is returned unchecked.
    TransferResult store(const std::string &path, const std::string &data)
    {
        return host_.recv(session_, path, upload(data));
    }
    // Download settings with 16 KiB blocks and defaults otherwise.
    TransferSettings download()
    {
        TransferSettings settings;
        settings.operation.block_size = kBlock;
        return settings;
    }
    // The object's bytes, read back through the plug-in.
    std::string fetch(const std::string &path)
    {
        // EXPECT rather than ASSERT, so the caller's comparison still runs and shows what was
        // written even if the transfer failed.
        TransferResult result = host_.send(session_, path, download());
        EXPECT_TRUE(result.outcome.ok) << result.outcome.describe();
        return result.recording.written;
    }
    // Asks the appliance through the GS3 client directly rather than the plug-in, so a failed
    // upload can be checked for leftovers. A null object means the key is absent; the object is
    // freed in both cases.
    bool exists(const char *key)
    {
        gs3_object *object = nullptr;
        EXPECT_EQ(tgs3_get_object(client(session_), "b", key, &object), TARVEX_SUCCESS);
        bool found = object != nullptr;
        tgs3_free_object(object);
        return found;
    }
    // Counts active jobs in bucket "b" with the given name and type; a null response counts as
    // zero.
    size_t active_jobs(const char *name, gs3_job_request_type type)
    {
        gs3_active_job_list_response *jobs = nullptr;
        EXPECT_EQ(tgs3_get_active_jobs(client(session_), "b", name, type, &jobs), TARVEX_SUCCESS);
        size_t count = jobs ? jobs->num_active_jobs : 0;
        gs3_active_job_list_response_free(jobs);
        return count;
    }

    // Set in SetUp and shared by every helper and test of the fixture.
    void *session_ = nullptr;
};

// ---- uploads ------------------------------------------------------------------------

TEST_P(Transfers, UploadAcrossChunksWithMarkers)
{
    // Sixteen whole blobs and 123 bytes, so the upload spans five chunks and ends in a short blob.
    std::string data = make_data(16 * kBlob + 123);
    TransferSettings settings = upload(data);
    // Checked later through stat, after the data has been read back.
    settings.operation.recv_modification_time = 1234567;
    TransferResult result = host_.recv(session_, "/b/dir/file", settings);
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();

    EXPECT_EQ(result.recording.begin_transfers.size(), 1u);
    EXPECT_EQ(result.recording.bytes_recvd_total, static_cast<tarvex_off_t>(data.size()));
    std::vector<Range> expected;
    // Expected ranges come in blob-sized pieces, not 16 KiB blocks: offsets 0, 65536, … up to 16 ×
    // 65536 = 1048576, where the last range is 123 bytes long, for 17 ranges in all.
    for (uint64_t offset = 0; offset < data.size(); offset += kBlob)
        expected.push_back({static_cast<tarvex_off_t>(offset),
                            static_cast<tarvex_off_t>(std::min<uint64_t>(kBlob, data.size() - offset))});
    EXPECT_EQ(result.recording.ranges_recvd, expected);
    // The plug-in keeps no more than four reads registered with the host at a time.
    EXPECT_LE(result.recording.max_reads_outstanding, 4);

    EXPECT_EQ(fetch("/b/dir/file"), data);
    EXPECT_EQ(host_.stat(session_, "/b/dir/file", true).entries()[0].mtime, 1234567);
    // A successful upload leaves no put job active under the object's job name.
    EXPECT_EQ(active_jobs(store_job_name("dir/file").c_str(), GS3_JOB_REQUEST_TYPE_PUT), 0u);
}

TEST_P(Transfers, EmptyUpload)
{
    TransferSettings settings = upload("");
    settings.operation.recv_modification_time = 42;
    TransferResult result = host_.recv(session_, "/b/empty", settings);
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.recording.reads_registered, 1);  // only to collect the end of the data
    // The object must exist even though no bytes were received.
    EXPECT_TRUE(exists("empty"));
    EXPECT_EQ(fetch("/b/empty"), "");
    EXPECT_EQ(host_.stat(session_, "/b/empty", true).entries()[0].mtime, 42);
}

TEST_P(Transfers, UploadOutsideABucket)
{
    // Neither the root nor a bare bucket names an object.
    for (const char *path : {"/", "/b"}) {
        TransferResult result = store(path, "x");
        EXPECT_EQ(result.outcome.message, "Can not store objects outside of a bucket") << path;
    }
    // Both are refused before any bulk put reaches the appliance.
    EXPECT_EQ(appliance_->request_count(RequestKind::StartBulkPut), 0u);
}

TEST_P(Transfers, ShortUploadFails)
{
    TransferSettings settings = upload(make_data(3 * kBlob));
    // The host announces five blobs but delivers only three, so the data ends early.
    settings.alloc_size = 5 * kBlob;
    TransferResult result = host_.recv(session_, "/b/short", settings);
    EXPECT_EQ(result.outcome.message, "Premature end of data transfer");
    // The failed upload must leave no object behind.
    EXPECT_FALSE(exists("short"));
}

TEST_P(Transfers, OversizedUploadFailsAndLeavesNoObject)
{
    struct Case {
        const char *name;
        size_t size;
        tarvex_off_t announced;
    } cases[] = {
        {"over", 10 * kBlob + 5, 4 * kBlob}, {"unannounced", 3 * kBlock, 0}, {"byte", 2 * kBlob + 1, 2 * kBlob}};
    for (const Case &c : cases) {
        TransferSettings settings = upload(make_data(c.size));
        settings.alloc_size = c.announced;
        TransferResult result = host_.recv(session_, std::string("/b/") + c.name, settings);
        EXPECT_EQ(result.outcome.message, "Received more data than the announced size") << c.name;
        EXPECT_FALSE(exists(c.name)) << c.name;
        // The next upload of the name succeeds.
        ASSERT_TRUE(store(std::string("/b/") + c.name, "fine").outcome.ok) << c.name;
        // The failure left neither an object nor a job that blocks the name.
        EXPECT_EQ(fetch(std::string("/b/") + c.name), "fine");
    }
}

TEST_P(Transfers, StaleJobIsCancelledAndExistingObjectNeedsTruncate)
{
    char *stale = nullptr;
    std::string name = store_job_name("obj");
    // A put job is created in advance under the very name the plug-in will use for "obj", with
    // size 100.
    ASSERT_EQ(tgs3_init_bulk_put(client(session_), "b", "obj", 100, name.c_str(), &stale), TARVEX_SUCCESS);
    free(stale);
    ASSERT_TRUE(store("/b/obj", "first").outcome.ok);
    // The plug-in's store cancels that stale job exactly once and then succeeds, leaving no active
    // put job of that name.
    EXPECT_EQ(appliance_->request_count(RequestKind::CancelJob), 1u);
    EXPECT_EQ(active_jobs(name.c_str(), GS3_JOB_REQUEST_TYPE_PUT), 0u);

    TransferResult again = store("/b/obj", "second");
    // Without truncate, a second store to an existing object fails with the appliance's
    // ObjectAlreadyExists error.
    EXPECT_NE(again.outcome.message.find("ObjectAlreadyExists"), std::string::npos) << again.outcome.message;

    TransferSettings settings = upload("second");
    settings.truncate = true;
    // With truncate, the existing object is replaced.
    ASSERT_TRUE(host_.recv(session_, "/b/obj", settings).outcome.ok);
    EXPECT_EQ(fetch("/b/obj"), "second");

    // Truncating a file that does not exist yet is no failure.
    settings.truncate = true;
    EXPECT_TRUE(host_.recv(session_, "/b/new", settings).outcome.ok);
}

TEST_P(Transfers, NoRoomInTheCacheTimesOut)
{
    // With no cache space, the appliance never reports room for the upload's data.
    appliance_->set_cache_capacity(0);
    TransferResult result = store("/b/full", make_data(kBlob));
    EXPECT_EQ(result.outcome.message, "Not able to allocate space before timeout.");
    // The test pins the number of ReadyChunks polls made before the timeout message at six.
    EXPECT_EQ(appliance_->request_count(RequestKind::ReadyChunks), 6u);
}

TEST_P(Transfers, FailedReadWinsOverTheAbortedPut)
{
    TransferSettings settings = upload(make_data(4 * kBlob));
    // The host's third read fails. The reported message must be that read failure, not the error
    // from the put it aborts.
    settings.operation.upload.fail_read = 3;
    TransferResult result = host_.recv(session_, "/b/broken", settings);
    EXPECT_EQ(result.outcome.message, settings.operation.upload.fail_read_message);
    EXPECT_FALSE(exists("broken"));

    TransferSettings refused = upload(make_data(kBlob));
    // Here the host refuses the second read registration instead, and its message is the one
    // reported.
    refused.operation.upload.refuse_read = 2;
    result = host_.recv(session_, "/b/refused", refused);
    EXPECT_EQ(result.outcome.message, refused.operation.upload.refuse_read_message);
}

TEST_P(Transfers, OutOfOrderBlocksWithinTheReadWindow)
{
    // Six 16 KiB blocks, all inside one blob.
    std::string data = make_data(6 * kBlock);
    TransferSettings settings = upload(data);
    // The first four blocks arrive in reverse order. That is within the default read window, so
    // they are put back in order and the data matches.
    settings.operation.upload.block_order = tarvex::test::reverse_first(4);
    ASSERT_TRUE(host_.recv(session_, "/b/shuffled", settings).outcome.ok);
    EXPECT_EQ(fetch("/b/shuffled"), data);

    // Beyond the window no block continues the stream and no read is in flight.
    settings.operation.optimal_concurrency = 2;
    // With a window of two reads, reversing five blocks means no block that continues the stream
    // arrives while reads are outstanding.
    settings.operation.upload.block_order = tarvex::test::reverse_first(5);
    TransferResult result = host_.recv(session_, "/b/stuck", settings);
    EXPECT_EQ(result.outcome.message, "Data did not arrive in order within the read window");

    settings.operation.optimal_concurrency = 0;  // taken as 1
    settings.operation.upload.block_order.clear();
    EXPECT_TRUE(host_.recv(session_, "/b/single", settings).outcome.ok);
    EXPECT_EQ(fetch("/b/single"), data);
}

TEST_P(Transfers, ManyAtOnce)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++) {
        // Six threads share one session. Each uses its own size (3 blobs plus i × 1000 bytes) and
        // a concurrency cycling through 1, 2 and 3, uploads, then downloads its object and
        // compares the bytes.
        threads.emplace_back([this, i] {
            std::string data = make_data(3 * kBlob + static_cast<size_t>(i) * 1000);
            std::string path = "/b/parallel-" + std::to_string(i);
            TransferSettings up = upload(data);
            up.operation.optimal_concurrency = 1 + i % 3;
            EXPECT_TRUE(host_.recv(session_, path, up).outcome.ok) << path;
            TransferSettings down = download();
            down.operation.optimal_concurrency = 1 + i % 3;
            TransferResult result = host_.send(session_, path, down);
            EXPECT_TRUE(result.outcome.ok) << path;
            EXPECT_EQ(result.recording.written, data) << path;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
}

TEST(StoreCallout, RequestingLineIsThrottled)
{
    // Captured at the info level, where the callout's "Requesting" lines appear.
    CapturedTrace trace(GRIDFTP_GRANARY_INFO);
    stor_info_t info{};
    tarvex_gfs_transfer_info_t transfer{};
    info.TransferInfo = &transfer;
    pthread_mutex_init(&info.Mutex, nullptr);
    pthread_cond_init(&info.Cond, nullptr);
    // An earlier failure is already stored in Result, so every callout answers with an abort. It
    // is released at the end with tarvex_error_get and tarvex_error_destroy.
    info.Result = tarvex_error_put(
        tarvex_error_construct_error(nullptr, nullptr, TARVEX_GFS_ERROR_GENERIC, "t", "t", 1, "%s", "earlier failure"));
    // A long run of equal requests, then two of other sizes.
    constexpr int run = 10000;
    // Large enough for the 2 × 10 request.
    char buffer[20];
    for (int i = 0; i < run; i++)
        EXPECT_EQ(stor_gs3_callout(buffer, 1, 10, &info), GS3_READFUNC_ABORT);
    stor_gs3_callout(buffer, 2, 10, &info);
    EXPECT_EQ(stor_gs3_callout(buffer, 0, 10, &info), GS3_READFUNC_ABORT);

    std::vector<std::string> requesting;
    for (const std::string &line : trace.lines())
        if (line.rfind("[stor_gs3_callout] Requesting", 0) == 0)
            requesting.push_back(line);
    // The run is announced at its start and then only now and again, so it does
    // not flood the trace; a request of another size is announced at once.
    ASSERT_GE(requesting.size(), 3u);
    // At least the run's first line and the two later sizes must appear. At most one line per
    // thousand repeats plus those two is allowed, which here is 12.
    EXPECT_LE(requesting.size(), 2u + run / 1000);
    EXPECT_EQ(requesting.front(), "[stor_gs3_callout] Requesting 1*10 at 0.");
    EXPECT_EQ(requesting[requesting.size() - 2], "[stor_gs3_callout] Requesting 2*10 at 0.");
    EXPECT_EQ(requesting.back(), "[stor_gs3_callout] Requesting 0*10 at 0.");

    tarvex_error_destroy(tarvex_error_get(info.Result));
    pthread_mutex_destroy(&info.Mutex);
    pthread_cond_destroy(&info.Cond);
}

TEST_P(Transfers, TracePlacement)
{
    {
        CapturedTrace trace(GRIDFTP_GRANARY_TRACE);
        // Storing to a bucket without a key fails before any state exists: one Entering line and
        // no Exiting.
        store("/b", "x");
        EXPECT_EQ(trace.lines(), std::vector<std::string>{"[stor] Entering"});  // no state, no Exiting
    }
    CapturedTrace trace(GRIDFTP_GRANARY_TRACE);
    TransferSettings settings = upload(make_data(2 * kBlock));
    // Two blocks sent against three announced, so the put fails with a premature end.
    settings.alloc_size = 3 * kBlock;
    host_.recv(session_, "/b/short", settings);
    // Workers trace after answering, so their lines are only all present once every worker has
    // ended.
    wait_for_workers();
    // Every line names a function and a step; each function entered is left
    // again, the upload's entry and the gateway's put among them, and the
    // refused put shows as an exit with an error.
    std::map<std::string, int> open_calls;
    int errors = 0;
    // A line must match completely: a bracketed lowercase function name, then one of the three
    // step words.
    const std::regex format("\\[([a-z0-9_]+)\\] (Entering|Exiting|Exiting with error)");
    for (const std::string &line : trace.lines()) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, format)) << line;
        // Each Entering adds one and each plain Exiting subtracts one for its function; error
        // exits are only counted. A function present in the map was seen at least once.
        if (match[2] == "Exiting with error")
            errors++;
        else
            open_calls[match[1]] += match[2] == "Entering" ? 1 : -1;
    }
    for (const auto &[function, open] : open_calls)
        EXPECT_EQ(open, 0) << function;
    EXPECT_TRUE(open_calls.count("stor"));
    EXPECT_TRUE(open_calls.count("tgs3_put_object_source_for_job"));
    EXPECT_GE(errors, 1);
}

TEST(StoreCallout, SourceIsTheReadyBlockAtThePutsOffsetTakenWhereItLies)
{
    struct Case {
        const char *title;
        uint64_t offset; /* the put's */
        bool failed;
        bool offered;
    };
    const Case cases[] = {
        {"the ready block at the offset", 10, false, true},
        {"no block at the offset, the data ended", 12, false, false},
        {"after a failure", 10, true, false},
    };
    // Seven letters and a terminator. The record below uses five of them starting at index 2.
    char block[8] = "abcdefg";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        stor_info_t info{};
        tarvex_gfs_transfer_info_t transfer{};
        // The announced size is larger than the block's end, so the source is not limited by it.
        transfer.alloc_size = 100;
        info.TransferInfo = &transfer;
        pthread_mutex_init(&info.Mutex, nullptr);
        pthread_cond_init(&info.Cond, nullptr);
        // In order: buffer, start within the buffer, file offset, and length, followed by the
        // owning info.
        stor_buffer_t record{block, 2, 10, 5, &info}; /* "cdefg" at offsets 10 to 14 */
        ASSERT_EQ(tarvex_list_insert(&info.ReadyBufferList, &record), 0);
        // Only a put offset equal to the block's file offset, 10, gets the block. At 12 nothing
        // lies there, and with Eof set nothing more will come.
        info.GS3Offset = c.offset;
        info.Eof = TARVEX_TRUE; /* no read is in flight or to come */
        if (c.failed)
            info.Result = results_generic_error("test", "test", __LINE__, "earlier failure");
        // A sentinel, so the test also shows that length is set to 0 when nothing is offered.
        size_t length = 99;
        const void *offered = stor_gs3_source(&info, &length);
        EXPECT_EQ(offered, c.offered ? static_cast<const void *>(block + 2) : nullptr);
        EXPECT_EQ(length, c.offered ? 5u : 0u);
        if (c.offered) {
            /* Handed back where they lie: taken as they are, and the block is free again. */
            EXPECT_EQ(stor_copy_out_buffers(&info, const_cast<void *>(offered), 10, 5), 5u);
            EXPECT_STREQ(block, "abcdefg");
            EXPECT_TRUE(tarvex_list_empty(info.ReadyBufferList));
            EXPECT_EQ(tarvex_list_size(info.FreeBufferList), 1);
        }
        results_discard(info.Result);
        tarvex_list_free(info.ReadyBufferList);
        tarvex_list_free(info.FreeBufferList);
        pthread_mutex_destroy(&info.Mutex);
        pthread_cond_destroy(&info.Cond);
    }
}

TEST(RetrieveCallout, FailureValueDiffersFromEveryCount)
{
    tarvex::test::OperationSettings settings;
    // Only the callout runs, so the operation is not expected to receive a final answer.
    settings.expect_final_answer = false;
    tarvex::test::Operation op(settings);
    retr_info_t info{};
    info.Operation = op.handle();
    info.BlockSize = 4;
    info.TransferLength = 100;
    pthread_mutex_init(&info.Mutex, nullptr);
    pthread_cond_init(&info.Cond, nullptr);
    // With a failure recorded, the callout must report failure.
    info.Result = results_generic_error("test", "test", __LINE__, "earlier failure");
    char bytes[8] = {0};
    for (size_t offered : {size_t{1}, size_t{2}, size_t{8}})
        EXPECT_NE(retr_gs3_callout(bytes, 1, offered, &info), offered) << offered;
    EXPECT_NE(retr_gs3_callout(bytes, 8, 1, &info), 8u);
    results_discard(info.Result);
    pthread_mutex_destroy(&info.Mutex);
    pthread_cond_destroy(&info.Cond);
}

// Where a get's bytes may land: right after what the block being filled holds,
// no further than the block or the range wanted; nowhere while bytes before
// the transfer's offset are skipped, after the range, or after a failure.
TEST(RetrieveCallout, LandingIsTheRestOfTheBlockWithinTheRange)
{
    struct Case {
        const char *title;
        uint64_t file_offset;
        tarvex_off_t transfer_length;
        bool failed;
        size_t capacity; /* 0: no landing */
    };
    const Case cases[] = {
        {"the rest of the block", 10, 100, false, 5}, {"the rest of the range", 10, 2, false, 2},
        {"bytes still to skip", 9, 100, false, 0},    {"the range is complete", 10, 0, false, 0},
        {"after a failure", 10, 100, true, 0},
    };
    char block[8] = {0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        retr_info_t info{};
        // An 8-byte block already holding 3 bytes leaves 5 bytes of room starting at block + 3.
        // The transfer starts at offset 10.
        info.BlockSize = sizeof block;
        info.Filling = block;
        info.Filled = 3;
        info.FileOffset = c.file_offset;
        info.TransferOffset = 10;
        info.TransferLength = c.transfer_length;
        if (c.failed)
            info.Result = results_generic_error("test", "test", __LINE__, "earlier failure");
        pthread_mutex_init(&info.Mutex, nullptr);
        // A sentinel, overwritten in every case.
        size_t capacity = 99;
        void *landing = retr_landing(&info, &capacity);
        EXPECT_EQ(capacity, c.capacity);
        EXPECT_EQ(landing, c.capacity ? static_cast<void *>(block + 3) : nullptr);
        results_discard(info.Result);
        pthread_mutex_destroy(&info.Mutex);
    }
}

// ---- downloads ----------------------------------------------------------------------

TEST_P(Transfers, DownloadPathErrors)
{
    EXPECT_EQ(host_.send(session_, "/", download()).outcome.message, "Can only retrieve objects from within buckets");
    EXPECT_EQ(host_.send(session_, "/b", download()).outcome.message, "Can only retrieve objects from within buckets");
    // A missing object still opens the transfer once before failing.
    TransferResult missing = host_.send(session_, "/b/missing", download());
    EXPECT_EQ(missing.outcome.message, "No such file or directory");
    EXPECT_EQ(missing.recording.begin_transfers.size(), 1u);
    // None of the three requests starts a bulk get.
    EXPECT_EQ(appliance_->request_count(RequestKind::StartBulkGet), 0u);
}

TEST_P(Transfers, EmptyDownloadMakesNoJob)
{
    // Stored straight through the appliance, so the plug-in's upload path plays no part.
    put_object("b", "empty", "", alice);
    TransferResult result = host_.send(session_, "/b/empty", download());
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.recording.begin_transfers.size(), 1u);
    EXPECT_TRUE(result.recording.writes.empty());
    // An empty object is answered with no writes and without any bulk get.
    EXPECT_EQ(appliance_->request_count(RequestKind::StartBulkGet), 0u);
}

TEST_P(Transfers, DownloadWritesAreGaplessAndBounded)
{
    std::string data = make_data(5 * kBlob + 777);
    ASSERT_TRUE(store("/b/big", data).outcome.ok);
    TransferSettings settings = download();
    // 10000 does not divide 65536, so blocks straddle blob boundaries.
    settings.operation.block_size = 10000;  // blobs do not divide into blocks
    settings.operation.download.give_back_delay = std::chrono::milliseconds(1);
    TransferResult result = host_.send(session_, "/b/big", settings);
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.recording.written, data);
    tarvex_off_t next = 0;
    // Each write starts where the previous one ended, holds at most one block, and was registered
    // from a thread other than the test's own; together the writes cover the whole object.
    for (const tarvex::test::WriteRecord &write : result.recording.writes) {
        EXPECT_EQ(write.offset, next);
        EXPECT_LE(write.length, 10000u);
        EXPECT_NE(write.registered_on, std::this_thread::get_id());
        next += static_cast<tarvex_off_t>(write.length);
    }
    EXPECT_EQ(next, static_cast<tarvex_off_t>(data.size()));
    EXPECT_LE(result.recording.max_writes_outstanding, 4);
}

TEST_P(Transfers, ReadRangeWithALengthNeedsNoStat)
{
    std::string data = make_data(2 * kBlob);
    ASSERT_TRUE(store("/b/ranged", data).outcome.ok);
    // Reset after the store, so only the download's requests are counted.
    appliance_->reset_request_counts();
    TransferSettings settings = download();
    settings.operation.read_length = 1000;
    TransferResult result = host_.send(session_, "/b/ranged", settings);
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.recording.written, data.substr(0, 1000));
    // With an explicit length, the size is never looked up through GetService or HeadObject.
    EXPECT_EQ(appliance_->request_count(RequestKind::GetService), 0u);
    EXPECT_EQ(appliance_->request_count(RequestKind::HeadObject), 0u);
}

TEST_P(Transfers, ChunksNeverReadyCancelTheJob)
{
    ASSERT_TRUE(store("/b/archived", make_data(kBlob)).outcome.ok);
    // Evicted data must be staged again before it can be read, and the one-hour delay keeps it
    // from ever becoming ready within the test.
    ASSERT_TRUE(appliance_->evict("b", "archived"));
    appliance_->set_staging_delay(std::chrono::hours(1));
    TransferResult result = host_.send(session_, "/b/archived", download());
    EXPECT_EQ(result.outcome.message, "Chunk not ready before timeout.");
    EXPECT_EQ(appliance_->request_count(RequestKind::CancelJob), 1u);
    // The timeout cancels the get job once and leaves no active "Tarvex Retrieve" job.
    EXPECT_EQ(active_jobs("Tarvex Retrieve", GS3_JOB_REQUEST_TYPE_GET), 0u);
}

TEST_P(Transfers, RefusedWriteAbortsTheGet)
{
    ASSERT_TRUE(store("/b/obj", make_data(3 * kBlob)).outcome.ok);
    TransferSettings settings = download();
    // The host refuses the third write registration. The outcome carries the GS3 error text, and
    // the job is cancelled.
    settings.operation.download.refuse_write = 3;
    TransferResult result = host_.send(session_, "/b/obj", settings);
    EXPECT_NE(result.outcome.message.find("A GS3 error has occurred."), std::string::npos) << result.outcome.message;
    EXPECT_EQ(appliance_->request_count(RequestKind::CancelJob), 1u);
}

// A download driven straight through the interface table, so that the test
// decides when the host gives blocks back.
class HeldDownload
{
public:
    // Starts the transfer and returns at once; the test then drives it through Op. The request
    // names a single range starting at 0 with length -1, and partial_length is -1 as well.
    HeldDownload(tarvex::test::Operation &Op, const std::string &Path, void *Session) : path_(Path)
    {
        tarvex_range_list_init(&ranges_);
        tarvex_range_list_insert(ranges_, 0, -1);
        info_.pathname = path_.data();
        info_.partial_length = -1;
        info_.range_list = ranges_;
        granary_dsi_iface.send_func(Op.handle(), &info_, Session);
    }
    ~HeldDownload()
    {
        tarvex_range_list_destroy(ranges_);
    }
    HeldDownload(const HeldDownload &) = delete;
    HeldDownload &operator=(const HeldDownload &) = delete;

private:
    // Owns the text that info_.pathname points into, so it must live as long as the transfer.
    std::string path_;
    tarvex_range_list_t *ranges_ = nullptr;
    tarvex_gfs_transfer_info_t info_{};
};

// A download whose blocks the host holds until released, failing its
// `fail_write`th write.
tarvex::test::OperationSettings held_download_settings(int concurrency, int fail_write)
{
    tarvex::test::OperationSettings settings;
    settings.block_size = kBlock;
    settings.optimal_concurrency = concurrency;
    settings.download.hold = true;
    settings.download.fail_write = fail_write;
    return settings;
}

// Four blobs with two blocks allowed out at a time, and the first write fails.
TEST_P(Transfers, BackPressureAndAFailureWhileBlocksAreOut)
{
    ASSERT_TRUE(store("/b/obj", make_data(4 * kBlob)).outcome.ok);
    tarvex::test::OperationSettings settings = held_download_settings(2, 1);
    tarvex::test::Operation op(settings);
    HeldDownload download(op, "/b/obj", session_);

    // Both blocks are with the host: the download waits for one to come back.
    ASSERT_TRUE(op.wait_until([](const tarvex::test::Recording &r) { return r.writes_held == 2; }));
    // The pause gives the plug-in time to register a third write, which it must not do while both
    // blocks are held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(op.recording().writes_registered, 2);

    // The first block comes back failed while the second is still out: the
    // answer waits for it, and names the failed write, not the get it stopped.
    op.release_writes(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After the failed first write, no answer is given while the second block is still with the
    // host.
    EXPECT_EQ(op.recording().final_answer(), nullptr);
    op.release_writes();
    tarvex::test::Answer answer = op.wait_finished();
    EXPECT_EQ(answer.outcome.message, settings.download.fail_write_message);
    EXPECT_EQ(answer.writes_outstanding, 0);
    op.close();
    // The failure cancels the appliance job exactly once.
    EXPECT_EQ(appliance_->request_count(RequestKind::CancelJob), 1u);
}

TEST_P(Transfers, LastWriteFailingLateFailsTheDownload)
{
    ASSERT_TRUE(store("/b/obj", make_data(2 * kBlock)).outcome.ok);
    // Two blocks, a concurrency of four, and the second write fails.
    tarvex::test::OperationSettings settings = held_download_settings(4, 2);
    tarvex::test::Operation op(settings);
    HeldDownload download(op, "/b/obj", session_);

    // The get is over once both blocks are out; the second fails only then.
    ASSERT_TRUE(op.wait_until([](const tarvex::test::Recording &r) { return r.writes_held == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both blocks are out, so the get has ended, but no answer is given until they come back.
    EXPECT_EQ(op.recording().final_answer(), nullptr);
    op.release_writes();
    tarvex::test::Answer answer = op.wait_finished();
    EXPECT_EQ(answer.outcome.message, settings.download.fail_write_message);
    EXPECT_EQ(answer.writes_outstanding, 0);
    // Only the first block counts as written: 16384 bytes.
    EXPECT_EQ(op.close().bytes_written, static_cast<tarvex_off_t>(kBlock));
}

TEST_P(Transfers, AWriteFailingAfterAnEarlierFailureKeepsTheFirstMessage)
{
    ASSERT_TRUE(store("/b/obj", make_data(2 * kBlock)).outcome.ok);
    tarvex::test::OperationSettings settings = held_download_settings(4, 1);
    // The second write fails too, after the first. The answer keeps the first failure's message.
    settings.download.fail_later_write = 2;
    tarvex::test::Operation op(settings);
    HeldDownload download(op, "/b/obj", session_);

    ASSERT_TRUE(op.wait_until([](const tarvex::test::Recording &r) { return r.writes_held == 2; }));
    op.release_writes(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    op.release_writes();
    tarvex::test::Answer answer = op.wait_finished();
    EXPECT_EQ(answer.outcome.message, settings.download.fail_write_message);
    EXPECT_EQ(answer.writes_outstanding, 0);
    op.close();
}

// Blobs larger than the pieces the GS3 library hands over.
class LargeBlobTransfers : public Transfers
{
protected:
    // 256 KiB blobs in 512 KiB chunks, larger than the pieces the GS3 library hands over.
    LargeBlobTransfers()
    {
        settings_.blob_size = 4 * kBlob;
        settings_.chunk_size = 8 * kBlob;
    }
};

TEST_P(LargeBlobTransfers, BlocksAreFullUnlessABlobEnds)
{
    constexpr size_t block = 100000;
    std::string data = make_data(8 * kBlob + 5000);  // two whole blobs and a short one
    ASSERT_TRUE(store("/b/big", data).outcome.ok);
    TransferSettings settings = download();
    settings.operation.block_size = block;
    TransferResult result = host_.send(session_, "/b/big", settings);
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    EXPECT_EQ(result.recording.written, data);
    std::vector<Range> writes;
    for (const tarvex::test::WriteRecord &write : result.recording.writes)
        writes.push_back({write.offset, static_cast<tarvex_off_t>(write.length)});
    const tarvex_off_t blob = 4 * kBlob;
    const tarvex_off_t rest = blob - 2 * static_cast<tarvex_off_t>(block);
    // With blocks of 100000 and 262144-byte blobs, each whole blob yields 100000, 100000 and
    // 62144. The short third blob yields a single write of 5000. A block is never filled across a
    // blob's end.
    std::vector<Range> expected = {{0, block},      {block, block},        {2 * block, rest},
                                   {blob, block},   {blob + block, block}, {blob + 2 * block, rest},
                                   {2 * blob, 5000}};
    EXPECT_EQ(writes, expected);
}

// Instantiates each fixture once per transport, as the fixture header describes.
OVER_BOTH_TRANSPORTS(Transfers);
OVER_BOTH_TRANSPORTS(LargeBlobTransfers);
