// Hostile object keys and bucket names: each is either refused or stored as a
// plain name, and none of them reaches a file outside the data folder.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "server_fixture.h"

using namespace appliance_test;

namespace fs = std::filesystem;

namespace {

// Every file under `folder` (a few levels deep) whose name holds `marker`.
std::vector<std::string> files_named(const fs::path &folder, const std::string &marker) {
    // Walks `folder` recursively, skipping directories it may not enter, and collects every path
    // whose file name contains the marker.
    std::vector<std::string> found;
    std::error_code error;
    // The loop ends quietly on the first iteration error and returns what it found up to then.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Entries deeper than level 4 are still checked by name, but their subdirectories are not
        // entered. This keeps a walk of the temp directory bounded.
        if (it.depth() > 4) it.disable_recursion_pending();
        if (it->path().filename().string().find(marker) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

}  // namespace

TEST(Names, HostileKeysAndBucketNamesStayInsideTheDataFolder) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderr_text();
    Client alice(server.endpoint(), "AKALICE", "alice-secret");
    ASSERT_TRUE(put_bucket(alice, "b").ok);
    // The pid makes the marker unique to this run, so leftover files of other runs cannot match
    // it.
    const std::string marker = "granary-escape-" + std::to_string(::getpid());

    // Stored under exactly the name given, and read back by it.
    const std::vector<std::string> plain_names = {"../../" + marker,
                                                  "a/../../" + marker,
                                                  "..",
                                                  ".",
                                                  "/" + marker,
                                                  "%2e%2e%2f" + marker,
                                                  "dir/./" + marker,
                                                  "back\\slash",
                                                  "signs ?#&=+;%",
                                                  "\xc3\xbc"
                                                  "n\xc3\xaf"
                                                  "c\xc3\xb6"
                                                  "d\xc3\xa9",
                                                  "trailing/",
                                                  std::string(1024, 'k')};
    // Each name, including dot segments, leading slashes, percent signs, backslashes and a
    // 1024-byte key, must round-trip byte for byte as a key.
    for (const std::string &key : plain_names) {
        SCOPED_TRACE(key.substr(0, 40));
        ASSERT_TRUE(put_object(alice, "b", key, "data of " + key).ok);
        std::string data;
        ASSERT_TRUE(get_object(alice, "b", key, data).ok);
        EXPECT_EQ(data, "data of " + key);
    }
    // The listing must hold exactly these keys, sorted bytewise, with none dropped, merged or
    // normalised.
    std::vector<std::string> listed = list_keys(alice, "b");
    std::vector<std::string> expected = plain_names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    struct Refused {
        std::string key;
        const char *code;
    };
    // 1025 bytes is one past the longest key accepted above. The others are a newline, a control
    // byte and byte sequences that are not valid UTF-8.
    for (const Refused &r :
         {Refused{std::string(1025, 'k'), "KeyTooLongError"}, Refused{"line\nbreak", "InvalidArgument"},
          Refused{"\x01"
                  "control",
                  "InvalidArgument"},
          Refused{"\xff\xfe not utf-8", "InvalidArgument"}, Refused{"\xc0\xaf", "InvalidArgument"}}) {
        SCOPED_TRACE(r.key.substr(0, 40));
        const ErrorResult result = put_object(alice, "b", r.key, "x");
        EXPECT_EQ(result.http, 400);
        EXPECT_EQ(result.error, r.code);
    }
    // Bucket names are checked more strictly than keys: dot names, a slash, an empty name, 256
    // characters, a tab and this underscore name are all refused.
    for (const std::string &bucket : {std::string(".."), std::string("."), std::string("_granary"), std::string("a/b"),
                                      "../" + marker, std::string(), std::string(256, 'b'), std::string("tab\tbed")}) {
        SCOPED_TRACE(bucket);
        EXPECT_EQ(put_bucket(alice, bucket).error, "InvalidBucketName");
    }

    // Percent-encoded paths straight from curl: dots, slashes and NUL in disguise.
    const std::string curl =
        "curl -s --path-as-is --aws-sigv4 aws:amz:us-east-1:s3 --user AKALICE:alice-secret "
        "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -X PUT --data-binary x " +
        server.endpoint();
    // %00 decodes to a NUL inside the key, which must be refused, not cut short.
    const Shell nul = run(curl + "/b/a%00b");
    EXPECT_NE(nul.output.find("InvalidArgument"), std::string::npos) << nul.output;
    // --path-as-is keeps curl from collapsing the encoded dots, so the server itself must refuse
    // ".." as a bucket.
    const Shell dots = run(curl + "/%2e%2e");
    EXPECT_NE(dots.output.find("InvalidBucketName"), std::string::npos) << dots.output;
    // An accepted put gives an empty body. The decoded key is then read back as the literal
    // "../../" name.
    const Shell disguised = run(curl + "/b/%2e%2e%2f%2e%2e%2f" + marker + "-curl");
    EXPECT_EQ(disguised.output, "");
    std::string data;
    EXPECT_TRUE(get_object(alice, "b", "../../" + marker + "-curl", data).ok);

    // No file carrying the marker may appear in the temp directory or the working directory.
    EXPECT_EQ(files_named(fs::temp_directory_path(), marker), std::vector<std::string>{});
    EXPECT_EQ(files_named(fs::current_path(), marker), std::vector<std::string>{});
    const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    // Each object file must be named by a generated id, never by a key.
    for (const std::string &name : server.object_files()) EXPECT_TRUE(std::regex_match(name, id)) << name;
    std::vector<std::string> top;
    for (const auto &entry : fs::directory_iterator(server.data())) top.push_back(entry.path().filename());
    std::sort(top.begin(), top.end());
    // The data folder may hold only the objects folder and the database with its companion files.
    for (const std::string &name : top) EXPECT_TRUE(name == "objects" || name.rfind("granary.db", 0) == 0) << name;
}
