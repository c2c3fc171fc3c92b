#include "server/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "xml.h"

namespace granary::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeaderBlock = 64u << 10;  // request line and headers together
constexpr size_t kGatherPiece = 16u << 10;     // what the gate reads at a time
constexpr size_t kReadPiece = 1u << 20;        // what a worker reads of a body at a time
constexpr int kEvents = 64;

constexpr int kStatusBusy = 503;
constexpr int kStatusHeadersTooLarge = 431;

struct Connection {
    int fd = -1;
    std::string address;
    int port = 0;
    std::string buffer;  // bytes received and not yet consumed
    Clock::time_point deadline;
    bool started = false;  // the current request's first byte has arrived
};

bool headers_complete(const std::string &buffer) {
    return buffer.find("\r\n\r\n") != std::string::npos || buffer.find("\n\n") != std::string::npos;
}

// A complete answer for a request the front refuses by itself; the connection closes after it.
std::string refusal_text(int status, const char *reason, const std::string &code, const std::string &message) {
    const std::string body = error_xml(Refusal{status, code, message, "", 0});
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/xml\r\nConnection: close\r\nRetry-After: 1\r\n"
           "x-amz-request-id: 0\r\nx-granary-error-code: " +
           code + "\r\nx-granary-error-message: " + message +
           "\r\nx-granary-error-resource: \r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Best effort on a non-blocking socket: a client that does not read loses the answer.
void send_and_close(int fd, const std::string &text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

// One connection as the HTTP library sees it while a worker serves one request:
// first the bytes the gate gathered, then the socket, read in large pieces.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection &connection, std::chrono::milliseconds timeout)
        : connection_(connection), timeout_(timeout) {}

    // What was received and not consumed goes back to the connection.
    ~ConnectionStream() override {
        std::string rest = connection_.buffer.substr(taken_);
        if (area_) rest.append(area_.get() + begin_, end_ - begin_);
        connection_.buffer = std::move(rest);
    }

    bool is_readable() const override {
        return taken_ < connection_.buffer.size() || begin_ < end_ || wait_for(connection_.fd, POLLIN, timeout_);
    }
    bool is_writable() const override {
        return wait_for(connection_.fd, POLLOUT, timeout_);
    }

    ssize_t read(char *ptr, size_t size) override {
        if (taken_ < connection_.buffer.size()) {
            const size_t n = std::min(size, connection_.buffer.size() - taken_);
            std::memcpy(ptr, connection_.buffer.data() + taken_, n);
            taken_ += n;
            return static_cast<ssize_t>(n);
        }
        if (begin_ == end_) {
            const ssize_t got = fill();
            if (got <= 0) return got;
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, area_.get() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!wait_for(connection_.fd, POLLOUT, timeout_)) return -1;
        return ::send(connection_.fd, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = connection_.address;
        port = connection_.port;
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        ip.clear();
        port = 0;
        if (::getsockname(connection_.fd, reinterpret_cast<sockaddr *>(&local), &size) != 0) return;
        char text[INET6_ADDRSTRLEN] = "";
        if (local.ss_family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&local);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (local.ss_family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&local);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    socket_t socket() const override {
        return connection_.fd;
    }

private:
    ssize_t fill() {
        if (!area_) area_.reset(new char[kReadPiece]);
        begin_ = end_ = 0;
        if (!wait_for(connection_.fd, POLLIN, timeout_)) return -1;
        ssize_t got;
        do {
            got = ::recv(connection_.fd, area_.get(), kReadPiece, 0);
        } while (got < 0 && errno == EINTR);
        if (got > 0) end_ = static_cast<size_t>(got);
        return got;
    }

    Connection &connection_;
    std::chrono::milliseconds timeout_;
    size_t taken_ = 0;  // of connection_.buffer
    std::unique_ptr<char[]> area_;
    size_t begin_ = 0, end_ = 0;
};

// Runs what the library hands it at once, on the accepting thread: handing a
// connection to the gate never blocks.
class Immediate : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        fn();
    }
    void shutdown() override {}
};

bool peer_of(int fd, std::string &address, int &port) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0) return false;
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&peer);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&peer);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    address = text;
    // An IPv4 client of a dual-stack socket counts as its IPv4 address.
    if (address.compare(0, 7, "::ffff:") == 0 && address.find('.') != std::string::npos) address = address.substr(7);
    return true;
}

}  // namespace

