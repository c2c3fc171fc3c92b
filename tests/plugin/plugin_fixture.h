// What most plug-in tests stand on: an in-process appliance with two users, a
// configuration file and an access ID file in a temporary folder, the module
// activated, and a test host driving the plug-in's interface table.
#ifndef GRANARY_TESTS_PLUGIN_FIXTURE_H
#define GRANARY_TESTS_PLUGIN_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance.h"
#include "dsi.h"
#include "server/http_server.h"
#include "support.h"
#include "test_host.h"
#include "trace.h"
#include "worker.h"

namespace granary_test
{

using test_support::TempDir;
using test_support::Transport;

// Sets an environment variable for the scope, restoring the earlier state.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    bool had_value_;
    std::string old_value_;
};

// Points the plug-in's debug handle at a temporary stream for the scope.
class CapturedTrace
{
public:
    explicit CapturedTrace(unsigned int levels, unsigned int timestamp_levels = 0, bool thread_ids = false);
    ~CapturedTrace();
    CapturedTrace(const CapturedTrace &) = delete;
    CapturedTrace &operator=(const CapturedTrace &) = delete;

    // Everything written so far.
    std::string text() const;
    std::vector<std::string> lines() const;

private:
    FILE *file_;
    tarvex_debug_handle_t saved_;
};

struct User {
    std::string name;
    std::string access_id;
    std::string secret_key;
};

class PluginTest : public ::testing::Test
{
protected:
    PluginTest();
    ~PluginTest() override;

    // Starts a session for `user`; a failed start fails the test.
    void *start_session(const std::string &user = "alice");
    // Creates a bucket through a session of `user` (mkdir of "/bucket").
    void make_bucket(void *session, const std::string &bucket);
    // Stores an object straight through the appliance, as one put job.
    void put_object(const std::string &bucket, const std::string &key, const std::string &data, const User &owner);
    gs3_client *client(void *session)
    {
        return static_cast<gs3_client *>(session);
    }
    // Waits until every worker thread of the plug-in has ended (they trace and
    // free their state after answering).
    static void wait_for_workers();
    // Makes the pauses between polls of the appliance short, for this test.
    void shorten_polls()
    {
        worker_set_poll_interval_ms(10);
    }
    // An operation that only answers queries (block size and the like).
    static tarvex::test::OperationSettings query_only();

    static const User alice;
    static const User bob;

    granary::Settings settings_;
    Transport transport_ = Transport::Memory;
    TempDir dir_;
    std::string appliance_name_;
    std::string endpoint_;
    std::shared_ptr<granary::Appliance> appliance_;
    std::unique_ptr<granary::server::HttpServer> server_;
    std::string access_id_file_;
    std::string config_file_;
    tarvex::test::TestHost host_{&granary_dsi_iface};

    // Makes the appliance (settings_ may be changed before) and the files.
    void SetUp() override;
    void TearDown() override;

private:
    std::vector<void *> sessions_;
    std::unique_ptr<ScopedEnv> config_env_;
};

// A PluginTest run once over each transport (OVER_BOTH_TRANSPORTS).
class TransportPluginTest : public PluginTest, public ::testing::WithParamInterface<Transport>
{
protected:
    TransportPluginTest()
    {
        transport_ = GetParam();
    }
};

}  // namespace granary_test

#endif
