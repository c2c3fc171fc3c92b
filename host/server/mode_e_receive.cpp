/*
 * Receives an extended block mode upload spread over several data connections and hands its bytes
 * to the storage's reads. read_at first takes held bytes at next_offset_, then serve polls the
 * connections: read_header and take_header frame each block, read_data passes its bytes straight
 * to the reader or into a held buffer, and block_done applies the block's flags. fill then extends
 * a read that has begun with the bytes that follow it. ranges_ records what has arrived, handed_
 * and next_offset_ what the reader got, and held_ what waits. Completion is checked before the
 * last byte is released, and finish runs once the transfer is over.
 */
#include "mode_e_receive.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tarvex::server {

namespace {

// Bytes that ordered delivery holds back while earlier ones are missing.
constexpr size_t kMaxHeldBytes = 128u << 20;

}  // namespace

// Connections the channel kept from an earlier transfer are marked reused, so a close before their
// first header counts as their end rather than an error. next_offset_ starts at the restart
// offset, the first byte ordered delivery waits for.
ModeEReceiver::ModeEReceiver(DataChannel &channel, ModeEReceiveSettings settings)
    : channel_(channel), settings_(settings), next_offset_(settings.first_offset) {
    for (NetStream *link : channel_.begin_block_transfer()) {
        Connection connection;
        connection.link = link;
        connection.reused = true;
        connections_.push_back(std::move(connection));
    }
}

// Same as read_at, with the file offset of the returned bytes dropped.
bool ModeEReceiver::read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) {
    tarvex_off_t offset = -1;
    return read_at(buffer, length, nbytes, offset, eof, error);
}

bool ModeEReceiver::write(const tarvex_byte_t *, size_t, std::string &error) {
    error = "An upload's data connections carry no data to the client";
    return false;
}

// Only the first reason is kept: every later failure, and every later read_at, reports that same
// refusal.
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
    // Each read starts a new entry in handed_; only bytes added by this read's fill may extend it.
    open_read_.reset();
    if (!refusal_.empty()) {
        error = refusal_;
        return false;
    }
    while (nbytes == 0) {
        // Checked before the last bytes go: they are released only then.
        if (complete() && !check_complete(error)) {
            return false;
        }
        if (take_held(buffer, length, nbytes, offset)) {
            break;
        }
        // Held blocks still here once the transfer is complete start past bytes that never came,
        // so the first one's offset is reported as a gap.
        if (complete()) {
            eof = true;
            return held_.empty() ||
                   fail("The data has a gap before offset " + std::to_string(held_.begin()->first), error);
        }
        if (!serve(buffer, length, nbytes, offset, error)) {
            return false;
        }
    }
    if (offset < 0) {
        offset = static_cast<tarvex_off_t>(settings_.first_offset);
    }
    // Bytes have landed; the read goes on from offset + nbytes while the following bytes are at
    // hand.
    return fill(buffer, length, nbytes, offset, error);
}

// Each pass looks for the byte at offset + nbytes: held bytes when it is next_offset_, otherwise a
// connection in the middle of a block whose next byte it is. Example: a read began at 1000 and
// holds 300 bytes; a connection at offset 1300 with 5000 remaining is read into buffer + 300. With
// no such connection, or one that has nothing ready, the read returns part-filled.
bool ModeEReceiver::fill(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t offset,
                         std::string &error) {
    while (nbytes < length) {
        const uint64_t wanted = static_cast<uint64_t>(offset) + nbytes;
        size_t taken = 0;
        tarvex_off_t at = -1;
        if (wanted == next_offset_ && take_held(buffer + nbytes, length - nbytes, taken, at)) {
            nbytes += taken;
            continue;
        }
        auto carrier = std::find_if(connections_.begin(), connections_.end(), [&](const Connection &c) {
            return c.header_bytes == kModeEHeaderSize && c.remaining > 0 && c.held.empty() && c.offset == wanted;
        });
        if (carrier == connections_.end()) {
            return true;
        }
        // The rest of this block is on its way: a read filled to the brim
        // costs the storage one call where several part-filled ones would.
        // But when other connections have something first, they get their
        // turn: on a long link each must keep moving.
        const NetStream *link = carrier->link;
        if (!poll_connections(error)) {
            return false;
        }
        auto polled =
            std::find_if(polled_.begin(), polled_.end(), [&](const pollfd &entry) { return entry.fd == link->fd(); });
        if (polled == polled_.end() || !polled->revents) {
            return true;
        }
        // Found again: accepting a connection may have moved the others.
        Connection &connection = *std::find_if(connections_.begin(), connections_.end(),
                                               [&](const Connection &c) { return c.link == link; });
        size_t before = nbytes;
        tarvex_off_t unused = -1;
        if (!read_data(connection, buffer, length, nbytes, unused, error)) {
            return false;
        }
        // Nothing reached the buffer: the link had nothing yet, or read_data put the block into a
        // held buffer because releasable() is 0, so the read ends instead of looping.
        if (nbytes == before) {
            return true;
        }
    }
    return true;
}

