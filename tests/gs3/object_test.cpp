// Objects without jobs: data callbacks, ETags, metadata, immutability, folders,
// bucket deletes, refusals and injected faults.
#include <cstring>
#include <new>

#include "fixture.h"

using namespace gs3test;

namespace {

// Every test starts with an empty bucket "b" owned by alice.
class Objects : public TransportTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(put_bucket(alice, "b").ok);
    }
    Lab lab;
    Client alice = lab.alice();
};

// A read callback that records the sizes it was asked for and can misbehave
// after `good` bytes: abort, end early, or place more than asked.
struct Feeder {
    // Selects what read does once position has reached good; Honest never misbehaves.
    enum Mode { Honest, Abort, EndEarly, Overfill } mode = Honest;
    std::string data;
    // SIZE_MAX means the feeder never misbehaves.
    size_t good = SIZE_MAX;
    size_t position = 0;
    // Records every requested size, including those made after misbehaviour began.
    std::vector<size_t> asked;

    // Follows the fread-style contract, where the buffer holds size * count bytes and the return
    // value is the number of bytes placed. Abort returns the library's abort code, EndEarly
    // returns 0 while data remains, and Overfill claims one byte more than the buffer holds
    // without writing anything. Otherwise it copies the next chunk.
    static size_t read(void *buffer, size_t size, size_t count, void *user) {
        auto *f = static_cast<Feeder *>(user);
        const size_t want = size * count;
        f->asked.push_back(want);
        if (f->position >= f->good) {
            if (f->mode == Abort) return GS3_READFUNC_ABORT;
            if (f->mode == EndEarly) return 0;
            if (f->mode == Overfill) return want + 1;
        }
        // position only advances by bytes actually copied, so the subtraction cannot underflow.
        const size_t n = std::min(want, f->data.size() - f->position);
        std::memcpy(buffer, f->data.data() + f->position, n);
        f->position += n;
        return n;
    }
};

ErrorResult put_with(gs3_client *client, const std::string &key, Feeder &feeder) {
    // The content length is declared up front as the full data size, so an early 0 from the feeder
    // arrives as a short body.
    RequestPtr request(gs3_init_put_object_request("b", key.c_str(), feeder.data.size()));
    return take(gs3_put_object_request(client, request.get(), &feeder, Feeder::read));
}

// A write callback that records piece sizes and refuses after `limit` bytes.
struct Taker {
    std::string data;
    size_t limit = SIZE_MAX;
    std::vector<size_t> pieces;
    unsigned refusals = 0;

    // The limit is checked before appending, so data can overshoot the limit by up to one piece.
    // Returning 0, fewer bytes than offered, is the refusal.
    static size_t write(void *buffer, size_t size, size_t count, void *user) {
        auto *t = static_cast<Taker *>(user);
        t->pieces.push_back(size * count);
        if (t->data.size() >= t->limit) {
            ++t->refusals;
            return 0;
        }
        t->data.append(static_cast<const char *>(buffer), size * count);
        return size * count;
    }
};

ErrorResult get_with(gs3_client *client, const std::string &key, Taker &taker) {
    RequestPtr request(gs3_init_get_object_request("b", key.c_str(), 0));
    return take(gs3_get_object_request(client, request.get(), &taker, Taker::write));
}

}  // namespace

TEST_P(Objects, BodiesTravelInPiecesOfAtMostTheCallbackPiece) {
    Feeder feeder;
    // Three full pieces plus 17 bytes force at least four pieces in each direction, the last one
    // 17 bytes long.
    feeder.data = pattern(3 * GS3_MAX_CALLBACK_PIECE + 17);
    ASSERT_TRUE(put_with(alice, "big", feeder).ok);
    for (size_t asked : feeder.asked) EXPECT_LE(asked, GS3_MAX_CALLBACK_PIECE);
    EXPECT_EQ(feeder.position, feeder.data.size());

    Taker taker;
    ASSERT_TRUE(get_with(alice, "big", taker).ok);
    EXPECT_EQ(taker.data, feeder.data);
    for (size_t piece : taker.pieces) EXPECT_LE(piece, GS3_MAX_CALLBACK_PIECE);
    EXPECT_GT(taker.pieces.size(), 3u);

    std::string part;
    // Reads 50 bytes at offset 100. An offset equal to the object's size lies past the end, so the
    // appliance answers 416.
    ASSERT_TRUE(get_object(alice, "b", "big", part, std::nullopt, 100, 50).ok);
    EXPECT_EQ(part, feeder.data.substr(100, 50));
    EXPECT_TRUE(refused(get_object(alice, "b", "big", part, std::nullopt, feeder.data.size(), 1), 416, "InvalidRange"));
}

