/*
 * Runs the accept loop of a pre-forking server. On each turn, run() polls the listening socket and
 * the report pipe, reads login reports, reaps children that have exited, then accepts every
 * waiting connection and forks one session per client. children_, per_address_ and
 * waiting_per_address_ are kept in step: accept_one adds to all three, and a LoggedIn report takes
 * the host off the waiting count and closes the parent's copy of the socket. reap removes what is
 * left. Signal handlers only set flags, which the loop reads after poll returns.
 */
#include "listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "data_channel.h"
#include "metrics.h"

namespace tarvex::server {

namespace {

// A full server closes a connection that has not logged in after this long
// to let a new one in: silent connections from a few addresses then cannot
// keep everyone else out for the login time-out, while a client that logs in
// at once (in well under a second) keeps its connection.
constexpr std::chrono::seconds kDisplaceAfter{3};

// Written only by the signal handlers and read by the loop; a volatile sig_atomic_t keeps each
// read and write whole.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t drain_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

// The first SIGTERM drains; a second one stops at once.
void on_terminate(int) {
    // First SIGTERM: drain is 1 and stop stays 0. Second SIGTERM: stop becomes 1 as well.
    if (drain_requested) {
        stop_requested = 1;
    }
    drain_requested = 1;
}

// Only there so that SIGCHLD interrupts poll(); the children are reaped in the loop.
void on_child(int) {}

void install(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() must see the signal
    sigaction(signal_number, &action, nullptr);
}

// Removes the entry once it reaches zero, so the maps hold only addresses that still have
// connections.
void decrement(std::map<std::string, int> &counts, const std::string &host) {
    auto found = counts.find(host);
    if (found != counts.end() && --found->second <= 0) {
        counts.erase(found);
    }
}

// Called in each forked child, so that SIGTERM, SIGINT and SIGCHLD act by default there instead of
// setting the parent's flags.
void restore_defaults() {
    for (int signal_number : {SIGTERM, SIGINT, SIGCHLD}) {
        signal(signal_number, SIG_DFL);
    }
}

}  // namespace

Listener::~Listener() {
    // Each descriptor stays -1 until open() sets it, and run() and start_draining() set fd_ back
    // to -1 after closing it.
    for (int fd : {fd_, report_read_fd_, report_write_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool Listener::open(std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes a host name an error instead of a lookup; only the first result is
    // used.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(config_.listen_address.c_str(), std::to_string(config_.port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "bad listen address " + config_.listen_address + ": " + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    // Room for a burst of as many connections as the server takes, and as many
    // more to be answered 421: a connection left in a full backlog waits
    // unanswered until its client gives up.
    const int backlog = std::max(2 * config_.max_clients, 128);
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd_, found->ai_addr, found->ai_addrlen) != 0 || listen(fd_, backlog) != 0) {
        error = "cannot listen on " + config_.listen_address + " port " + std::to_string(config_.port) + ": " +
                std::strerror(errno);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    // When config_.port is 0 the system picks the port, and port_ records the one it chose.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &length);
    port_ = data_channel_port(bound);
    int ends[2];
    // Non-blocking, so read_reports can read until the pipe is empty without stalling the loop;
    // every child inherits the write end.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make the session report pipe: ") + std::strerror(errno);
        return false;
    }
    report_read_fd_ = ends[0];
    report_write_fd_ = ends[1];
    return true;
}

void Listener::read_reports() {
    LoginReport report{};
    // Reports are fixed-size records; the loop stops on a short read, on EAGAIN once the pipe is
    // empty, or at end of file.
    while (read(report_read_fd_, &report, sizeof(report)) == static_cast<ssize_t>(sizeof(report))) {
        auto child = children_.find(report.pid);
        // A report from a pid that is no longer in children_ is skipped.
        if (child == children_.end()) {
            continue;
        }
        metrics_count_login(report.event == LoginEvent::LoggedIn);
        if (report.event == LoginEvent::Failed) {
            failures_.record(child->second.host, std::chrono::steady_clock::now());
        } else if (report.event == LoginEvent::LoggedIn && !child->second.logged_in) {
            child->second.logged_in = true;
            // Once the parent's copy of the socket is closed, displace_waiting_login no longer
            // picks this session.
            forget_connection(child->second);
            decrement(waiting_per_address_, child->second.host);
        }
    }
}

void Listener::reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        // The child wrote its reports before it ended: take them while its address is known.
        read_reports();
        auto child = children_.find(pid);
        if (child == children_.end()) {
            continue;
        }
        const std::string &host = child->second.host;
        forget_connection(child->second);
        decrement(per_address_, host);
        // A session that logged in was already taken off the waiting count in read_reports.
        if (!child->second.logged_in) {
            decrement(waiting_per_address_, host);
        }
        if (WIFSIGNALED(status)) {
            log_.line("session process " + std::to_string(pid) + " of " + host + " died of signal " +
                      std::to_string(WTERMSIG(status)));
        }
        children_.erase(child);
    }
}

void Listener::refuse(int fd, const std::string &why, const std::string &host) {
    const std::string text = "421 " + why + "\r\n";
    // Non-blocking and without SIGPIPE, so a peer that is gone or a full send buffer never stalls
    // the accept loop.
    ssize_t ignored = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    close(fd);
    log_.line("refused a connection from " + host + ": " + why);
}

void Listener::forget_connection(Child &child) {
    if (child.fd >= 0) {
        close(child.fd);
        child.fd = -1;
    }
}

