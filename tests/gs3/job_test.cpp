// Bulk jobs with small blobs: chunking, readiness, moving data, visibility,
// cancelling, the cache and staging.
#include <openssl/evp.h>

#include <algorithm>

#include "fixture.h"

using namespace gs3test;

namespace {

// Computes the MD5 digest of data with OpenSSL's one-shot EVP_Digest and returns it as lowercase
// hex, or as the raw digest bytes when hex_out is false.
std::string md5(const std::string &data, bool hex_out = true) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    // The raw form is for building a multipart ETag, which hashes the concatenated binary part
    // digests rather than their hex text.
    if (!hex_out) return std::string(reinterpret_cast<char *>(digest), size);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        // Each digest byte becomes two hex characters, high nibble first: 0x3f becomes "3f".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Keeps only each blob's offset, so a comparison built on it checks which blobs are listed and
// their order, ignoring lengths and chunk grouping.
std::vector<uint64_t> offsets(const std::vector<Blob> &blobs) {
    std::vector<uint64_t> out;
    for (const Blob &b : blobs) out.push_back(b.offset);
    return out;
}

// Reports whether job_id appears in the unfiltered active-jobs listing for this client.
bool active(gs3_client *client, const std::string &job_id) {
    RequestPtr request(gs3_init_get_active_jobs_granary_request());
    gs3_active_job_list_response *jobs = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(take(gs3_get_active_jobs_granary_request(client, request.get(), &jobs)).ok);
    // owned takes the response list and releases it when the function returns, including on the
    // early return inside the loop.
    ActivePtr owned(jobs);
    for (size_t i = 0; i < jobs->num_active_jobs; ++i)
        if (text(jobs->active_jobs[i]->id) == job_id) return true;
    return false;
}

// Blob size 4 and chunk size 8: an object of 10 bytes is three blobs.
class Jobs : public TransportTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(put_bucket(alice, "b").ok);
    }
    // Settings with 4-byte blobs and 8-byte chunks, small enough that a few bytes of test data
    // span several blobs and chunks.
    static granary::Settings small() {
        granary::Settings settings;
        settings.blob_size = 4;
        settings.chunk_size = 8;
        return settings;
    }
    // lab is declared before alice, so it is constructed first; alice is initialised from it and
    // depends on that declaration order.
    Lab lab{small()};
    Client alice = lab.alice();
};

}  // namespace

TEST_P(Jobs, PutJobCutsObjectsIntoBlobsAndChunks) {
    ErrorResult reply;
    JobPtr job = start_put_job(alice, "b", {{"obj", 0, 10}, {"empty", 0, 0}, {"six", 0, 6}}, &reply, "Tarvex Store 7");
    ASSERT_TRUE(reply.ok) << reply;
    // Objects are cut into 4-byte blobs, and blobs fill a chunk until the next one would pass 8
    // bytes. The first chunk holds obj's 0 and 4 blobs (8 bytes). obj's 2-byte tail, the empty
    // object's single 0-byte blob and both blobs of six form the second chunk (2+0+4+2 = 8). An
    // empty object still gets one blob.
    EXPECT_EQ(blobs_of(job.get()), (std::vector<Blob>{{"obj", 0, 4, 1},
                                                      {"obj", 4, 4, 1},
                                                      {"obj", 8, 2, 2},
                                                      {"empty", 0, 0, 2},
                                                      {"six", 0, 4, 2},
                                                      {"six", 4, 2, 2}}));
    EXPECT_EQ(text(job->name), "Tarvex Store 7");
    EXPECT_EQ(text(job->bucket_name), "b");
    EXPECT_EQ(text(job->user_name), "alice");
    EXPECT_EQ(job->request_type, GS3_JOB_REQUEST_TYPE_PUT);
    EXPECT_EQ(job->status, GS3_JOB_STATUS_IN_PROGRESS);
    // 10 + 0 + 6 = 16 bytes across all three objects.
    EXPECT_EQ(job->original_size_in_bytes, 16u);
    EXPECT_EQ(text(job->job_id).size(), 36u);
    EXPECT_EQ(text(job->start_date).size(), 24u);
    // objects here lists the job's chunks, so two entries for the two chunks traced above, each
    // needing its own chunk_id.
    ASSERT_EQ(job->num_objects, 2u);
    EXPECT_NE(text(job->objects[0]->chunk_id), text(job->objects[1]->chunk_id));
}

