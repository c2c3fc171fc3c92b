// What S3 tools rely on from granary-appliance: sub-resources, listings,
// multipart uploads, deletes and metadata. The cases run in s3_api.py (boto3 and
// raw signed HTTP) against a server of each test's own.
#include "server_fixture.h"

using namespace appliance_test;

namespace {

// Each test gets a fresh server, and the Python script runs one named case against it.
class S3Api : public ::testing::Test {
protected:
    void SetUp() override {
        // The cases need boto3, so the test is skipped instead of failed when it is absent.
        if (run("/usr/bin/python3 -c 'import boto3'").status != 0) GTEST_SKIP() << "python3-boto3 is not installed";
        ASSERT_TRUE(server.start()) << server.stderr_text();
    }
    void check(const std::string &name) {
        // The script's exit status is the verdict. Its output is printed only when the status is
        // not 0.
        const Shell result = run("/usr/bin/python3 " + quote(S3_API_SCRIPT) + " " + name + " " + server.endpoint());
        EXPECT_EQ(result.status, 0) << result.output;
    }
    ServerProcess server;
};

}  // namespace

TEST_F(S3Api, UnservedSubResourcesAreNotImplementedAndChangeNothing) {
    check("unserved-sub-resources");
}

TEST_F(S3Api, ListingsPageThroughEverythingInBothVersions) {
    check("listings");
}

TEST_F(S3Api, MultipartUploadsAndTheirRefusals) {
    check("multipart");
    // Completed or aborted uploads must leave no part files in the objects folder.
    EXPECT_TRUE(server.object_files().empty()) << "files of parts outlived their upload";
}

TEST_F(S3Api, MultiObjectDeleteAndMissingKeys) {
    check("deletes");
}

TEST_F(S3Api, StandardHeadersComeBackOnGetAndHead) {
    check("standard-headers");
}

TEST_F(S3Api, MetadataValuesKeepEmptyOnesAndTravelAsEncodedWords) {
    check("metadata-values");
}

TEST_F(S3Api, ResponseParametersSetTheAnswersHeaders) {
    check("response-overrides");
}

TEST_F(S3Api, FormUploadsAreRefusedNotFailed) {
    check("form-bodies");
}

TEST_F(S3Api, ServedSubResources) {
    check("served-sub-resources");
}

TEST_F(S3Api, AMultipartUploadSurvivesCrashesBetweenPartsAndAfterCompletion) {
    auto script = [&](const std::string &args) { return run("/usr/bin/python3 " + quote(S3_API_SCRIPT) + " " + args); };
    const Shell begun = script("crash-begin " + server.endpoint());
    ASSERT_EQ(begun.status, 0) << begun.output;
    // The begin step prints the upload id on its first line, and the finish step needs it to
    // continue the same upload.
    const std::string upload = begun.output.substr(0, begun.output.find('\n'));
    // The first hard kill falls between parts and completion. The second one, below, falls after
    // completion.
    server.kill_hard();
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const Shell finished = script("crash-finish " + server.endpoint() + " " + quote(upload));
    ASSERT_EQ(finished.status, 0) << finished.output;
    server.kill_hard();
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const Shell checked = script("crash-check " + server.endpoint());
    EXPECT_EQ(checked.status, 0) << checked.output;
    // After both crashes no part files may remain, whether the upload was completed or cleaned up.
    EXPECT_TRUE(server.object_files().empty());
}

TEST(S3ApiExpiry, AnAbandonedUploadExpiresWithItsParts) {
    if (run("/usr/bin/python3 -c 'import boto3'").status != 0) GTEST_SKIP() << "python3-boto3 is not installed";
    // An expiry setting of 1 lets the script outlive the upload, so the expiry is seen within the
    // test.
    ServerProcess server({"--job-expiry", "1"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const Shell result = run("/usr/bin/python3 " + quote(S3_API_SCRIPT) + " abandon " + server.endpoint());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(server.object_files().empty()) << "an expired upload left its parts behind";
}

// What the plug-in does with an object: list, head, get, and a bulk get job whose
// blobs cross the parts' boundary. The ETag is not an MD5, so the plug-in reads the
// object back for a checksum.
TEST_F(S3Api, AnObjectOfPartsIsAnObjectForLibgs3) {
    const Shell made = run("/usr/bin/python3 " + quote(S3_API_SCRIPT) + " make-parts " + server.endpoint());
    ASSERT_EQ(made.status, 0) << made.output;
    // Two parts: 5 MiB of '1' and 1000 bytes of '2'.
    const std::string expected = std::string(5u << 20, '1') + std::string(1000, '2');
    Client alice(server.endpoint(), "AKALICE", "alice-secret");
    EXPECT_EQ(list_keys(alice, "parts"), std::vector<std::string>{"obj"});
    std::string etag;
    ASSERT_TRUE(head_object(alice, "parts", "obj", &etag).ok);
    // A multipart ETag ends in "-2" for two parts.
    EXPECT_EQ(etag.substr(etag.size() - 2), "-2");
    std::string whole;
    ASSERT_TRUE(get_object(alice, "parts", "obj", whole).ok);
    EXPECT_TRUE(whole == expected);

    // The 20 bytes from 10 before the parts' boundary up to 10 past it: ten '1's then ten '2's.
    const uint64_t from = (5u << 20) - 10;
    // The request list is built with calloc, so fields not set below are zero.
    auto *list = static_cast<gs3_bulk_object_list_response *>(std::calloc(1, sizeof(gs3_bulk_object_list_response)));
    list->objects = static_cast<gs3_bulk_object_response **>(std::calloc(1, sizeof(void *)));
    list->num_objects = 1;
    list->objects[0] = static_cast<gs3_bulk_object_response *>(std::calloc(1, sizeof(gs3_bulk_object_response)));
    list->objects[0]->name = gs3_str_init("obj");
    list->objects[0]->offset = from;
    list->objects[0]->length = 20;
    gs3_request *request = gs3_init_get_bulk_job_granary_request("parts", list);
    gs3_master_object_list_response *job = nullptr;
    // The job answer lists chunks, each with its blobs. take is given the call's result before .ok
    // is checked.
    ASSERT_TRUE(take(gs3_get_bulk_job_granary_request(alice, request, &job)).ok);
    std::string got;
    for (size_t c = 0; c < job->num_objects; ++c)
        for (size_t b = 0; b < job->objects[c]->num_objects; ++b) {
            const gs3_bulk_object_response *blob = job->objects[c]->objects[b];
            std::string piece;
            // Each blob is read by the job id and its offset, and the pieces are joined in the
            // job's order.
            EXPECT_TRUE(get_object(alice, "parts", "obj", piece, std::string(job->job_id->value), blob->offset).ok);
            got += piece;
        }
    EXPECT_EQ(got, expected.substr(from, 20));
    // The job answer, the request and the request list are each released with their own free call.
    gs3_master_object_list_response_free(job);
    gs3_request_free(request);
    gs3_bulk_object_list_response_free(list);
}
