// The namespace: paths, the GS3 gateway with its listing cache, stat and
// listings, and the mkdir, rmdir and delete commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "cache.h"
#include "gs3_mem.h"
#include "path.h"
#include "plugin_fixture.h"
#include "stat.h"
#include "tgs3.h"

using granary::RequestKind;
using granary_test::CapturedTrace;
using granary_test::PluginTest;
using granary_test::TransportPluginTest;
using tarvex::test::CommandResult;
using tarvex::test::Outcome;
using tarvex::test::StatEntry;
using tarvex::test::StatResult;

// ---- paths -----------------------------------------------------------------------

TEST(PathSplit, Table)
{
    struct Case {
        const char *path;
        const char *bucket;
        const char *object;
    } cases[] = {
        {"/", nullptr, nullptr},
        {"//", nullptr, nullptr},
        {"///", nullptr, nullptr},
        {"/b", "b", nullptr},
        {"/b/", "b", nullptr},
        {"//b//", "b", nullptr},
        {"/bucket///", "bucket", nullptr},
        {"/b/x", "b", "x"},
        {"/b/x/y/", "b", "x/y"},
        {"/b//x///y", "b", "x/y"},
        {"/bucket/a//b/c/", "bucket", "a/b/c"},
        {"/b/./x", "b", "./x"},
        {"/b/../x", "b", "../x"},
    };
    // The path is copied so it can be checked for being unchanged after the call. bucket and
    // object start out pointing at a stack string, so a null result shows that path_split really
    // cleared them.
    for (const Case &c : cases) {
        std::string input = c.path;
        char stale[] = "stale";
        char *bucket = stale;
        char *object = stale;
        path_split(input.c_str(), &bucket, &object);
        EXPECT_EQ(input, c.path);
        EXPECT_EQ(bucket ? std::string(bucket) : "(null)", c.bucket ? c.bucket : "(null)") << c.path;
        EXPECT_EQ(object ? std::string(object) : "(null)", c.object ? c.object : "(null)") << c.path;
        // free of a null pointer does nothing, so null results need no check.
        free(bucket);
        free(object);
    }
}

// A relative path is a fault of the caller: the process stops, in every build.
TEST(PathSplitDeath, PathMustBeginWithSlash)
{
    char *bucket = nullptr;
    char *object = nullptr;
    // The empty pattern accepts any output, so only the process dying counts.
    EXPECT_DEATH(path_split("b/x", &bucket, &object), "");
}

// ---- the gateway ------------------------------------------------------------------

class Gateway : public TransportPluginTest
{
protected:
    void SetUp() override
    {
        // Each Gateway case starts with one session and an empty bucket "b".
        PluginTest::SetUp();
        session_ = start_session();
        make_bucket(session_, "b");
    }
    void *session_ = nullptr;
};

TEST_P(Gateway, ObjectLookupFindsOnlyTheExactKey)
{
    // The keys set near misses: "a1" and "ab" share a prefix with "a", "dir/x" lies under "dir",
    // and "Case" differs from "case" only in case.
    for (const char *key : {"a", "a1", "ab", "a/b", "dir/x", "Case"})
        put_object("b", key, key, alice);
    struct Case {
        const char *name;
        const char *found;
    } cases[] = {{"a", "a"}, {"dir", nullptr}, {"case", nullptr}, {"a/b", "a/b"}, {"missing", nullptr}};
    for (const Case &c : cases) {
        gs3_object *object = nullptr;
        // A lookup that finds nothing still succeeds and returns a null object. Only a failed
        // request, such as one for a missing bucket, makes the outcome fail.
        Outcome outcome = Outcome::take(tgs3_get_object(client(session_), "b", c.name, &object));
        EXPECT_TRUE(outcome.ok) << outcome.describe();
        if (c.found == nullptr) {
            EXPECT_EQ(object, nullptr) << c.name;
        } else {
            ASSERT_NE(object, nullptr) << c.name;
            EXPECT_STREQ(object->key->value, c.found);
            EXPECT_EQ(object->size, strlen(c.found));
        }
        // tgs3_free_object accepts null, which the next line checks on its own.
        tgs3_free_object(object);
    }
    tgs3_free_object(nullptr);

    gs3_object *object = nullptr;
    Outcome outcome = Outcome::take(tgs3_get_object(client(session_), "nobucket", "a", &object));
    EXPECT_NE(outcome.message.find("NoSuchBucket"), std::string::npos) << outcome.message;
    EXPECT_EQ(object, nullptr);
}

TEST_P(Gateway, ObjectLookupFollowsNextMarkers)
{
    for (int i = 0; i < 40; i++)
        put_object("b", "dir" + std::to_string(100 + i), "x", alice);
    // The counts are reset, so only the lookup's own listing requests are counted. None of the 40
    // keys equals "dir", so every page must be read by following the next markers.
    appliance_->reset_request_counts();
    gs3_object *object = nullptr;
    Outcome outcome = Outcome::take(tgs3_get_object(client(session_), "b", "dir", &object));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(appliance_->request_count(RequestKind::GetBucket), 3u);  // 16 + 16 + 8 keys
}

TEST_P(Gateway, CopyOfARecordIsIndependent)
{
    // A record with only a key and a size: the copy must hold its own key gs3_str, and every
    // absent field must stay null.
    gs3_str key{const_cast<char *>("k"), 1};
    gs3_object bare{};
    bare.key = &key;
    bare.size = 7;
    gs3_object *copy = tgs3_copy_object(&bare);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->key, &key);
    EXPECT_STREQ(copy->key->value, "k");
    EXPECT_EQ(copy->e_tag, nullptr);
    EXPECT_EQ(copy->owner, nullptr);
    EXPECT_EQ(copy->size, 7u);
    tgs3_free_object(copy);

    gs3_str etag{const_cast<char *>("e"), 1}, date{const_cast<char *>("d"), 1}, cls{const_cast<char *>("c"), 1},
        version{const_cast<char *>("v"), 1}, name{const_cast<char *>("n"), 1}, id{const_cast<char *>("i"), 1};
    gs3_user_response owner{&name, &id};
    // Every pointer field is set, so the loop can check that each copied string is a new gs3_str
    // with the same text, down to the owner's fields.
    gs3_object full{&etag, GS3_TRUE, &key, &date, &owner, 9, &cls, &version};
    copy = tgs3_copy_object(&full);
    ASSERT_NE(copy, nullptr);
    for (std::pair<gs3_str *, gs3_str *> field : {std::pair{copy->e_tag, &etag},
                                                  {copy->last_modified, &date},
                                                  {copy->storage_class, &cls},
                                                  {copy->version_id, &version},
                                                  {copy->owner->display_name, &name},
                                                  {copy->owner->id, &id}}) {
        EXPECT_NE(field.first, field.second);
        EXPECT_STREQ(field.first->value, field.second->value);
    }
    EXPECT_NE(copy->owner, &owner);
    EXPECT_EQ(copy->is_latest, GS3_TRUE);
    tgs3_free_object(copy);
}