TEST_P(Jobs, PutJobLife) {
    const std::string data = pattern(10);
    JobPtr job = start_put_job(alice, "b", {{"obj", 0, 10}, {"empty", 0, 0}});
    const std::string id = text(job->job_id);
    // Every blob of a new put job is ready at once: obj at 0, 4 and 8, then empty at 0.
    EXPECT_EQ(offsets(blobs_of(ready_chunks(alice, id).get())), (std::vector<uint64_t>{0, 4, 8, 0}));

    // Out of order, each put carrying the same modification time.
    const std::vector<std::pair<std::string, std::string>> modtime = {{"tarvex-modtime", "42"}};
    // Puts arrive out of order, blob 8 first and then blob 0, while blob 4 is still missing.
    ASSERT_TRUE(put_object(alice, "b", "obj", data.substr(8), id, 8, modtime).ok);
    ASSERT_TRUE(put_object(alice, "b", "obj", data.substr(0, 4), id, 0, modtime).ok);
    // A partly transferred object is neither visible to head nor listed in the bucket until all of
    // its blobs have arrived.
    EXPECT_EQ(head(alice, "b", "obj"), nullptr);
    EXPECT_TRUE(keys_of(list(alice, "b").get()).empty());

    ASSERT_TRUE(put_object(alice, "b", "obj", data.substr(4, 4), id, 4, modtime).ok);
    // The first chunk is fully moved and leaves the ready list; the second is not.
    EXPECT_EQ(blobs_of(ready_chunks(alice, id).get()), (std::vector<Blob>{{"obj", 8, 2, 2}, {"empty", 0, 0, 2}}));
    HeadPtr info = head(alice, "b", "obj");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->content_length, 10u);
    // The ETag follows the multipart form: the MD5 of the three concatenated binary blob digests,
    // then "-" and the blob count.
    EXPECT_EQ(text(info->e_tag),
              md5(md5(data.substr(0, 4), false) + md5(data.substr(4, 4), false) + md5(data.substr(8), false)) + "-3");
    // All three puts carried the tarvex-modtime header, yet the object keeps it only once, with a
    // single value. The entry returned here is freed by the caller with gs3_metadata_entry_free.
    gs3_metadata_entry *entry = gs3_metadata_get_entry(info->metadata, "tarvex-modtime");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->num_values, 1u);
    gs3_metadata_entry_free(entry);
    std::string back;
    ASSERT_TRUE(get_object(alice, "b", "obj", back).ok);
    EXPECT_EQ(back, data);

    EXPECT_TRUE(active(alice, id));
    // The empty object's 0-byte blob is the last one outstanding. Moving it completes the job,
    // which then leaves the active list and has no ready chunks left.
    ASSERT_TRUE(put_object(alice, "b", "empty", "", id, 0).ok);
    EXPECT_FALSE(active(alice, id));
    EXPECT_TRUE(blobs_of(ready_chunks(alice, id).get()).empty());
    JobPtr done = describe_job(alice, id);
    EXPECT_EQ(done->status, GS3_JOB_STATUS_COMPLETED);
    EXPECT_EQ(done->completed_size_in_bytes, 10u);
    // describe_job still lists all four blobs after completion, while completed_size_in_bytes
    // counts only bytes, so the empty blob adds nothing to 10.
    EXPECT_EQ(blobs_of(done.get()).size(), 4u);
    EXPECT_EQ(keys_of(list(alice, "b").get()), (std::vector<std::string>{"empty", "obj"}));
    EXPECT_EQ(text(head(alice, "b", "empty")->e_tag), md5(""));
}

