#include "server/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "header_values.h"
#include "lock_annotations.h"
#include "metrics.h"
#include "xml.h"

namespace granary::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeaderBlock = 64u << 10;  // request line and headers together
constexpr size_t kGatherPiece = 16u << 10;     // what the gate reads at a time
constexpr size_t kReadPiece = 1u << 20;        // what a worker reads of a body at a time
constexpr size_t kWriteGather = 16u << 10;     // an answer's pieces sent together, up to this
constexpr int kEvents = 64;
// How long a worker waits for a kept-alive connection's next request before it
// hands the connection back to the gate. A client that sends requests one after
// another (the plug-in's sessions) mostly sends the next within this.
constexpr std::chrono::milliseconds kLinger{2};
constexpr size_t kTlsErrorText = 256;

// Results of the non-blocking reads and writes below, besides a count of bytes,
// 0 (the peer closed) and -1 (the connection failed).
constexpr ssize_t kWouldRead = -2;   // try again once the socket is readable
constexpr ssize_t kWouldWrite = -3;  // try again once the socket is writable

constexpr int kStatusBusy = 503;
constexpr int kStatusHeadersTooLarge = 431;

struct Connection {
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        SSL_free(ssl);
    }

    int fd = -1;
    std::string address;
    int port = 0;
    std::string buffer;  // bytes received and not yet consumed
    Clock::time_point deadline;
    bool started = false;  // the current request's first byte has arrived
    SSL *ssl = nullptr;    // owned; null on plain HTTP
    bool handshaken = false;
    uint32_t watched = 0;  // the epoll events the gate waits for
    // The socket's own address, looked up at the first request that asks for it.
    bool local_known = false;
    std::string local_address;
    int local_port = 0;
};

std::string tls_error_text() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char text[kTlsErrorText];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

ssize_t tls_result(SSL *ssl, int ret) {
    if (ret > 0) return ret;
    switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ: return kWouldRead;
    case SSL_ERROR_WANT_WRITE: return kWouldWrite;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default: return -1;
    }
}

