/*
 * Implements the waiting and non-waiting I/O of data connections. NetStream::read() and write()
 * loop over the subclass's non-blocking receive_some() and send_some(). When the socket has no
 * data or no room, those set wanted_ to POLLIN or POLLOUT, and wait() polls for it under the
 * time-out. DataCut keeps the socket number under a mutex, so a cut from another thread and the
 * owner's close never overlap.
 */
#include "data_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvex::server {

// The flag is set before the lock so was_cut() sees the cut at once. shutdown() wakes the owner's
// poll, recv or send without freeing the number for reuse.
void DataCut::cut() {
    cut_ = true;
    tarvex::MutexLock lock(mutex_);
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
    }
}

void DataCut::close_socket() {
    tarvex::MutexLock lock(mutex_);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

NetStream::NetStream(int fd, int timeout_seconds)
    : fd_(fd), timeout_ms_(timeout_seconds * 1000), cut_(std::make_shared<DataCut>(fd)) {}

bool NetStream::wait(std::string &error) {
    for (;;) {
        pollfd pfd{fd_, wanted_, 0};
        // EINTR restarts the poll with the full time-out. A result of 0 means the time-out passed
        // without progress and is reported as TimedOut.
        const int ready = poll(&pfd, 1, timeout_ms_);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready == 0 ? fail_data(DataFailure::TimedOut, error)
                          : fail_data(DataFailure::Broken, error, std::strerror(errno));
    }
}

// Both directions try the connection first and wait only when it has no room
// or no data: a wait before every call would double the system calls of a transfer.
bool NetStream::read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) {
    // Loops until the buffer is full or the data ends. eof_ persists, so once the peer has closed,
    // later calls return at once with nbytes 0 and eof set.
    nbytes = 0;
    while (!eof_ && nbytes < length) {
        const ssize_t n = receive_some(buffer + nbytes, length - nbytes, error);
        if (n > 0) {
            nbytes += static_cast<size_t>(n);
        } else if (n == 0) {
            eof_ = true;
        } else if (n != kNothingYet || !wait(error)) {
            return false;
        }
    }
    eof = eof_;
    return true;
}

bool NetStream::write(const tarvex_byte_t *buffer, size_t length, std::string &error) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = send_some(buffer + sent, length - sent, error);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n != kNothingYet || !wait(error)) {
            return false;
        }
    }
    return true;
}

ssize_t NetStream::send_pair(const void *first, size_t first_length, const void *second, size_t second_length,
                             std::string &error) {
    // Stops with the partial count at the first kNothingYet, so the caller can send the rest
    // later. For example, a 12-byte first part, then 40 of 100 bytes before the socket fills,
    // returns 52.
    size_t taken = 0;
    for (const auto &[bytes, length] : {std::pair{first, first_length}, std::pair{second, second_length}}) {
        size_t part = 0;
        while (part < length) {
            const ssize_t n = send_some(static_cast<const char *>(bytes) + part, length - part, error);
            if (n == kNothingYet) {
                return static_cast<ssize_t>(taken + part);
            }
            if (n < 0) {
                return -1;
            }
            part += static_cast<size_t>(n);
        }
        taken += part;
    }
    return static_cast<ssize_t>(taken);
}

ssize_t SocketStream::receive_some(void *buffer, size_t length, std::string &error) {
    for (;;) {
        // MSG_DONTWAIT makes each call non-blocking whatever the socket's mode. EAGAIN becomes
        // kNothingYet, with wanted_ set for the caller's poll.
        const ssize_t n = recv(fd(), buffer, length, MSG_DONTWAIT);
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wanted_ = POLLIN;
            return kNothingYet;
        }
        if (errno != EINTR) {
            fail_data(DataFailure::Broken, error, std::strerror(errno));
            return -1;
        }
    }
}

ssize_t SocketStream::send_some(const void *buffer, size_t length, std::string &error) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = send(fd(), buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wanted_ = POLLOUT;
            return kNothingYet;
        }
        if (errno != EINTR) {
            fail_data(DataFailure::Broken, error, std::strerror(errno));
            return -1;
        }
    }
}

ssize_t SocketStream::send_pair(const void *first, size_t first_length, const void *second, size_t second_length,
                                std::string &error) {
    iovec parts[2] = {{const_cast<void *>(first), first_length}, {const_cast<void *>(second), second_length}};
    msghdr message{};
    message.msg_iov = parts;
    // One sendmsg() gathers both parts, so a header and its data can leave together. A zero-length
    // second part is left out of the vector.
    message.msg_iovlen = second_length > 0 ? 2 : 1;
    for (;;) {
        const ssize_t n = sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wanted_ = POLLOUT;
            // A full socket returns 0 here, a count taken, rather than kNothingYet. wanted_ still
            // tells the caller to poll for POLLOUT.
            return 0;
        }
        if (errno != EINTR) {
            fail_data(DataFailure::Broken, error, std::strerror(errno));
            return -1;
        }
    }
}

}  // namespace tarvex::server