TEST_P(Jobs, PutsThatDoNotFitTheJobAreRefused) {
    JobPtr job = start_put_job(alice, "b", {{"obj", 0, 10}});
    const std::string id = text(job->job_id);
    JobPtr get_job = [&] {
        EXPECT_TRUE(put_object(alice, "b", "there", "1234").ok);
        return start_get_job(alice, "b", {{"there", 0, 4}});
    }();
    struct Case {
        const char *title;
        std::string key;
        std::string data;
        std::string job;
        uint64_t offset;
        int http;
        const char *error;
    };
    // Each case breaks a different rule of a job put. Offset 2 falls inside the 0-4 blob. Three
    // bytes do not match that blob's four. "other" is not in the job. A get job's id cannot take
    // puts. An unknown id gives 404 rather than 400.
    const std::vector<Case> cases = {
        {"offset inside a blob", "obj", "xxxx", id, 2, 400, "InvalidArgument"},
        {"length differs from the blob's", "obj", "xxx", id, 0, 400, "InvalidArgument"},
        {"object not in the job", "other", "xxxx", id, 0, 400, "InvalidArgument"},
        {"a get job", "there", "xxxx", text(get_job->job_id), 0, 400, "InvalidArgument"},
        {"unknown job", "obj", "xxxx", "00000000-0000-4000-8000-000000000000", 0, 404, "NoSuchJob"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_TRUE(refused(put_object(alice, "b", c.key, c.data, c.job, c.offset), c.http, c.error));
    }
    // After every refusal the job still accepts a proper put, so refused puts leave its state
    // untouched.
    ASSERT_TRUE(put_object(alice, "b", "obj", "abcd", id, 0).ok);
}

TEST_P(Jobs, CancelDiscardsPartialData) {
    JobPtr job = start_put_job(alice, "b", {{"obj", 0, 10}});
    const std::string id = text(job->job_id);
    ASSERT_TRUE(put_object(alice, "b", "obj", "abcd", id, 0).ok);
    // Cancelling removes the job from the active list and stops further puts and ready-chunk
    // queries with 404 NoSuchJob. describe_job still answers and reports CANCELED.
    ASSERT_TRUE(cancel_job(alice, id).ok);
    EXPECT_FALSE(active(alice, id));
    EXPECT_TRUE(refused(put_object(alice, "b", "obj", "efgh", id, 4), 404, "NoSuchJob"));
    ErrorResult reply;
    EXPECT_EQ(ready_chunks(alice, id, &reply), nullptr);
    EXPECT_TRUE(refused(reply, 404, "NoSuchJob"));
    EXPECT_EQ(describe_job(alice, id)->status, GS3_JOB_STATUS_CANCELED);
    // The 4 bytes already moved into blob 0 are discarded, so obj never becomes visible.
    EXPECT_EQ(head(alice, "b", "obj"), nullptr);
    EXPECT_TRUE(refused(cancel_job(alice, "no-such-job"), 404, "NoSuchJob"));
    EXPECT_EQ(describe_job(alice, "no-such-job", &reply), nullptr);
    EXPECT_TRUE(refused(reply, 404, "NoSuchJob"));

    // The name is free again for a new job.
    JobPtr again = start_put_job(alice, "b", {{"obj", 0, 4}});
    // The new job for the same key succeeds and its data replaces nothing from the cancelled one.
    ASSERT_TRUE(put_object(alice, "b", "obj", "wxyz", text(again->job_id), 0).ok);
    std::string data;
    ASSERT_TRUE(get_object(alice, "b", "obj", data).ok);
    EXPECT_EQ(data, "wxyz");
}

TEST_P(Jobs, GetJobHandsOutTheRequestedRangeInOrder) {
    const std::string data = pattern(10, 3);
    JobPtr put = start_put_job(alice, "b", {{"obj", 0, 10}});
    // Writes the 10 bytes as blobs 0, 4 and 8. substr stops at the end of the string, so the blob
    // at 8 gets just its 2 bytes.
    for (uint64_t offset : {0u, 4u, 8u})
        ASSERT_TRUE(put_object(alice, "b", "obj", data.substr(offset, 4), text(put->job_id), offset).ok);

    ErrorResult reply;
    JobPtr job = start_get_job(alice, "b", {{"obj", 3, 6}}, &reply, "Tarvex Retrieve");
    ASSERT_TRUE(reply.ok) << reply;
    EXPECT_EQ(job->chunk_client_processing_order_guarantee, GS3_JOB_CHUNK_CLIENT_PROCESSING_ORDER_GUARANTEE_IN_ORDER);
    EXPECT_EQ(job->request_type, GS3_JOB_REQUEST_TYPE_GET);
    const std::string id = text(job->job_id);
    const std::vector<Blob> blobs = blobs_of(ready_chunks(alice, id).get());
    // The range 3..9 is split at the 4-byte blob boundaries: 3 to 4 (1 byte), 4 to 8 (4 bytes), 8
    // to 9 (1 byte), in offset order.
    ASSERT_EQ(blobs, (std::vector<Blob>{{"obj", 3, 1, 1}, {"obj", 4, 4, 1}, {"obj", 8, 1, 1}}));
    std::string collected;
    for (const Blob &blob : blobs) {
        std::string piece;
        ASSERT_TRUE(get_object(alice, "b", "obj", piece, id, blob.offset, blob.length).ok);
        collected += piece;
    }
    EXPECT_EQ(collected, data.substr(3, 6));
    // Fetching every handed-out blob completes the get job, so it is no longer active.
    EXPECT_FALSE(active(alice, id));

    // 8 + 3 = 11 runs past the 10-byte object, so the range is refused with 416 before any job
    // exists.
    EXPECT_TRUE(refused(
        [&] {
            ErrorResult r;
            start_get_job(alice, "b", {{"obj", 8, 3}}, &r);
            return r;
        }(),
        416, "InvalidRange"));
    EXPECT_TRUE(refused(
        [&] {
            ErrorResult r;
            start_get_job(alice, "b", {{"missing", 0, 1}}, &r);
            return r;
        }(),
        404, "NoSuchKey"));
}

TEST_P(Jobs, AbortedMovesLeaveTheBlobToMoveAgain) {
    JobPtr put = start_put_job(alice, "b", {{"obj", 0, 4}});
    const std::string put_id = text(put->job_id);
    RequestPtr upload(gs3_init_put_object_request("b", "obj", 4));
    gs3_request_set_job(upload.get(), put_id.c_str());
    // The read callback aborts the upload at its first read, so the put fails without sending the
    // blob's data.
    auto abort_read = [](void *, size_t, size_t, void *) -> size_t { return GS3_READFUNC_ABORT; };
    EXPECT_TRUE(
        failed(take(gs3_put_object_request(alice, upload.get(), nullptr, abort_read)), GS3_ERROR_REQUEST_FAILED));
    // cut_body_next is set on the next PutObject request, which the following line expects to fail
    // like the aborted one.
    lab->cut_body_next(granary::RequestKind::PutObject, 1);
    EXPECT_TRUE(failed(put_object(alice, "b", "obj", "abcd", put_id, 0), GS3_ERROR_REQUEST_FAILED));
    EXPECT_EQ(describe_job(alice, put_id)->completed_size_in_bytes, 0u);
    // Neither failed put counts: no bytes are completed and the single blob is still ready to be
    // moved again.
    EXPECT_EQ(blobs_of(ready_chunks(alice, put_id).get()).size(), 1u);
    ASSERT_TRUE(put_object(alice, "b", "obj", "abcd", put_id, 0).ok);

    JobPtr get = start_get_job(alice, "b", {{"obj", 0, 4}});
    const std::string get_id = text(get->job_id);
    RequestPtr download(gs3_init_get_object_request("b", "obj", 4));
    gs3_request_set_job(download.get(), get_id.c_str());
    // The write callback accepts zero bytes, which makes the download fail.
    auto refuse_all = [](void *, size_t, size_t, void *) -> size_t { return 0; };
    EXPECT_TRUE(
        failed(take(gs3_get_object_request(alice, download.get(), nullptr, refuse_all)), GS3_ERROR_REQUEST_FAILED));
    // Over HTTP a blob counts as moved once all its bytes left the appliance,
    // which four bytes do before the receiver can refuse them.
    if (lab.transport() == Transport::Memory) {
        EXPECT_EQ(blobs_of(ready_chunks(alice, get_id).get()).size(), 1u);
    }
    std::string data;
    ASSERT_TRUE(get_object(alice, "b", "obj", data, get_id, 0, 4).ok);
    EXPECT_EQ(data, "abcd");
    // The successful retry moves the last blob, ending the get job.
    EXPECT_FALSE(active(alice, get_id));
}

TEST_P(Jobs, ActiveJobsAreFilteredByNameTypeAndBucket) {
    ASSERT_TRUE(put_bucket(alice, "c").ok);
    ASSERT_TRUE(put_object(alice, "b", "there", "1").ok);
    JobPtr store_b = start_put_job(alice, "b", {{"x", 0, 1}}, nullptr, "Tarvex Store 1");
    JobPtr store_c = start_put_job(alice, "c", {{"x", 0, 1}}, nullptr, "Tarvex Store 1");
    JobPtr stage_b = start_get_job(alice, "b", {{"there", 0, 1}}, nullptr, "Tarvex Stage 1");
    JobPtr unnamed = start_put_job(alice, "b", {{"y", 0, 1}});

    struct Case {
        const char *name;
        std::optional<gs3_job_request_type> type;
        const char *bucket;
        std::vector<std::string> ids;
    };
    // A null name or bucket, or an unset type, applies no filter on that field. Expected ids are
    // in creation order. The plain put of "there" creates no job, so it never appears.
    const std::vector<Case> cases = {
        {"Tarvex Store 1", GS3_JOB_REQUEST_TYPE_PUT, "b", {text(store_b->job_id)}},
        {"Tarvex Store 1", std::nullopt, nullptr, {text(store_b->job_id), text(store_c->job_id)}},
        {nullptr, GS3_JOB_REQUEST_TYPE_GET, nullptr, {text(stage_b->job_id)}},
        {"Tarvex Stage 1", GS3_JOB_REQUEST_TYPE_PUT, "b", {}},
        {nullptr, std::nullopt, "b", {text(store_b->job_id), text(stage_b->job_id), text(unnamed->job_id)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "any") + " in " + (c.bucket ? c.bucket : "any"));
        RequestPtr request(gs3_init_get_active_jobs_granary_request());
        gs3_request_set_name(request.get(), c.name);
        if (c.type) gs3_request_set_request_type_gs3_job_request_type(request.get(), *c.type);
        gs3_request_set_bucket_id(request.get(), c.bucket);
        gs3_active_job_list_response *jobs = nullptr;
        ASSERT_TRUE(take(gs3_get_active_jobs_granary_request(alice, request.get(), &jobs)).ok);
        ActivePtr owned(jobs);
        std::vector<std::string> ids;
        for (size_t i = 0; i < jobs->num_active_jobs; ++i) ids.push_back(text(jobs->active_jobs[i]->id));
        EXPECT_EQ(ids, c.ids);
    }
    RequestPtr request(gs3_init_get_active_jobs_granary_request());
    gs3_active_job_list_response *jobs = nullptr;
    ASSERT_TRUE(take(gs3_get_active_jobs_granary_request(alice, request.get(), &jobs)).ok);
    ActivePtr owned(jobs);
    // Without filters all four jobs are listed, store_b first, and the unnamed job last with a
    // null name.
    ASSERT_EQ(jobs->num_active_jobs, 4u);
    const gs3_active_job_response *first = jobs->active_jobs[0];
    EXPECT_EQ(text(first->bucket_id), "b");
    EXPECT_EQ(text(first->name), "Tarvex Store 1");
    EXPECT_EQ(first->request_type, GS3_JOB_REQUEST_TYPE_PUT);
    EXPECT_EQ(first->status, GS3_JOB_STATUS_IN_PROGRESS);
    EXPECT_EQ(first->original_size_in_bytes, 1u);
    EXPECT_EQ(text(first->created_at).size(), 24u);
    EXPECT_EQ(jobs->active_jobs[3]->name, nullptr);
}

// One blob per chunk, and room in the cache for two of them.
class FullCache : public TransportTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(put_bucket(alice, "b").ok);
    }
    // Chunks of one 4-byte blob each and an 8-byte cache, so at most two chunks' worth of data
    // fits at a time.
    static granary::Settings tight() {
        granary::Settings settings;
        settings.blob_size = 4;
        settings.chunk_size = 4;
        settings.cache_capacity = 8;
        return settings;
    }
    Lab lab{tight()};
    Client alice = lab.alice();
};

