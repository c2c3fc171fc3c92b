#include "data_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarvex::server {

bool SocketStream::wait(short events, std::string &error) {
    for (;;) {
        pollfd pfd{fd_, events, 0};
        int ready = poll(&pfd, 1, timeout_ms_);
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

// Both directions try the socket first and wait only when it has no room or
// no data: a wait before every call would double the system calls of a transfer.
bool SocketStream::read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) {
    nbytes = 0;
    while (!eof_ && nbytes < length) {
        ssize_t n = recv(fd_, buffer + nbytes, length - nbytes, MSG_DONTWAIT);
        if (n > 0) {
            nbytes += static_cast<size_t>(n);
        } else if (n == 0) {
            eof_ = true;
        } else if (errno == EAGAIN) {
            if (!wait(POLLIN, error)) {
                return false;
            }
        } else if (errno != EINTR) {
            return fail_data(DataFailure::Broken, error, std::strerror(errno));
        }
    }
    eof = eof_;
    return true;
}

ssize_t SocketStream::take_available(tarvex_byte_t *buffer, size_t length, std::string &error) {
    for (;;) {
        const ssize_t n = recv(fd_, buffer, length, MSG_DONTWAIT);
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return kNothingYet;
        }
        if (errno != EINTR) {
            fail_data(DataFailure::Broken, error, std::strerror(errno));
            return -1;
        }
    }
}

bool SocketStream::write(const tarvex_byte_t *buffer, size_t length, std::string &error) {
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = send(fd_, buffer + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait(POLLOUT, error)) {
                return false;
            }
        } else if (n < 0 && errno != EINTR) {
            return fail_data(DataFailure::Broken, error, std::strerror(errno));
        }
    }
    return true;
}

}  // namespace tarvex::server