// remaining == 0 also holds for a connection between blocks or inside a header, which is why
// check_complete also looks at sent and end_of_data.
bool ModeEReceiver::complete() const {
    return end_of_file_ && eods_ == expected_eods_ &&
           std::all_of(connections_.begin(), connections_.end(),
                       [](const Connection &c) { return c.remaining == 0 || c.end_of_data; });
}

// Runs its checks once: done_ then lifts the cap releasable() keeps on the last byte. Example:
// first_offset 100 with ranges [100,600) and [700,900) gives bytes() 700, whole(100, 700) wants
// [100,800), and the refusal lists "100-600,700-900".
bool ModeEReceiver::check_complete(std::string &error) {
    if (done_) {
        return true;
    }
    if (std::any_of(connections_.begin(), connections_.end(),
                    [](const Connection &c) { return c.sent && !c.end_of_data; })) {
        return fail("More data connections carried data than the end of file announced", error);
    }
    const uint64_t bytes = ranges_.bytes();
    if (!ranges_.whole(settings_.first_offset, bytes)) {
        return fail("The data has gaps: received " + ranges_.text(), error);
    }
    // Example: size 1000, first_offset 200 and 700 bytes received end at 900, and the transfer is
    // refused.
    if (settings_.size && settings_.first_offset + bytes != *settings_.size) {
        return fail("The data ended at " + std::to_string(settings_.first_offset + bytes) + " bytes of the announced " +
                        std::to_string(*settings_.size),
                    error);
    }
    done_ = true;
    return true;
}

// Only a block keyed exactly at next_offset_ can go. It is taken out and put back under the
// advanced next_offset_ when part of it is left. Example: a block at 4096 of 8192 bytes and a
// 5000-byte read: 5000 bytes go, and the remaining 3192 are keyed at 9096.
bool ModeEReceiver::take_held(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset) {
    auto first = held_.find(next_offset_);
    if (first == held_.end()) {
        return false;
    }
    const size_t taken = static_cast<size_t>(
        std::min<uint64_t>(std::min(length, first->second.size - first->second.taken), releasable()));
    // Zero when releasable() holds the last byte back until the transfer is complete.
    if (taken == 0) {
        return false;
    }
    HeldBlock block = std::move(first->second);
    held_.erase(first);
    memcpy(buffer, block.data.get() + block.taken, taken);
    block.taken += taken;
    held_bytes_ -= taken;
    offset = static_cast<tarvex_off_t>(next_offset_);
    nbytes = taken;
    handed(next_offset_, taken);
    if (block.taken < block.size) {
        held_[next_offset_] = std::move(block);
    }
    return true;
}

// Example: size 1000, first_offset 0, 990 bytes handed: left is 10, so 9 may go. At 999 handed it
// is 0 until check_complete sets done_.
uint64_t ModeEReceiver::releasable() const {
    if (!settings_.size || done_) {
        return UINT64_MAX;
    }
    const uint64_t left = *settings_.size - settings_.first_offset - handed_bytes_;
    return left > 0 ? left - 1 : 0;
}

// Bytes at next_offset_ move it on; bytes that continue the open read lengthen its entry; any
// others open a new entry, one per read beyond next_offset_. The loop then follows entries that
// now start at next_offset_. Example: next_offset_ 0 with {4096 -> 8192}: handing 0..4096 moves it
// to 4096, then to 8192.
void ModeEReceiver::handed(uint64_t offset, uint64_t count) {
    handed_bytes_ += count;
    auto open = open_read_ ? handed_.find(*open_read_) : handed_.end();
    if (offset == next_offset_) {
        next_offset_ += count;
    } else if (open != handed_.end() && open->second == offset) {
        open->second += count;  // the same read, filled further
    } else {
        handed_[offset] = offset + count;
        open_read_ = offset;
    }
    for (auto piece = handed_.find(next_offset_); piece != handed_.end(); piece = handed_.find(next_offset_)) {
        next_offset_ = piece->second;
        handed_.erase(piece);
    }
}