TEST_P(FullCache, PutChunksBecomeReadyAsRoomIsMade) {
    const std::string data = pattern(16);
    JobPtr job = start_put_job(alice, "b", {{"big", 0, 16}});
    const std::string id = text(job->job_id);
    // A 16-byte object makes four chunks, but only the two that fit in the 8-byte cache are ready
    // at first.
    EXPECT_EQ(offsets(blobs_of(ready_chunks(alice, id).get())), (std::vector<uint64_t>{0, 4}));
    // Blob 8 is not ready yet, so its put is refused with 503 ChunkNotReady rather than being
    // accepted.
    EXPECT_TRUE(refused(put_object(alice, "b", "big", data.substr(8, 4), id, 8), 503, "ChunkNotReady"));
    // Moved data is safe on tape, so its room goes to the next chunk.
    for (uint64_t offset : {0u, 4u, 8u, 12u}) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(put_object(alice, "b", "big", data.substr(offset, 4), id, offset).ok);
        const std::vector<Blob> ready = blobs_of(ready_chunks(alice, id).get());
        // Each moved blob frees room for the next one: after 0 the ready set is {4, 8}, after 4 it
        // is {8, 12}. Later rounds are not checked, because fewer than two blobs remain.
        if (offset < 8) {
            EXPECT_EQ(offsets(ready), (std::vector<uint64_t>{offset + 4, offset + 8}));
        }
    }
    EXPECT_LE(lab->cache_used(), 8u);
    EXPECT_FALSE(lab->in_cache("b", "big"));  // part of it left the cache before it was complete

    lab->set_cache_capacity(granary::kUnlimited);
    JobPtr get = start_get_job(alice, "b", {{"big", 0, 16}});
    const std::string get_id = text(get->job_id);
    // With the cache unlimited, the get job must bring back data that left the cache. The wait
    // lasts until all four blobs are ready, rather than expecting them at once.
    ASSERT_TRUE(wait_for_chunks(alice, get_id, [](const std::vector<Blob> &b) { return b.size() == 4; }));
    std::string back;
    for (uint64_t offset : {0u, 4u, 8u, 12u}) {
        std::string piece;
        ASSERT_TRUE(get_object(alice, "b", "big", piece, get_id, offset, 4).ok);
        back += piece;
    }
    EXPECT_EQ(back, data);
}