TEST_P(Gateway, JobSearch)
{
    gs3_client *gs3 = client(session_);
    char *found = nullptr;
    Outcome none = Outcome::take(tgs3_find_job(gs3, "b", "obj", "Job", GS3_JOB_REQUEST_TYPE_PUT, &found));
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(found, nullptr);

    // A job of the same name for the same key in another bucket is made first,
    // so that only the bucket tells them apart.
    make_bucket(session_, "c");
    char *elsewhere = nullptr, *other = nullptr, *first = nullptr, *second = nullptr;
    // Two jobs named "Job" exist for "b/obj", next to decoys that differ only in bucket or key.
    ASSERT_EQ(tgs3_init_bulk_put(gs3, "c", "obj", 10, "Job", &elsewhere), TARVEX_SUCCESS);
    ASSERT_EQ(tgs3_init_bulk_put(gs3, "b", "other", 10, "Job", &other), TARVEX_SUCCESS);
    ASSERT_EQ(tgs3_init_bulk_put(gs3, "b", "obj", 10, "Job", &first), TARVEX_SUCCESS);
    ASSERT_EQ(tgs3_init_bulk_put(gs3, "b", "obj", 10, "Job", &second), TARVEX_SUCCESS);

    EXPECT_EQ(tgs3_find_job(gs3, "b", "obj", "Job", GS3_JOB_REQUEST_TYPE_PUT, &found), TARVEX_SUCCESS);
    ASSERT_NE(found, nullptr);
    // Of two matching jobs, the one made first is returned, as a heap string the caller frees.
    EXPECT_STREQ(found, first);
    free(found);

    // Another name or another request type finds nothing.
    EXPECT_EQ(tgs3_find_job(gs3, "b", "obj", "Other", GS3_JOB_REQUEST_TYPE_PUT, &found), TARVEX_SUCCESS);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(tgs3_find_job(gs3, "b", "obj", "Job", GS3_JOB_REQUEST_TYPE_GET, &found), TARVEX_SUCCESS);
    EXPECT_EQ(found, nullptr);

    // A failed job description ends the search, even with a match further on.
    appliance_->fail_next(RequestKind::DescribeJob, 1, 500, "InternalError");
    // The failure's text keeps the appliance's code word, and found stays null instead of pointing
    // at a later match.
    Outcome failed = Outcome::take(tgs3_find_job(gs3, "b", "obj", "Job", GS3_JOB_REQUEST_TYPE_PUT, &found));
    EXPECT_NE(failed.message.find("InternalError"), std::string::npos);
    EXPECT_EQ(found, nullptr);
    // Each job is cancelled so none outlives the case, and each id is freed by the caller that
    // received it.
    for (char *id : {elsewhere, other, first, second}) {
        EXPECT_EQ(tgs3_cancel_job(gs3, id), TARVEX_SUCCESS);
        free(id);
    }
    // Cancelling an id the appliance never issued fails, and the translated message carries status
    // 404.
    Outcome unknown = Outcome::take(tgs3_cancel_job(gs3, "00000000-0000-0000-0000-000000000000"));
    EXPECT_NE(unknown.message.find("HTTP Code: 404"), std::string::npos) << unknown.message;
}

TEST_P(Gateway, OnlyGetJobsAskForChunksInOrder)
{
    gs3_client *gs3 = client(session_);
    put_object("b", "obj", "data", alice);
    char *get = nullptr, *put = nullptr;
    ASSERT_EQ(tgs3_init_bulk_get(gs3, "b", "obj", 0, 4, "Job", &get), TARVEX_SUCCESS);
    ASSERT_EQ(tgs3_init_bulk_put(gs3, "b", "new", 4, "Job", &put), TARVEX_SUCCESS);
    struct Case {
        char *id;
        gs3_job_chunk_client_processing_order_guarantee order;
    } cases[] = {{get, GS3_JOB_CHUNK_CLIENT_PROCESSING_ORDER_GUARANTEE_IN_ORDER},
                 {put, GS3_JOB_CHUNK_CLIENT_PROCESSING_ORDER_GUARANTEE_NONE}};
    for (const Case &c : cases) {
        gs3_master_object_list_response *job = nullptr;
        ASSERT_EQ(tgs3_get_job(gs3, c.id, &job), TARVEX_SUCCESS);
        EXPECT_EQ(job->chunk_client_processing_order_guarantee, c.order);
        // The job answer is freed with GS3's own free before the job is cancelled and its id
        // freed.
        gs3_master_object_list_response_free(job);
        EXPECT_EQ(tgs3_cancel_job(gs3, c.id), TARVEX_SUCCESS);
        free(c.id);
    }
}

TEST(JobAnswer, WithoutAJobIdIsAFailureThatSaysSo)
{
    // There are two malformed answers: one has no job_id at all, and the other has a job_id whose
    // value is null. Both must fail with the same text and no errno, and neither may touch the
    // caller's pointer.
    gs3_str empty_id{};
    gs3_master_object_list_response no_value{};
    no_value.job_id = &empty_id;
    gs3_master_object_list_response no_id{};
    for (const gs3_master_object_list_response *answer : {&no_id, &no_value}) {
        char untouched[] = "untouched";
        char *job_id = untouched;
        Outcome outcome = Outcome::take(tgs3_take_job_id(answer, &job_id));
        EXPECT_EQ(outcome.message, "The appliance's answer to a job request had no job id");
        EXPECT_EQ(outcome.system_errno, 0);
        EXPECT_EQ(job_id, untouched);
    }
}

