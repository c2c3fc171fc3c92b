// Where a session finds its appliance and its users' keys: the configuration
// file, the collection storage policy, and the access ID file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "access_id.h"
#include "config.h"
#include "plugin_fixture.h"

using granary_test::ScopedEnv;
using granary_test::TempDir;
using tarvex::test::Operation;
using tarvex::test::OperationSettings;
using tarvex::test::Outcome;

namespace
{

// Copies of what config_init produced, taken before config_destroy frees the record.
struct ConfigRun {
    Outcome outcome;
    std::string endpoint;
    std::string access_id_file;
    unsigned stall_timeout = 0;
    unsigned request_timeout = 0;
    bool record = false;  // *Config was non-null afterwards
};

// Runs config_init on a fresh operation, with policy as the collection storage policy when given,
// then copies the fields out and destroys the record; with no policy, the configuration comes from
// the file the environment names.
ConfigRun run_config(std::optional<std::string> policy = std::nullopt)
{
    OperationSettings settings;
    settings.expect_final_answer = false;
    settings.config_data = std::move(policy);
    Operation op(settings);
    config_t *config = nullptr;
    ConfigRun run;
    run.outcome = Outcome::take(config_init(op.handle(), &config));
    run.record = config != nullptr;
    if (config != nullptr && config->EndPoint != nullptr)
        run.endpoint = config->EndPoint;
    if (config != nullptr && config->AccessIDFile != nullptr)
        run.access_id_file = config->AccessIDFile;
    if (config != nullptr) {
        run.stall_timeout = config->StallTimeout;
        run.request_timeout = config->RequestTimeout;
    }
    config_destroy(config);
    return run;
}

// Every call rewrites the same file "config" in dir and points GRANARY_DSI_CONFIG_FILE at it for
// this run.
ConfigRun run_config_file(const TempDir &dir, const std::string &content)
{
    std::string path = dir.write("config", content);
    ScopedEnv env("GRANARY_DSI_CONFIG_FILE", path.c_str());
    return run_config();
}

}  // namespace