int tls_size(size_t size) {
    return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

ssize_t receive_some(Connection &c, char *into, size_t size) {
    if (c.ssl) {
        ERR_clear_error();
        return tls_result(c.ssl, SSL_read(c.ssl, into, tls_size(size)));
    }
    for (;;) {
        const ssize_t got = ::recv(c.fd, into, size, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldRead : -1;
    }
}

ssize_t send_some(Connection &c, const char *from, size_t size) {
    if (c.ssl) {
        ERR_clear_error();
        return tls_result(c.ssl, SSL_write(c.ssl, from, tls_size(size)));
    }
    for (;;) {
        const ssize_t put = ::send(c.fd, from, size, MSG_NOSIGNAL);
        if (put >= 0) return put;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldWrite : -1;
    }
}

bool headers_complete(const std::string &buffer) {
    return buffer.find("\r\n\r\n") != std::string::npos || buffer.find("\n\n") != std::string::npos;
}

// The request line and headers at the start of `buffer`, up to the blank line; the gate
// hands a connection to a worker only once this has arrived.
std::string header_block(const std::string &buffer) {
    const size_t crlf = buffer.find("\r\n\r\n");
    const size_t lf = buffer.find("\n\n");
    const size_t end = std::min(crlf == std::string::npos ? crlf : crlf + 4, lf == std::string::npos ? lf : lf + 2);
    return buffer.substr(0, end);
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

// Best effort on a non-blocking socket: a client that does not read loses the
// answer. `notify` sends TLS's closing alert; only threads that block SIGPIPE
// may, since OpenSSL writes to the socket without MSG_NOSIGNAL.
void close_connection(Connection &c, const std::string &answer, bool notify) {
    if (!answer.empty() && (!c.ssl || c.handshaken)) (void)send_some(c, answer.data(), answer.size());
    if (c.ssl && c.handshaken && notify) {
        ERR_clear_error();
        (void)SSL_shutdown(c.ssl);
    }
    if (!answer.empty()) ::shutdown(c.fd, SHUT_WR);
    ::close(c.fd);
}

// The front's threads never take SIGPIPE (see close_connection).
void block_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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
        // What is read may answer what was written ("100 Continue").
        if (!flush()) return false;
        return taken_ < connection_.buffer.size() || begin_ < end_ ||
               (connection_.ssl && SSL_has_pending(connection_.ssl)) || wait_for(connection_.fd, POLLIN, timeout_);
    }
    bool is_writable() const override {
        return wait_for(connection_.fd, POLLOUT, timeout_);
    }

    ssize_t read(char *ptr, size_t size) override {
        if (!flush()) return -1;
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

    // Small pieces (an answer's head, a short body) wait for flush() or the next larger
    // piece, so that a short answer leaves in one segment, not one per piece.
    ssize_t write(const char *ptr, size_t size) override {
        if (pending_.size() + size <= kWriteGather) {
            pending_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        if (!flush()) return -1;
        return send_now(ptr, size);
    }

    // Sends what write() held back; false when the connection failed.
    bool flush() const {
        for (size_t sent = 0; sent < pending_.size();) {
            const ssize_t put = send_now(pending_.data() + sent, pending_.size() - sent);
            if (put <= 0) return false;
            sent += static_cast<size_t>(put);
        }
        pending_.clear();
        return true;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = connection_.address;
        port = connection_.port;
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override {
        if (!connection_.local_known) {
            look_up_local(connection_.local_address, connection_.local_port);
            connection_.local_known = true;
        }
        ip = connection_.local_address;
        port = connection_.local_port;
    }

    socket_t socket() const override {
        return connection_.fd;
    }

private:
    void look_up_local(std::string &ip, int &port) const {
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

    ssize_t send_now(const char *ptr, size_t size) const {
        for (;;) {
            const ssize_t put = send_some(connection_, ptr, size);
            if (put != kWouldRead && put != kWouldWrite) return put;
            if (!wait_for(connection_.fd, put == kWouldRead ? POLLIN : POLLOUT, timeout_)) return -1;
        }
    }

    ssize_t fill() {
        if (!area_) area_.reset(new char[kReadPiece]);
        begin_ = end_ = 0;
        for (;;) {
            const ssize_t got = receive_some(connection_, area_.get(), kReadPiece);
            if (got > 0) {
                end_ = static_cast<size_t>(got);
                break;
            }
            if (got != kWouldRead && got != kWouldWrite) return got;
            if (!wait_for(connection_.fd, got == kWouldRead ? POLLIN : POLLOUT, timeout_)) return -1;
        }
        // TLS hands over one record at a time: take every one already here.
        while (connection_.ssl && end_ < kReadPiece) {
            const ssize_t more = receive_some(connection_, area_.get() + end_, kReadPiece - end_);
            if (more <= 0) break;
            end_ += static_cast<size_t>(more);
        }
        return static_cast<ssize_t>(end_);
    }

    Connection &connection_;
    std::chrono::milliseconds timeout_;
    size_t taken_ = 0;  // of connection_.buffer
    std::unique_ptr<char[]> area_;
    size_t begin_ = 0, end_ = 0;
    mutable std::string pending_;  // written, not sent yet; is_readable (const) sends it too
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
    const FrontLimits limits;  // limits.tls: null on plain HTTP
    int epoll = -1;
    int wake = -1;  // an eventfd: new or returned connections, or the stop

    Mutex mutex;
    std::condition_variable work_ready;  // waited on with mutex
    bool stopping GUARDED_BY(mutex) = false;
    std::map<std::string, int> per_address GUARDED_BY(mutex);             // open connections by client address
    std::vector<std::unique_ptr<Connection>> incoming GUARDED_BY(mutex);  // for the gate: new or kept alive
    std::deque<std::unique_ptr<Connection>> queue GUARDED_BY(mutex);      // complete requests waiting for a worker
    std::set<int> serving GUARDED_BY(mutex);                              // descriptors workers hold

    // Only the gate thread touches these: connections gathering a header block.
    std::map<int, std::unique_ptr<Connection>> gathering;

    std::thread gate_thread;
    std::vector<std::thread> workers;

    void poke() {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Ends a connection and gives its address's place back; `notify` as for close_connection.
    void drop(std::unique_ptr<Connection> connection, const std::string &answer = {}, bool notify = true) {
        close_connection(*connection, answer, notify);
        MutexLock lock(mutex);
        auto it = per_address.find(connection->address);
        if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
        metrics_count_connection(-1);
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
        MutexUniqueLock lock(mutex);
        if (stopping) {
            lock.unlock();
            ::close(fd);
            return;
        }
        int &open = per_address[connection->address];
        if (open >= limits.per_address) {
            lock.unlock();
            // Over TLS an answer would cost the handshake the limit is there to spare: the connection just closes.
            close_connection(*connection,
                             limits.tls ? std::string()
                                        : refusal_text(kStatusBusy, "Service Unavailable", "SlowDown",
                                                       "Too many connections from this address"),
                             false);
            return;
        }
        if (limits.tls && !start_tls(*connection)) {
            lock.unlock();
            ::close(fd);
            return;
        }
        ++open;
        metrics_count_connection(+1);
        incoming.push_back(std::move(connection));
        lock.unlock();
        poke();
    }

    void dispatch(std::unique_ptr<Connection> connection) {
        MutexUniqueLock lock(mutex);
        if (!stopping && queue.size() < static_cast<size_t>(limits.queue)) {
            queue.push_back(std::move(connection));
            metrics_set_queue_depth(queue.size());
            lock.unlock();
            work_ready.notify_one();
            return;
        }
        lock.unlock();
        drop(std::move(connection), refusal_text(kStatusBusy, "Service Unavailable", "ServiceUnavailable",
                                                 "The appliance is busy; try again"));
    }

    bool start_tls(Connection &connection) {
        connection.ssl = SSL_new(limits.tls.get());
        if (!connection.ssl || SSL_set_fd(connection.ssl, connection.fd) != 1) return false;
        SSL_set_accept_state(connection.ssl);
        return true;
    }

    // A connection comes (back) to the gate: served at once when its next request is already here.
    void gather(std::unique_ptr<Connection> connection) {
        if (headers_complete(connection->buffer)) return dispatch(std::move(connection));
        if (connection->buffer.size() > kMaxHeaderBlock) return refuse_too_large(std::move(connection));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = connection->fd;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connection->fd, &event) != 0) return drop(std::move(connection));
        connection->watched = EPOLLIN;
        const int fd = connection->fd;
        // Bytes TLS already took off the socket raise no event.
        const bool pending = connection->ssl && SSL_has_pending(connection->ssl);
        gathering[fd] = std::move(connection);
        if (pending) receive(fd);
    }

    void watch(Connection &c, uint32_t events) {
        if (c.watched == events) return;
        epoll_event event{};
        event.events = events;
        event.data.fd = c.fd;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
        c.watched = events;
    }

    // Takes what arrived without blocking; true once the connection ended or failed.
    bool take_arrived(Connection &c) {
        char piece[kGatherPiece];
        for (;;) {
            ssize_t got = -1;
            if (c.ssl && !c.handshaken) {
                ERR_clear_error();
                got = tls_result(c.ssl, SSL_do_handshake(c.ssl));
                if (got > 0) {
                    c.handshaken = true;
                    continue;
                }
            } else {
                got = receive_some(c, piece, sizeof piece);
            }
            if (got > 0) {
                c.buffer.append(piece, static_cast<size_t>(got));
                if (headers_complete(c.buffer) || c.buffer.size() > kMaxHeaderBlock) return false;
                continue;
            }
            if (got == kWouldRead || got == kWouldWrite) {
                watch(c, got == kWouldRead ? EPOLLIN : EPOLLOUT);
                return false;
            }
            return true;
        }
    }

    void receive(int fd) {
        auto it = gathering.find(fd);
        if (it == gathering.end()) return;
        Connection &c = *it->second;
        const bool ended = take_arrived(c);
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
        refuse_too_large(std::move(connection));
    }

    void refuse_too_large(std::unique_ptr<Connection> connection) {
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
        block_sigpipe();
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
                MutexLock lock(mutex);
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
            const std::string block = header_block(connection.buffer);
            ConnectionStream stream(connection, limits.body_timeout);
            const bool served = server.serve_request(stream, block, closed);
            ok = stream.flush() && served;
        } catch (...) {
            ok = false;
        }
        return ok && !closed;
    }

    // True when the connection's next request arrived whole within kLinger: the
    // worker serves it at once, which spares the two thread switches and four
    // system calls of a round through the gate. Only while no complete request
    // waits for a worker, so that a worker that lingers never keeps one waiting.
    // Whatever this reads short of a whole header block stays in the buffer for
    // the gate; a peer that closed or failed is found out there too.
    bool next_request_arrived(Connection &c) {
        {
            MutexLock lock(mutex);
            if (stopping || !queue.empty()) return false;
        }
        if (headers_complete(c.buffer)) return true;
        const bool pending = c.ssl && SSL_has_pending(c.ssl);
        if (!pending && !wait_for(c.fd, POLLIN, kLinger)) return false;
        char piece[kGatherPiece];
        while (c.buffer.size() <= kMaxHeaderBlock) {
            const ssize_t got = receive_some(c, piece, sizeof piece);
            if (got <= 0) break;
            c.buffer.append(piece, static_cast<size_t>(got));
            if (headers_complete(c.buffer)) return true;
        }
        return false;
    }

    void worker_loop() {
        block_sigpipe();
        for (;;) {
            std::unique_ptr<Connection> connection;
            {
                MutexUniqueLock lock(mutex);
                while (!stopping && queue.empty()) work_ready.wait(lock.native());
                if (stopping) return;
                connection = std::move(queue.front());
                queue.pop_front();
                metrics_set_queue_depth(queue.size());
                serving.insert(connection->fd);
            }
            bool keep = serve(*connection);
            while (keep && next_request_arrived(*connection)) keep = serve(*connection);
            MutexUniqueLock lock(mutex);
            serving.erase(connection->fd);
            if (keep && !stopping) {
                // Bytes of the next request may have arrived while the worker lingered.
                connection->started = !connection->buffer.empty();
                connection->deadline =
                    Clock::now() + (connection->started ? limits.header_timeout : limits.idle_timeout);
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
        MutexLock lock(gate.mutex);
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
        MutexLock lock(gate.mutex);
        for (auto &connection : gate.incoming) left.push_back(std::move(connection));
        for (auto &connection : gate.queue) left.push_back(std::move(connection));
        gate.incoming.clear();
        gate.queue.clear();
    }
    for (auto &connection : left) gate.drop(std::move(connection), {}, false);
}

void FrontServer::widen_backlog() {
    // Listening again on a listening socket only changes its backlog.
    ::listen(svr_sock_, SOMAXCONN);
}

std::shared_ptr<SSL_CTX> make_tls_context(const std::string &certificate_file, const std::string &key_file,
                                          std::string &why) {
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        why = "Cannot set up TLS: " + tls_error_text();
        return nullptr;
    }
    // Non-blocking sockets: a write that would block is taken up again once the socket is writable.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificate_file.c_str()) != 1) {
        why = "Cannot load the TLS certificate " + certificate_file + ": " + tls_error_text();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        why = "Cannot load the TLS key " + key_file + ": " + tls_error_text();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context.get()) != 1) {
        why = "The TLS key " + key_file + " does not match the certificate " + certificate_file;
        return nullptr;
    }
    return context;
}

bool FrontServer::process_and_close_socket(socket_t sock) {
    gate_->admit(sock);
    return true;
}

bool FrontServer::serve_request(httplib::Stream &stream, const std::string &block, bool &closed) {
    return process_request(stream, false, closed,
                           [&](httplib::Request &req) { restore_raw_headers(req, raw_headers(block)); });
}

}  // namespace granary::server