// An appliance that makes jobs but loses their ids in its answers.
class IdLosingAppliance final : public granary::Service
{
public:
    // Wraps a real appliance and passes every call through unchanged. Only the two bulk-job starts
    // differ: they blank the id in the answer after the job has been made.
    explicit IdLosingAppliance(std::shared_ptr<granary::Appliance> inner) : inner_(std::move(inner))
    {
    }
    using Who = granary::Credentials;
    template <class T>
    using Out = granary::Outcome<T>;
    Out<granary::ServiceListing> get_service(const Who &w) override
    {
        return inner_->get_service(w);
    }
    Out<granary::BucketListing> get_bucket(const Who &w, const std::string &b, const granary::ListQuery &q) override
    {
        return inner_->get_bucket(w, b, q);
    }
    Out<granary::Done> put_bucket(const Who &w, const std::string &b) override
    {
        return inner_->put_bucket(w, b);
    }
    Out<granary::Done> delete_bucket(const Who &w, const std::string &b, bool f) override
    {
        return inner_->delete_bucket(w, b, f);
    }
    Out<granary::ObjectHead> head_object(const Who &w, const std::string &b, const std::string &k) override
    {
        return inner_->head_object(w, b, k);
    }
    Out<granary::Done> get_object(const Who &w, const granary::GetObjectArgs &a, granary::BodySink &s) override
    {
        return inner_->get_object(w, a, s);
    }
    Out<granary::Done> put_object(const Who &w, const granary::PutObjectArgs &a, granary::BodySource &s) override
    {
        return inner_->put_object(w, a, s);
    }
    Out<granary::Done> delete_object(const Who &w, const std::string &b, const std::string &k) override
    {
        return inner_->delete_object(w, b, k);
    }
    Out<granary::Done> delete_folder(const Who &w, const std::string &b, const std::string &f) override
    {
        return inner_->delete_folder(w, b, f);
    }
    Out<granary::JobInfo> start_bulk_put(const Who &w, const granary::BulkJobArgs &a) override
    {
        return without_id(inner_->start_bulk_put(w, a));
    }
    Out<granary::JobInfo> start_bulk_get(const Who &w, const granary::BulkJobArgs &a) override
    {
        return without_id(inner_->start_bulk_get(w, a));
    }
    Out<granary::JobInfo> ready_chunks(const Who &w, const std::string &j) override
    {
        return inner_->ready_chunks(w, j);
    }
    Out<std::vector<granary::JobInfo>> active_jobs(const Who &w, const granary::ActiveJobQuery &q) override
    {
        return inner_->active_jobs(w, q);
    }
    Out<granary::JobInfo> describe_job(const Who &w, const std::string &j) override
    {
        return inner_->describe_job(w, j);
    }
    Out<granary::Done> cancel_job(const Who &w, const std::string &j) override
    {
        return inner_->cancel_job(w, j);
    }

private:
    // Clears the id whether or not the start succeeded. A job that was started stays registered in
    // inner_.
    static Out<granary::JobInfo> without_id(Out<granary::JobInfo> outcome)
    {
        outcome.value.id.clear();
        return outcome;
    }
    std::shared_ptr<granary::Appliance> inner_;
};

TEST(JobAnswer, WithoutAJobIdTheJobMadeIsCancelled)
{
    std::shared_ptr<granary::Appliance> appliance = granary::Appliance::create({});
    ASSERT_TRUE(appliance->add_user("alice", "AKALICE", "alice-secret"));
    auto losing = std::make_shared<IdLosingAppliance>(appliance);
    // Resolves "id-losing" to the wrapper and every other name to a registered appliance. The
    // resolver is set back at the end, so later cases resolve names as usual.
    gs3::set_mem_resolver([losing](const std::string &name) -> std::shared_ptr<granary::Service> {
        if (name == "id-losing")
            return losing;
        return granary::find_appliance(name);
    });
    gs3_creds *creds = gs3_create_creds("AKALICE", "alice-secret");
    gs3_client *gs3 = gs3_create_client("mem://id-losing", creds);
    const granary::Credentials alice{"AKALICE", "alice-secret", {}};
    ASSERT_TRUE(appliance->put_bucket(alice, "b").ok());
    // An empty object "obj" gives the get job something to read.
    ASSERT_EQ(tgs3_put_object_for_job(gs3, "b", "obj", nullptr, 0, 0, nullptr, nullptr, nullptr), TARVEX_SUCCESS);
    const std::string cancelled =
        "The appliance's answer to a job request had no job id; the job it made was cancelled";
    // For both kinds of job, the plug-in must cancel the job it cannot name, so no active job is
    // left after either one.
    for (bool put : {false, true}) {
        SCOPED_TRACE(put ? "put" : "get");
        char *job_id = nullptr;
        Outcome outcome = Outcome::take(put ? tgs3_init_bulk_put(gs3, "b", "new", 4, "Tarvex Store", &job_id)
                                            : tgs3_init_bulk_get(gs3, "b", "obj", 0, 0, "Tarvex Retrieve", &job_id));
        EXPECT_EQ(outcome.message, cancelled);
        EXPECT_EQ(job_id, nullptr);
        EXPECT_TRUE(appliance->active_jobs(alice, {}).value.empty());
    }

    // Another session's job of the same name on the same object is left alone, and so is the orphan.
    char *other = nullptr;
    // A job with the same name on the same object is made directly, so the plug-in cannot tell
    // which job is its own. It cancels neither and says so, which leaves two active jobs.
    ASSERT_TRUE(appliance->start_bulk_get(alice, {"b", {{"obj", 0, 0}}, "Tarvex Retrieve", {}}).ok());
    Outcome outcome = Outcome::take(tgs3_init_bulk_get(gs3, "b", "obj", 0, 0, "Tarvex Retrieve", &other));
    EXPECT_NE(outcome.message.find("none was cancelled"), std::string::npos) << outcome.message;
    EXPECT_EQ(appliance->active_jobs(alice, {}).value.size(), 2u);

    gs3_client_free(gs3);
    gs3_creds_free(creds);
    gs3::set_mem_resolver(
        [](const std::string &name) -> std::shared_ptr<granary::Service> { return granary::find_appliance(name); });
}