bool Listener::displace_waiting_login() {
    const auto now = std::chrono::steady_clock::now();
    Child *longest = nullptr;
    for (auto &[pid, child] : children_) {
        // Candidates are connections the parent still holds (fd >= 0) that have not logged in and
        // are at least 3 seconds old; the oldest start time wins.
        if (!child.logged_in && child.fd >= 0 && now - child.started >= kDisplaceAfter &&
            (!longest || child.started < longest->started)) {
            longest = &child;
        }
    }
    if (!longest) {
        return false;
    }
    // The session sees its connection end and goes; until it is reaped it
    // still counts, so the newcomer is let in over the limit by this one.
    log_.line("closed a connection from " + longest->host + " that had not logged in: the server is full");
    // shutdown acts on the socket itself, so the child's descriptor sees the connection end too;
    // close alone drops only the parent's copy.
    shutdown(longest->fd, SHUT_RDWR);
    forget_connection(*longest);
    return true;
}

void Listener::accept_waiting(const Serve &serve) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        // The listening socket is non-blocking, so accept4 fails once the backlog is empty and the
        // loop ends. SOCK_CLOEXEC is set, SOCK_NONBLOCK is not.
        int fd = accept4(fd_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        accept_one(fd, peer, serve);
        // A stop signal that arrives during a burst ends the accepting at once.
        if (stop_requested) {
            return;
        }
    }
}

void Listener::accept_one(int fd, const sockaddr_storage &peer, const Serve &serve) {
    const std::string host = data_channel_host(peer);
    // Children that were displaced but not yet reaped (not logged in, fd already closed) do not
    // count against max_clients. With a limit of 10 and 10 children, one of them displaced, 9 < 10
    // lets the newcomer in.
    const int displaced = static_cast<int>(std::count_if(children_.begin(), children_.end(), [](const auto &entry) {
        return !entry.second.logged_in && entry.second.fd < 0;
    }));
    // When the server is full, displacing one waiting login makes room; the newcomer is refused
    // only if none qualifies.
    if (static_cast<int>(children_.size()) - displaced >= config_.max_clients && !displace_waiting_login()) {
        refuse(fd, "Too many clients; try again later.", host);
        return;
    }
    auto count = [&host](const std::map<std::string, int> &counts) {
        auto found = counts.find(host);
        return found == counts.end() ? 0 : found->second;
    };
    if (count(per_address_) >= config_.max_per_address) {
        refuse(fd, "Too many connections from your address.", host);
        return;
    }
    if (count(waiting_per_address_) >= config_.max_per_address_before_login) {
        refuse(fd, "Too many connections from your address waiting to log in.", host);
        return;
    }
    // Read in the parent before the fork, so the child starts out knowing its address's recent
    // failed logins.
    const int failures_before = failures_.count(host, std::chrono::steady_clock::now());
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    pid_t pid = fork();
    if (pid < 0) {
        refuse(fd, "The server cannot take more clients now.", host);
        return;
    }
    if (pid == 0) {
        // The child closes the listener, the report read end and every other client's socket it
        // inherited. It keeps only its own connection and the report write end.
        restore_defaults();
        close(fd_);
        close(report_read_fd_);
        fd_ = report_read_fd_ = -1;
        for (auto &[other, child] : children_) {
            forget_connection(child);
        }
        login_guard_child_setup(report_write_fd_, failures_before);
        int code = serve(fd, local, peer);
        close(fd);
        exit(code);
    }
    // Kept until the login, so that a full server can close it (displace_waiting_login).
    children_[pid] = Child{host, false, std::chrono::steady_clock::now(), fd};
    metrics_count_session();
    ++per_address_[host];
    ++waiting_per_address_[host];
}

void Listener::stop_children() {
    // Each session gets SIGTERM, and then waitpid blocks until every child is gone. EINTR retries;
    // any other error, such as ECHILD, stops the waiting.
    for (const auto &[pid, child] : children_) {
        kill(pid, SIGTERM);
    }
    while (!children_.empty()) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno != EINTR) {
            break;
        }
        children_.erase(pid);
    }
}

void Listener::start_draining() {
    log_.line("draining: no new sessions; waiting for " + std::to_string(children_.size()) + " to end");
    // Once the socket is closed the system refuses new connections, while running sessions go on.
    close(fd_);
    fd_ = -1;
    draining_ = true;
}

void Listener::publish_metrics() const {
    metrics_set_sessions(static_cast<long long>(children_.size()));
}

int Listener::run(const Serve &serve) {
    install(SIGTERM, on_terminate);
    install(SIGINT, on_stop);
    install(SIGCHLD, on_child);
    while (!stop_requested) {
        if (drain_requested && !draining_) {
            start_draining();
        }
        // Draining ends when the last child has been reaped.
        if (draining_ && children_.empty()) {
            log_.line("drained: every session has ended");
            return 0;
        }
        // A closed listener (fd -1) is skipped by poll().
        pollfd fds[2] = {{fd_, POLLIN, 0}, {report_read_fd_, POLLIN, 0}};
        // The one-second time-out lets the flags and metrics refresh with no traffic. Because the
        // handlers have no SA_RESTART, SIGCHLD cuts the wait short.
        int ready = poll(fds, 2, 1000);
        // Reports are read before reaping, so that an ended child's last reports still find it in
        // children_.
        read_reports();
        reap();
        // No new clients once a stop or a drain is asked for, even if the listener is ready.
        if (ready > 0 && fd_ >= 0 && (fds[0].revents & POLLIN) && !stop_requested && !drain_requested) {
            accept_waiting(serve);
        }
        publish_metrics();
    }
    log_.line("stopping");
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    stop_children();
    return 0;
}

}  // namespace tarvex::server