// Bytes at next_offset_, or bytes that continue the read being filled, always go to the reader.
// Other bytes wait when delivery is ordered, or once handed_ already has ahead_slots reads beyond
// next_offset_. Example: with 3 slots and 3 such reads, a fourth block elsewhere waits.
bool ModeEReceiver::must_hold(const Connection &connection) const {
    if (connection.offset == next_offset_) {
        return false;
    }
    auto open = open_read_ ? handed_.find(*open_read_) : handed_.end();
    if (open != handed_.end() && open->second == connection.offset) {
        return false;  // it goes on with the read being filled, which has its slot
    }
    return settings_.ordered || handed_.size() >= static_cast<size_t>(settings_.ahead_slots);
}

// A connection in a block's data that would have to hold it but has no buffer yet; serve takes
// these in only after the others.
bool ModeEReceiver::deferred(const Connection &connection) const {
    return connection.header_bytes == kModeEHeaderSize && connection.remaining > 0 && connection.held.empty() &&
           must_hold(connection);
}

bool ModeEReceiver::hold(Connection &connection, std::string &error) {
    // The cap counts both whole held blocks and ones still arriving. Since it keeps remaining
    // within kMaxHeldBytes, the size_t casts below lose nothing.
    if (held_bytes_ + connection.remaining > kMaxHeldBytes) {
        return fail("Blocks arrive too far out of order (more than " + std::to_string(kMaxHeldBytes) +
                        " bytes ahead of the missing ones)",
                    error);
    }
    connection.held.size = static_cast<size_t>(connection.remaining);
    // Allocated without throwing, so a failed allocation becomes a refusal instead of an
    // exception.
    connection.held.data.reset(new (std::nothrow) unsigned char[connection.held.size]);
    connection.held.taken = 0;
    if (!connection.held.data) {
        return fail("Out of memory for blocks that arrive out of order", error);
    }
    // The block's start: read_data fills at offset - held_offset, and the finished block is keyed
    // there in held_.
    connection.held_offset = connection.offset;
    held_bytes_ += static_cast<size_t>(connection.remaining);
    return true;
}

// polled_which_[k] gives the connections_ index of polled_[k]. The listener, when present, is
// last.
bool ModeEReceiver::poll_connections(std::string &error) {
    polled_.clear();
    polled_which_.clear();
    // Bytes TLS took off a socket already are not seen by poll.
    bool received = false;
    for (size_t i = 0; i < connections_.size(); ++i) {
        if (!connections_[i].end_of_data) {
            polled_.push_back({connections_[i].link->fd(), connections_[i].link->wanted(), 0});
            polled_which_.push_back(i);
            received = received || connections_[i].link->holds_received();
        }
    }
    const bool may_accept =
        channel_.listener() >= 0 && connections_.size() < static_cast<size_t>(settings_.max_connections);
    if (may_accept) {
        polled_.push_back({channel_.listener(), POLLIN, 0});
    }
    // Every connection has ended and no more may be accepted, so the missing data can never come.
    if (polled_.empty()) {
        return fail("The data connections ended before the end of the file", error);
    }
    // Bytes TLS already holds make this a non-blocking check; those connections are then marked
    // readable by hand.
    int ready = poll(polled_.data(), polled_.size(), received ? 0 : settings_.timeout_seconds * 1000);
    // An interrupted poll counts as no event: with polled_ cleared, callers find nothing to serve
    // and try again.
    if (ready < 0 && errno == EINTR) {
        polled_.clear();
        polled_which_.clear();
        return true;
    }
    for (size_t k = 0; received && k < polled_which_.size(); ++k) {
        if (connections_[polled_which_[k]].link->holds_received()) {
            polled_[k].revents |= POLLIN;
            ready = std::max(ready, 1);
        }
    }
    // ready 0 means timeout_seconds went by with nothing on any connection.
    if (ready <= 0) {
        return fail(ready == 0 ? data_failure_text(DataFailure::TimedOut)
                               : data_failure_text(DataFailure::Broken, strerror(errno)),
                    error);
    }
    // A new connection is not reused, so closing before its first header is an error. A failed
    // accept is ignored.
    if (may_accept && polled_.back().revents) {
        NetStream *link = channel_.accept_block_connection();
        if (link) {
            Connection connection;
            connection.link = link;
            connections_.push_back(std::move(connection));
        }
    }
    return true;
}