TEST_P(Gateway, ModificationTimeEntry)
{
    gs3_client *gs3 = client(session_);
    // The fourth argument is the modification-time text that tgs3_get_modtime reads back below.
    ASSERT_EQ(tgs3_put_object_for_job(gs3, "b", "with", "42", 0, 0, nullptr, nullptr, nullptr), TARVEX_SUCCESS);
    ASSERT_EQ(tgs3_put_object_for_job(gs3, "b", "letters", "abc", 0, 0, nullptr, nullptr, nullptr), TARVEX_SUCCESS);
    ASSERT_EQ(tgs3_put_object_for_job(gs3, "b", "negative", "-7", 0, 0, nullptr, nullptr, nullptr), TARVEX_SUCCESS);
    ASSERT_EQ(tgs3_put_object_for_job(gs3, "b", "without", nullptr, 0, 0, nullptr, nullptr, nullptr), TARVEX_SUCCESS);
    // Chunk puts follow at most one redirect (see ChunkPut), yet after four puts the client's own
    // limit must read 5 again.
    EXPECT_EQ(gs3->num_redirects, 5u);

    // A raw put stores the time entry twice. Such an entry reads as 0, as does a text that is no
    // number ("letters") or no entry at all, while "-7" is kept as it is.
    gs3_request *request = gs3_init_put_object_request("b", "two", 0);
    gs3_request_set_metadata(request, "tarvex-modtime", "1");
    gs3_request_set_metadata(request, "tarvex-modtime", "2");
    gs3_error *error = gs3_put_object_request(gs3, request, nullptr, nullptr);
    ASSERT_EQ(error, nullptr);
    gs3_request_free(request);

    struct Case {
        const char *key;
        time_t modtime;
    } cases[] = {{"with", 42}, {"letters", 0}, {"negative", -7}, {"without", 0}, {"two", 0}};
    for (const Case &c : cases) {
        // modtime starts at 99, so every case must overwrite it. A missing object fails and still
        // sets it to 0.
        time_t modtime = 99;
        EXPECT_EQ(tgs3_get_modtime(gs3, "b", c.key, &modtime), TARVEX_SUCCESS);
        EXPECT_EQ(modtime, c.modtime) << c.key;
    }
    time_t modtime = 99;
    Outcome missing = Outcome::take(tgs3_get_modtime(gs3, "b", "missing", &modtime));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(modtime, 0);
}

TEST_P(Gateway, RedirectLimitRestoredAfterAFailedPut)
{
    gs3_client *gs3 = client(session_);
    // The put fails because the bucket is missing, and the limit must be restored on that path
    // too.
    Outcome outcome =
        Outcome::take(tgs3_put_object_for_job(gs3, "nobucket", "o", nullptr, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(gs3->num_redirects, 5u);
}

TEST_P(Gateway, EveryFailureIsTranslated)
{
    appliance_->fail_next(RequestKind::PutBucket, 1, 503, "SlowDown", "Please slow down");
    Outcome outcome = Outcome::take(tgs3_put_bucket(client(session_), "c"));
    // rfind from position 0 returns 0 only when friendly begins with the prefix.
    EXPECT_EQ(outcome.friendly.rfind("A GS3 error has occurred. ", 0), 0u) << outcome.friendly;
    EXPECT_NE(outcome.message.find("Response->Error Code: SlowDown Response->HTTP Code: 503 "
                                   "Response->Message: Please slow down"),
              std::string::npos)
        << outcome.message;
}

// ---- the listing cache ------------------------------------------------------------------

class ListingCache : public Gateway
{
protected:
    // Lists bucket "b" with delimiter "/" and no marker. Only the key limit, prefix and session
    // vary, and the saved trace line shows the bucket, delimiter, prefix, marker and limit
    // together.
    tarvex_result_t list(gs3_list_bucket_result_response **page, uint32_t max_keys = 0, const char *prefix = nullptr,
                         void *session = nullptr)
    {
        return tgs3_get_bucket(client(session ? session : session_), "b", page, "/", prefix, nullptr, max_keys);
    }
    uint64_t fetches()
    {
        return appliance_->request_count(RequestKind::GetBucket);
    }
};

TEST_P(ListingCache, HitsSharePagesAndStayCachedWhenIdle)
{
    put_object("b", "k", "v", alice);
    // Captures the cache's trace lines, so the order of save, lookups and releases can be checked.
    CapturedTrace trace(GRIDFTP_GRANARY_CACHE);
    gs3_list_bucket_result_response *first = nullptr, *second = nullptr, *third = nullptr;
    ASSERT_EQ(list(&first), TARVEX_SUCCESS);
    uint64_t after_first = fetches();
    ASSERT_EQ(list(&second), TARVEX_SUCCESS);
    // A hit hands out the same page pointer, and each holder frees its own reference.
    EXPECT_EQ(first, second);
    EXPECT_EQ(fetches(), after_first);
    tgs3_list_bucket_result_response_free(first);
    tgs3_list_bucket_result_response_free(second);
    ASSERT_EQ(list(&third), TARVEX_SUCCESS);  // idle, still cached
    EXPECT_EQ(third, first);
    EXPECT_EQ(fetches(), after_first);
    tgs3_list_bucket_result_response_free(third);

    std::vector<std::string> lines = trace.lines();
    // There are six lines: a save, a lookup, two releases, a lookup and a last release from
    // freeing third, whose text is not checked.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("\\[CACHE\\] Cache save \\([0-9]+ bytes\\)\\. Bucket=b Delimiter=/ Prefix=\\(null\\) "
                             "Marker=\\(null\\) Maxkeys=0")))
        << lines[0];
    EXPECT_EQ(lines[1], "[CACHE] Cache lookup (HIT)");
    EXPECT_EQ(lines[2], "[CACHE] Cache release (HIT)");
    EXPECT_EQ(lines[3], "[CACHE] Cache release (HIT)");
    EXPECT_EQ(lines[4], "[CACHE] Cache lookup (HIT)");
}

TEST_P(ListingCache, OtherKeysMiss)
{
    gs3_list_bucket_result_response *page = nullptr;
    ASSERT_EQ(list(&page, 0, nullptr), TARVEX_SUCCESS);
    tgs3_list_bucket_result_response_free(page);
    uint64_t base = fetches();
    // Each of the three calls differs from the cached query in one part only, first the key limit,
    // then an empty prefix instead of none, then a marker. Each must fetch, which makes base + 3.
    ASSERT_EQ(list(&page, 10, nullptr), TARVEX_SUCCESS);  // another key limit
    tgs3_list_bucket_result_response_free(page);
    ASSERT_EQ(list(&page, 10, ""), TARVEX_SUCCESS);  // an empty prefix is not a missing one
    tgs3_list_bucket_result_response_free(page);
    ASSERT_EQ(tgs3_get_bucket(client(session_), "b", &page, "/", "", "m", 10), TARVEX_SUCCESS);  // a marker
    tgs3_list_bucket_result_response_free(page);
    EXPECT_EQ(fetches(), base + 3);
}