struct FrontServer::Gate {
    Gate(FrontServer &front, const FrontLimits &settings) : server(front), limits(settings) {}

    FrontServer &server;
    const FrontLimits limits;
    int epoll = -1;
    int wake = -1;  // an eventfd: new or returned connections, or the stop

    // Guards every field below.
    std::mutex mutex;
    std::condition_variable work_ready;
    bool stopping = false;
    std::map<std::string, int> per_address;             // open connections by client address
    std::vector<std::unique_ptr<Connection>> incoming;  // for the gate: new or kept alive
    std::deque<std::unique_ptr<Connection>> queue;      // complete requests waiting for a worker
    std::set<int> serving;                              // descriptors workers hold

    // Only the gate thread touches these: connections gathering a header block.
    std::map<int, std::unique_ptr<Connection>> gathering;

    std::thread gate_thread;
    std::vector<std::thread> workers;

    void poke() {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Ends a connection and gives its address's place back.
    void drop(std::unique_ptr<Connection> connection, const std::string &answer = {}) {
        if (answer.empty())
            ::close(connection->fd);
        else
            send_and_close(connection->fd, answer);
        std::lock_guard<std::mutex> lock(mutex);
        auto it = per_address.find(connection->address);
        if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
    }

    void admit(int fd) {
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        if (!peer_of(fd, connection->address, connection->port)) {
            ::close(fd);
            return;
        }
        const int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        // Small answers go out at once instead of waiting for the client's delayed ACK.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connection->deadline = Clock::now() + limits.header_timeout;
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping) {
            lock.unlock();
            ::close(fd);
            return;
        }
        int &open = per_address[connection->address];
        if (open >= limits.per_address) {
            lock.unlock();
            send_and_close(fd, refusal_text(kStatusBusy, "Service Unavailable", "SlowDown",
                                            "Too many connections from this address"));
            return;
        }
        ++open;
        incoming.push_back(std::move(connection));
        lock.unlock();
        poke();
    }

