// The control connection: commands out, replies (and the markers that come
// between them) in.
#pragma once
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace reply_code {
constexpr int restart_marker = 111;
constexpr int perf_marker = 112;
constexpr int ok = 200;
constexpr int file_status = 213;
constexpr int ready = 220;
constexpr int closing_data = 226;
constexpr int passive = 227;
constexpr int extended_passive = 229;
constexpr int logged_in = 230;
constexpr int tls_ready = 234;
constexpr int file_action_ok = 250;
constexpr int path_created = 257;
constexpr int need_password = 331;
constexpr int stage_pending = 450;
constexpr int no_such_file = 550;
}  // namespace reply_code

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // every line as received, without CRLF
    std::string text() const;        // the lines joined by newlines
    bool positive() const {
        return code >= 100 && code < 400;
    }
};

class Control {
public:
    Control() = default;
    ~Control();
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    // Connects to HOST:PORT and reads the greeting. TIMEOUT_SECONDS bounds every wait.
    bool open(const std::string &host, int port, int timeout_seconds, std::string *error);
    // Sends one command line; a line with CR, LF or NUL is refused.
    bool send(const std::string &line, std::string *error);
    // Reads one whole reply, waiting up to the time-out.
    bool read(Reply *reply, std::string *error);
    // A reply if a whole one is there once what the socket already holds has
    // been read; never waits. *GOT says whether one was.
    bool poll_reply(Reply *reply, bool *got, std::string *error);
    // Sends LINE and reads replies up to the first that is not a mark (1xx),
    // handing marks to the handler.
    bool command(const std::string &line, Reply *reply, std::string *error);

    int fd() const {
        return fd_;
    }
    bool buffered() const {
        return input_.find('\n') != std::string::npos;
    }
    const sockaddr_storage &peer() const {
        return peer_;
    }
    const sockaddr_storage &local() const {
        return local_;
    }
    int timeout_seconds() const {
        return timeout_seconds_;
    }
    void set_verbose(bool verbose) {
        verbose_ = verbose;
    }
    // Called for each 1xx reply that command() passes over (markers among them).
    std::function<void(const Reply &)> on_mark;

private:
    bool take_reply(Reply *reply, bool *got, std::string *error);
    bool receive(bool wait, std::string *error);

    int fd_ = -1;
    int timeout_seconds_ = 300;
    bool verbose_ = false;
    std::string input_;
    sockaddr_storage peer_{};
    sockaddr_storage local_{};
};

// Connects a TCP socket to ADDRESS within TIMEOUT_SECONDS; -1 on failure.
int control_connect_address(const sockaddr_storage &address, int timeout_seconds, std::string *error);
// The numeric form of ADDRESS's host part.
std::string control_address_text(const sockaddr_storage &address);
// Whether A and B have the same host address (ports aside).
bool control_same_host(const sockaddr_storage &a, const sockaddr_storage &b);
