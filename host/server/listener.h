// The listening socket and the process per client connection. The parent only
// accepts, forks and reaps: it starts no thread, so every child begins as a
// clean copy with a single thread.
#ifndef TARVEX_SERVER_LISTENER_H
#define TARVEX_SERVER_LISTENER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "config.h"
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
    int port() const { return port_; }
    // Accepts clients until SIGTERM or SIGINT, then ends the sessions still
    // running and returns the exit code.
    int run(const Serve &serve);

private:
    void accept_one(const Serve &serve);
    void reap();
    void refuse(int fd, const std::string &why, const std::string &host);
    void stop_children();

    const Config &config_;
    ServerLog &log_;
    int fd_ = -1;
    int port_ = 0;
    std::map<pid_t, std::string> children_;  // pid -> client host
    std::map<std::string, int> per_address_;
};

}  // namespace tarvex::server

#endif