bool ModeEReceiver::serve(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset,
                          std::string &error) {
    if (!poll_connections(error)) {
        return false;
    }
    // Headers and data that can go to the reader first. A block that must
    // wait for earlier bytes stays in its connection (no copy) meanwhile, and
    // is taken in only when nothing else has come: on a long link every
    // connection must keep moving for the streams to add up.
    for (bool waiting : {false, true}) {
        // Pass false serves headers and data that can go to the reader; pass true serves deferred
        // blocks. The loop stops at the first connection that fails or gives the reader bytes, and
        // skips the second pass when the first served anything.
        bool served = false;
        for (size_t k = 0; k < polled_which_.size(); ++k) {
            Connection &connection = connections_[polled_which_[k]];
            if (!polled_[k].revents || deferred(connection) != waiting) {
                continue;
            }
            const bool ok = connection.header_bytes < kModeEHeaderSize
                                ? read_header(connection, error)
                                : read_data(connection, buffer, length, nbytes, offset, error);
            if (!ok || nbytes > 0) {
                return ok;
            }
            served = true;
        }
        if (served) {
            return true;
        }
    }
    return true;
}

bool ModeEReceiver::read_header(Connection &connection, std::string &error) {
    std::string failure;
    // The 17 header bytes may come over several calls; header_bytes says how many are in.
    const ssize_t n = connection.link->receive_some(connection.header + connection.header_bytes,
                                                    kModeEHeaderSize - connection.header_bytes, failure);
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
        // kNothingYet means no bytes for now, which is not a failure.
        return n == kNothingYet || fail(failure, error);
    }
    connection.header_bytes += static_cast<size_t>(n);
    // Set by any header byte, so check_complete then requires an end of data from this connection.
    connection.sent = true;
    return connection.header_bytes < kModeEHeaderSize || take_header(connection, error);
}

// max_connections is the cap on the end of file's EOD count. A data block's range is recorded at
// its header, so an overlap is refused before any of its data is read. An EOF block carries no
// data. A block with no data goes straight to block_done, so a bare end of data takes effect here.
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
        // For an EOF block the offset field is the EOD count; ends of data counted before it
        // arrived are compared now.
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
    return connection.remaining > 0 || block_done(connection, error);
}

bool ModeEReceiver::read_data(Connection &connection, tarvex_byte_t *buffer, size_t length, size_t &nbytes,
                              tarvex_off_t &offset, std::string &error) {
    // The reader's reads may have filled up since the block began.
    if (connection.held.empty() && (must_hold(connection) || releasable() == 0) && !hold(connection, error)) {
        return false;
    }
    const bool held = !connection.held.empty();
    for (;;) {
        unsigned char *into = nullptr;
        size_t room = 0;
        if (held) {
            const size_t filled = static_cast<size_t>(connection.offset - connection.held_offset);
            into = connection.held.data.get() + filled;
            room = connection.held.size - filled;
        } else {
            if (nbytes == 0) {
                offset = static_cast<tarvex_off_t>(connection.offset);
            }
            into = buffer + nbytes;
            // Example: a 65536-byte read holding 1000 bytes, a block with 500 remaining and no
            // release cap gives room 500.
            room = std::min<uint64_t>(std::min<uint64_t>(length - nbytes, connection.remaining), releasable());
        }
        if (room == 0) {
            return true;
        }
        std::string failure;
        const ssize_t n = connection.link->receive_some(into, room, failure);
        if (n == 0) {
            return fail("A data connection closed in the middle of a block", error);
        }
        if (n < 0) {
            return n == kNothingYet || fail(failure, error);
        }
        const auto got = static_cast<uint64_t>(n);
        connection.offset += got;
        connection.remaining -= got;
        if (!held) {
            // Recorded from the chunk's first offset, before nbytes grows.
            handed(connection.offset - got, got);
            nbytes += static_cast<size_t>(got);
        }
        if (connection.remaining == 0) {
            if (held) {
                // The finished buffer is keyed at the block's start, where take_held finds it once
                // next_offset_ gets there.
                held_[connection.held_offset] = std::move(connection.held);
                connection.held = HeldBlock();
            }
            return block_done(connection, error);
        }
    }
}

// header_bytes is reset so the connection's next bytes are read as a header. The flags take effect
// only now that the block's data is in.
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
        // Only connections that reached their end of data on a block boundary, without a
        // will-close flag, go back to the channel for the next transfer.
        const bool reusable =
            success && connection.end_of_data && !connection.will_close && connection.header_bytes == 0;
        if (reusable) {
            channel_.keep_block_connection(connection.link);
        }
    }
    channel_.end_block_transfer();
    connections_.clear();
}

}  // namespace tarvex::server
