// A granary-appliance process of the test's own: a data folder and a keys file
// in a temporary folder, the server on a free loopback port, killed or stopped
// at will, and everything removed at the end.
#ifndef GRANARY_TESTS_APPLIANCE_SERVER_FIXTURE_H
#define GRANARY_TESTS_APPLIANCE_SERVER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gs3.h"
#include "support.h"

namespace appliance_test {

using test_support::Client;
using test_support::ErrorResult;
using test_support::pattern;
using test_support::take;

// Output and exit status of a shell command.
struct Shell {
    int status = -1;
    std::string output;
};
Shell run(const std::string &command);
// `text` quoted for the shell.
std::string quote(const std::string &text);

class ServerProcess {
public:
    // Makes the folder, the keys file (alice and bob) and, with `admin`, the
    // admin token file the server is given; starts nothing yet.
    explicit ServerProcess(std::vector<std::string> extra_args = {}, bool admin = true);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts the server and waits (generously) for its endpoint; false on failure.
    bool start();
    // Ends the server: SIGKILL (a crash) or SIGTERM (a clean stop); waits for it.
    void kill_hard();
    void stop();
    bool running() const {
        return pid_ > 0;
    }

    const std::string &endpoint() const {
        return endpoint_;
    }
    const std::string &root() const {
        return root_.path();
    }  // holds data/ and keys
    std::string data() const {
        return root() + "/data";
    }
    std::string keys() const {
        return root() + "/keys";
    }
    std::string admin_token_file() const {
        return root() + "/admin-token";
    }
    static constexpr const char *kAdminToken = "test-admin-token-0123456789";
    // Files under the data folder's objects/ folder; without `unwritten`, not the
    // empty ones the appliance makes ahead for its next puts.
    std::vector<std::string> object_files(bool unwritten = false) const;
    std::string stderr_text() const;

private:
    std::vector<std::string> extra_args_;
    bool admin_;
    test_support::TempDir root_{"granary-server"};
    std::string endpoint_;
    pid_t pid_ = -1;
};

ErrorResult put_bucket(gs3_client *client, const std::string &bucket);
ErrorResult put_object(gs3_client *client, const std::string &bucket, const std::string &key, const std::string &data,
                       const std::optional<std::string> &job = std::nullopt, uint64_t offset = 0);
ErrorResult get_object(gs3_client *client, const std::string &bucket, const std::string &key, std::string &out,
                       const std::optional<std::string> &job = std::nullopt, uint64_t offset = 0);
ErrorResult head_object(gs3_client *client, const std::string &bucket, const std::string &key,
                        std::string *etag = nullptr);
std::vector<std::string> list_keys(gs3_client *client, const std::string &bucket, ErrorResult *result = nullptr);
// Starts a put job for `sizes` (name, size); returns the job id or "".
std::string start_put_job(gs3_client *client, const std::string &bucket,
                          const std::vector<std::pair<std::string, uint64_t>> &sizes);
std::vector<std::string> active_job_ids(gs3_client *client);

// Raw connections, for what a well-behaved client never does.
// The port of an "http://HOST:PORT" endpoint.
int port_of(const std::string &endpoint);
// A TCP connection to 127.0.0.1:port from the loopback address `source`; -1 on failure.
int connect_from(const std::string &source, int port);
bool send_text(int fd, const std::string &text);
// What arrives within `timeout_ms` (milliseconds) until the peer closes; `closed` tells whether it did.
std::string read_until_closed(int fd, int timeout_ms, bool *closed = nullptr);

std::string md5_hex(const std::string &data);

}  // namespace appliance_test

#endif
