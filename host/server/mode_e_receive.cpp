#include "mode_e_receive.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvex::server {

namespace {

// Bytes that ordered delivery holds back while earlier ones are missing.
constexpr size_t kMaxHeldBytes = 128u << 20;

}  // namespace

ModeEReceiver::ModeEReceiver(DataChannel &channel, ModeEReceiveSettings settings)
    : channel_(channel), settings_(settings), next_offset_(settings.first_offset) {
    for (int fd : channel_.block_connections()) {
        Connection connection;
        connection.fd = fd;
        connection.reused = true;
        connections_.push_back(std::move(connection));
    }
}

bool ModeEReceiver::read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) {
    tarvex_off_t offset = -1;
    return read_at(buffer, length, nbytes, offset, eof, error);
}

bool ModeEReceiver::write(const tarvex_byte_t *, size_t, std::string &error) {
    error = "An upload's data connections carry no data to the client";
    return false;
}

bool ModeEReceiver::fail(std::string reason, std::string &error) {
    if (refusal_.empty()) {
        refusal_ = std::move(reason);
    }
    error = refusal_;
    return false;
}

bool ModeEReceiver::read_at(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset, bool &eof,
                            std::string &error) {
    nbytes = 0;
    offset = -1;
    eof = false;
    if (!refusal_.empty()) {
        error = refusal_;
        return false;
    }
    while (nbytes == 0) {
        if (take_held(buffer, length, nbytes, offset)) {
            break;
        }
        if (complete()) {
            eof = true;
            return check_complete(error);
        }
        if (!serve(buffer, length, nbytes, offset, error)) {
            return false;
        }
    }
    if (offset < 0) {
        offset = static_cast<tarvex_off_t>(settings_.first_offset);
    }
    return true;
}

bool ModeEReceiver::complete() const {
    return end_of_file_ && eods_ == expected_eods_ &&
           std::all_of(connections_.begin(), connections_.end(),
                       [](const Connection &c) { return c.remaining == 0 || c.end_of_data; });
}

bool ModeEReceiver::check_complete(std::string &error) {
    if (done_) {
        return true;
    }
    if (std::any_of(connections_.begin(), connections_.end(),
                    [](const Connection &c) { return c.sent && !c.end_of_data; })) {
        return fail("More data connections carried data than the end of file announced", error);
    }
    if (!held_.empty()) {
        return fail("The data has a gap before offset " + std::to_string(held_.begin()->first), error);
    }
    const uint64_t bytes = ranges_.bytes();
    if (!ranges_.whole(settings_.first_offset, bytes)) {
        return fail("The data has gaps: received " + ranges_.text(), error);
    }
    if (settings_.size && settings_.first_offset + bytes != *settings_.size) {
        return fail("The data ended at " + std::to_string(settings_.first_offset + bytes) + " bytes of the announced " +
                        std::to_string(*settings_.size),
                    error);
    }
    done_ = true;
    return true;
}

bool ModeEReceiver::take_held(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset) {
    auto first = held_.find(next_offset_);
    if (first == held_.end()) {
        return false;
    }
    std::vector<unsigned char> block = std::move(first->second);
    held_.erase(first);
    const size_t taken = std::min(length, block.size());
    memcpy(buffer, block.data(), taken);
    held_bytes_ -= taken;
    offset = static_cast<tarvex_off_t>(next_offset_);
    nbytes = taken;
    handed(next_offset_, taken);
    if (taken < block.size()) {
        held_[next_offset_] = std::vector<unsigned char>(block.begin() + static_cast<ptrdiff_t>(taken), block.end());
    }
    return true;
}

void ModeEReceiver::handed(uint64_t offset, uint64_t count) {
    if (offset == next_offset_) {
        next_offset_ += count;
    } else {
        handed_[offset] = offset + count;
    }
    for (auto piece = handed_.find(next_offset_); piece != handed_.end(); piece = handed_.find(next_offset_)) {
        next_offset_ = piece->second;
        handed_.erase(piece);
    }
}

bool ModeEReceiver::must_hold(const Connection &connection) const {
    return connection.offset != next_offset_ &&
           (settings_.ordered || handed_.size() >= static_cast<size_t>(settings_.ahead_slots));
}

bool ModeEReceiver::hold(Connection &connection, std::string &error) {
    if (held_bytes_ + connection.remaining > kMaxHeldBytes) {
        return fail("Blocks arrive too far out of order (more than " + std::to_string(kMaxHeldBytes) +
                        " bytes ahead of the missing ones)",
                    error);
    }
    connection.held.resize(static_cast<size_t>(connection.remaining));
    connection.held_offset = connection.offset;
    held_bytes_ += static_cast<size_t>(connection.remaining);
    return true;
}