TEST_P(Objects, FailedBodiesLeaveNothingBehind) {
    struct Case {
        const char *title;
        Feeder::Mode mode;
    };
    for (const Case &c : {Case{"abort", Feeder::Abort}, Case{"short body", Feeder::EndEarly},
                          Case{"overfilled piece", Feeder::Overfill}}) {
        SCOPED_TRACE(c.title);
        Feeder feeder;
        feeder.mode = c.mode;
        feeder.data = pattern(3 * GS3_MAX_CALLBACK_PIECE);
        // Misbehaviour starts 6 KiB into the second piece, so a full piece has already been
        // accepted when the upload fails.
        feeder.good = GS3_MAX_CALLBACK_PIECE + 6 * 1024;
        EXPECT_TRUE(failed(put_with(alice, "partial", feeder), GS3_ERROR_REQUEST_FAILED));
        ErrorResult reply;
        EXPECT_EQ(head(alice, "b", "partial", &reply), nullptr);
        EXPECT_TRUE(refused(reply, 404, "NoSuchKey"));
        // No partial object may be visible, either to head or in a listing.
        EXPECT_TRUE(keys_of(list(alice, "b").get()).empty());
    }
    Feeder honest;
    honest.data = "after all";
    // The key is still free afterwards, so the failed uploads reserved nothing.
    EXPECT_TRUE(put_with(alice, "partial", honest).ok);
}

TEST_P(Objects, WriteCallbackAbortFailsTheGet) {
    ASSERT_TRUE(put_object(alice, "b", "k", pattern(3 * GS3_MAX_CALLBACK_PIECE)).ok);
    Taker taker;
    // Pieces are accepted until the collected data reaches one full piece; the next offer is
    // refused.
    taker.limit = GS3_MAX_CALLBACK_PIECE;
    EXPECT_TRUE(failed(get_with(alice, "k", taker), GS3_ERROR_REQUEST_FAILED));
    EXPECT_EQ(taker.refusals, 1u);  // nothing more is offered once a piece is refused
    EXPECT_LT(taker.data.size(), 3 * GS3_MAX_CALLBACK_PIECE);
}

TEST_P(Objects, HeadReturnsSizeETagAndMetadata) {
    // "colour" is given twice and becomes one entry with two values, so the five pairs make four
    // entries.
    ASSERT_TRUE(put_object(alice, "b", "m", "x", std::nullopt, 0,
                           {{"tarvex-modtime", "42"},
                            {"colour", "red"},
                            {"colour", "blue"},
                            {"note", "caf\xc3\xa9 =?x?= a\tb"},
                            {"empty", ""}})
                    .ok);
    ErrorResult reply;
    HeadPtr info = head(alice, "b", "m", &reply);
    ASSERT_TRUE(reply.ok) << reply;
    EXPECT_EQ(info->content_length, 1u);
    EXPECT_EQ(text(info->e_tag), "9dd4e461268c8034f5c8564e155c67a6");
    EXPECT_EQ(text(info->last_modified).size(), 24u);
    EXPECT_EQ(gs3_metadata_size(info->metadata), 4u);
    // Values read back as they were given, whichever way they travel (HTTP
    // carries the first one as an encoded-word).
    for (const auto &[key, value] : {std::pair{"note", "caf\xc3\xa9 =?x?= a\tb"}, std::pair{"empty", ""}}) {
        // Each lookup returns its own entry, which the caller frees.
        gs3_metadata_entry *given = gs3_metadata_get_entry(info->metadata, key);
        ASSERT_NE(given, nullptr) << key;
        ASSERT_EQ(given->num_values, 1u) << key;
        EXPECT_EQ(text(given->values[0]), value) << key;
        gs3_metadata_entry_free(given);
    }

    gs3_metadata_entry *entry = gs3_metadata_get_entry(info->metadata, "colour");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->num_values, 2u);
    EXPECT_EQ(text(entry->values[0]), "red");
    EXPECT_EQ(text(entry->values[1]), "blue");
    gs3_metadata_entry *again = gs3_metadata_get_entry(info->metadata, "colour");
    EXPECT_NE(again, entry);  // each call hands out its own copy
    gs3_metadata_entry_free(again);
    gs3_metadata_entry_free(entry);
    // A missing key and a null metadata set both give null.
    EXPECT_EQ(gs3_metadata_get_entry(info->metadata, "missing"), nullptr);
    EXPECT_EQ(gs3_metadata_get_entry(nullptr, "colour"), nullptr);

    // A folder key with an empty body reads back with zero length and no metadata.
    ASSERT_TRUE(put_object(alice, "b", "dir/", "").ok);
    info = head(alice, "b", "dir/");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->content_length, 0u);
    EXPECT_EQ(text(info->e_tag), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(gs3_metadata_size(info->metadata), 0u);
}

