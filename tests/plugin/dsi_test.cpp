// The plug-in's front door: session start and end, the trace, and the refusal
// of partial and restarted downloads.
#include <gtest/gtest.h>

#include <regex>

#include "plugin_fixture.h"

using granary_test::CapturedTrace;
using granary_test::PluginTest;
using granary_test::ScopedEnv;
using tarvex::test::OperationSettings;
using tarvex::test::Outcome;
using tarvex::test::Range;
using tarvex::test::SessionResult;
using tarvex::test::TransferResult;
using tarvex::test::TransferSettings;

class SessionStart : public PluginTest
{
};

TEST_F(SessionStart, ProvesTheKeysAndRegistersSiteStage)
{
    // A good start reports home "/", leaves the user name unset and registers exactly one custom
    // command.
    SessionResult result = host_.start_session("alice");
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    ASSERT_NE(result.session, nullptr);
    EXPECT_EQ(result.home_dir, "/");
    EXPECT_FALSE(result.username.has_value());
    ASSERT_EQ(result.commands.size(), 1u);
    const tarvex::test::CommandRegistration &stage = result.commands[0];
    EXPECT_EQ(stage.name, "SITE STAGE");
    // SITE STAGE takes exactly four words, SITE, STAGE, the timeout and the path, and its path is
    // checked for read access.
    EXPECT_EQ(stage.id, 4096);
    EXPECT_EQ(stage.min_args, 4);
    EXPECT_EQ(stage.max_args, 4);
    EXPECT_EQ(stage.help, "SITE STAGE <sp> timeout <sp> path");
    EXPECT_TRUE(stage.has_pathname);
    EXPECT_EQ(stage.access_type, GFS_ACL_ACTION_READ);
    // The keys are proven by one GetService request to the appliance.
    EXPECT_EQ(appliance_->request_count(granary::RequestKind::GetService), 1u);
    host_.end_session(result.session);
}

TEST_F(SessionStart, FromThePolicy)
{
    // The configuration file named here cannot be opened, so the start must take its endpoint and
    // access ID file from the policy.
    ScopedEnv no_file("GRANARY_DSI_CONFIG_FILE", "/nonexistent");
    std::string policy =
        "{\"s3_endpoint\": \"mem://" + appliance_name_ + "\", \"gr_access_id_file\": \"" + access_id_file_ + "\"}";
    SessionResult result = host_.start_session("bob", policy);
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
    host_.end_session(result.session);
}

TEST_F(SessionStart, Failures)
{
    struct Case {
        const char *name;
        std::string ids;
        std::string config;
        const char *user;
        std::string message_start;
    };
    std::string endpoint = "EndPoint mem://" + appliance_name_ + "\n";
    // Each case names the failure, the ids file content, a configuration (empty means the
    // fixture's endpoint), the user and the expected start of the message.
    Case cases[] = {
        {"wrong secret", "alice AKALICE wrong\n", "", "alice",
         "A GS3 error has occurred. Code: GS3_ERROR_BAD_STATUS_CODE (4)"},
        {"unknown access id", "alice AKNOBODY x\n", "", "alice", "A GS3 error has occurred."},
        {"unknown user", "bob AKBOB bob-secret\n", "", "carol", "AccessID not found"},
        {"no secret", "alice AKALICE\n", "", "alice", "Could not get secret key for user"},
        {"no appliance", "alice AKALICE alice-secret\n", "EndPoint mem://nowhere\n", "alice",
         "A GS3 error has occurred. Code: GS3_ERROR_REQUEST_FAILED (2)"},
        {"bad config", "", "EndPoint\n", "alice", "Parsing config options failed."},
        {"no endpoint", "alice AKALICE alice-secret\n", "#\n", "alice", "Missing EndPoint in config file"},
    };
    for (Case &c : cases) {
        std::string ids = dir_.write("ids-case", c.ids);
        // AccessIDFile is added to every configuration except the bare "EndPoint" line, whose
        // parse error is what that case expects.
        std::string config = c.config.empty() ? endpoint : c.config;
        if (c.config != "EndPoint\n")
            config += "AccessIDFile " + ids + "\n";
        std::string path = dir_.write("config-case", config);
        ScopedEnv env("GRANARY_DSI_CONFIG_FILE", path.c_str());
        // The count of outstanding error results is taken before the start, so any result the
        // failure leaves behind shows up.
        size_t results_before = tarvex_error_outstanding_results();

        SessionResult result = host_.start_session(c.user);
        EXPECT_FALSE(result.outcome.ok) << c.name;
        EXPECT_EQ(result.outcome.message.rfind(c.message_start, 0), 0u) << c.name << ": " << result.outcome.message;
        // The wrong-secret case's secret is "wrong", and it must not appear in the friendly text.
        EXPECT_EQ(result.outcome.friendly.find("wrong"), std::string::npos) << "a key reached a message";
        EXPECT_EQ(tarvex_error_outstanding_results(), results_before) << c.name;
    }
}