TEST_P(FullCache, DataNotYetOnTapeIsNeverDropped) {
    JobPtr first = start_put_job(alice, "b", {{"first", 0, 8}});
    JobPtr second = start_put_job(alice, "b", {{"second", 0, 4}});
    const std::string first_id = text(first->job_id), second_id = text(second->job_id);
    // The first job's two 4-byte chunks fill the 8-byte cache, leaving no room for the second
    // job's chunk.
    EXPECT_EQ(blobs_of(ready_chunks(alice, first_id).get()).size(), 2u);
    ErrorResult reply;
    JobPtr none = ready_chunks(alice, second_id, &reply);
    ASSERT_TRUE(reply.ok) << reply;  // nothing ready is an answer, not an error
    EXPECT_EQ(none->num_objects, 0u);

    // Once a chunk's data has arrived it is on tape too, and its room can go.
    ASSERT_TRUE(put_object(alice, "b", "first", "abcd", first_id, 0).ok);
    // Blob 0 of the first job has arrived and is on tape, so its room goes to the second job's
    // chunk.
    EXPECT_EQ(blobs_of(ready_chunks(alice, second_id).get()).size(), 1u);
    ASSERT_TRUE(put_object(alice, "b", "first", "efgh", first_id, 4).ok);
    ASSERT_TRUE(put_object(alice, "b", "second", "ijkl", second_id, 0).ok);
    // Once both jobs finish, the first object has been pushed out of the cache and the second
    // stays.
    EXPECT_FALSE(lab->in_cache("b", "first"));
    EXPECT_TRUE(lab->in_cache("b", "second"));
}