TEST_P(ListingCache, ReplacedPagesAreFreedByTheirLastReader)
{
    CapturedTrace trace(GRIDFTP_GRANARY_CACHE);
    gs3_list_bucket_result_response *held = nullptr, *also_held = nullptr, *other = nullptr, *idle = nullptr;
    // held and also_held share one page with limit 1. The limit-2 listing replaces that page in
    // the cache while both still hold it, so the page must be freed only by its last reader.
    ASSERT_EQ(list(&held, 1), TARVEX_SUCCESS);
    ASSERT_EQ(list(&also_held, 1), TARVEX_SUCCESS);
    ASSERT_EQ(list(&other, 2), TARVEX_SUCCESS);  // the held page leaves the cache
    tgs3_list_bucket_result_response_free(held);
    tgs3_list_bucket_result_response_free(also_held);  // frees it: AddressSanitizer sees a double free or a leak
    tgs3_list_bucket_result_response_free(other);
    ASSERT_EQ(list(&idle, 3), TARVEX_SUCCESS);  // the idle page is freed by the store
    tgs3_list_bucket_result_response_free(idle);
    std::vector<std::string> lines = trace.lines();
    // The two MISS releases come from held and also_held, which free a page no longer cached.
    // other and idle are freed while still cached.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[CACHE] Cache release (MISS)"), 2) << trace.text();
}

TEST_P(ListingCache, FailedFetchKeepsTheEntry)
{
    gs3_list_bucket_result_response *page = nullptr;
    ASSERT_EQ(list(&page, 5), TARVEX_SUCCESS);
    tgs3_list_bucket_result_response_free(page);
    // A failed fetch for limit 6 returns null and must not evict the cached limit-5 page, which
    // the next call serves without a fetch.
    appliance_->fail_next(RequestKind::GetBucket, 1, 500, "InternalError");
    EXPECT_FALSE(Outcome::take(list(&page, 6)).ok);
    EXPECT_EQ(page, nullptr);
    uint64_t base = fetches();
    ASSERT_EQ(list(&page, 5), TARVEX_SUCCESS);
    EXPECT_EQ(fetches(), base);
    tgs3_list_bucket_result_response_free(page);
}

TEST_P(ListingCache, NeverServesOneUsersPageToAnother)
{
    gs3_list_bucket_result_response *page = nullptr;
    ASSERT_EQ(list(&page), TARVEX_SUCCESS);
    tgs3_list_bucket_result_response_free(page);
    void *bob_session = start_session("bob");
    // The query matches the cached page, but the second user has no access, so the request must
    // reach the appliance and be denied instead of being served from the cache.
    Outcome denied = Outcome::take(list(&page, 0, nullptr, bob_session));
    EXPECT_NE(denied.message.find("AccessDenied"), std::string::npos) << denied.message;
    EXPECT_EQ(page, nullptr);
}

TEST_P(ListingCache, NeverServesOneAppliancesPageForAnother)
{
    // A second appliance with the same user and the same bucket name.
    std::shared_ptr<granary::Appliance> other = granary::Appliance::create(settings_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->add_user(alice.name, alice.access_id, alice.secret_key));
    const std::string other_name = appliance_name_ + "-other";
    ASSERT_TRUE(granary::register_appliance(other_name, other));
    gs3_creds *creds = gs3_create_creds(alice.access_id.c_str(), alice.secret_key.c_str());
    gs3_client *gs3 = gs3_create_client(("mem://" + other_name).c_str(), creds);
    ASSERT_EQ(tgs3_put_bucket(gs3, "b"), TARVEX_SUCCESS);
    ASSERT_EQ(tgs3_put_object_for_job(gs3, "b", "elsewhere", nullptr, 0, 0, nullptr, nullptr, nullptr), TARVEX_SUCCESS);

    gs3_list_bucket_result_response *page = nullptr;
    ASSERT_EQ(list(&page), TARVEX_SUCCESS);
    tgs3_list_bucket_result_response_free(page);
    // The same user, bucket and query against the second appliance must list that appliance's one
    // object, not the first appliance's cached page.
    ASSERT_EQ(tgs3_get_bucket(gs3, "b", &page, "/", nullptr, nullptr, 0), TARVEX_SUCCESS);
    ASSERT_EQ(page->num_objects, 1u);
    EXPECT_STREQ(gs3_str_value(page->objects[0]->key), "elsewhere");
    tgs3_list_bucket_result_response_free(page);

    gs3_client_free(gs3);
    gs3_creds_free(creds);
    granary::unregister_appliance(other_name);
}

TEST_P(ListingCache, ChangesDropTheCachedPage)
{
    put_object("b", "old", "x", alice);
    // Lists "/b" through the host's stat and returns the names in the order the plug-in sends
    // them, "." and ".." first.
    auto names = [&] {
        StatResult result = host_.stat(session_, "/b", false);
        std::vector<std::string> listed;
        for (const StatEntry &entry : result.entries())
            listed.push_back(entry.name);
        return listed;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(names(), (Names{".", "..", "old"}));
    // Each change made through the host (MKD, DELE, RMD of a folder, then of the bucket) must drop
    // the cached listing, since the next listing shows it at once.
    ASSERT_TRUE(host_.command(session_, TARVEX_GFS_CMD_MKD, "/b/dir").outcome.ok);
    EXPECT_EQ(names(), (Names{".", "..", "old", "dir"}));
    ASSERT_TRUE(host_.command(session_, TARVEX_GFS_CMD_DELE, "/b/old").outcome.ok);
    EXPECT_EQ(names(), (Names{".", "..", "dir"}));
    ASSERT_TRUE(host_.command(session_, TARVEX_GFS_CMD_RMD, "/b/dir").outcome.ok);
    EXPECT_EQ(names(), (Names{".", ".."}));
    ASSERT_TRUE(host_.command(session_, TARVEX_GFS_CMD_RMD, "/b").outcome.ok);
    EXPECT_FALSE(host_.stat(session_, "/b", false).outcome().ok);
    // A bucket removed and made again lists as empty, so nothing from its earlier life survives in
    // the cache.
    ASSERT_TRUE(host_.command(session_, TARVEX_GFS_CMD_MKD, "/b").outcome.ok);
    EXPECT_EQ(names(), (Names{".", ".."}));
}

namespace
{

// A GS3 log hook that holds the first request it sees until released: the
// request has been answered but the gateway has not yet cached the answer.
struct Gate {
    // The mutex guards all three flags and changed signals in both directions. armed lets only the
    // first call hold, entered tells the test the hook is holding, and open releases it.
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = true;
    bool entered = false;
    bool open = false;
};

void hold_first_request(const char * /*message*/, void *user_data)
{
    Gate *gate = static_cast<Gate *>(user_data);
    std::unique_lock<std::mutex> lock(gate->mutex);
    if (!gate->armed)
        return;
    gate->armed = false;
    gate->entered = true;
    gate->changed.notify_all();
    // Waits with the lock released until open is set. The predicate guards against spurious
    // wake-ups.
    gate->changed.wait(lock, [gate] { return gate->open; });
}

}  // namespace

TEST_P(ListingCache, APageFetchedAcrossAChangeIsNotServedAfterIt)
{
    put_object("b", "old", "x", alice);
    // A second session for the same user has a client without the hook, so its delete is never
    // held.
    void *other = start_session("alice");
    Gate gate;
    // The hook is registered at trace level on the lister's client only, so it fires during the
    // listing request.
    gs3_client_register_logging(client(session_), GS3_TRACE, hold_first_request, &gate);
    std::thread lister([&] {
        gs3_list_bucket_result_response *page = nullptr;
        EXPECT_EQ(list(&page), TARVEX_SUCCESS);
        EXPECT_EQ(page->num_objects, 1u);  // taken before the delete
        tgs3_list_bucket_result_response_free(page);
    });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.entered; });
    }
    // The delete runs while the lister's answer is held, before that answer can be cached.
    ASSERT_EQ(tgs3_delete_object(client(other), "b", "old"), TARVEX_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    lister.join();

    gs3_list_bucket_result_response *page = nullptr;
    // The page fetched before the delete must not be served afterwards, so the other session's
    // listing shows no objects.
    ASSERT_EQ(list(&page, 0, nullptr, other), TARVEX_SUCCESS);
    EXPECT_EQ(page->num_objects, 0u);
    tgs3_list_bucket_result_response_free(page);
}

