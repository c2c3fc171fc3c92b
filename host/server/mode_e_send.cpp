#include "mode_e_send.h"

#include <poll.h>

#include <cerrno>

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
    for (int fd : fds_) {
        streams_.push_back(std::make_unique<SocketStream>(fd, timeout_seconds_));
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
    std::vector<pollfd> fds;
    for (int fd : fds_) {
        fds.push_back({fd, POLLOUT, 0});
    }
    int ready = 0;
    do {
        ready = poll(fds.data(), fds.size(), timeout_seconds_ * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        error = ready == 0 ? "Data connection timed out" : "Data connection failed";
        return false;
    }
    size_t chosen = next_;
    for (size_t i = 0; i < fds.size(); ++i) {
        chosen = (next_ + i) % fds.size();
        if (fds[chosen].revents) {
            break;
        }
    }
    next_ = (chosen + 1) % fds.size();
    unsigned char header[kModeEHeaderSize];
    mode_e_encode({0, length, static_cast<uint64_t>(offset)}, header);
    return streams_[chosen]->write(header, sizeof(header), error) && streams_[chosen]->write(buffer, length, error);
}

bool ModeESender::finish(bool success, std::string &error) {
    bool sent = success;
    for (size_t i = 0; sent && i < streams_.size(); ++i) {
        unsigned char header[kModeEHeaderSize];
        if (i == 0) {
            mode_e_encode({kModeEEndOfFile, 0, streams_.size()}, header);
            sent = streams_[i]->write(header, sizeof(header), error);
        }
        mode_e_encode({kModeEEndOfData, 0, 0}, header);
        sent = sent && streams_[i]->write(header, sizeof(header), error);
    }
    if (!sent) {
        for (int fd : fds_) {
            channel_.drop_block_connection(fd);
        }
    }
    streams_.clear();
    fds_.clear();
    return sent;
}

}  // namespace tarvex::server
