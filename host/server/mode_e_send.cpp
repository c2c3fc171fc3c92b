#include "mode_e_send.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "mode_e.h"

namespace tarvex::server {

ModeESender::ModeESender(DataChannel &channel, int timeout_seconds)
    : channel_(channel), timeout_seconds_(timeout_seconds) {}

bool ModeESender::open(int parallelism, std::string &error) {
    fds_ = channel_.block_connections();
    while (fds_.size() < static_cast<size_t>(parallelism)) {
        int fd = channel_.connect_block_connection(error);
        if (fd < 0) {
            break;
        }
        fds_.push_back(fd);
    }
    return !fds_.empty();
}

bool ModeESender::read(tarvex_byte_t *, size_t, size_t &, bool &, std::string &error) {
    error = "A download's data connections carry no data from the client";
    return false;
}

bool ModeESender::write(const tarvex_byte_t *, size_t, std::string &error) {
    error = "Extended block mode data needs its file offsets";
    return false;
}

bool ModeESender::write_at(const tarvex_byte_t *buffer, size_t length, tarvex_off_t offset, std::string &error) {
    if (length == 0) {
        return true;  // a block carries data or flags
    }
    // The first connection with room takes the block, so that one slow
    // connection does not hold up the others.
    ready_.clear();
    for (int fd : fds_) {
        ready_.push_back({fd, POLLOUT, 0});
    }
    int ready = 0;
    do {
        ready = poll(ready_.data(), ready_.size(), timeout_seconds_ * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        error = ready == 0 ? "Data connection timed out" : "Data connection failed";
        return false;
    }
    size_t chosen = next_;
    for (size_t i = 0; i < ready_.size(); ++i) {
        chosen = (next_ + i) % ready_.size();
        if (ready_[chosen].revents) {
            break;
        }
    }
    next_ = (chosen + 1) % ready_.size();
    unsigned char header[kModeEHeaderSize];
    mode_e_encode({0, length, static_cast<uint64_t>(offset)}, header);
    return send_block(fds_[chosen], header, buffer, length, error);
}

bool ModeESender::send_block(int fd, const unsigned char *header, const tarvex_byte_t *data, size_t length,
                             std::string &error) {
    // Header and data in one call: one segment where the header alone would
    // go out on its own (the connections send without delay).
    iovec parts[2] = {{const_cast<unsigned char *>(header), kModeEHeaderSize},
                      {const_cast<tarvex_byte_t *>(data), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    while (message.msg_iovlen > 0) {
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            error = std::string("Data connection failed: ") + strerror(errno);
            return false;
        }
        if (n < 0) {
            pollfd entry{fd, POLLOUT, 0};
            int ready = poll(&entry, 1, timeout_seconds_ * 1000);
            if (ready == 0 || (ready < 0 && errno != EINTR)) {
                error = ready == 0 ? "Data connection timed out" : "Data connection failed";
                return false;
            }
            continue;
        }
        auto sent = static_cast<size_t>(n);
        while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
            sent -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<unsigned char *>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= sent;
        }
    }
    return true;
}

bool ModeESender::finish(bool success, std::string &error) {
    bool sent = success;
    for (size_t i = 0; sent && i < fds_.size(); ++i) {
        unsigned char header[kModeEHeaderSize];
        if (i == 0) {
            mode_e_encode({kModeEEndOfFile, 0, fds_.size()}, header);
            sent = send_block(fds_[i], header, nullptr, 0, error);
        }
        mode_e_encode({kModeEEndOfData, 0, 0}, header);
        sent = sent && send_block(fds_[i], header, nullptr, 0, error);
    }
    if (!sent) {
        for (int fd : fds_) {
            channel_.drop_block_connection(fd);
        }
    }
    fds_.clear();
    return sent;
}

}  // namespace tarvex::server