TEST_P(ListingCache, PagesExpire)
{
    gs3_list_bucket_result_response *page = nullptr;
    ASSERT_EQ(list(&page), TARVEX_SUCCESS);
    tgs3_list_bucket_result_response_free(page);
    uint64_t base = fetches();
    // Sleeps one TTL plus 200 ms so the entry has surely expired, which makes this case last at
    // least CACHE_TTL_SECONDS.
    std::this_thread::sleep_for(std::chrono::milliseconds(CACHE_TTL_SECONDS * 1000 + 200));
    ASSERT_EQ(list(&page), TARVEX_SUCCESS);
    tgs3_list_bucket_result_response_free(page);
    EXPECT_EQ(fetches(), base + 1);
}

// ---- stat and listings -------------------------------------------------------------------

class Listing : public Gateway
{
protected:
    std::vector<std::string> names(const StatResult &result)
    {
        std::vector<std::string> names;
        for (const StatEntry &entry : result.entries())
            names.push_back(entry.name);
        return names;
    }
};

TEST_P(Listing, RootListsTheBuckets)
{
    make_bucket(session_, "c");
    // With the last argument true, a stat returns one entry for the path itself, and with false it
    // lists the contents.
    StatResult root = host_.stat(session_, "/", true);
    ASSERT_TRUE(root.outcome().ok);
    ASSERT_EQ(root.replies.size(), 1u);
    std::vector<StatEntry> entries = root.entries();
    ASSERT_EQ(entries.size(), 1u);
    const StatEntry &entry = entries[0];
    EXPECT_EQ(entry.name, "/");
    EXPECT_EQ(entry.mode, 0x41C0);
    EXPECT_EQ(entry.nlink, 4);
    EXPECT_EQ(entry.size, 1024);
    EXPECT_EQ(entry.mtime, -1);

    StatResult listing = host_.stat(session_, "/", false);
    EXPECT_EQ(names(listing), (std::vector<std::string>{".", "..", "b", "c"}));
    EXPECT_EQ(listing.entries()[0].nlink, 4);
    // A bucket entry in the listing has link count 2, while the root has 4.
    EXPECT_EQ(listing.entries()[2].nlink, 2);
    EXPECT_EQ(listing.entries()[2].ino, 0xDEADBEEFu);

    // A user with no buckets still gets one reply, holding only "." and "..".
    void *bob_session = start_session("bob");
    StatResult empty = host_.stat(bob_session, "/", false);
    ASSERT_EQ(empty.replies.size(), 1u);
    EXPECT_EQ(names(empty), (std::vector<std::string>{".", ".."}));
}