bool ModeEReceiver::serve(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset,
                          std::string &error) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < connections_.size(); ++i) {
        if (!connections_[i].end_of_data) {
            fds.push_back({connections_[i].fd, POLLIN, 0});
            which.push_back(i);
        }
    }
    const bool may_accept =
        channel_.listener() >= 0 && connections_.size() < static_cast<size_t>(settings_.max_connections);
    if (may_accept) {
        fds.push_back({channel_.listener(), POLLIN, 0});
    }
    if (fds.empty()) {
        return fail("The data connections ended before the end of the file", error);
    }
    int ready = poll(fds.data(), fds.size(), settings_.timeout_seconds * 1000);
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        return fail(
            ready == 0 ? "Data connection timed out" : std::string("Data connection failed: ") + strerror(errno),
            error);
    }
    if (may_accept && fds.back().revents) {
        int fd = channel_.accept_block_connection();
        if (fd >= 0) {
            Connection connection;
            connection.fd = fd;
            connections_.push_back(std::move(connection));
        }
        return true;  // `which` may be stale now; the next call serves the rest
    }
    for (size_t k = 0; k < which.size(); ++k) {
        if (!fds[k].revents) {
            continue;
        }
        Connection &connection = connections_[which[k]];
        const bool ok = connection.header_bytes < kModeEHeaderSize
                            ? read_header(connection, error)
                            : read_data(connection, buffer, length, nbytes, offset, error);
        if (!ok || nbytes > 0) {
            return ok;
        }
    }
    return true;
}

bool ModeEReceiver::read_header(Connection &connection, std::string &error) {
    ssize_t n = recv(connection.fd, connection.header + connection.header_bytes,
                     kModeEHeaderSize - connection.header_bytes, MSG_DONTWAIT);
    if (n == 0 && connection.reused && !connection.sent) {
        // A sender may close a connection it kept open once it no longer
        // needs it; only one that carried data of this transfer must end it.
        connection.end_of_data = true;
        connection.will_close = true;
        return true;
    }
    if (n == 0) {
        return fail(connection.header_bytes == 0 ? "A data connection closed before its end of data"
                                                 : "A data connection closed inside a block header",
                    error);
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ||
               fail(std::string("Data connection failed: ") + strerror(errno), error);
    }
    connection.header_bytes += static_cast<size_t>(n);
    connection.sent = true;
    return connection.header_bytes < kModeEHeaderSize || take_header(connection, error);
}

bool ModeEReceiver::take_header(Connection &connection, std::string &error) {
    const ModeEHeader header = mode_e_decode(connection.header);
    std::string refusal = mode_e_check_header(header, settings_.size, static_cast<uint64_t>(settings_.max_connections));
    if (!refusal.empty()) {
        return fail(refusal, error);
    }
    if (header.descriptor & kModeEEndOfFile) {
        if (end_of_file_) {
            return fail("The end of file came twice", error);
        }
        end_of_file_ = true;
        expected_eods_ = header.offset;
        if (eods_ > expected_eods_) {
            return fail("More data connections ended than the end of file announced", error);
        }
    } else if (!ranges_.add(header.offset, header.count)) {
        return fail("A block at offset " + std::to_string(header.offset) + " of " + std::to_string(header.count) +
                        " bytes overlaps data already received",
                    error);
    } else if (header.offset < settings_.first_offset && header.count > 0) {
        return fail("A block at offset " + std::to_string(header.offset) + " lies before the restart offset", error);
    }
    connection.flags = header.descriptor;
    connection.remaining = header.descriptor & kModeEEndOfFile ? 0 : header.count;
    connection.offset = header.offset;
    if (connection.remaining > 0 && must_hold(connection) && !hold(connection, error)) {
        return false;
    }
    return connection.remaining > 0 || block_done(connection, error);
}

bool ModeEReceiver::read_data(Connection &connection, tarvex_byte_t *buffer, size_t length, size_t &nbytes,
                              tarvex_off_t &offset, std::string &error) {
    // The reader's reads may have filled up since the block began.
    if (connection.held.empty() && must_hold(connection) && !hold(connection, error)) {
        return false;
    }
    const bool held = !connection.held.empty();
    for (;;) {
        unsigned char *into = nullptr;
        size_t room = 0;
        if (held) {
            const size_t filled = static_cast<size_t>(connection.offset - connection.held_offset);
            into = connection.held.data() + filled;
            room = connection.held.size() - filled;
        } else {
            if (nbytes == 0) {
                offset = static_cast<tarvex_off_t>(connection.offset);
            }
            into = buffer + nbytes;
            room = std::min<uint64_t>(length - nbytes, connection.remaining);
        }
        if (room == 0) {
            return true;
        }
        ssize_t n = recv(connection.fd, into, room, MSG_DONTWAIT);
        if (n == 0) {
            return fail("A data connection closed in the middle of a block", error);
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR ||
                   fail(std::string("Data connection failed: ") + strerror(errno), error);
        }
        const auto got = static_cast<uint64_t>(n);
        connection.offset += got;
        connection.remaining -= got;
        if (!held) {
            handed(connection.offset - got, got);
            nbytes += static_cast<size_t>(got);
        }
        if (connection.remaining == 0) {
            if (held) {
                held_[connection.held_offset] = std::move(connection.held);
                connection.held.clear();
            }
            return block_done(connection, error);
        }
    }
}

bool ModeEReceiver::block_done(Connection &connection, std::string &error) {
    connection.header_bytes = 0;
    if (connection.flags & kModeEWillClose) {
        connection.will_close = true;
    }
    if (connection.flags & kModeEEndOfData) {
        connection.end_of_data = true;
        ++eods_;
        if (end_of_file_ && eods_ > expected_eods_) {
            return fail("More data connections ended than the end of file announced", error);
        }
    }
    return true;
}

void ModeEReceiver::finish(bool success) {
    for (const Connection &connection : connections_) {
        const bool reusable =
            success && connection.end_of_data && !connection.will_close && connection.header_bytes == 0;
        if (!reusable) {
            channel_.drop_block_connection(connection.fd);
        }
    }
    connections_.clear();
}

}  // namespace tarvex::server
