/*
 * Sets up and hands out a session's data connections. PORT and EPRT arguments are parsed into a
 * target, listen_passive() makes a listening socket, and open() then accepts or connects, checks
 * the peer against the allowed data peers and, when TLS is set, wraps the socket in a TlsStream. A
 * state machine in enter() keeps only the resources of the current state, including a connection
 * taken and handshaken early. Extended block mode keeps its own list of connections under
 * block_mutex_, each Lent to a transfer, Ended, Kept for the next one, or Closed; close() returns
 * everything to Idle.
 */
#include "data_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace tarvex::server {

namespace {

// Extended block mode clients open their connections all at once.
constexpr int kBacklog = 64;

// An IPv4-mapped IPv6 address as the IPv4 address it maps.
sockaddr_storage unmapped(const sockaddr_storage &address) {
    // Mapped addresses (::ffff:a.b.c.d) become plain IPv4, so the host text reads a.b.c.d and an
    // IPv4 target can be bound from the result; other addresses come back as they are.
    if (address.ss_family != AF_INET6) {
        return address;
    }
    const auto &six = reinterpret_cast<const sockaddr_in6 &>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
        return address;
    }
    sockaddr_storage out{};
    auto &four = reinterpret_cast<sockaddr_in &>(out);
    four.sin_family = AF_INET;
    four.sin_port = six.sin6_port;
    // The IPv4 address is the last four of the sixteen bytes, bytes 12 to 15.
    memcpy(&four.sin_addr, six.sin6_addr.s6_addr + 12, 4);
    return out;
}

socklen_t length_of(const sockaddr_storage &address) {
    // bind and connect need the family's own length, because sockaddr_storage is larger than
    // either address.
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool to_byte(const std::string &text, int high, int &out) {
    // At most five digits keeps stoi within int, so the value can be compared with `high`; signs,
    // blanks and empty parts are refused. For example, "256" with a `high` of 255 fails.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = std::stoi(text);
    return out <= high;
}

std::vector<std::string> split(const std::string &text, char delimiter) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, delimiter)) {
        parts.push_back(part);
    }
    // getline yields no empty last part after a trailing delimiter, so one is added: "1,2," gives
    // three parts, not two.
    if (!text.empty() && text.back() == delimiter) {
        parts.emplace_back();
    }
    return parts;
}

void apply_buffer_size(int fd, int bytes) {
    // Zero or a negative size leaves the system's default buffers.
    if (bytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
}

// How long an early handshake may hold the control connection: a client that
// sent its hello goes on with it at once; one that does not finishes it under
// the data time-out when its transfer starts.
constexpr int kEarlyHandshakeSeconds = 1;

// A listing goes out in one write per batch; without this each batch after
// the first would wait for the client's delayed acknowledgement. Returns `fd`.
int set_no_delay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline gives 0, which makes poll return at once rather than wait forever, as a
    // negative time would.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string data_channel_host(const sockaddr_storage &address) {
    // Mapped IPv6 addresses print in dotted IPv4 form; a failed inet_ntop leaves the empty string.
    sockaddr_storage plain = unmapped(address);
    char text[INET6_ADDRSTRLEN] = "";
    const void *raw = plain.ss_family == AF_INET6
                          ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(plain).sin6_addr)
                          : static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(plain).sin_addr);
    inet_ntop(plain.ss_family, raw, text, sizeof(text));
    return text;
}

int data_channel_port(const sockaddr_storage &address) {
    // The port in host order, read from whichever family's field the address has.
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port)
                                         : ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

TargetParse data_channel_parse_port(const std::string &argument, sockaddr_storage &target) {
    std::vector<std::string> parts = split(argument, ',');
    int numbers[6];
    // Exactly six numbers, each 0 to 255; anything else is Malformed.
    if (parts.size() != 6) {
        return TargetParse::Malformed;
    }
    for (int i = 0; i < 6; ++i) {
        if (!to_byte(parts[static_cast<size_t>(i)], 255, numbers[i])) {
            return TargetParse::Malformed;
        }
    }
    target = {};
    auto &four = reinterpret_cast<sockaddr_in &>(target);
    four.sin_family = AF_INET;
    four.sin_addr.s_addr =
        htonl(static_cast<uint32_t>(numbers[0] << 24 | numbers[1] << 16 | numbers[2] << 8 | numbers[3]));
    four.sin_port = htons(static_cast<uint16_t>(numbers[4] << 8 | numbers[5]));
    return TargetParse::Ok;
}