TEST_P(FullCache, CompleteObjectsMakeRoomLeastRecentlyUsedFirst) {
    ASSERT_TRUE(put_object(alice, "b", "older", "1234").ok);
    ASSERT_TRUE(put_object(alice, "b", "newer", "5678").ok);
    std::string data;
    ASSERT_TRUE(get_object(alice, "b", "older", data).ok);  // now the newer one is least recently used
    JobPtr job = start_put_job(alice, "b", {{"incoming", 0, 4}});
    // The two 4-byte objects fill the cache, so the incoming chunk is ready only after one of them
    // is evicted. The least recently used object, newer, goes.
    EXPECT_EQ(blobs_of(ready_chunks(alice, text(job->job_id)).get()).size(), 1u);
    EXPECT_TRUE(lab->in_cache("b", "older"));
    EXPECT_FALSE(lab->in_cache("b", "newer"));
}

TEST_P(Jobs, StagingBringsTapeOnlyObjectsBack) {
    ASSERT_TRUE(put_object(alice, "b", "cold", "frozen").ok);
    ASSERT_TRUE(put_object(alice, "b", "warm", "ready").ok);
    // cold now exists only on tape. The hour-long staging delay keeps it from returning to cache
    // while the first checks run.
    ASSERT_TRUE(lab->evict("b", "cold"));
    lab->set_staging_delay(std::chrono::hours(1));

    JobPtr ordered = start_get_job(alice, "b", {{"cold", 0, 6}, {"warm", 0, 5}}, nullptr, nullptr, true);
    JobPtr any = start_get_job(alice, "b", {{"cold", 0, 6}, {"warm", 0, 5}}, nullptr, nullptr, false);
    const std::string ordered_id = text(ordered->job_id), any_id = text(any->job_id);
    // The ordered job, created with true, hands out nothing while its first object, cold, is still
    // staging. The job created with false offers warm's blobs at once.
    EXPECT_TRUE(blobs_of(ready_chunks(alice, ordered_id).get()).empty());
    // warm is in chunk 2 because cold's 6 bytes plus warm's first 4 would pass the 8-byte chunk
    // size.
    EXPECT_EQ(blobs_of(ready_chunks(alice, any_id).get()), (std::vector<Blob>{{"warm", 0, 4, 2}, {"warm", 4, 1, 2}}));
    std::string data;
    EXPECT_TRUE(refused(get_object(alice, "b", "cold", data, ordered_id, 0, 4), 503, "ChunkNotReady"));
    // Only warm's 5 bytes are in cache; cold's 6 are not counted until staged.
    EXPECT_EQ(describe_job(alice, ordered_id)->cached_size_in_bytes, 5u);

    lab->set_staging_delay(std::chrono::milliseconds(0));
    // With no delay, cold is staged back, and the ordered job ends up with all four blobs ready:
    // cold at 0 and 4, warm at 0 and 4.
    ASSERT_TRUE(wait_for_chunks(alice, ordered_id, [](const std::vector<Blob> &b) { return b.size() == 4; }));
    EXPECT_TRUE(lab->in_cache("b", "cold"));
    ASSERT_TRUE(get_object(alice, "b", "cold", data, ordered_id, 0, 4).ok);
    EXPECT_EQ(data, "froz");
}

// TEST_P cases run only once their suite is instantiated; these two lines instantiate the
// FullCache and Jobs cases.
OVER_BOTH_TRANSPORTS(FullCache);
OVER_BOTH_TRANSPORTS(Jobs);
