// What the libgs3, appliance and plug-in suites share: the two transports and
// the macro that runs a suite over both, a temporary folder, an RAII libgs3
// client and a gs3_error taken apart.
#ifndef GRANARY_TESTS_SUPPORT_H
#define GRANARY_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "gs3.h"

namespace test_support {

// How a test reaches the appliance: in-process (mem://), or over HTTP to a
// durable appliance served on loopback.
enum class Transport { Memory, Http };
std::string transport_name(const ::testing::TestParamInfo<Transport> &info);

#define OVER_BOTH_TRANSPORTS(Suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(Over, Suite,                                                                       \
                             ::testing::Values(test_support::Transport::Memory, test_support::Transport::Http), \
                             test_support::transport_name)

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "granary-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const {
        return path_;
    }
    // Writes `content` to the file `name` in the folder and returns its path.
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

// A libgs3 client with its credentials, freed together.
class Client {
public:
    Client(const std::string &endpoint, const std::string &access_id, const std::string &secret);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    gs3_client *get() const {
        return client_;
    }
    operator gs3_client *() const {
        return client_;
    }

private:
    gs3_creds *creds_;
    gs3_client *client_;
};

std::string text(const gs3_str *s);  // "" for null

// A gs3_error taken apart (and freed).
struct ErrorResult {
    bool ok = true;
    gs3_error_code code = GS3_ERROR_INVALID_XML;
    std::string message;
    bool answered = false;  // the appliance's error record is present
    int http = 0;
    std::string error;  // the appliance's error code
    std::string error_message;
    std::string resource;
    uint64_t resource_id = 0;
};
ErrorResult take(gs3_error *error);
std::ostream &operator<<(std::ostream &out, const ErrorResult &result);

// `size` bytes of a repeating pattern that differs between seeds.
std::string pattern(size_t size, unsigned seed = 1);

}  // namespace test_support

#endif