TEST_F(SessionStart, WrongSecretNamesTheAppliancesRefusal)
{
    std::string ids = dir_.write("ids-wrong", "alice AKALICE wrong\n");
    std::string path = dir_.write("config-wrong", "EndPoint mem://" + appliance_name_ + "\nAccessIDFile " + ids + "\n");
    ScopedEnv env("GRANARY_DSI_CONFIG_FILE", path.c_str());
    SessionResult result = host_.start_session("alice");
    // The message carries the appliance's own error code and HTTP status.
    EXPECT_NE(result.outcome.message.find("Response->Error Code: SignatureDoesNotMatch Response->HTTP Code: 403"),
              std::string::npos)
        << result.outcome.message;
}

TEST_F(SessionStart, RegistrationFailureEndsTheStart)
{
    OperationSettings settings;
    // Makes registering SITE STAGE fail; the start then fails wrapped, with that one cause.
    settings.add_command_fails = true;
    SessionResult result = host_.start_session("alice", std::nullopt, settings);
    EXPECT_EQ(result.outcome.type, TARVEX_GFS_ERROR_WRAPPED);
    EXPECT_EQ(result.outcome.message, "Failed to add custom 'SITE STAGE' command failed.");
    EXPECT_EQ(result.outcome.causes.size(), 1u);
}

TEST_F(SessionStart, LogHookOnlyWithTheGs3LevelOnAtStart)
{
    {
        // With the GS3 level on when the session starts, the client's log lines appear with the
        // "[GS3] " prefix, and the secret "alice-secret" is absent from them.
        CapturedTrace trace(GRIDFTP_GRANARY_GS3);
        void *session = start_session();
        ASSERT_NE(session, nullptr);
        std::string text = trace.text();
        EXPECT_NE(text.find("[GS3] "), std::string::npos) << text;
        EXPECT_EQ(text.find("alice-secret"), std::string::npos);
    }
    CapturedTrace trace(GRIDFTP_GRANARY_TRACE);
    void *session = start_session();
    ASSERT_NE(session, nullptr);
    // Switching the level on afterwards does not attach the hook.
    tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle.levels |= GRIDFTP_GRANARY_GS3;
    // A stat makes appliance traffic that an attached hook would log.
    host_.stat(session, "/", true);
    EXPECT_EQ(trace.text().find("[GS3] "), std::string::npos) << trace.text();
}

TEST_F(SessionStart, EndWithNullHandleDoesNothing)
{
    // A null handle must be accepted with no effect.
    dsi_destroy(nullptr);
}

// ---- downloads refused at the door -------------------------------------------------

class Dispatch : public PluginTest
{
};