// A complete key cannot be overwritten, either by a plain put or by a bulk put job. The first body
// survives, and the key is writable again only after a delete.
TEST_P(Objects, CompleteObjectsAreImmutable) {
    ASSERT_TRUE(put_object(alice, "b", "k", "first").ok);
    ErrorResult reply = put_object(alice, "b", "k", "second");
    EXPECT_TRUE(refused(reply, 409, "ObjectAlreadyExists"));
    EXPECT_EQ(reply.resource, "/b/k");
    std::string data;
    ASSERT_TRUE(get_object(alice, "b", "k", data).ok);
    EXPECT_EQ(data, "first");
    // The lambda runs at once, so the object list and request are released before refused() checks
    // the error.
    EXPECT_TRUE(refused(take([&] {
                            BulkPtr objects = bulk_list("b", {{"k", 0, 6}});
                            RequestPtr request(gs3_init_put_bulk_job_granary_request("b", objects.get()));
                            gs3_master_object_list_response *job = nullptr;
                            gs3_error *error = gs3_put_bulk_job_granary_request(alice, request.get(), &job);
                            EXPECT_EQ(job, nullptr);
                            return error;
                        }()),
                        409, "ObjectAlreadyExists"));
    ASSERT_TRUE(delete_object(alice, "b", "k").ok);
    ASSERT_TRUE(put_object(alice, "b", "k", "second").ok);
}

TEST_P(Objects, RefusalsCarryTheAppliancesAnswer) {
    std::string data;
    ErrorResult reply = get_object(alice, "b", "nope", data);
    EXPECT_TRUE(refused(reply, 404, "NoSuchKey"));
    EXPECT_EQ(reply.resource, "/b/nope");
    EXPECT_FALSE(reply.error_message.empty());
    EXPECT_FALSE(reply.message.empty());
    // error_message carries the appliance's text; message carries the library's own description.
    EXPECT_NE(reply.message, reply.error_message);  // the library's own text

    EXPECT_TRUE(refused(delete_object(alice, "b", "nope"), 404, "NoSuchKey"));
    EXPECT_TRUE(refused(put_object(alice, "nobucket", "k", "x"), 404, "NoSuchBucket"));
    ErrorResult listed;
    EXPECT_EQ(list(alice, "nobucket", {}, &listed), nullptr);
    EXPECT_TRUE(refused(listed, 404, "NoSuchBucket"));
    // An empty key is refused by the appliance with 400.
    EXPECT_TRUE(refused(put_object(alice, "b", "", "x"), 400, "InvalidArgument"));
}

// Each call lacks something it needs: a request, the right kind of request (a get-object request
// passed to get-service), the callbacks, a bucket name, or a client. The library refuses on its
// own, and the output pointer stays null.
TEST_P(Objects, MissingArgumentsAreTheLibrarysOwnRefusal) {
    RequestPtr get(gs3_init_get_object_request("b", "k", 0));
    RequestPtr put(gs3_init_put_object_request("b", "k", 3));
    RequestPtr nameless(gs3_init_put_bucket_request(nullptr));
    gs3_list_all_my_buckets_result_response *buckets = nullptr;
    EXPECT_TRUE(failed(take(gs3_get_service_request(alice, nullptr, &buckets)), GS3_ERROR_MISSING_ARGS));
    EXPECT_TRUE(failed(take(gs3_get_service_request(alice, get.get(), &buckets)), GS3_ERROR_MISSING_ARGS));
    EXPECT_EQ(buckets, nullptr);
    EXPECT_TRUE(failed(take(gs3_put_object_request(alice, put.get(), nullptr, nullptr)), GS3_ERROR_MISSING_ARGS));
    EXPECT_TRUE(failed(take(gs3_get_object_request(alice, get.get(), nullptr, nullptr)), GS3_ERROR_MISSING_ARGS));
    EXPECT_TRUE(failed(take(gs3_put_bucket_request(alice, nameless.get())), GS3_ERROR_MISSING_ARGS));
    EXPECT_TRUE(failed(take(gs3_put_bucket_request(nullptr, nameless.get())), GS3_ERROR_MISSING_ARGS));
}

