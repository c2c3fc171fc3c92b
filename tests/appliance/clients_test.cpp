// Ordinary S3 clients against granary-appliance, with both signature versions
// where the client offers them, and requests that must be refused.
#include <fstream>

#include "server_fixture.h"

using namespace appliance_test;

namespace {

// Whether a program is on the shell's PATH, since `command -v` exits with 0 only when it finds
// one. The tests use it to skip a client that is not installed.
bool have(const std::string &program) {
    return run("command -v " + program).status == 0;
}

// Google Test builds a new fixture for each test, so each test gets its own ServerProcess, started
// in SetUp. A failed start stops the test with the server's standard error as the message.
class Clients : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.stderr_text();
    }
    // The host and port of the endpoint.
    std::string authority() const {
        return server.endpoint().substr(std::string("http://").size());
    }
    // A curl prefix that signs with signature version 4 for region us-east-1 and service s3 as
    // AKALICE. --path-as-is keeps curl from normalizing the path it sends. A different secret
    // gives a signature the server must refuse, as the end of CurlVersion4 checks.
    std::string curl_v4(const std::string &secret = "alice-secret") const {
        return "curl -s --path-as-is --aws-sigv4 aws:amz:us-east-1:s3 --user AKALICE:" + secret + " ";
    }
    ServerProcess server;
};

}  // namespace

TEST_F(Clients, Boto3WithBothSignatureVersions) {
    if (run("/usr/bin/python3 -c 'import boto3'").status != 0) GTEST_SKIP() << "python3-boto3 is not installed";
    // Runs the same script once with s3v4 and once with s3 (version 2), each with its own name
    // argument, boto-s3v4 or boto-s3, so the two runs keep apart.
    for (const char *signature : {"s3v4", "s3"}) {
        SCOPED_TRACE(signature);
        const Shell result = run("/usr/bin/python3 " + quote(S3_CLIENTS_SCRIPT) + " " + server.endpoint() +
                                 " AKALICE alice-secret " + signature + " boto-" + signature);
        EXPECT_EQ(result.status, 0) << result.output;
    }
}

