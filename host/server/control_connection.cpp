/*
 * Moves the control connection's bytes either straight through the borrowed socket or through a
 * TlsStream once protect() installs one. A mutex makes the session's thread and the command watch
 * take turns on that single TLS object. Bytes that look_ahead() decrypted in order to peek are
 * kept in taken_, and receive() hands them out before it reads anything new. Reads never wait;
 * send() waits only by polling the socket outside the lock, and close_writing() ends TLS before it
 * shuts the socket's write side.
 */
#include "control_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvex::server {

void ControlConnection::protect(std::unique_ptr<TlsStream> stream) {
    tarvex::MutexLock lock(mutex_);
    tls_ = std::move(stream);
    // Bytes kept from an earlier stream are dropped, so the new stream starts with nothing
    // pending.
    taken_.clear();
}

bool ControlConnection::is_protected() const {
    tarvex::MutexLock lock(mutex_);
    return tls_ != nullptr;
}

TlsPeer ControlConnection::peer() const {
    tarvex::MutexLock lock(mutex_);
    return tls_ ? tls_->peer() : TlsPeer{};
}

ssize_t ControlConnection::receive(char *buffer, size_t length) {
    tarvex::MutexLock lock(mutex_);
    // Peeked bytes go first, which keeps the client's order; a buffer smaller than taken_ gets its
    // head and the rest stays for the next call.
    if (!taken_.empty()) {
        const size_t count = std::min(length, taken_.size());
        memcpy(buffer, taken_.data(), count);
        taken_.erase(0, count);
        return static_cast<ssize_t>(count);
    }
    if (tls_) {
        std::string error;
        return tls_->receive_some(buffer, length, error);
    }
    for (;;) {
        const ssize_t n = recv(fd_, buffer, length, MSG_DONTWAIT);
        if (n >= 0) {
            return n;
        }
        // kNothingYet tells the caller to poll and try again; EINTR retries the recv, and any
        // other error counts as a broken connection.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return kNothingYet;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool ControlConnection::holds_received() const {
    tarvex::MutexLock lock(mutex_);
    return !taken_.empty() || (tls_ && tls_->holds_received());
}

bool ControlConnection::send(const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = -1;
        // POLLOUT by default; TLS may need the socket readable before it can write, and wanted()
        // names the event to wait for.
        short wanted = POLLOUT;
        {
            tarvex::MutexLock lock(mutex_);
            if (tls_) {
                std::string error;
                n = tls_->send_some(bytes.data() + sent, bytes.size() - sent, error);
                wanted = tls_->wanted();
            } else {
                n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    n = kNothingYet;
                }
            }
        }
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n != kNothingYet) {
            return false;
        }
        // The lock was released at the end of the block above, so the command watch can use the
        // connection while this write waits; no event within write_timeout_ms_, or a failed poll,
        // gives up.
        pollfd room{fd_, wanted, 0};
        const int ready = poll(&room, 1, write_timeout_ms_);
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

std::string ControlConnection::look_ahead(size_t limit) {
    tarvex::MutexLock lock(mutex_);
    if (!tls_) {
        std::string bytes(limit, '\0');
        const ssize_t n = recv(fd_, bytes.data(), limit, MSG_PEEK | MSG_DONTWAIT);
        // In clear, MSG_PEEK leaves the bytes in the socket for receive(); an error or the end
        // shows as an empty result.
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }
    char chunk[4096];
    // TLS records cannot be peeked, so they are decrypted into taken_ until `limit` bytes are held
    // or nothing more is ready.
    while (taken_.size() < limit) {
        std::string error;
        const ssize_t n = tls_->receive_some(chunk, std::min(sizeof(chunk), limit - taken_.size()), error);
        if (n <= 0) {
            break;  // the end and failures are met again by receive()
        }
        taken_.append(chunk, static_cast<size_t>(n));
    }
    return taken_.substr(0, limit);
}

void ControlConnection::close_writing() {
    {
        tarvex::MutexLock lock(mutex_);
        // The stream is destroyed under the lock and before the shutdown, so its close_notify goes
        // out ahead of the end of the write side.
        tls_.reset();  // its close_notify goes out first
    }
    shutdown(fd_, SHUT_WR);
}

}  // namespace tarvex::server
