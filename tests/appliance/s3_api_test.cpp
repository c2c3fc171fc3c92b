// What S3 tools rely on from granary-appliance: sub-resources, listings,
// multipart uploads, deletes and metadata. The cases run in s3_api.py (boto3 and
// raw signed HTTP) against a server of each test's own.
#include "server_fixture.h"

using namespace appliance_test;

namespace {

class S3Api : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("/usr/bin/python3 -c 'import boto3'").status != 0) GTEST_SKIP() << "python3-boto3 is not installed";
        ASSERT_TRUE(server.start()) << server.stderr_text();
    }
    void check(const std::string &name) {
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
    EXPECT_TRUE(server.object_files().empty()) << "files of parts outlived their upload";
}

TEST_F(S3Api, MultiObjectDeleteAndMissingKeys) {
    check("deletes");
}

TEST_F(S3Api, StandardHeadersComeBackOnGetAndHead) {
    check("standard-headers");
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
    const std::string upload = begun.output.substr(0, begun.output.find('\n'));
    server.kill_hard();
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const Shell finished = script("crash-finish " + server.endpoint() + " " + quote(upload));
    ASSERT_EQ(finished.status, 0) << finished.output;
    server.kill_hard();
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const Shell checked = script("crash-check " + server.endpoint());
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_TRUE(server.object_files().empty());
}

TEST(S3ApiExpiry, AnAbandonedUploadExpiresWithItsParts) {
    if (run("/usr/bin/python3 -c 'import boto3'").status != 0) GTEST_SKIP() << "python3-boto3 is not installed";
    ServerProcess server({"--job-expiry", "1"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const Shell result = run("/usr/bin/python3 " + quote(S3_API_SCRIPT) + " abandon " + server.endpoint());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(server.object_files().empty()) << "an expired upload left its parts behind";
}