TEST_F(Clients, S3cmdWithBothSignatureVersions) {
    if (!have("s3cmd")) GTEST_SKIP() << "s3cmd is not installed";
    const std::string file = server.root() + "/upload.txt";
    std::ofstream(file) << "through s3cmd\n";
    // Each pass writes its own config and uses its own bucket, cmd-v2 or cmd-v4, so the second
    // pass never finds the first one's objects.
    for (const bool v2 : {true, false}) {
        SCOPED_TRACE(v2 ? "version 2" : "version 4");
        // Writes a config file named after the secret, with host:port as both host_base and
        // host_bucket, plain HTTP and multipart off, and returns the s3cmd prefix that reads it.
        auto config = [&](const std::string &secret) {
            const std::string path = server.root() + "/s3cfg-" + secret;
            std::ofstream(path) << "[default]\naccess_key = AKALICE\nsecret_key = " << secret
                                << "\nhost_base = " << authority() << "\nhost_bucket = " << authority()
                                << "\nuse_https = False\nsignature_v2 = " << (v2 ? "True" : "False")
                                << "\nbucket_location = us-east-1\nenable_multipart = False\n";
            return "s3cmd --no-check-md5 -c " + quote(path) + " ";
        };
        const std::string s3cmd = config("alice-secret");
        const std::string bucket = v2 ? "s3://cmd-v2" : "s3://cmd-v4";
        EXPECT_EQ(run(s3cmd + "mb " + bucket).status, 0);
        const Shell put = run(s3cmd + "put " + quote(file) + " " + bucket + "/dir/file.txt");
        EXPECT_EQ(put.status, 0) << put.output;
        EXPECT_EQ(run(s3cmd + "put " + quote(file) + " " + bucket + "/dir/sub/other.txt").status, 0);
        // A listing of dir/ shows file.txt and the common prefix dir/sub/ as a DIR line, but not
        // other.txt, which lies below that prefix.
        const Shell listed = run(s3cmd + "ls " + bucket + "/dir/");
        EXPECT_NE(listed.output.find(bucket + "/dir/file.txt"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("DIR"), std::string::npos) << listed.output;
        EXPECT_EQ(listed.output.find("other.txt"), std::string::npos) << listed.output;
        const std::string copy = server.root() + "/copy.txt";
        EXPECT_EQ(run(s3cmd + "get --force " + bucket + "/dir/file.txt " + quote(copy)).status, 0);
        EXPECT_EQ(run("cmp " + quote(file) + " " + quote(copy)).status, 0);
        EXPECT_EQ(run(s3cmd + "del " + bucket + "/dir/file.txt").status, 0);
        EXPECT_EQ(run(s3cmd + "ls " + bucket + "/dir/").output.find("file.txt"), std::string::npos);
        // A config with the wrong secret must make even a plain listing of buckets fail.
        EXPECT_NE(run(config("wrong-secret") + "ls").status, 0);
    }
}

// s3cmd (parts of 15 MiB) and boto3's upload_file (8 MiB, several at once) send a
// large file as a multipart upload with their default settings.
TEST_F(Clients, LargeFilesGoInPartsWithDefaultSettings) {
    const bool s3cmd = have("s3cmd");
    const bool boto3 = run("/usr/bin/python3 -c 'import boto3'").status == 0;
    if (!s3cmd && !boto3) GTEST_SKIP() << "neither s3cmd nor python3-boto3 is installed";
    const std::string file = server.root() + "/large.bin";
    // 100 MiB of random data. With s3cmd's 15 MiB parts that makes 7 parts (six full, one of 10
    // MiB), and with boto3's 8 MiB parts it makes 13 (twelve full, one of 4 MiB).
    ASSERT_EQ(run("head -c 100M /dev/urandom > " + quote(file)).status, 0);
    const std::string copy = server.root() + "/copy.bin";
    if (s3cmd) {
        const std::string config = server.root() + "/s3cfg";
        std::ofstream(config) << "[default]\naccess_key = AKALICE\nsecret_key = alice-secret\nhost_base = "
                              << authority() << "\nhost_bucket = " << authority() << "\nuse_https = False\n";
        const std::string cmd = "s3cmd -c " + quote(config) + " ";
        ASSERT_EQ(run(cmd + "mb s3://large-cmd").status, 0);
        const Shell put = run(cmd + "put " + quote(file) + " s3://large-cmd/large.bin");
        EXPECT_EQ(put.status, 0) << put.output;
        const Shell listed = run(curl_v4() + server.endpoint() + "/large-cmd");
        // A multipart upload's ETag ends in a dash and its part count, so -7 shows that s3cmd sent
        // 7 parts.
        EXPECT_NE(listed.output.find("-7\"</ETag>"), std::string::npos) << listed.output;
        EXPECT_EQ(run(cmd + "get --force s3://large-cmd/large.bin " + quote(copy)).status, 0);
        EXPECT_EQ(run("cmp " + quote(file) + " " + quote(copy)).status, 0);
    }
    if (boto3) {
        // Path-style addressing puts the bucket into the path rather than the host name, and
        // upload_file and download_file run with boto3's default transfer settings.
        const std::string script =
            "import boto3, sys\n"
            "from botocore.config import Config\n"
            "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id='AKALICE',"
            " aws_secret_access_key='alice-secret', region_name='us-east-1',"
            " config=Config(s3={'addressing_style': 'path'}))\n"
            "s3.create_bucket(Bucket='large-boto')\n"
            "s3.upload_file(sys.argv[2], 'large-boto', 'large.bin')\n"
            "s3.download_file('large-boto', 'large.bin', sys.argv[3])\n"
            "print(s3.head_object(Bucket='large-boto', Key='large.bin')['ETag'])\n";
        const Shell result = run("/usr/bin/python3 -c " + quote(script) + " " + server.endpoint() + " " + quote(file) +
                                 " " + quote(copy + ".boto"));
        EXPECT_EQ(result.status, 0) << result.output;
        // -13 in the printed ETag shows that boto3 sent 13 parts.
        EXPECT_NE(result.output.find("-13\""), std::string::npos) << result.output;
        EXPECT_EQ(run("cmp " + quote(file) + " " + quote(copy + ".boto")).status, 0);
    }
}

TEST_F(Clients, CurlVersion4) {
    const std::string ep = server.endpoint();
    const std::string file = server.root() + "/body.bin";
    std::ofstream(file) << pattern(100000);
    // Makes the bucket curly, which the uploads, listing and delete below use.
    EXPECT_EQ(run(curl_v4() + "-f -X PUT " + ep + "/curly").status, 0);
    // A body streamed from a file travels unsigned; one given whole is signed with its hash.
    EXPECT_EQ(run(curl_v4() + "-f -T " + quote(file) +
                  " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "
                  "-H 'x-amz-meta-colour: blue' " +
                  ep + "/curly/dir/a.bin")
                  .status,
              0);
    // The shell computes the hash header from the same body curl sends, so the signed hash matches
    // the body.
    EXPECT_EQ(run(curl_v4() +
                  "-f -X PUT --data-binary signed -H \"x-amz-content-sha256: "
                  "$(printf signed | sha256sum | cut -d' ' -f1)\" " +
                  ep + "/curly/dir/sub/b.txt")
                  .status,
              0);
    // A version 4 put that has a body but no x-amz-content-sha256 header must be answered with
    // MissingSecurityHeader.
    const Shell unhashed = run(curl_v4() + "-X PUT --data-binary signed " + ep + "/curly/dir/sub/c.txt");
    EXPECT_NE(unhashed.output.find("MissingSecurityHeader"), std::string::npos) << unhashed.output;
    // -I sends a HEAD request. The metadata header sent with the streamed upload must come back,
    // with the length of the 100000-byte file.
    const Shell head = run(curl_v4() + "-f -I " + ep + "/curly/dir/a.bin");
    EXPECT_NE(head.output.find("x-amz-meta-colour: blue"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("Content-Length: 100000"), std::string::npos) << head.output;
    // curl signs the query as written, so it is written in canonical order.
    const Shell listed = run(curl_v4() + "-f '" + ep + "/curly?delimiter=%2F&prefix=dir%2F'");
    // The delimiter folds dir/sub/b.txt into the common prefix dir/sub/, while dir/a.bin is listed
    // as a key.
    EXPECT_NE(listed.output.find("<Key>dir/a.bin</Key>"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("<Prefix>dir/sub/</Prefix>"), std::string::npos) << listed.output;
    const std::string copy = server.root() + "/copy.bin";
    EXPECT_EQ(run(curl_v4() + "-f -o " + quote(copy) + " " + ep + "/curly/dir/a.bin").status, 0);
    EXPECT_EQ(run("cmp " + quote(file) + " " + quote(copy)).status, 0);
    EXPECT_EQ(run(curl_v4() + "-f -X DELETE " + ep + "/curly/dir/a.bin").status, 0);
    // After the delete, a HEAD must fail, and -f turns the HTTP error into a nonzero exit status.
    EXPECT_NE(run(curl_v4() + "-f -I " + ep + "/curly/dir/a.bin").status, 0);
    const Shell wrong = run(curl_v4("wrong-secret") + ep + "/");
    EXPECT_NE(wrong.output.find("SignatureDoesNotMatch"), std::string::npos) << wrong.output;
}

// Each case must be answered with its S3 error code in the response body, and none of the puts
// among them may store anything.
TEST_F(Clients, UnsignedTamperedAndMismatchedRequestsAreRefused) {
    const std::string ep = server.endpoint();
    ASSERT_EQ(run(curl_v4() + "-f -X PUT " + ep + "/guarded").status, 0);
    struct Case {
        const char *title;
        std::string command;
        const char *code;
    };
    const Case cases[] = {
        {"unsigned", "curl -s " + ep + "/guarded", "AccessDenied"},
        {"unsigned put", "curl -s -X PUT --data-binary x " + ep + "/guarded/k", "AccessDenied"},
        {"version 2, wrong signature",
         "curl -s -H \"Date: $(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')\" "
         "-H 'Authorization: AWS AKALICE:bm90IGEgc2lnbmF0dXJl' " +
             ep + "/guarded",
         "SignatureDoesNotMatch"},
        {"version 2, unknown access ID",
         "curl -s -H \"Date: $(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')\" "
         "-H 'Authorization: AWS AKNOBODY:bm90IGEgc2lnbmF0dXJl' " +
             ep + "/guarded",
         "InvalidAccessKeyId"},
        {"version 2, stale date",
         "curl -s -H 'Date: Mon, 01 Jan 2001 00:00:00 GMT' -H 'Authorization: AWS AKALICE:eA==' " + ep + "/",
         "RequestTimeTooSkewed"},
        {"version 4, body unlike its signed hash",
         curl_v4() +
             "-X PUT --data-binary tampered -H 'x-amz-content-sha256: "
             "0000000000000000000000000000000000000000000000000000000000000000' " +
             ep + "/guarded/k",
         "XAmzContentSHA256Mismatch"},
        {"version 4, streamed chunk signing",
         curl_v4() + "-X PUT --data-binary x -H 'x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD' " + ep +
             "/guarded/k",
         "NotImplemented"},
    };
    // SCOPED_TRACE tags each failed expectation with the case's title.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        const Shell result = run(c.command);
        EXPECT_NE(result.output.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << result.output;
    }
    // Not one of the refused puts left an object behind: the bucket lists no key.
    const Shell listed = run(curl_v4() + "-f " + ep + "/guarded");
    EXPECT_EQ(listed.output.find("<Key>"), std::string::npos) << listed.output;
}

TEST_F(Clients, AdminInterfaceOnLoopbackWithItsToken) {
    const std::string ep = server.endpoint();
    const std::string admin = std::string("curl -sf -H 'x-granary-admin-token: ") + ServerProcess::kAdminToken + "' ";
    Client alice(ep, "AKALICE", "alice-secret");
    ASSERT_TRUE(put_bucket(alice, "b").ok);
    ASSERT_TRUE(put_object(alice, "b", "k", "data").ok);
    // The evict request is sent first without the admin token header and then with a wrong token.
    // Both must fail and leave the object readable.
    const std::string evict = "-X POST '" + ep + "/_granary/admin/evict?bucket=b&key=k'";
    for (const std::string &stranger :
         {std::string("curl -sf "), std::string("curl -sf -H 'x-granary-admin-token: guess' ")})
        EXPECT_NE(run(stranger + evict).status, 0) << stranger;
    EXPECT_TRUE(head_object(alice, "b", "k").ok);
    std::string data;
    EXPECT_TRUE(get_object(alice, "b", "k", data).ok);

    // Makes the next HeadObject fail with 503 and SlowDown. count=1 means the HeadObject after it
    // succeeds again.
    EXPECT_EQ(
        run(admin + "-X POST '" + ep + "/_granary/admin/fail?kind=HeadObject&count=1&status=503&code=SlowDown'").status,
        0);
    ErrorResult refused = head_object(alice, "b", "k");
    EXPECT_EQ(refused.http, 503);
    EXPECT_EQ(refused.error, "SlowDown");
    EXPECT_TRUE(head_object(alice, "b", "k").ok);
    // With the right token the evict succeeds, and a get of the evicted object is then answered
    // with InvalidObjectState.
    EXPECT_EQ(run(admin + evict).status, 0);
    EXPECT_EQ(get_object(alice, "b", "k", data).error, "InvalidObjectState");
    const Shell counts = run(admin + ep + "/_granary/admin/counts");
    // Three HeadObject requests were made: the one after the refused evicts, the failed one and
    // the one after it.
    EXPECT_NE(counts.output.find("Name=\"HeadObject\" Count=\"3\""), std::string::npos) << counts.output;
}

// Without a token file, the admin paths answer NoSuchResource even to the right token. A token
// file that others can read stops the start, with a chmod 600 hint.
TEST(Admin, OffWithoutATokenFileAndRefusedWithAnOpenOne) {
    ServerProcess off(std::vector<std::string>{}, false);
    ASSERT_TRUE(off.start()) << off.stderr_text();
    const Shell answer = run(std::string("curl -s -H 'x-granary-admin-token: ") + ServerProcess::kAdminToken + "' " +
                             off.endpoint() + "/_granary/admin/counts");
    EXPECT_NE(answer.output.find("<Code>NoSuchResource</Code>"), std::string::npos) << answer.output;

    ServerProcess open_token;
    ::chmod(open_token.admin_token_file().c_str(), 0644);
    EXPECT_FALSE(open_token.start());
    EXPECT_NE(open_token.stderr_text().find("chmod 600"), std::string::npos) << open_token.stderr_text();
}

// Each case name goes to the signatures script, whose single output line must be the HTTP status
// and error code listed, or - when there is no code.
TEST_F(Clients, UnsignedAmzHeadersAndDateZones) {
    struct Case {
        const char *name;
        const char *answer;
    };
    const Case cases[] = {
        {"v4", "200 -"},
        {"v4-unsigned", "403 AccessDenied"},
        {"v2-zone-now", "200 -"},
        {"v2-zone-wrong", "403 RequestTimeTooSkewed"},
        {"v2-zone-named", "403 AccessDenied"},
    };
    for (const Case &c : cases) {
        const Shell shell = run("/usr/bin/python3 " + quote(SIGNATURES_SCRIPT) + " " + server.endpoint() +
                                " AKALICE alice-secret " + c.name);
        EXPECT_EQ(shell.output, std::string(c.answer) + "\n") << c.name;
    }
}