// Deleting folder "d" removes "d/" and every key under it, but not keys that merely start with "d"
// or contain "d/" deeper in. A repeat finds nothing and gets 404.
TEST_P(Objects, FolderDeleteIsRecursiveAndExact) {
    for (const char *key : {"d/", "d/x", "d/y/z", "d2", "dx", "e/d/x"})
        ASSERT_TRUE(put_object(alice, "b", key, "1").ok);
    RequestPtr request(gs3_init_delete_folder_recursively_granary_request("d", "b"));
    ASSERT_TRUE(take(gs3_delete_folder_recursively_granary_request(alice, request.get())).ok);
    EXPECT_EQ(keys_of(list(alice, "b").get()), (std::vector<std::string>{"d2", "dx", "e/d/x"}));
    EXPECT_TRUE(refused(take(gs3_delete_folder_recursively_granary_request(alice, request.get())), 404, "NoSuchKey"));
}

TEST_P(Objects, BucketDeleteNeedsForceWhileObjectsRemain) {
    ASSERT_TRUE(put_object(alice, "b", "k", "1").ok);
    // A pending put job also keeps the bucket busy until it is forced away.
    JobPtr job = start_put_job(alice, "b", {{"pending", 0, 3}});
    ASSERT_NE(job, nullptr);
    const std::string job_id = text(job->job_id);

    RequestPtr plain(gs3_init_delete_bucket_granary_request("b"));
    EXPECT_TRUE(refused(take(gs3_delete_bucket_granary_request(alice, plain.get())), 409, "BucketNotEmpty"));
    RequestPtr forced(gs3_init_delete_bucket_granary_request("b"));
    gs3_request_set_force(forced.get(), GS3_TRUE);
    ASSERT_TRUE(take(gs3_delete_bucket_granary_request(alice, forced.get())).ok);

    ErrorResult reply;
    EXPECT_EQ(describe_job(alice, job_id, &reply), nullptr);
    EXPECT_TRUE(refused(reply, 404, "NoSuchJob"));
    // The plain request is reused. Once the bucket is gone it gets 404, and after the bucket is
    // recreated empty it deletes without force.
    EXPECT_TRUE(refused(take(gs3_delete_bucket_granary_request(alice, plain.get())), 404, "NoSuchBucket"));
    ASSERT_TRUE(put_bucket(alice, "b").ok);
    EXPECT_TRUE(keys_of(list(alice, "b").get()).empty());
    ASSERT_TRUE(take(gs3_delete_bucket_granary_request(alice, plain.get())).ok);
}

// Evicting drops the cached copy. A GET is then refused with 403, while HEAD and listings still
// see the object. Evicting a missing key reports false.
TEST_P(Objects, TapeOnlyObjectsNeedStaging) {
    ASSERT_TRUE(put_object(alice, "b", "k", "data").ok);
    EXPECT_TRUE(lab->in_cache("b", "k"));
    ASSERT_TRUE(lab->evict("b", "k"));
    EXPECT_FALSE(lab->in_cache("b", "k"));
    EXPECT_FALSE(lab->evict("b", "missing"));
    std::string data;
    EXPECT_TRUE(refused(get_object(alice, "b", "k", data), 403, "InvalidObjectState"));
    EXPECT_NE(head(alice, "b", "k"), nullptr);
    EXPECT_EQ(keys_of(list(alice, "b").get()), std::vector<std::string>{"k"});
}

