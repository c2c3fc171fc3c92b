/*
 * Implements the control connection: a TCP connect bounded by a time-out, sending command lines,
 * and cutting replies out of the received bytes. open resolves the host, connects, records both
 * socket addresses, then requires the greeting. Incoming bytes collect in input_ through receive,
 * and take_reply removes one whole reply from its front, so any bytes past that reply wait for the
 * next call. read waits for a reply, poll_reply never waits, and command sends a line and then
 * passes over 1xx replies through on_mark.
 */
#include "control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// These limits stop a server from growing the buffer without end: a line over 8192 bytes, or a
// reply of 1000 or more lines, is an error.
constexpr size_t reply_line_max_bytes = 8192;
constexpr size_t reply_max_lines = 1000;
constexpr size_t receive_chunk_bytes = 4096;

// Returns true only when the fd is ready before the time-out. An EINTR restarts the whole wait,
// and a time-out of 0 turns this into a check that does not block.
bool control_wait(int fd, short events, int timeout_seconds) {
    pollfd entry{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeout_seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

std::string Reply::text() const {
    std::string joined;
    // Lines are separated by single newlines, with none at the end.
    for (const std::string &line : lines) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}

int control_connect_address(const sockaddr_storage &address, int timeout_seconds, std::string *error) {
    // The socket is non-blocking so that poll can bound how long the connect takes.
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // The length must match the family, and any family other than AF_INET6 gets the IPv4 length.
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length);
    if (result < 0 && errno == EINPROGRESS) {
        // The failure starts as ETIMEDOUT so that a poll that runs out reports a time-out.
        // Otherwise SO_ERROR gives the result of the connect, which is 0 on success.
        int failure = ETIMEDOUT;
        if (control_wait(fd, POLLOUT, timeout_seconds)) {
            socklen_t size = sizeof(failure);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
        }
        result = failure == 0 ? 0 : -1;
        // errno is set so the single message below covers both an immediate failure and a late
        // one.
        errno = failure;
    }
    if (result < 0) {
        *error = "connect to " + control_address_text(address) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // The socket goes back to blocking once it is connected, and the send and receive time-outs
    // below bound each call instead.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    // Short command lines go out at once rather than waiting to be merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Blocking sends and receives give up after the time-out too.
    timeval limit{timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

std::string control_address_text(const sockaddr_storage &address) {
    // Families other than IPv4 and IPv6 give an empty string.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&address)->sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

bool control_same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    // Only the numeric host text is compared, so the ports may differ.
    return a.ss_family == b.ss_family && control_address_text(a) == control_address_text(b);
}

Control::~Control() {
    if (fd_ >= 0) ::close(fd_);
}

bool Control::open(const std::string &host, int port, int timeout_seconds, std::string *error) {
    timeout_seconds_ = timeout_seconds;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
        *error = "cannot resolve " + host + ": " + gai_strerror(status);
        return false;
    }
    // Each resolved address is tried in order until one connects, whether IPv4 or IPv6. If none
    // does, *error holds the message from the last attempt.
    for (addrinfo *entry = found; entry && fd_ < 0; entry = entry->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        fd_ = control_connect_address(address, timeout_seconds, error);
    }
    freeaddrinfo(found);
    if (fd_ < 0) return false;
    // Both addresses are kept for peer() and local().
    socklen_t size = sizeof(peer_);
    getpeername(fd_, reinterpret_cast<sockaddr *>(&peer_), &size);
    size = sizeof(local_);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&local_), &size);
    Reply greeting;
    // The greeting must be 220. Any other code, including a 1xx, makes open fail.
    if (!read(&greeting, error)) return false;
    if (greeting.code != reply_code::ready) {
        *error = "the server refused the connection: " + greeting.text();
        return false;
    }
    return true;
}

bool Control::send(const std::string &line, std::string *error) {
    // A CR, LF or NUL would split the line into more than one command on the wire. The length of 3
    // is needed so that the NUL is part of the search set.
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        *error = "refused to send a command with a line break or NUL";
        return false;
    }
    if (verbose_) {
        // PASS commands are logged masked.
        bool secret = line.rfind("PASS ", 0) == 0;
        std::fprintf(stderr, "> %s\n", secret ? "PASS ****" : line.c_str());
    }
    std::string wire = line + "\r\n";
    size_t sent = 0;
    while (sent < wire.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The loop resends whatever a
        // partial send left over.
        ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("control connection: ") + std::strerror(errno);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool Control::receive(bool wait, std::string *error) {
    // When wait is false, a socket with nothing pending returns success without reading anything.
    if (!control_wait(fd_, POLLIN, wait ? timeout_seconds_ : 0)) {
        if (!wait) return true;
        *error = "no reply from the server within " + std::to_string(timeout_seconds_) + " seconds";
        return false;
    }
    // Each call reads at most one 4096-byte chunk, and callers loop until a whole reply has
    // arrived.
    char chunk[receive_chunk_bytes];
    ssize_t n;
    do {
        n = ::recv(fd_, chunk, sizeof(chunk), 0);
    } while (n < 0 && errno == EINTR);
    // A result of 0 means the server closed the connection.
    if (n <= 0) {
        *error = n == 0 ? "the server closed the control connection"
                        : std::string("control connection: ") + std::strerror(errno);
        return false;
    }
    input_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Takes one whole reply from the input if it is there. A reply is "ddd text"
// or "ddd-" lines up to the line that starts with the same code and a space.
bool Control::take_reply(Reply *reply, bool *got, std::string *error) {
    *got = false;
    // The scan does not consume anything. input_ is cut only once a whole reply is found, so a
    // partial reply is scanned again on the next call.
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = input_.find('\n', start);
        if (end == std::string::npos) {
            // An unterminated tail longer than a line's limit fails here, so waiting for more
            // bytes cannot grow the buffer without end.
            if (input_.size() - start > reply_line_max_bytes) {
                *error = "a reply line from the server is too long";
                return false;
            }
            return true;
        }
        std::string line = input_.substr(start, end - start);
        // Both CRLF and a bare LF end a line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > reply_line_max_bytes || lines.size() >= reply_max_lines) {
            *error = "a reply from the server is too long";
            return false;
        }
        start = end + 1;
        lines.push_back(line);
        // Only the first line must begin with three digits, and later lines are matched against
        // its code.
        const std::string &first = lines.front();
        if (first.size() < 3 || !std::isdigit(static_cast<unsigned char>(first[0])) ||
            !std::isdigit(static_cast<unsigned char>(first[1])) ||
            !std::isdigit(static_cast<unsigned char>(first[2]))) {
            *error = "malformed reply from the server: " + first;
            return false;
        }
        // For example, "211-Features" starts a multi-line reply that ends at "211 End". A reply
        // whose first line is not followed by '-' ends with that line.
        bool multi = first.size() > 3 && first[3] == '-';
        bool last =
            !multi || (lines.size() > 1 && line.size() >= 4 && line.compare(0, 3, first, 0, 3) == 0 && line[3] == ' ');
        // A closing line made of nothing but the code, such as "211", also ends a multi-line
        // reply.
        if (multi && lines.size() > 1 && line.size() == 3 && line.compare(0, 3, first, 0, 3) == 0) last = true;
        if (last) break;
    }
    // Only this reply's bytes are removed, and anything after them stays for the next call.
    input_.erase(0, start);
    reply->code = std::stoi(lines.front().substr(0, 3));
    reply->lines = std::move(lines);
    *got = true;
    if (verbose_) {
        for (const std::string &line : reply->lines) std::fprintf(stderr, "< %s\n", line.c_str());
    }
    return true;
}

// The buffer is tried first, then one receive that does not wait, then the buffer again. got can
// still be false if only part of a reply has come.
bool Control::poll_reply(Reply *reply, bool *got, std::string *error) {
    if (!take_reply(reply, got, error)) return false;
    if (*got) return true;
    if (!receive(false, error)) return false;
    return take_reply(reply, got, error);
}

// Each receive may wait up to the full time-out, so a reply that trickles in can take longer than
// one time-out in total.
bool Control::read(Reply *reply, std::string *error) {
    bool got = false;
    while (true) {
        if (!take_reply(reply, &got, error)) return false;
        if (got) return true;
        if (!receive(true, error)) return false;
    }
}

bool Control::command(const std::string &line, Reply *reply, std::string *error) {
    if (!send(line, error)) return false;
    while (true) {
        if (!read(reply, error)) return false;
        // Any code of 200 or above ends the command, errors included. Each 1xx goes to on_mark
        // when it is set and is otherwise skipped.
        if (reply->code >= 200) return true;
        if (on_mark) on_mark(*reply);
    }
}
