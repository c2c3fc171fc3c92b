/*
 * Serves the shared counters over HTTP from a forked child process. metrics_endpoint_address
 * splits the configured text into host and port. metrics_endpoint_start binds the socket in the
 * caller, so bind errors reach the start's report, then forks a child that accepts one connection
 * at a time. For each connection the child reads the request head under timeouts and answers with
 * metrics_render. metrics_endpoint_stop sends the child SIGTERM and reaps it, and a parent-death
 * signal ends the child if the listener goes first.
 */
#include "metrics_endpoint.h"

#include <netdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "data_channel.h"
#include "metrics.h"

namespace tarvex::server {

namespace {

// A scrape request is one line and a few headers; more is not a scraper.
constexpr size_t kMaxRequestBytes = 8192;
// Applied to both receiving and sending on each accepted connection.
constexpr int kExchangeTimeoutSeconds = 5;

// At most five digits, so atoi cannot overflow. "99999" fails the range test, and "0" is accepted
// so that the system picks a port.
bool parse_port(const std::string &text, int &port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::atoi(text.c_str());
    return port <= 65535;
}

void set_timeouts(int fd) {
    timeval limit{kExchangeTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// The request up to its blank line, at most kMaxRequestBytes; empty when it
// did not come in time or was too long.
std::string read_request(int fd) {
    std::string request;
    char buffer[1024];
    // Accepts both a CRLF and a bare-LF blank line. The limit is checked before each recv, so a
    // head that completes in the last read may exceed it by up to one buffer. A timeout or a
    // closed peer yields an empty string.
    while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos) {
        if (request.size() >= kMaxRequestBytes) return "";
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        request.append(buffer, static_cast<size_t>(n));
    }
    return request;
}

// Gives up silently on any send error. MSG_NOSIGNAL keeps a vanished scraper from raising SIGPIPE.
void send_all(int fd, const std::string &bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string answer(const std::string &request) {
    const bool head = request.rfind("HEAD ", 0) == 0;
    const std::string target = request.substr(0, request.find_first_of("\r\n"));
    // Only the first line is matched, and the path must be exactly /metrics followed by a space,
    // so "/metrics?x" gets a 404.
    const bool metrics = target.rfind("GET /metrics ", 0) == 0 || target.rfind("HEAD /metrics ", 0) == 0;
    if (!metrics) {
        // Content-Length 10 is the length of "Not found\n".
        return "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nNot found\n";
    }
    const std::string body = metrics_render();
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + (head ? "" : body);
}

[[noreturn]] void serve(int listen_fd) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Restores default handling of the signals whose handlers the listener's copy may have set, so
    // SIGTERM from metrics_endpoint_stop ends this process.
    for (int signal_number : {SIGTERM, SIGINT, SIGCHLD}) signal(signal_number, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    // The listener may already have exited before the death signal was armed. The child has then
    // been re-parented to init, so it quits.
    if (getppid() == 1) _exit(0);  // the listener ended before the death signal was armed
    for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Only interruptions and aborted connections are retried. Any other accept error ends
            // the process with status 1.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            _exit(1);
        }
        set_timeouts(fd);
        const std::string request = read_request(fd);
        if (!request.empty()) send_all(fd, answer(request));
        close(fd);
    }
}

// AI_NUMERICHOST and AI_NUMERICSERV prevent any name lookup, and only the first address returned
// is used. SO_REUSEADDR lets a restart bind a port that still has connections in TIME_WAIT.
int bind_listening(const std::string &host, int port, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "bad metrics address " + host + ": " + gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
        error = "cannot listen for metrics on " + host + " port " + std::to_string(port) + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool metrics_endpoint_address(const std::string &text, std::string &host, int &port, std::string &error) {
    const size_t colon = text.rfind(':');
    // Without a colon the whole text is the port, on 127.0.0.1. Splitting at the last colon keeps
    // IPv6 colons in the host: "[::1]:9100" gives "[::1]", then "::1" once the brackets are
    // stripped, with port 9100.
    host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
    if (host.empty() || !parse_port(port_text, port)) {
        error = "invalid metrics address '" + text + "' (ADDRESS:PORT)";
        return false;
    }
    return true;
}

pid_t metrics_endpoint_start(const std::string &host, int port, int &bound_port, std::string &error) {
    const int fd = bind_listening(host, port, error);
    if (fd < 0) return -1;
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    // Reads back the bound address so that port 0 reports the port the system chose.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    bound_port = data_channel_port(bound);
    const pid_t pid = fork();
    if (pid == 0) serve(fd);
    // The parent closes its copy of the listening socket, and only the child keeps accepting on
    // it.
    close(fd);
    if (pid < 0) error = std::string("cannot start the metrics process: ") + std::strerror(errno);
    return pid;
}

void metrics_endpoint_stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Retries the wait when a signal interrupts it, so the child is always reaped before
    // returning.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tarvex::server
