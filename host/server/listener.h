// The listening socket and the process per client connection. The parent only
// accepts, forks and reaps: it starts no thread, so every child begins as a
// clean copy with a single thread. Sessions report their logins over a pipe,
// so that the per-address limits tell waiting logins from working sessions and
// failed logins from one address slow down the next ones.
#ifndef TARVEX_SERVER_LISTENER_H
#define TARVEX_SERVER_LISTENER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "config.h"
#include "login_guard.h"
#include "server_log.h"

namespace tarvex::server {

class Listener {
public:
    // Serves one client in the child process; returns its exit code.
    using Serve = std::function<int(int fd, const sockaddr_storage &local, const sockaddr_storage &peer)>;

    Listener(const Config &config, ServerLog &log) : config_(config), log_(log) {}
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool open(std::string &error);
    int port() const {
        return port_;
    }
    // Accepts clients until SIGTERM or SIGINT and returns the exit code.
    // SIGTERM drains: the listening socket closes at once (new clients are
    // refused by the system, a load balancer's check fails) and the sessions
    // running go on to their end. SIGINT, or a second SIGTERM, ends them now.
    int run(const Serve &serve);

private:
    struct Child {
        std::string host;
        bool logged_in = false;
        std::chrono::steady_clock::time_point started;
        int fd = -1;  // the listener's copy of the connection until the login; -1 after it
    };

    // Accepts every connection waiting in the backlog.
    void accept_waiting(const Serve &serve);
    void accept_one(int fd, const sockaddr_storage &peer, const Serve &serve);
    // When the server is full: closes the connection that has waited longest
    // without logging in, if it has waited kDisplaceAfter; false when none has.
    bool displace_waiting_login();
    void forget_connection(Child &child);
    void reap();
    void read_reports();
    void refuse(int fd, const std::string &why, const std::string &host);
    void stop_children();
    void start_draining();
    void publish_metrics() const;

    const Config &config_;
    ServerLog &log_;
    int fd_ = -1;
    int port_ = 0;
    bool draining_ = false;
    int report_read_fd_ = -1;
    int report_write_fd_ = -1;  // inherited by every session process
    std::map<pid_t, Child> children_;
    std::map<std::string, int> per_address_;
    std::map<std::string, int> waiting_per_address_;  // sessions not logged in yet
    LoginFailures failures_;
};

}  // namespace tarvex::server

#endif