TEST_P(Listing, RootIsBatched)
{
    void *bob_session = start_session("bob");
    // 1500 buckets plus "." and ".." make 1502 entries, sent as a non-final reply of 1000 and a
    // final one of 502. Sorting and std::unique then show that no name repeats across the batch
    // boundary.
    for (int i = 0; i < 1500; i++)
        make_bucket(bob_session, "bucket-" + std::to_string(10000 + i));
    StatResult listing = host_.stat(bob_session, "/", false);
    ASSERT_EQ(listing.replies.size(), 2u);
    EXPECT_FALSE(listing.replies[0].final);
    EXPECT_EQ(listing.replies[0].entries.size(), 1000u);
    EXPECT_TRUE(listing.replies[1].final);
    EXPECT_EQ(listing.replies[1].entries.size(), 502u);
    std::vector<std::string> all = names(listing);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

TEST_P(Listing, BucketsAreBatched)
{
    struct Case {
        int objects;
        std::vector<size_t> replies;
    } cases[] = {{0, {2}}, {998, {1000, 0}}, {1500, {1000, 502}}};
    int bucket = 0;
    for (const Case &c : cases) {
        std::string name = "batch" + std::to_string(bucket++);
        make_bucket(session_, name);
        for (int i = 0; i < c.objects; i++)
            put_object(name, "o" + std::to_string(100000 + i), "", alice);
        StatResult listing = host_.stat(session_, "/" + name, false);
        ASSERT_EQ(listing.replies.size(), c.replies.size()) << c.objects;
        for (size_t i = 0; i < c.replies.size(); i++) {
            EXPECT_EQ(listing.replies[i].entries.size(), c.replies[i]) << c.objects;
            EXPECT_EQ(listing.replies[i].final, i + 1 == c.replies.size());
        }
        EXPECT_TRUE(listing.outcome().ok);
    }
}

TEST_P(Listing, FoldersAndObjects)
{
    // "f/" is a folder marker, "f/sub/x" makes "sub" a folder without a marker, and "x" is both an
    // object and the prefix of "x/y".
    for (const char *key : {"f/", "f/a", "f/sub/x", "top", "x", "x/y"})
        put_object("b", key, "data", alice);
    StatResult folder = host_.stat(session_, "/b/f", false);
    ASSERT_TRUE(folder.outcome().ok) << folder.outcome().describe();
    std::vector<StatEntry> entries = folder.entries();
    // Inside "f", "a" is an object and "sub" a folder, and the marker "f/" itself is not listed.
    ASSERT_EQ(names(folder), (std::vector<std::string>{".", "..", "a", "sub"}));
    EXPECT_EQ(entries[2].mode, 0x81C0);
    EXPECT_EQ(entries[2].size, 4);
    EXPECT_EQ(entries[2].mtime, -1);
    EXPECT_EQ(entries[3].mode, 0x41C0);
    EXPECT_EQ(entries[3].size, 1024);

    // At bucket level the objects come first and then the folders, so "x" appears twice, once as
    // the object and once as the folder.
    EXPECT_EQ(names(host_.stat(session_, "/b", false)), (std::vector<std::string>{".", "..", "top", "x", "f", "x"}));

    // An object and a folder of the same name: the object wins.
    StatResult both = host_.stat(session_, "/b/x", true);
    ASSERT_EQ(both.entries().size(), 1u);
    EXPECT_EQ(both.entries()[0].mode, 0x81C0);
    // A folder that exists only as a key prefix still stats as a folder, with link count 2.
    StatResult dir = host_.stat(session_, "/b/f/sub", true);
    ASSERT_EQ(dir.entries().size(), 1u);
    EXPECT_EQ(dir.entries()[0].name, "sub");
    EXPECT_EQ(dir.entries()[0].mode, 0x41C0);
    EXPECT_EQ(dir.entries()[0].nlink, 2);
}

TEST_P(Listing, FolderFoundWhateverSortsBeforeIt)
{
    // "name-1" and "name.txt" sort before "name/" because '-' and '.' come before '/' in byte
    // order, so the folder check must look past them.
    for (const char *key : {"name-1", "name.txt", "name/inner"})
        put_object("b", key, "d", alice);
    StatResult stat = host_.stat(session_, "/b/name", true);
    ASSERT_TRUE(stat.outcome().ok) << stat.outcome().describe();
    EXPECT_EQ(stat.entries()[0].mode, 0x41C0);
    EXPECT_EQ(names(host_.stat(session_, "/b/name", false)), (std::vector<std::string>{".", "..", "inner"}));
}

TEST_P(Listing, TimesOfSingleEntries)
{
    // The text passed as the modification time is read back as the entry's mtime.
    ASSERT_EQ(tgs3_put_object_for_job(client(session_), "b", "stamped", "1700000000", 0, 0, nullptr, nullptr, nullptr),
              TARVEX_SUCCESS);
    put_object("b", "plain", "abc", alice);
    EXPECT_EQ(host_.stat(session_, "/b/stamped", true).entries()[0].mtime, 1700000000);

    StatResult plain = host_.stat(session_, "/b/plain", true);
    ASSERT_EQ(plain.entries().size(), 1u);
    // An object with no stored time gets one near the current time. 120 seconds of slack allow for
    // a slow run, and atime equals mtime.
    time_t now = time(nullptr);
    EXPECT_NEAR(static_cast<double>(plain.entries()[0].mtime), static_cast<double>(now), 120.0);
    EXPECT_EQ(plain.entries()[0].atime, plain.entries()[0].mtime);
    EXPECT_EQ(plain.entries()[0].size, 3);

    StatResult bucket = host_.stat(session_, "/b", true);
    ASSERT_EQ(bucket.entries().size(), 1u);
    EXPECT_EQ(bucket.entries()[0].name, "b");
    EXPECT_NEAR(static_cast<double>(bucket.entries()[0].mtime), static_cast<double>(now), 120.0);
}

TEST_P(Listing, Missing)
{
    // Single-entry stats of a missing bucket, object or deeper path all give the plain errno text
    // as both message and friendly text.
    for (const char *path : {"/nobucket", "/b/missing", "/b/missing/deeper"}) {
        StatResult result = host_.stat(session_, path, true);
        EXPECT_EQ(result.outcome().message, "No such file or directory") << path;
        EXPECT_EQ(result.outcome().friendly, "No such file or directory") << path;
    }
    // A listing of a missing bucket still sends one reply with "." and "..", while the outcome
    // carries the appliance's NoSuchBucket.
    StatResult unknown = host_.stat(session_, "/nobucket", false);
    EXPECT_NE(unknown.outcome().message.find("NoSuchBucket"), std::string::npos);
    ASSERT_EQ(unknown.replies.size(), 1u);
    EXPECT_EQ(names(unknown), (std::vector<std::string>{".", ".."}));
}

TEST(TimeStamp, Conversion)
{
    time_t t = 1;
    // The fraction of a second is required and dropped, so ".5" still gives whole seconds. A stamp
    // without it fails with "Invalid time string" and sets the output to 0.
    EXPECT_EQ(convert_time_stamp("2026-12-12T15:24:06.000Z", &t), TARVEX_SUCCESS);
    EXPECT_EQ(t, 1797089046);
    EXPECT_EQ(convert_time_stamp("1970-01-01T00:00:00.5", &t), TARVEX_SUCCESS);
    EXPECT_EQ(t, 0);
    Outcome bad = Outcome::take(convert_time_stamp("2026-12-12T15:24:06Z", &t));
    EXPECT_EQ(bad.message, "Invalid time string");
    EXPECT_EQ(bad.friendly, "Invalid time string");
    EXPECT_EQ(t, 0);
}

// ---- commands -----------------------------------------------------------------------------

class Commands : public Gateway
{
protected:
    // Lists without a delimiter, so nested keys show as well. A failed listing returns the single
    // name "(no bucket)".
    std::vector<std::string> keys(const std::string &bucket)
    {
        gs3_list_bucket_result_response *page = nullptr;
        std::vector<std::string> keys;
        if (tgs3_get_bucket(client(session_), bucket.c_str(), &page, nullptr, nullptr, nullptr, 0) != TARVEX_SUCCESS)
            return {"(no bucket)"};
        for (size_t i = 0; i < page->num_objects; i++)
            keys.push_back(page->objects[i]->key->value);
        tgs3_list_bucket_result_response_free(page);
        return keys;
    }
    Outcome run(int code, const std::string &path)
    {
        return host_.command(session_, code, path).outcome;
    }
};

TEST_P(Commands, RootAndBucketRefusals)
{
    struct Case {
        int code;
        const char *path;
        const char *message;
    } cases[] = {
        {TARVEX_GFS_CMD_MKD, "/", "System error in mkdir(): File exists"},
        {TARVEX_GFS_CMD_RMD, "//", "System error in rmdir(): Operation not permitted"},
        {TARVEX_GFS_CMD_DELE, "/", "System error in unlink(): Is a directory"},
        {TARVEX_GFS_CMD_DELE, "/b", "System error in unlink(): Is a directory"},
        {5, "/b", "Not Supported"},
        {9, "/b", "Not Supported"},
    };
    // Each refusal must produce neither a success nor any text reply.
    for (const Case &c : cases) {
        CommandResult result = host_.command(session_, c.code, c.path);
        EXPECT_EQ(result.outcome.message, c.message) << c.code << " " << c.path;
        EXPECT_FALSE(result.text.has_value());
    }
    // None of the refused commands created a key in "b".
    EXPECT_EQ(keys("b"), std::vector<std::string>{});
}

TEST_P(Commands, MakeRemoveDelete)
{
    // MKD stores a folder as a key ending in "/". Doubled slashes collapse, so "/b//z/" gives
    // "z/".
    EXPECT_TRUE(run(TARVEX_GFS_CMD_MKD, "/b/x/y").ok);
    EXPECT_TRUE(run(TARVEX_GFS_CMD_MKD, "/b//z/").ok);
    EXPECT_EQ(keys("b"), (std::vector<std::string>{"x/y/", "z/"}));
    time_t folder_time = 99;
    EXPECT_EQ(tgs3_get_modtime(client(session_), "b", "z/", &folder_time), TARVEX_SUCCESS);
    EXPECT_EQ(folder_time, 0);  // folders carry no modification time

    put_object("b", "x/y/file", "1", alice);
    put_object("b", "x/y/deep/file", "2", alice);
    put_object("b", "x/keep", "3", alice);
    put_object("b", "top", "4", alice);
    // RMD of a folder removes every key under "x/y/", nested ones too, while "x/keep" and "top"
    // stay.
    EXPECT_TRUE(run(TARVEX_GFS_CMD_RMD, "/b/x/y").ok);
    EXPECT_EQ(keys("b"), (std::vector<std::string>{"top", "x/keep", "z/"}));

    EXPECT_TRUE(run(TARVEX_GFS_CMD_DELE, "/b/top").ok);
    EXPECT_EQ(keys("b"), (std::vector<std::string>{"x/keep", "z/"}));

    // A second delete of the same key fails with the appliance's NoSuchKey, and MKD of an existing
    // bucket fails with BucketAlreadyExists.
    Outcome missing = run(TARVEX_GFS_CMD_DELE, "/b/top");
    EXPECT_NE(missing.message.find("NoSuchKey"), std::string::npos) << missing.message;
    Outcome exists = run(TARVEX_GFS_CMD_MKD, "/b");
    EXPECT_NE(exists.message.find("BucketAlreadyExists"), std::string::npos) << exists.message;

    // A bucket goes with everything in it.
    EXPECT_TRUE(run(TARVEX_GFS_CMD_RMD, "/b").ok);
    EXPECT_EQ(keys("b"), std::vector<std::string>{"(no bucket)"});
}

OVER_BOTH_TRANSPORTS(Commands);
OVER_BOTH_TRANSPORTS(Gateway);
OVER_BOTH_TRANSPORTS(Listing);
OVER_BOTH_TRANSPORTS(ListingCache);

namespace
{

// An appliance that sends chunk puts elsewhere: /b/two to /b/one, /b/one to
// /b/final, which takes it. One kept-alive connection at a time.
class Redirecting
{
public:
    // Binds to the loopback interface on port 0, so the system picks a free port, which
    // getsockname reads back. A failed setup leaves port_ at 0. The serving thread starts only
    // after the listener exists.
    Redirecting()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), size) == 0 && listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Redirecting()
    {
        // shutdown wakes the blocked accept with an error, which ends serve, so join can return.
        // The socket is closed only after the thread is gone.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string endpoint() const
    {
        return "http://127.0.0.1:" + std::to_string(port_);
    }

private:
    void serve()
    {
        // Connections are served one at a time, and each is closed when its peer closes or recv
        // fails.
        for (int connection; (connection = accept(listener_, nullptr, nullptr)) >= 0; close(connection)) {
            std::string request;
            char buffer[4096];
            for (ssize_t got; (got = recv(connection, buffer, sizeof buffer, 0)) > 0;) {
                request.append(buffer, static_cast<size_t>(got));
                // Each complete header block gets one answer, so several requests on one
                // kept-alive connection are answered in order. Bodies are not read, since the puts
                // here send empty ones.
                for (size_t end; (end = request.find("\r\n\r\n")) != std::string::npos; request.erase(0, end + 4)) {
                    const std::string line = request.substr(0, request.find("\r\n"));
                    // The request line's path chooses the answer: "/b/two" gets a 307 to "/b/one",
                    // "/b/one" a 307 to "/b/final", and anything else 200.
                    const std::string answer =
                        line.find(" /b/two ") != std::string::npos
                            ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: /b/one\r\nContent-Length: 0\r\n\r\n"
                        : line.find(" /b/one ") != std::string::npos
                            ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: /b/final\r\nContent-Length: 0\r\n\r\n"
                            : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                    (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

// A chunk goes to the place the appliance first names, and no further, whatever
// the client's own limit.
TEST(ChunkPut, FollowsOneRedirect)
{
    Redirecting appliance;
    gs3_creds *creds = gs3_create_creds("AKALICE", "alice-secret");
    gs3_client *gs3 = gs3_create_client(appliance.endpoint().c_str(), creds);
    // "one" needs one redirect and succeeds. "two" needs two and must fail even though the client
    // itself allows five.
    EXPECT_EQ(tgs3_put_object_for_job(gs3, "b", "one", nullptr, 0, 0, nullptr, nullptr, nullptr), TARVEX_SUCCESS);
    Outcome outcome = Outcome::take(tgs3_put_object_for_job(gs3, "b", "two", nullptr, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.describe().find("More than 1 redirects"), std::string::npos) << outcome.describe();
    gs3_client_free(gs3);
    gs3_creds_free(creds);
}