TEST(ConfigFile, AcceptedFiles)
{
    struct Case {
        const char *content;
        const char *endpoint;
        const char *access_id_file;
    } cases[] = {
        {"EndPoint mem://a\nAccessIDFile /keys\n", "mem://a", "/keys"},
        {"endpoint mem://a\nACCESSIDFILE /keys", "mem://a", "/keys"},  // key case
        {"  EndPoint\tmem://A  \n\n   \n# comment\n  #x y z\nAccessIDFile /k\n", "mem://A", "/k"},
        {"EndPoint mem://a #trailing comment\nAccessIDFile /k#notcomment\n", "mem://a", "/k#notcomment"},
        {"EndPoint mem://first\nEndPoint mem://second\nAccessIDFile /k\n", "mem://second", "/k"},
        {"EndPoint https://host:8080/some/path\nAccessIDFile /k\n", "https://host:8080", "/k"},
        {"EndPoint http://host/\nAccessIDFile /k\n", "http://host", "/k"},
        {"EndPoint https://host:8080\nAccessIDFile /k\n", "https://host:8080", "/k"},
        {"EndPoint HTTPS://host/path\nAccessIDFile /k\n", "HTTPS://host/path", "/k"},  // prefix case
        {"EndPoint mem://name/with/slash\nAccessIDFile /k\n", "mem://name/with/slash", "/k"},
        {"EndPoint http://\nAccessIDFile /k\n", "http://", "/k"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        ConfigRun run = run_config_file(dir, c.content);
        EXPECT_TRUE(run.outcome.ok) << c.content << run.outcome.describe();
        EXPECT_EQ(run.endpoint, c.endpoint) << c.content;
        EXPECT_EQ(run.access_id_file, c.access_id_file) << c.content;
    }
}

TEST(ConfigFile, TimeOuts)
{
    // Absent lines keep the defaults, 0 is accepted for both, and 604800 is the largest request
    // time-out; key case does not matter here either.
    struct Case {
        const char *lines;
        unsigned stall;
        unsigned request;
    } cases[] = {
        {"", CONFIG_DEFAULT_STALL_TIMEOUT, CONFIG_DEFAULT_REQUEST_TIMEOUT},
        {"StallTimeout 5\nrequesttimeout 7\n", 5, 7},
        {"StallTimeout 0\nRequestTimeout 0\n", 0, 0},  // both off
        {"RequestTimeout 604800\n", CONFIG_DEFAULT_STALL_TIMEOUT, 604800},
    };
    TempDir dir;
    for (const Case &c : cases) {
        // Each case is appended to an otherwise valid file, so only the time-out lines decide the
        // outcome.
        ConfigRun run = run_config_file(dir, std::string("EndPoint mem://a\nAccessIDFile /k\n") + c.lines);
        EXPECT_TRUE(run.outcome.ok) << c.lines << run.outcome.describe();
        EXPECT_EQ(run.stall_timeout, c.stall) << c.lines;
        EXPECT_EQ(run.request_timeout, c.request) << c.lines;
    }
}

TEST(ConfigFile, BadLinesFailWithTheLineAsRead)
{
    // One bad line each: a key with no value or with two, an unknown key or one with a suffix, and
    // time-outs that are negative, fractional, above 604800, too large for 64 bits or not numeric.
    const char *cases[] = {
        "EndPoint\n",
        "EndPoint mem://a extra\n",
        "Unknown value\n",
        "EndPointX mem://a\n",
        "StallTimeout -1\n",
        "StallTimeout 1.5\n",
        "RequestTimeout 604801\n",
        "RequestTimeout 99999999999999999999\n",
        "StallTimeout ten\n",
    };
    TempDir dir;
    for (const char *line : cases) {
        // AccessIDFile comes first, so the failure belongs to the bad line and not to a missing
        // value.
        std::string content = std::string("AccessIDFile /k\n") + line;
        ConfigRun run = run_config_file(dir, content);
        EXPECT_FALSE(run.outcome.ok) << line;
        // A failed parse leaves the caller no record.
        EXPECT_FALSE(run.record);
        EXPECT_EQ(run.outcome.type, TARVEX_GFS_ERROR_WRAPPED);
        EXPECT_EQ(run.outcome.message, "Parsing config options failed.");
        ASSERT_EQ(run.outcome.causes.size(), 1u) << line;
        // The cause is the line exactly as read, line feed included.
        EXPECT_EQ(run.outcome.causes[0], line);
        // What the server logs: the failure, then the line as read.
        EXPECT_EQ(run.outcome.friendly, std::string("Parsing config options failed.\n") + line);
    }
}

TEST(ConfigFile, LongLinesAreReadInPieces)
{
    // A value of 2000 characters is cut after 1023 characters of its line: the
    // rest is a line of its own, a key without a value.
    TempDir dir;
    std::string long_value(2000, 'v');
    ConfigRun run = run_config_file(dir, "AccessIDFile /k\nEndPoint " + long_value + "\n");
    EXPECT_FALSE(run.outcome.ok);
    ASSERT_EQ(run.outcome.causes.size(), 1u);
    // "EndPoint " is 9 characters, so the first 1023-character piece holds it plus 1014 v's and
    // parses; the remaining 2000 - (1023 - 9) = 986 v's and the line feed form the second piece,
    // which is the bad line reported.
    EXPECT_EQ(run.outcome.causes[0], long_value.substr(0, 2000 - (1023 - 9)) + "\n");

    // Just under the limit a line is whole.
    std::string fits(1023 - 9 - 1, 'v');
    // The 9-character key, 1013 v's and the line feed make 1023 characters, a single piece, so the
    // whole value is kept.
    run = run_config_file(dir, "AccessIDFile /k\nEndPoint " + fits + "\n");
    EXPECT_TRUE(run.outcome.ok) << run.outcome.describe();
    EXPECT_EQ(run.endpoint, fits);
}

TEST(ConfigFile, MissingValuesAreRefused)
{
    TempDir dir;
    ConfigRun run = run_config_file(dir, "AccessIDFile /k\n");
    // Without EndPoint no record is left; without AccessIDFile the error is generic, not wrapped.
    EXPECT_EQ(run.outcome.message, "Missing EndPoint in config file");
    EXPECT_FALSE(run.record);
    run = run_config_file(dir, "EndPoint mem://a\n");
    EXPECT_EQ(run.outcome.message, "Missing AccessIDFile in config file");
    EXPECT_EQ(run.outcome.type, TARVEX_GFS_ERROR_GENERIC);
}

TEST(ConfigFile, FindingTheFile)
{
    {
        // An empty name is tried as a file and fails to open like any other.
        ScopedEnv env("GRANARY_DSI_CONFIG_FILE", "");
        ConfigRun run = run_config();
        EXPECT_EQ(run.outcome.message, "Could not open config file defined in environment");
        EXPECT_EQ(run.outcome.friendly, "Could not open config file defined in environment");
        EXPECT_TRUE(run.record);  // the still empty record stays with the caller
    }
    {
        ScopedEnv env("GRANARY_DSI_CONFIG_FILE", "/nonexistent/granary/config");
        EXPECT_EQ(run_config().outcome.message, "Could not open config file defined in environment");
    }
    // Runs only on machines where CONFIG_DEFAULT_PATH cannot be read: with the variable unset, the
    // default path is used, and its access check fails as a system error.
    if (access(CONFIG_DEFAULT_PATH, R_OK) != 0) {
        ScopedEnv env("GRANARY_DSI_CONFIG_FILE", nullptr);
        ConfigRun run = run_config();
        EXPECT_EQ(run.outcome.type, TARVEX_GFS_ERROR_SYSTEM_ERROR);
        EXPECT_EQ(run.outcome.message.rfind("System error in Can not access config file: ", 0), 0u)
            << run.outcome.message;
    }
}

TEST(ConfigFile, UnreadableFileIsAWrappedOpenError)
{
    Outcome outcome;
    // config_parse_file is called directly on a zeroed record, skipping config_init's search for
    // the file.
    config_t config = {};
    outcome = Outcome::take(config_parse_file(&config, "/nonexistent/config"));
    EXPECT_EQ(outcome.type, TARVEX_GFS_ERROR_WRAPPED);
    EXPECT_EQ(outcome.message, "Attempting to open config file failed.");
    ASSERT_EQ(outcome.causes.size(), 1u);
    EXPECT_EQ(outcome.causes[0], "System error in fopen(): No such file or directory");
}

TEST(ConfigPolicy, PolicyWinsOverTheFile)
{
    TempDir dir;
    std::string path = dir.write("config", "EndPoint mem://file\nAccessIDFile /file\n");
    ScopedEnv env("GRANARY_DSI_CONFIG_FILE", path.c_str());
    // The policy's endpoint is cut like the file's, an unknown key is ignored, and a time-out the
    // policy leaves out keeps its default.
    ConfigRun run =
        run_config(R"({"s3_endpoint": "https://policy:443/x", "gr_access_id_file": "/policy", "other": 1})");
    EXPECT_TRUE(run.outcome.ok) << run.outcome.describe();
    EXPECT_EQ(run.endpoint, "https://policy:443");
    EXPECT_EQ(run.access_id_file, "/policy");
    EXPECT_EQ(run.stall_timeout, (unsigned)CONFIG_DEFAULT_STALL_TIMEOUT);

    // Policy time-outs are JSON numbers, and 0 is accepted here just as in the file.
    run = run_config(
        R"({"s3_endpoint": "http://a", "gr_access_id_file": "/k", "stall_timeout": 9, "request_timeout": 0})");
    EXPECT_TRUE(run.outcome.ok) << run.outcome.describe();
    EXPECT_EQ(run.stall_timeout, 9u);
    EXPECT_EQ(run.request_timeout, 0u);
}

TEST(ConfigPolicy, BadPolicies)
{
    // Text that is not JSON fails as a generic error whose message ends with a line feed.
    ConfigRun run = run_config("{not json");
    EXPECT_EQ(run.outcome.type, TARVEX_GFS_ERROR_GENERIC);
    EXPECT_EQ(run.outcome.message.rfind("Error loading collection storage policy: ", 0), 0u);
    EXPECT_EQ(run.outcome.message.back(), '\n');
    EXPECT_FALSE(run.record);

    // JSON of the wrong shape fails instead as an FTP response 500 INTERNAL_ERROR: a missing
    // access ID file, a non-string endpoint, an array at the top, a time-out given as a string, a
    // negative one and one above 604800.
    for (const char *policy :
         {R"({"s3_endpoint": "mem://a"})", R"({"s3_endpoint": 5, "gr_access_id_file": "/k"})", R"(["s3_endpoint"])",
          R"({"s3_endpoint": "http://a", "gr_access_id_file": "/k", "stall_timeout": "9"})",
          R"({"s3_endpoint": "http://a", "gr_access_id_file": "/k", "request_timeout": -1})",
          R"({"s3_endpoint": "http://a", "gr_access_id_file": "/k", "stall_timeout": 604801})"}) {
        run = run_config(policy);
        EXPECT_EQ(run.outcome.type, TARVEX_GFS_ERROR_FTP_RESPONSE) << policy;
        EXPECT_EQ(run.outcome.ftp_code, 500);
        EXPECT_EQ(run.outcome.ftp_error_code, "INTERNAL_ERROR");
        EXPECT_EQ(run.outcome.message.rfind("GridFTP-Error: Error unpacking collection storage policy: ", 0), 0u)
            << run.outcome.message;
        EXPECT_FALSE(run.record);
    }
}

// ---- the access ID file ---------------------------------------------------------

namespace
{

struct Lookup {
    Outcome outcome;
    std::string access_id;
    std::string secret_key;
};

// Writes content as "ids" in dir and looks up user; the strings returned are the caller's to
// release with free(), and on failure both must stay null.
Lookup lookup(const TempDir &dir, const std::string &content, const char *user = "alice")
{
    std::string path = dir.write("ids", content);
    char *access_id = nullptr;
    char *secret_key = nullptr;
    Lookup result;
    result.outcome = Outcome::take(access_id_lookup(path.c_str(), user, &access_id, &secret_key));
    if (result.outcome.ok) {
        result.access_id = access_id;
        result.secret_key = secret_key;
    } else {
        EXPECT_EQ(access_id, nullptr);
        EXPECT_EQ(secret_key, nullptr);
    }
    free(access_id);
    free(secret_key);
    return result;
}

}  // namespace

TEST(AccessId, Found)
{
    // Fields are split at spaces only and runs of spaces collapse; lines whose first field differs
    // are skipped, so "#alice" and "#" lines do not match; a fourth field is ignored, a carriage
    // return stays in the secret, a tab joins words into one field, and the first matching line
    // wins.
    struct Case {
        const char *content;
        const char *access_id;
        const char *secret_key;
    } cases[] = {
        {"alice AK secret\n", "AK", "secret"},
        {"   alice    AK    secret   \n", "AK", "secret"},
        {"bob AKB sb\nalice AK secret", "AK", "secret"},
        {"#alice AKX x\nalice AK secret\n", "AK", "secret"},
        {"# alice AKX x\nalice AK secret\n", "AK", "secret"},
        {"alice AK secret fourth field\n", "AK", "secret"},
        {"alice AK secret\r\n", "AK", "secret\r"},
        {"alice\tAKX x\nalice AK secret\n", "AK", "secret"},
        {"alice AK secret\nalice AK2 other\n", "AK", "secret"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        Lookup result = lookup(dir, c.content);
        EXPECT_TRUE(result.outcome.ok) << c.content << result.outcome.describe();
        EXPECT_EQ(result.access_id, c.access_id) << c.content;
        EXPECT_EQ(result.secret_key, c.secret_key) << c.content;
    }
}

TEST(AccessId, Refused)
{
    // Names match with case; a tab-separated line is a single field; a line that is too short
    // fails at the access ID or at the secret, depending on where it ends.
    struct Case {
        const char *content;
        const char *message;
    } cases[] = {
        {"bob AK s\n\n", "AccessID not found"},
        {"Alice AK s\n", "AccessID not found"},
        {"alice\tAK\ts\n", "AccessID not found"},
        {"alice\n", "AccessID not found"},                  // the field runs on with its line feed
        {"alice \n", "Could not get secret key for user"},  // the access ID is the line feed
        {"alice", "Could not get access ID for user"},
        {"alice AK\n", "Could not get secret key for user"},
        {"alice AK\nalice AK secret\n", "Could not get secret key for user"},  // the first match decides
    };
    TempDir dir;
    for (const Case &c : cases) {
        Lookup result = lookup(dir, c.content);
        EXPECT_EQ(result.outcome.message, c.message) << c.content;
        // Every refusal comes from the "access_id" source, with the same text for the log.
        EXPECT_EQ(result.outcome.source_file, "access_id");
        EXPECT_EQ(result.outcome.friendly, c.message);
    }
}

TEST(AccessId, UnreadableFile)
{
    char *access_id = nullptr;
    char *secret_key = nullptr;
    // An open failure is wrapped with fopen's system error as its single cause, and no output is
    // set.
    Outcome outcome = Outcome::take(access_id_lookup("/nonexistent/ids", "alice", &access_id, &secret_key));
    EXPECT_EQ(outcome.type, TARVEX_GFS_ERROR_WRAPPED);
    EXPECT_EQ(outcome.message, "Attempting to open AccessIDFile file failed.");
    ASSERT_EQ(outcome.causes.size(), 1u);
    EXPECT_EQ(outcome.causes[0], "System error in fopen(): No such file or directory");
    EXPECT_EQ(access_id, nullptr);
}

namespace
{

// An appliance that never answers: the kernel takes connections and requests
// into the listening socket's queue, and nothing comes back.
class Silent
{
public:
    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back;
    // if any step fails, port_ stays 0, which the test checks against.
    Silent()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), size) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~Silent()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const
    {
        return port_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An empty fixture: the test needs only PluginTest's directory, access ID file and host.
class ConfiguredTimeouts : public granary_test::PluginTest
{
};

}  // namespace

// The time-outs of the configuration file are the ones the session's requests
// meet: each alone, set to a second, ends the login's listing at a silent appliance.
TEST_F(ConfiguredTimeouts, ReachTheSessionsRequests)
{
    // Each case sets one time-out to a second and the other to 0, so the error must name the one
    // that fired.
    struct Case {
        const char *lines;
        const char *why;
    } cases[] = {
        {"StallTimeout 1\nRequestTimeout 0\n", "nothing moved for 1 seconds (the stall time-out)"},
        {"StallTimeout 0\nRequestTimeout 1\n", "request time-out of 1 seconds"},
    };
    Silent appliance;
    ASSERT_NE(appliance.port(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        // Overwrites the fixture directory's GridFTPConfig with an endpoint at the silent port
        // before each session start.
        dir_.write("GridFTPConfig", "EndPoint http://127.0.0.1:" + std::to_string(appliance.port()) +
                                        "\nAccessIDFile " + access_id_file_ + "\n" + c.lines);
        tarvex::test::SessionResult result = host_.start_session("alice");
        EXPECT_FALSE(result.outcome.ok);
        const std::string text = result.outcome.describe();
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
}