TargetParse data_channel_parse_eprt(const std::string &argument, sockaddr_storage &target) {
    if (argument.size() < 4) {
        return TargetParse::Malformed;
    }
    const char delimiter = argument[0];
    if (delimiter < 33 || delimiter > 126 || argument.back() != delimiter) {
        return TargetParse::Malformed;
    }
    // The text between the outer delimiters splits into protocol, address and port: "|2|::1|5000|"
    // gives "2", "::1" and "5000".
    std::vector<std::string> parts = split(argument.substr(1, argument.size() - 2), delimiter);
    int port = 0;
    // The port must be 1 to 65535; port 0 is refused.
    if (parts.size() != 3 || !to_byte(parts[2], 65535, port) || port == 0) {
        return TargetParse::Malformed;
    }
    target = {};
    if (parts[0] == "1") {
        auto &four = reinterpret_cast<sockaddr_in &>(target);
        four.sin_family = AF_INET;
        four.sin_port = htons(static_cast<uint16_t>(port));
        return inet_pton(AF_INET, parts[1].c_str(), &four.sin_addr) == 1 ? TargetParse::Ok : TargetParse::Malformed;
    }
    if (parts[0] == "2") {
        auto &six = reinterpret_cast<sockaddr_in6 &>(target);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<uint16_t>(port));
        return inet_pton(AF_INET6, parts[1].c_str(), &six.sin6_addr) == 1 ? TargetParse::Ok : TargetParse::Malformed;
    }
    // A well-formed argument with a protocol other than 1 or 2 is reported apart from a malformed
    // one.
    return TargetParse::UnsupportedProtocol;
}

DataChannel::DataChannel(const Config &config, const sockaddr_storage &local, const sockaddr_storage &peer,
                         Logger logger)
    : config_(config), local_(local), peer_(peer), logger_(std::move(logger)) {}

DataChannel::~DataChannel() {
    // Releases the listener, any early connection, the target and every block connection.
    close();
}

int DataChannel::listen_passive(std::string &error) {
    // Any earlier listener, target, early connection and block connection is dropped first.
    close();
    sockaddr_storage address = local_;
    // Non-blocking: a connection reset between poll and accept must not block it.
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("Cannot make a socket: ") + strerror(errno);
        return -1;
    }
    apply_buffer_size(fd, buffer_size_);  // accepted connections take the listener's
    const int low = config_.passive_port_low;
    // With a range set, each port from low to high is tried once, starting at a random one and
    // wrapping: low 50000, high 50009 and start 7 try 50007, 50008, 50009, 50000 and on to 50006.
    // With low 0, one bind to port 0 lets the system pick.
    const int count = low > 0 ? config_.passive_port_high - low + 1 : 1;
    const int start = low > 0 ? static_cast<int>(std::random_device{}() % static_cast<unsigned>(count)) : 0;
    for (int i = 0; i < count; ++i) {
        int port = low > 0 ? low + (start + i) % count : 0;
        if (address.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(static_cast<uint16_t>(port));
        } else {
            reinterpret_cast<sockaddr_in &>(address).sin_port = htons(static_cast<uint16_t>(port));
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), length_of(address)) == 0 && listen(fd, kBacklog) == 0) {
            socklen_t length = sizeof(address);
            // With port 0 the bound port is known only from getsockname.
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
            listen_fd_ = fd;
            enter(State::Listening);
            return data_channel_port(address);
        }
    }
    // errno is whatever the last bind or listen left.
    error = std::string("No passive port is free: ") + strerror(errno);
    ::close(fd);
    return -1;
}

bool DataChannel::set_active(const sockaddr_storage &target, std::string &refusal) {
    close();
    // The target is checked against the allowed peers before it is kept; a refused target leaves
    // the channel Idle after close().
    if (!allowed(target, true, refusal)) {
        return false;
    }
    target_ = target;
    enter(State::Targeted);
    return true;
}

void DataChannel::enter(State next) {
    // The resources of the connection the state leaves: a connection taken
    // early that no transfer used is closed, never carried to the next state.
    if (next != State::EarlyTaken && early_fd_ >= 0) {
        ::close(early_fd_);
        early_fd_ = -1;
    }
    // An early stream survives only while its handshake is pending; entering any other state
    // destroys it.
    if (next != State::EarlyHandshaking) {
        early_stream_.reset();
    }
    if (next != State::EarlyRefused) {
        early_error_.clear();
    }
    if (next != State::Open) {
        opened_.reset();
    }
    state_ = next;
}