TEST_P(Objects, InjectedFailuresAndCountersByKind) {
    ASSERT_TRUE(put_object(alice, "b", "k", pattern(1000)).ok);
    // Counts restart here, so the fixture's and the put's requests are not included.
    lab->reset_request_counts();
    // Fails the next two HEAD requests with this status, code and message. The third HEAD
    // succeeds, and all three are counted.
    lab->fail_next(granary::RequestKind::HeadObject, 2, 503, "SlowDown", "Reduce your rate");
    ErrorResult reply;
    head(alice, "b", "k", &reply);
    EXPECT_TRUE(refused(reply, 503, "SlowDown"));
    EXPECT_EQ(reply.error_message, "Reduce your rate");
    head(alice, "b", "k", &reply);
    EXPECT_TRUE(refused(reply, 503, "SlowDown"));
    EXPECT_NE(head(alice, "b", "k"), nullptr);
    EXPECT_EQ(lab->request_count(granary::RequestKind::HeadObject), 3u);
    EXPECT_EQ(lab->request_count(granary::RequestKind::GetObject), 0u);

    // The next GET body stops after half, so the taker holds exactly the first 500 bytes.
    lab->cut_body_next(granary::RequestKind::GetObject, 1);
    Taker taker;
    EXPECT_TRUE(failed(get_with(alice, "k", taker), GS3_ERROR_REQUEST_FAILED));
    EXPECT_EQ(taker.data, pattern(1000).substr(0, 500));
    taker.data.clear();
    EXPECT_TRUE(get_with(alice, "k", taker).ok);

    lab->cut_body_next(granary::RequestKind::PutObject, 1);
    Feeder feeder;
    feeder.data = pattern(1000);
    EXPECT_TRUE(failed(put_with(alice, "cut", feeder), GS3_ERROR_REQUEST_FAILED));
    // In-process the appliance pulls exactly half; over HTTP the client may
    // have sent more before the server stopped reading.
    if (lab.transport() == Transport::Memory) {
        EXPECT_EQ(feeder.position, 500u);
    } else {
        EXPECT_GE(feeder.position, 500u);
    }
    EXPECT_EQ(head(alice, "b", "cut"), nullptr);

    // Clearing the faults drops the five pending PutBucket failures, so the put succeeds on its
    // first attempt and the count is one.
    lab->fail_next(granary::RequestKind::PutBucket, 5, 500, "InternalError");
    lab->clear_faults();
    EXPECT_TRUE(put_bucket(alice, "other").ok);
    EXPECT_EQ(lab->request_count(granary::RequestKind::PutBucket), 1u);
}

// Memory running out once the record is built (here: in the request observer,
// which runs after it) hands out the error alone, the record freed.
TEST_P(Objects, MemoryRunningOutAfterTheAnswerHandsOutNoRecord) {
    ASSERT_TRUE(put_object(alice, "b", "k", "x").ok);
    // The observer is removed right after the two requests, before any assertion can end the test,
    // so later tests are unaffected.
    gs3_set_request_observer([](const char *, int, double) { throw std::bad_alloc(); });
    ErrorResult head_reply;
    HeadPtr info = head(alice, "b", "k", &head_reply);
    ErrorResult list_reply;
    ListingPtr page = list(alice, "b", {}, &list_reply);
    gs3_set_request_observer(nullptr);
    EXPECT_TRUE(failed(head_reply, GS3_ERROR_REQUEST_FAILED));
    EXPECT_EQ(head_reply.message, "Out of memory");
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(failed(list_reply, GS3_ERROR_REQUEST_FAILED));
    EXPECT_EQ(page, nullptr);
}

// At trace level each request gives one line that starts with method, target and status and ends
// with the time in " ms". No line contains the word "secret", which both passwords here include.
TEST_P(Objects, LogHookGetsOneLinePerRequestWithoutSecrets) {
    std::vector<std::string> lines;
    auto capture = [](const char *message, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(message);
    };
    gs3_client_register_logging(alice, GS3_TRACE, capture, &lines);
    ASSERT_TRUE(put_object(alice, "b", "k", "x").ok);
    std::string data;
    EXPECT_FALSE(get_object(alice, "b", "nope", data).ok);
    // A job's name and chunk order travel in the target, and the line shows them.
    ErrorResult started;
    JobPtr job = start_get_job(alice, "b", {{"k", 0, 1}}, &started, "Tarvex Retrieve");
    EXPECT_TRUE(started.ok) << started;
    // Alice's access id with a wrong secret, so its PUT is refused with 403 and still logged.
    Client stranger(lab.endpoint(), "AKALICE", "wrong-secret");
    gs3_client_register_logging(stranger, GS3_TRACE, capture, &lines);
    EXPECT_FALSE(put_bucket(stranger, "x").ok);

    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("PUT /b/k 200 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("GET /b/nope 404 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(
                  "PUT /_granary/bucket/b?chunk_order=IN_ORDER&name=Tarvex Retrieve&operation=start_bulk_get 200 ", 0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[3].rfind("PUT /x 403 ", 0), 0u) << lines[3];
    for (const std::string &line : lines) {
        EXPECT_EQ(line.substr(line.size() - 3), " ms");
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }

    // At debug level, the delete adds no line.
    gs3_client_register_logging(alice, GS3_DEBUG, capture, &lines);
    EXPECT_TRUE(delete_object(alice, "b", "k").ok);
    EXPECT_EQ(lines.size(), 4u);
}

OVER_BOTH_TRANSPORTS(Objects);