TEST_F(Dispatch, PartialAndRestartedDownloadsAreRefused)
{
    void *session = start_session();
    // Every case departs from a single range {0, -1} with partial offset 0 and length -1: a
    // bounded range, a later start, two ranges, none, a partial offset and a partial length.
    struct Case {
        std::vector<Range> ranges;
        tarvex_off_t partial_offset;
        tarvex_off_t partial_length;
    } cases[] = {
        {{{0, 100}}, 0, -1}, {{{5, -1}}, 0, -1}, {{{0, -1}, {10, -1}}, 0, -1},
        {{}, 0, -1},         {{{0, -1}}, 5, -1}, {{{0, -1}}, 0, 100},
    };
    for (const Case &c : cases) {
        TransferSettings settings;
        settings.ranges = c.ranges;
        settings.partial_offset = c.partial_offset;
        settings.partial_length = c.partial_length;
        TransferResult result = host_.send(session, "/bucket/object", settings);
        EXPECT_EQ(result.outcome.message, "Non-zero offsets are not supported");
        EXPECT_EQ(result.outcome.source_file, "dsi");
        EXPECT_EQ(result.outcome.friendly, "Non-zero offsets are not supported");
        // The refusal comes before any transfer begins, and no bulk get reaches the appliance.
        EXPECT_TRUE(result.recording.begin_transfers.empty());
    }
    EXPECT_EQ(appliance_->request_count(granary::RequestKind::StartBulkGet), 0u);

    // Uploads take every offset: the store pipeline is theirs to judge.
    ASSERT_EQ(host_.command(session, TARVEX_GFS_CMD_MKD, "/bucket").outcome.ok, true);
    // Each upload gets its own object name.
    int n = 0;
    for (const Case &c : cases) {
        TransferSettings settings;
        settings.ranges = c.ranges;
        settings.partial_offset = c.partial_offset;
        settings.partial_length = c.partial_length;
        settings.operation.upload = tarvex::test::UploadSource::bytes("data");
        TransferResult result = host_.recv(session, "/bucket/up-" + std::to_string(n++), settings);
        EXPECT_TRUE(result.outcome.ok) << result.outcome.describe();
    }

    // The whole file goes on to the retrieve pipeline.
    TransferResult whole = host_.send(session, "/bucket", TransferSettings{});
    // The refusal for a bare bucket comes from retrieve's own checks, not from the offset check.
    EXPECT_EQ(whole.outcome.message, "Can only retrieve objects from within buckets");
}

// ---- the trace ---------------------------------------------------------------------------

TEST(Trace, LineFormats)
{
    {
        // With only the TRACE level on, the INFO line is dropped and the TRACE line is printed as
        // formatted.
        CapturedTrace trace(GRIDFTP_GRANARY_TRACE);
        TRACE(GRIDFTP_GRANARY_TRACE, "[%s] Entering\n", "fn");
        TRACE(GRIDFTP_GRANARY_INFO, "not on\n");
        EXPECT_EQ(trace.text(), "[fn] Entering\n");
    }
    {
        // A true third argument prefixes each line with the thread id and "::".
        CapturedTrace trace(GRIDFTP_GRANARY_TRACE, 0, true);
        TRACE(GRIDFTP_GRANARY_TRACE, "%s %d\n", "x", 7);
        EXPECT_EQ(trace.text(), std::to_string((unsigned long)tarvex_thread_self()) + "::x 7\n");
    }
    {
        // Naming the level as the second argument adds a seconds.microseconds stamp, padded with
        // three zeros, before "::".
        CapturedTrace trace(GRIDFTP_GRANARY_CACHE, GRIDFTP_GRANARY_CACHE);
        TRACE(GRIDFTP_GRANARY_CACHE, "[CACHE] %s\n", "m");
        EXPECT_TRUE(std::regex_match(trace.text(), std::regex("[0-9]+\\.[0-9]{6}000::\\[CACHE\\] m\n")))
            << trace.text();
    }
    {
        // With both, the thread id comes first, joined to the stamp by ":".
        CapturedTrace trace(GRIDFTP_GRANARY_INFO, GRIDFTP_GRANARY_INFO, true);
        TRACE(GRIDFTP_GRANARY_INFO, "i\n");
        EXPECT_TRUE(std::regex_match(trace.text(), std::regex("[0-9]+:[0-9]+\\.[0-9]{6}000::i\n"))) << trace.text();
    }
    {
        // A timestamp level that is not on prints nothing.
        CapturedTrace trace(GRIDFTP_GRANARY_TRACE, GRIDFTP_GRANARY_GS3);
        TRACE(GRIDFTP_GRANARY_GS3, "gs3\n");
        EXPECT_EQ(trace.text(), "");
    }
}

TEST(Trace, NoStreamPrintsNothing)
{
    // Saves the handle, swaps in one whose stream is null, and restores it at the end so later
    // tests keep their trace set up; every print path, dsi_debug with a null argument included,
    // must print nothing.
    tarvex_debug_handle_t saved = tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;
    tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle = tarvex_debug_handle_t{0xF, 0xF, nullptr, 1, 0};
    TRACE(GRIDFTP_GRANARY_TRACE, "nothing %s\n", "here");
    tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_printf("x\n");
    tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_time_printf("x\n");
    tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_fwrite("x", 1, 1);
    dsi_debug("message", nullptr);
    tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle = saved;
}