bool DataChannel::allowed(const sockaddr_storage &peer, bool connecting, std::string &refusal) const {
    // A peer that must prove its subject by certificate may be anywhere.
    const bool authenticated = tls_ && !expect_.subject.empty();
    // peer_ is the control connection's peer; `connecting` separates a target this server connects
    // to from a connection it accepts.
    const DataPeerVerdict verdict = peer_allowed(config_.allow_data_peers, peer_, peer, connecting, authenticated);
    if (verdict == DataPeerVerdict::Allowed) {
        return true;
    }
    // The refusal text goes back to the caller; the log line names the direction, the host and the
    // port.
    refusal = data_peer_refusal(verdict);
    logger_(std::string("refused a data connection ") + (connecting ? "to " : "from ") + data_channel_host(peer) +
            " port " + std::to_string(data_channel_port(peer)) + ": " + refusal);
    return false;
}

void DataChannel::refused(std::string &error) const {
    // `error` is rewritten into the Refused failure text built around the original message, then
    // logged.
    error = data_failure_text(DataFailure::Refused, error);
    logger_(error);
}

int DataChannel::accept_allowed(int flags) {
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    // `flags` adds SOCK_NONBLOCK for block connections; a refused peer's socket is closed and -1
    // returned, as for a failed accept.
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&from), &length, SOCK_CLOEXEC | flags);
    std::string refusal;
    if (fd >= 0 && !allowed(from, false, refusal)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int DataChannel::accept_from_client(std::string &error) {
    // One deadline covers every attempt, so a refused connection does not restart the data
    // time-out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config_.data_timeout);
    for (;;) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            error = "No data connection came in time";
            return -1;
        }
        // A refused or failed accept loops back to wait for another connection until the deadline
        // passes.
        const int fd = accept_allowed(0);
        if (fd >= 0) {
            return fd;
        }
    }
}

int DataChannel::connect_to_target(std::string &error) {
    int fd = socket(target_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("Cannot make a socket: ") + strerror(errno);
        return -1;
    }
    apply_buffer_size(fd, buffer_size_);  // before the connection's window is agreed
    // From the address the client reached: a peer server (a third-party
    // transfer) sees this server's own address, the one its policy names.
    sockaddr_storage source = unmapped(local_);
    // The source can be bound only when the families match; a control connection on a mapped IPv6
    // address was unmapped above, so it binds as IPv4 to an IPv4 target.
    if (source.ss_family == target_.ss_family) {
        if (source.ss_family == AF_INET6) {
            // Port 0: only the source address is fixed, and the system picks the port.
            reinterpret_cast<sockaddr_in6 &>(source).sin6_port = 0;
        } else {
            reinterpret_cast<sockaddr_in &>(source).sin_port = 0;
        }
        bind(fd, reinterpret_cast<const sockaddr *>(&source), length_of(source));
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&target_), length_of(target_));
    // The connect is non-blocking so its wait is bounded by data_timeout; SO_ERROR gives the
    // outcome, and a poll without events counts as ETIMEDOUT.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&pfd, 1, config_.data_timeout * 1000);
        } while (ready < 0 && errno == EINTR);
        int failure = ready > 0 ? 0 : ETIMEDOUT;
        socklen_t length = sizeof(failure);
        if (ready > 0) {
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
        }
        rc = failure == 0 ? 0 : -1;
        errno = failure;
    }
    if (rc != 0) {
        error = std::string("Cannot connect to the data address: ") + strerror(errno);
        ::close(fd);
        return -1;
    }
    // Back to blocking once connected, for the stream that takes the socket.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::unique_ptr<NetStream> DataChannel::open(std::string &error) {
    std::unique_ptr<NetStream> stream;
    int fd = -1;
    // Each state has its own way to a connection; Open refuses a second one, and Idle means no
    // data address was set.
    switch (state_) {
    case State::Open: error = "The data connection is in use"; break;
    case State::EarlyTaken:
    case State::EarlyHandshaking:
    case State::EarlyRefused: stream = open_early(error); break;
    case State::Listening:
        fd = accept_from_client(error);
        stream = fd < 0 ? nullptr : protect(set_no_delay(fd), error);
        break;
    case State::Targeted:
        fd = connect_to_target(error);
        stream = fd < 0 ? nullptr : protect(set_no_delay(fd), error);
        break;
    case State::Idle: error = "Use PASV, EPSV, PORT or EPRT first"; break;
    }
    if (stream) {
        enter(State::Open);
        // The cutter is kept so shutdown_connection() can cut this stream while the stream itself
        // is the caller's.
        opened_ = stream->cutter();
    }
    return stream;
}