    void dispatch(std::unique_ptr<Connection> connection) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!stopping && queue.size() < static_cast<size_t>(limits.queue)) {
            queue.push_back(std::move(connection));
            lock.unlock();
            work_ready.notify_one();
            return;
        }
        lock.unlock();
        drop(std::move(connection), refusal_text(kStatusBusy, "Service Unavailable", "ServiceUnavailable",
                                                 "The appliance is busy; try again"));
    }

    // A connection comes (back) to the gate: served at once when its next request is already here.
    void gather(std::unique_ptr<Connection> connection) {
        if (headers_complete(connection->buffer)) return dispatch(std::move(connection));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = connection->fd;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connection->fd, &event) != 0) return drop(std::move(connection));
        const int fd = connection->fd;
        gathering[fd] = std::move(connection);
    }

    void receive(int fd) {
        auto it = gathering.find(fd);
        if (it == gathering.end()) return;
        Connection &c = *it->second;
        char piece[kGatherPiece];
        bool ended = false;
        for (;;) {
            const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
            if (got > 0) {
                c.buffer.append(piece, static_cast<size_t>(got));
                if (headers_complete(c.buffer) || c.buffer.size() > kMaxHeaderBlock) break;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        if (!c.started && !c.buffer.empty()) {
            c.started = true;
            c.deadline = std::min(c.deadline, Clock::now() + limits.header_timeout);
        }
        const bool complete = headers_complete(c.buffer);
        if (!complete && !ended && c.buffer.size() <= kMaxHeaderBlock) return;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        std::unique_ptr<Connection> connection = std::move(it->second);
        gathering.erase(it);
        if (complete) return dispatch(std::move(connection));
        if (ended) return drop(std::move(connection));
        drop(std::move(connection),
             refusal_text(kStatusHeadersTooLarge, "Request Header Fields Too Large", "RequestHeaderSectionTooLarge",
                          "The request's headers are too large"));
    }

    // Cuts the connections whose header time-out or idle time passed; returns the wait until the next.
    int expire() {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto it = gathering.begin(); it != gathering.end();) {
            if (it->second->deadline <= now) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
                std::unique_ptr<Connection> connection = std::move(it->second);
                it = gathering.erase(it);
                drop(std::move(connection));
                continue;
            }
            next = std::min(next, it->second->deadline);
            ++it;
        }
        if (next == Clock::time_point::max()) return -1;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        return static_cast<int>(std::min<long long>(wait, 60000));
    }

    void gate_loop() {
        epoll_event events[kEvents];
        for (;;) {
            const int timeout = expire();
            const int n = ::epoll_wait(epoll, events, kEvents, timeout);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == wake) {
                    uint64_t count = 0;
                    (void)!::read(wake, &count, sizeof count);
                } else {
                    receive(events[i].data.fd);
                }
            }
            std::vector<std::unique_ptr<Connection>> arrived;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) break;
                arrived.swap(incoming);
            }
            for (auto &connection : arrived) gather(std::move(connection));
        }
        for (auto &[fd, connection] : gathering) drop(std::move(connection));
        gathering.clear();
    }

    // Serves one request; true when the connection stays open for the next.
    bool serve(Connection &connection) {
        bool closed = false;
        bool ok = false;
        try {
            ConnectionStream stream(connection, limits.body_timeout);
            ok = server.serve_request(stream, closed);
        } catch (...) {
            ok = false;
        }
        return ok && !closed;
    }

    void worker_loop() {
        for (;;) {
            std::unique_ptr<Connection> connection;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                connection = std::move(queue.front());
                queue.pop_front();
                serving.insert(connection->fd);
            }
            const bool keep = serve(*connection);
            std::unique_lock<std::mutex> lock(mutex);
            serving.erase(connection->fd);
            if (keep && !stopping) {
                connection->started = false;
                connection->deadline = Clock::now() + limits.idle_timeout;
                incoming.push_back(std::move(connection));
                lock.unlock();
                poke();
                continue;
            }
            lock.unlock();
            drop(std::move(connection));
        }
    }
};

FrontServer::FrontServer(const FrontLimits &limits) : gate_(std::make_unique<Gate>(*this, limits)) {
    new_task_queue = [] { return new Immediate; };
    Gate &gate = *gate_;
    gate.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    gate.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = gate.wake;
    ::epoll_ctl(gate.epoll, EPOLL_CTL_ADD, gate.wake, &event);
    gate.gate_thread = std::thread([&gate] { gate.gate_loop(); });
    for (int i = 0; i < std::max(limits.workers, 1); ++i) gate.workers.emplace_back([&gate] { gate.worker_loop(); });
}

FrontServer::~FrontServer() {
    stop_front();
    ::close(gate_->epoll);
    ::close(gate_->wake);
}

void FrontServer::stop_front() {
    Gate &gate = *gate_;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.stopping = true;
        // A worker waiting on a slow client returns at once.
        for (int fd : gate.serving) ::shutdown(fd, SHUT_RDWR);
    }
    gate.work_ready.notify_all();
    gate.poke();
    if (gate.gate_thread.joinable()) gate.gate_thread.join();
    for (std::thread &worker : gate.workers)
        if (worker.joinable()) worker.join();
    std::vector<std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        for (auto &connection : gate.incoming) left.push_back(std::move(connection));
        for (auto &connection : gate.queue) left.push_back(std::move(connection));
        gate.incoming.clear();
        gate.queue.clear();
    }
    for (auto &connection : left) gate.drop(std::move(connection));
}

void FrontServer::widen_backlog() {
    // Listening again on a listening socket only changes its backlog.
    ::listen(svr_sock_, SOMAXCONN);
}

bool FrontServer::process_and_close_socket(socket_t sock) {
    gate_->admit(sock);
    return true;
}

bool FrontServer::serve_request(httplib::Stream &stream, bool &closed) {
    return process_request(stream, false, closed, nullptr);
}

}  // namespace granary::server
