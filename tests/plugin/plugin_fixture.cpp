/*
 * Shared support for plugin tests. ScopedEnv and CapturedTrace each change process-wide state (an
 * environment variable, the global debug handle) and put it back in their destructors. PluginTest
 * builds a fresh appliance for each test, either in memory and registered under a unique name, or
 * on disk behind an HTTP server. It adds two users, writes the access-id and config files, and
 * points the plugin at that config through the environment. TearDown undoes this after waiting for
 * worker threads to finish.
 */
#include "plugin_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace granary_test
{

// The earlier value is recorded before anything changes so the destructor can restore it exactly;
// a null value means the variable is unset for the object's lifetime.
ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    const char *old = getenv(name);
    had_value_ = old != nullptr;
    if (had_value_)
        old_value_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had_value_)
        setenv(name_.c_str(), old_value_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// The whole handle is saved by value, so the destructor restores levels, file and flags together
// rather than field by field.
CapturedTrace::CapturedTrace(unsigned int levels, unsigned int timestamp_levels, bool thread_ids)
    : file_(tmpfile()), saved_(tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle)
{
    tarvex_debug_handle_t &handle = tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;
    handle.levels = levels;
    handle.timestamp_levels = timestamp_levels;
    handle.file = file_;
    handle.thread_ids = thread_ids;
    handle.using_file = 1;
}

CapturedTrace::~CapturedTrace()
{
    tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle = saved_;
    fclose(file_);
}

std::string CapturedTrace::text() const
{
    // The lock keeps trace writers on other threads from writing between the rewind, read and seek
    // below.
    flockfile(file_);
    // Flushing first makes ftell count output still sitting in the stream buffer.
    fflush(file_);
    long end = ftell(file_);
    std::string text(static_cast<size_t>(end), '\0');
    rewind(file_);
    size_t got = fread(text.data(), 1, text.size(), file_);
    // Shrinks to the bytes actually read if fread returned fewer than ftell reported.
    text.resize(got);
    // Seeking back to the end makes later trace output append instead of overwriting from the
    // start.
    fseek(file_, 0, SEEK_END);
    funlockfile(file_);
    return text;
}

std::vector<std::string> CapturedTrace::lines() const
{
    std::vector<std::string> lines;
    std::istringstream in(text());
    // getline drops each newline; a final line without one still becomes an entry, and an empty
    // trace gives an empty vector.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const User PluginTest::alice{"alice", "AKALICE", "alice-secret"};
const User PluginTest::bob{"bob", "AKBOB", "bob-secret"};

PluginTest::PluginTest()
{
    static std::atomic<int> counter{0};
    // The pid separates concurrent test processes, and the counter separates successive fixtures
    // within one process, so registered names never clash.
    appliance_name_ = "plugin-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

PluginTest::~PluginTest() = default;

void PluginTest::SetUp()
{
    // A failed ASSERT returns from SetUp at once, so later steps only run on an activated plugin.
    ASSERT_EQ(activate(), 0);
    if (transport_ == Transport::Memory) {
        appliance_ = granary::Appliance::create(settings_);
        ASSERT_TRUE(appliance_);
        ASSERT_TRUE(granary::register_appliance(appliance_name_, appliance_));
        endpoint_ = "mem://" + appliance_name_;
    } else {
        // A copy is used so settings_ stays unchanged; the data folder lives inside the per-test
        // directory.
        granary::Settings durable = settings_;
        durable.data_folder = dir_.path() + "/appliance";
        std::string why;
        appliance_ = granary::Appliance::open(durable, why);
        ASSERT_TRUE(appliance_) << why;
        server_ = granary::server::HttpServer::start(appliance_, {}, why);
        ASSERT_TRUE(server_) << why;
        endpoint_ = server_->endpoint();
    }
    ASSERT_TRUE(appliance_->add_user(alice.name, alice.access_id, alice.secret_key));
    ASSERT_TRUE(appliance_->add_user(bob.name, bob.access_id, bob.secret_key));

    // Each line holds a user name, access id and secret key separated by spaces.
    access_id_file_ = dir_.write("access_ids", "alice " + alice.access_id + " " + alice.secret_key + "\n" + "bob " +
                                                   bob.access_id + " " + bob.secret_key + "\n");
    config_file_ = dir_.write("GridFTPConfig", "EndPoint " + endpoint_ + "\nAccessIDFile " + access_id_file_ + "\n");
    // This is set last, after both files exist.
    config_env_ = std::make_unique<ScopedEnv>("GRANARY_DSI_CONFIG_FILE", config_file_.c_str());
}

void PluginTest::wait_for_workers()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (worker_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(worker_count(), 0) << "a worker thread did not end";
}

void PluginTest::TearDown()
{
    // Workers go on for a moment after their answer; the next test must not meet them.
    wait_for_workers();
    // Restores the normal poll interval in case the test shortened it.
    worker_set_poll_interval_ms(WORKER_POLL_SECONDS * 1000);
    // Sessions are ended while the server and config are still in place.
    for (void *session : sessions_)
        host_.end_session(session);
    sessions_.clear();
    config_env_.reset();
    server_.reset();
    granary::unregister_appliance(appliance_name_);
    deactivate();
}

void *PluginTest::start_session(const std::string &user)
{
    tarvex::test::SessionResult result = host_.start_session(user);
    EXPECT_TRUE(result.outcome.ok) << result.outcome.describe();
    if (result.session != nullptr)
        sessions_.push_back(result.session);
    return result.session;
}

void PluginTest::make_bucket(void *session, const std::string &bucket)
{
    tarvex::test::CommandResult result = host_.command(session, TARVEX_GFS_CMD_MKD, "/" + bucket);
    ASSERT_TRUE(result.outcome.ok) << result.outcome.describe();
}

namespace
{

struct Body {
    const std::string *data;
    size_t position;
};

size_t read_body(void *buffer, size_t size, size_t nmemb, void *user_data)
{
    Body *body = static_cast<Body *>(user_data);
    // Copies at most what is left. For example, 10 bytes read in 4-byte chunks gives 4, 4, 2 and
    // then 0, which ends the body.
    size_t count = std::min(size * nmemb, body->data->size() - body->position);
    memcpy(buffer, body->data->data() + body->position, count);
    body->position += count;
    return count;
}

}  // namespace

void PluginTest::put_object(const std::string &bucket, const std::string &key, const std::string &data,
                            const User &owner)
{
    gs3_creds *creds = gs3_create_creds(owner.access_id.c_str(), owner.secret_key.c_str());
    gs3_client *gs3 = gs3_create_client(endpoint_.c_str(), creds);
    gs3_request *request = gs3_init_put_object_request(bucket.c_str(), key.c_str(), data.size());
    Body body{&data, 0};
    // Empty data is sent with no read callback at all.
    gs3_error *error = gs3_put_object_request(gs3, request, &body, data.empty() ? nullptr : read_body);
    EXPECT_EQ(error, nullptr) << "put of " << key << " failed";
    gs3_error_free(error);
    gs3_request_free(request);
    gs3_client_free(gs3);
    gs3_creds_free(creds);
}

tarvex::test::OperationSettings PluginTest::query_only()
{
    tarvex::test::OperationSettings settings;
    // Tells the host not to wait for a final answer for the operation.
    settings.expect_final_answer = false;
    return settings;
}

}  // namespace granary_test