std::unique_ptr<NetStream> DataChannel::protect(int fd, std::string &error) {
    // Without TLS the socket is wrapped with the data time-out; with it, TlsStream::accept
    // handshakes and checks the peer against expect_, and a failure is logged as a refusal.
    if (!tls_) {
        return std::make_unique<SocketStream>(fd, config_.data_timeout);
    }
    std::unique_ptr<TlsStream> stream =
        TlsStream::accept(*tls_, fd, TlsKind::Data, expect_, config_.data_timeout, config_.data_timeout, error);
    if (!stream) {
        refused(error);
    }
    return stream;
}

void DataChannel::take_early_connection() {
    // The listener is non-blocking, so with no connection waiting the accept fails and nothing
    // changes.
    if (state_ == State::Listening) {
        const int fd = accept_allowed(0);
        if (fd < 0) {
            return;
        }
        set_no_delay(fd);
        enter(State::EarlyTaken);
        early_fd_ = fd;
        // A client that starts TLS only after the transfer's reply (Python's
        // ftplib) sends nothing yet: open() handshakes then, as ever.
        pollfd hello{fd, POLLIN, 0};
        // A zero-time poll: only a hello that has already arrived starts the handshake here.
        if (poll(&hello, 1, 0) <= 0) {
            return;
        }
    }
    // Reached from Listening with a hello waiting, or on a later call while still EarlyTaken.
    if (state_ != State::EarlyTaken) {
        return;
    }
    std::string error;
    std::unique_ptr<TlsStream> stream =
        TlsStream::begin(*tls_, std::exchange(early_fd_, -1), TlsKind::Data, false, config_.data_timeout, error);
    // At most kEarlyHandshakeSeconds: a handshake still Waiting stays as EarlyHandshaking for
    // open_early() to finish, and a Failed one becomes EarlyRefused with its error kept.
    if (stream && stream->handshake(kEarlyHandshakeSeconds * 1000, error) == TlsStream::Step::Failed) {
        stream.reset();
    }
    // The stream and the error are stored after enter(), which clears whichever of them the new
    // state does not keep.
    enter(stream ? State::EarlyHandshaking : State::EarlyRefused);
    early_stream_ = std::move(stream);
    early_error_ = error;
}

std::unique_ptr<NetStream> DataChannel::open_early(std::string &error) {
    if (state_ == State::EarlyTaken) {
        // Taken but not yet handshaken: the ordinary path, under the full data time-out.
        return protect(std::exchange(early_fd_, -1), error);
    }
    std::unique_ptr<TlsStream> stream = std::move(early_stream_);
    if (!stream) {
        error = early_error_;
    } else {
        // The rest of the handshake gets the full data time-out; check() then tests the finished
        // session against expect_.
        const TlsStream::Step step = stream->handshake(config_.data_timeout * 1000, error);
        if (step == TlsStream::Step::Waiting) {
            error = "TLS handshake failed: it did not finish in time";
        } else if (step == TlsStream::Step::Done && stream->check(*tls_, TlsKind::Data, expect_, error)) {
            return stream;
        }
    }
    // A handshake that failed early, one that timed out and a failed check all end here, reported
    // and logged as a refusal.
    refused(error);
    return nullptr;
}

void DataChannel::drop_early() {
    // Only the early states fall back to Listening; enter() releases their fd, stream or error,
    // and the listener stays.
    if (state_ == State::EarlyTaken || state_ == State::EarlyHandshaking || state_ == State::EarlyRefused) {
        enter(State::Listening);
    }
}

void DataChannel::set_tls(const TlsServer *server, const TlsExpect &expect) {
    // Connections checked under other rules do not carry on.
    const bool changed = server != tls_ || expect.subject != expect_.subject || expect.client != expect_.client;
    tls_ = server;
    expect_ = expect;
    // Unchanged settings keep the early and block connections.
    if (!changed) {
        return;
    }
    drop_early();  // taken for the old protection
    // Block connections kept open from earlier transfers have the old protection.
    enter_blocks(BlockState::Closed);
}

