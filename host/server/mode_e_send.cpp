/*
 * Sends a download in extended block mode over several data connections at once. write_at() frames
 * each block with its length and file offset and gives it to the next idle connection, searching
 * round-robin from next_. Whatever the link does not take at once is copied into that connection's
 * pending buffer, so the caller may reuse its buffer as soon as write_at() returns. push() and
 * drain() move the pending bytes along with poll(). finish() comes after the last write: it
 * empties every connection, sends the closing blocks and hands the links back to the channel.
 */
#include "mode_e_send.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "mode_e.h"

namespace tarvex::server {

ModeESender::ModeESender(DataChannel &channel, int timeout_seconds)
    : channel_(channel), timeout_seconds_(timeout_seconds) {}

bool ModeESender::open(int parallelism, std::string &error) {
    // Reused links count toward `parallelism`. If more links are reused than were asked for, all
    // of them are still used.
    std::vector<NetStream *> links = channel_.begin_block_transfer();
    while (links.size() < static_cast<size_t>(parallelism)) {
        NetStream *link = channel_.connect_block_connection(error);
        // The first failed connect stops the loop. `error` keeps its text even when earlier links
        // exist and open() returns true.
        if (!link) {
            break;
        }
        links.push_back(link);
    }
    for (NetStream *link : links) {
        Outgoing connection;
        connection.link = link;
        connections_.push_back(std::move(connection));
    }
    return !connections_.empty();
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
    if (!push(error)) {
        return false;
    }
    for (;;) {
        for (size_t i = 0; i < connections_.size(); ++i) {
            Outgoing &connection = connections_[(next_ + i) % connections_.size()];
            if (connection.idle()) {
                // next_ moves past the chosen connection. With 4 connections, next_ at 2 and the
                // idle one found at i 1 (index 3), next_ becomes (2 + 1 + 1) % 4 = 0.
                next_ = (next_ + i + 1) % connections_.size();
                unsigned char header[kModeEHeaderSize];
                mode_e_encode({0, length, static_cast<uint64_t>(offset)}, header);
                return start_block(connection, header, buffer, length, error);
            }
        }
        // No connection was idle. drain(false) returns once at least one has emptied, and then the
        // search repeats.
        if (!drain(false, error)) {
            return false;
        }
    }
}

bool ModeESender::start_block(Outgoing &connection, const unsigned char *header, const tarvex_byte_t *data,
                              size_t length, std::string &error) {
    const ssize_t n = connection.link->send_pair(header, kModeEHeaderSize, data, length, error);
    if (n == -1) {
        // Only -1 is a failure here. Any other negative result counts as nothing sent, so the
        // whole header and block become pending.
        return fail_as(*connection.link);
    }
    const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    connection.pending.clear();
    connection.sent = 0;
    // With header size H, a send of 5 bytes (less than H) leaves header bytes 5..H and all of the
    // data pending. A send of H + 100 leaves data bytes 100..length pending. A send of exactly H
    // leaves all of the data pending.
    if (sent < kModeEHeaderSize) {
        connection.pending.assign(header + sent, header + kModeEHeaderSize);
    }
    const size_t data_sent = sent > kModeEHeaderSize ? sent - kModeEHeaderSize : 0;
    if (data_sent < length) {
        connection.pending.insert(connection.pending.end(), data + data_sent, data + length);
    }
    return true;
}

bool ModeESender::push(std::string &error) {
    for (Outgoing &connection : connections_) {
        while (!connection.idle()) {
            const ssize_t n = connection.link->send_some(connection.pending.data() + connection.sent,
                                                         connection.pending.size() - connection.sent, error);
            if (n == kNothingYet) {
                break;
            }
            if (n < 0) {
                return fail_as(*connection.link);
            }
            connection.sent += static_cast<size_t>(n);
        }
    }
    return true;
}

bool ModeESender::drain(bool all, std::string &error) {
    for (;;) {
        waiting_.clear();
        for (const Outgoing &connection : connections_) {
            if (!connection.idle()) {
                waiting_.push_back({connection.link->fd(), connection.link->wanted(), 0});
            }
        }
        // Without `all`, drain() returns once at least one connection is idle, for example 3
        // waiting out of 4. With `all`, it returns only when none is waiting.
        if (waiting_.size() < (all ? 1 : connections_.size())) {
            return true;
        }
        int ready = poll(waiting_.data(), waiting_.size(), timeout_seconds_ * 1000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ready == 0 ? fail_data(DataFailure::TimedOut, error)
                              : fail_data(DataFailure::Broken, error, strerror(errno));
        }
        if (!push(error)) {
            return false;
        }
    }
}

bool ModeESender::finish(bool success, std::string &error) {
    bool sent = success && drain(true, error);
    for (size_t i = 0; sent && i < connections_.size(); ++i) {
        unsigned char header[kModeEHeaderSize];
        if (i == 0) {
            // Only the first connection carries the end-of-file block, whose last field is the
            // number of connections. Each block is drained before the next one starts, so
            // start_block() always finds its connection idle.
            mode_e_encode({kModeEEndOfFile, 0, connections_.size()}, header);
            sent = start_block(connections_[i], header, nullptr, 0, error) && drain(true, error);
        }
        mode_e_encode({kModeEEndOfData, 0, 0}, header);
        sent = sent && start_block(connections_[i], header, nullptr, 0, error) && drain(true, error);
    }
    for (size_t i = 0; sent && i < connections_.size(); ++i) {
        // Links go back to the channel for reuse only when every closing block was sent.
        channel_.keep_block_connection(connections_[i].link);
    }
    channel_.end_block_transfer();
    connections_.clear();
    return sent;
}

}  // namespace tarvex::server