void DataChannel::shutdown_connection() {
    // Cuts the stream open() handed out and, under the lock, every block connection, without
    // removing any of them from the channel.
    if (opened_) {
        opened_->cut();
    }
    tarvex::MutexLock lock(block_mutex_);
    for (const BlockConnection &connection : blocks_) {
        connection.stream->cut();
    }
}

NetStream *DataChannel::add_block_connection(int fd, std::string &error) {
    // The handshake waits for the client under the data time-out.
    std::unique_ptr<NetStream> stream = protect(fd, error);
    if (!stream) {
        return nullptr;
    }
    tarvex::MutexLock lock(block_mutex_);
    // New connections start Lent to the transfer being set up; the returned pointer stays valid as
    // the vector grows, since the stream lives behind its unique_ptr.
    blocks_.push_back({std::move(stream), BlockState::Lent});
    return blocks_.back().stream.get();
}

NetStream *DataChannel::accept_block_connection() {
    // Non-blocking, so with no connection waiting this returns nullptr at once, as it does for a
    // refused peer.
    const int fd = accept_allowed(SOCK_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    // The handshake's error is dropped; the caller sees only nullptr.
    std::string error;
    return add_block_connection(fd, error);
}

NetStream *DataChannel::connect_block_connection(std::string &error) {
    const int fd = connect_to_target(error);
    return fd < 0 ? nullptr : add_block_connection(fd, error);
}

void DataChannel::set_buffer_size(int bytes) {
    // Stored for sockets made later, and applied now to the listener, whose accepted connections
    // take its sizes, and to each block connection.
    buffer_size_ = bytes;
    if (listen_fd_ >= 0) {
        apply_buffer_size(listen_fd_, bytes);
    }
    tarvex::MutexLock lock(block_mutex_);
    for (const BlockConnection &connection : blocks_) {
        apply_buffer_size(connection.stream->fd(), bytes);
    }
}

void DataChannel::enter_blocks(BlockState next, std::optional<BlockState> from, const NetStream *only) {
    std::vector<std::unique_ptr<NetStream>> closed;  // declared first: closes after the lock is let go
    tarvex::MutexLock lock(block_mutex_);
    for (BlockConnection &connection : blocks_) {
        // `from` limits the change to entries in that state and `only` to one stream; with
        // neither, every entry changes.
        if ((from && connection.state != *from) || (only && connection.stream.get() != only)) {
            continue;
        }
        connection.state = next;
        if (next == BlockState::Closed) {
            closed.push_back(std::move(connection.stream));
        }
    }
    // Entries that became Closed leave the list; their streams were moved into `closed` above.
    std::erase_if(blocks_, [](const BlockConnection &connection) { return connection.state == BlockState::Closed; });
}

std::vector<NetStream *> DataChannel::begin_block_transfer() {
    end_block_transfer();  // of a transfer that did not say it ended
    // Connections Kept from the previous transfer become Lent to this one; after the call above
    // the list holds only these, and the caller gets them all.
    enter_blocks(BlockState::Lent, BlockState::Kept);
    tarvex::MutexLock lock(block_mutex_);
    std::vector<NetStream *> connections;
    for (const BlockConnection &connection : blocks_) {
        connections.push_back(connection.stream.get());
    }
    return connections;
}

void DataChannel::keep_block_connection(const NetStream *connection) {
    // Only a Lent connection changes; Ended marks it as handed back by the transfer.
    enter_blocks(BlockState::Ended, BlockState::Lent, connection);
}

void DataChannel::end_block_transfer() {
    // Lent connections the transfer did not hand back are closed, then Ended ones become Kept for
    // the next transfer: with four lent and three handed back, three stay and one is closed.
    enter_blocks(BlockState::Closed, BlockState::Lent);
    enter_blocks(BlockState::Kept, BlockState::Ended);
}

bool DataChannel::has_block_connections() const {
    tarvex::MutexLock lock(block_mutex_);
    // Only Kept entries count; Lent ones belong to a transfer in progress.
    return std::any_of(blocks_.begin(), blocks_.end(),
                       [](const BlockConnection &connection) { return connection.state == BlockState::Kept; });
}

void DataChannel::close() {
    // enter(Idle) releases any early connection and the open stream's cutter; then the listener,
    // the target and every block connection go too.
    enter(State::Idle);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    target_ = {};
    enter_blocks(BlockState::Closed);
}

}  // namespace tarvex::server
