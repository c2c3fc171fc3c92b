/*
 * Moves a file's bytes over several data connections as blocks, each made of a header holding
 * flags, a byte count and a file offset, followed by that many bytes. On the sending side,
 * block_mode_send gives each idle connection the next piece of the source. Once the source is
 * empty, every connection gets an end-of-data block, and the first also carries end-of-file with
 * the number of connections. On the receiving side, block_mode_receive polls its connections, the
 * listener and the control connection. It takes headers and data apart in per-connection turns and
 * records received ranges in a map to refuse overlaps. It succeeds once end-of-file and all
 * announced ends of data have come and the ranges cover the file without gaps. Both sides stop on
 * a time-out or an early final reply, and connections not marked to close are handed back for
 * reuse.
 */
#include "block_mode.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "data_address.h"

namespace {

// Size of the one scratch buffer that every connection's data passes through; a single data read
// takes at most this much.
constexpr size_t receive_chunk_bytes = 256 * 1024;
// Most bytes taken from one connection before the next gets its turn.
constexpr uint64_t receive_turn_bytes = 1 << 20;

void block_mode_put64(uint8_t *out, uint64_t value) {
    // Most significant byte first, so 0x0102 leaves out[6]=0x01, out[7]=0x02 and zeros before
    // them.
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
}

uint64_t block_mode_get64(const uint8_t *in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

// Waits for the descriptors; false with *ERROR on a time-out.
bool block_mode_poll(std::vector<pollfd> *fds, int timeout_seconds, std::string *error) {
    int ready;
    // A signal does not count as failure; each retry starts the full time-out again.
    do {
        ready = ::poll(fds->data(), fds->size(), timeout_seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    // A positive count means at least one descriptor has events; zero is the time-out case named
    // in the error.
    if (ready > 0) return true;
    *error = ready == 0 ? "no progress on the data connections for " + std::to_string(timeout_seconds) + " seconds"
                        : std::string("poll: ") + std::strerror(errno);
    return false;
}

// Takes the replies waiting on the control connection: marks go to the
// handler, a final reply ends the transfer's control part.
bool block_mode_control(BlockTransfer *transfer, std::string *error) {
    // Stops as soon as a final reply is held, so later replies stay unread on the control
    // connection.
    while (!transfer->have_final) {
        Reply reply;
        bool got = false;
        if (!transfer->control->poll_reply(&reply, &got, error)) return false;
        // Nothing waiting is not an error; the caller polls again later.
        if (!got) return true;
        // Replies below 200 are preliminary and only go to on_mark if it is set; the first reply
        // of 200 or above ends the loop.
        if (reply.code < 200) {
            if (transfer->on_mark) transfer->on_mark(reply);
            continue;
        }
        transfer->have_final = true;
        transfer->final = reply;
    }
    return true;
}

// One connection's send state: pending holds a header and its data, sent counts how much of it is
// written, and last_queued marks that its end-of-data block is queued, after which the connection
// gets nothing more.
struct Outgoing {
    int fd;
    std::vector<uint8_t> pending;
    size_t sent = 0;
    bool last_queued = false;
};

// Records [OFFSET, OFFSET+COUNT) as received; false if it overlaps what came before.
bool block_mode_claim(std::map<uint64_t, uint64_t> *ranges, uint64_t offset, uint64_t count) {
    // An empty range records nothing and never conflicts.
    if (count == 0) return true;
    uint64_t end = offset + count;
    // The map holds start to end of disjoint ranges, with touching ranges merged; next is the
    // first range starting at or after offset, which overlaps if it starts before end.
    auto next = ranges->lower_bound(offset);
    if (next != ranges->end() && next->first < end) return false;
    if (next != ranges->begin()) {
        auto before = std::prev(next);
        if (before->second > offset) return false;
        // Touching the earlier range extends it. With {0:100}, claiming 50 bytes at 100 gives
        // {0:150}, and with {150:200} also present the two merge into {0:200}.
        if (before->second == offset) {
            before->second = end;
            if (next != ranges->end() && next->first == end) {
                before->second = next->second;
                ranges->erase(next);
            }
            return true;
        }
    }
    // Touching only the later range moves its start back: {200:300} plus 100 bytes at 100 gives
    // {100:300}.
    if (next != ranges->end() && next->first == end) {
        uint64_t next_end = next->second;
        ranges->erase(next);
        (*ranges)[offset] = next_end;
        return true;
    }
    (*ranges)[offset] = end;
    return true;
}

// One connection's receive state. header_bytes accumulates a header across short reads, and
// closing records a will-close flag. closed means the peer closed the connection between blocks,
// and started tells a connection used in this transfer from one kept idle from an earlier one.
struct Incoming {
    explicit Incoming(int socket) : fd(socket) {}
    int fd;
    uint8_t header_bytes[block_header_bytes] = {};
    size_t header_got = 0;
    BlockHeader block;
    uint64_t remaining = 0;  // data bytes of the current block still to come
    uint64_t cursor = 0;     // file offset of the next data byte
    bool in_block = false;
    bool end_of_data = false;
    bool closing = false;
    bool closed = false;
    bool started = false;  // a header byte has come in this transfer
};

// State shared by all connections: expected_eods comes from the end-of-file block, size is -1 when
// the file's size is unknown, and bytes counts file data only.
struct ReceiveState {
    bool end_of_file = false;
    uint64_t expected_eods = 0;
    uint64_t eods = 0;
    uint64_t bytes = 0;
    int64_t size = -1;
    std::map<uint64_t, uint64_t> ranges;
};

bool block_mode_start_block(Incoming *in, ReceiveState *state, std::string *error) {
    // Resetting header_got makes the next header start fresh once this block's data is consumed.
    in->block = block_mode_decode(in->header_bytes);
    in->header_got = 0;
    const BlockHeader &block = in->block;
    if (block.flags & block_flag::suspected_errors) {
        *error = "the server flagged a block with suspected errors";
        return false;
    }
    // A connection announcing it will close is dropped rather than handed back when the transfer
    // ends.
    if (block.flags & block_flag::will_close) in->closing = true;
    if (block.flags & block_flag::end_of_file) {
        if (state->end_of_file) {
            *error = "a second end-of-file block";
            return false;
        }
        if (block.count != 0) {
            *error = "an end-of-file block with data";
            return false;
        }
        state->end_of_file = true;
        // The end-of-file block's offset field is the number of end-of-data blocks to expect,
        // which block_mode_send sets to its connection count.
        state->expected_eods = block.offset;
    }
    // Restart-marker and end-of-file blocks carry no file data, so their bytes are neither
    // range-checked nor written, though they are still read off the connection.
    bool data = !(block.flags & (block_flag::restart_marker | block_flag::end_of_file));
    if (data) {
        // Rejects offset plus count wrapping past 2^64 before the sum is used below.
        if (block.offset > UINT64_MAX - block.count) {
            *error = "a block whose offset and size overflow";
            return false;
        }
        if (state->size >= 0 && block.offset + block.count > static_cast<uint64_t>(state->size)) {
            *error = "a block reaches past the file's size (" + std::to_string(state->size) + " bytes)";
            return false;
        }
        if (!block_mode_claim(&state->ranges, block.offset, block.count)) {
            *error = "a block overlaps data received before, at offset " + std::to_string(block.offset);
            return false;
        }
    }
    // A block with a count of zero is ended by the caller straight after this.
    in->remaining = block.count;
    in->cursor = block.offset;
    in->in_block = true;
    return true;
}

void block_mode_end_block(Incoming *in, ReceiveState *state) {
    in->in_block = false;
    // Each connection sends one end-of-data block, and the total is compared with the number the
    // end-of-file block announced.
    if (in->block.flags & block_flag::end_of_data) {
        in->end_of_data = true;
        ++state->eods;
    }
}

// Reads one header or one piece of data from a connection; *DRAINED when it had nothing more.
bool block_mode_read_step(Incoming *in, ReceiveState *state, const BlockWriter &write, std::vector<uint8_t> *buffer,
                          bool *drained, std::string *error) {
    // Inside a block the read takes the remaining count capped at the buffer size; otherwise it
    // takes the rest of a header, which is block_header_bytes - 5 after 5 header bytes.
    size_t want = in->in_block ? static_cast<size_t>(std::min<uint64_t>(in->remaining, buffer->size()))
                               : block_header_bytes - in->header_got;
    uint8_t *into = in->in_block ? buffer->data() : in->header_bytes + in->header_got;
    ssize_t n;
    do {
        n = ::recv(in->fd, into, want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    *drained = n < 0 || static_cast<size_t>(n) < want;
    // No data waiting is not an error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
        // A connection kept from an earlier transfer may have been closed by the
        // server since: it carries nothing of this one.
        if ((in->end_of_data || !in->started) && !in->in_block && in->header_got == 0) {
            in->closed = true;
            *drained = true;
            return true;
        }
        *error = n == 0 ? "a data connection closed before its end of data"
                        : std::string("data connection: ") + std::strerror(errno);
        return false;
    }
    if (!in->in_block) {
        in->started = true;
        in->header_got += static_cast<size_t>(n);
        if (in->header_got < block_header_bytes) return true;
        // Any header after this connection's end-of-data block is an error.
        if (in->end_of_data) {
            *error = "a block after the end of data on its connection";
            return false;
        }
        if (!block_mode_start_block(in, state, error)) return false;
        if (in->remaining == 0) block_mode_end_block(in, state);
        return true;
    }
    bool data = !(in->block.flags & (block_flag::restart_marker | block_flag::end_of_file));
    // Writing at the block's own offset places data correctly whatever order blocks arrive in
    // across connections.
    if (data && !write(in->cursor, buffer->data(), static_cast<size_t>(n), error)) return false;
    // Only file data counts toward progress and the turn limit below; headers and skipped payloads
    // do not.
    if (data) state->bytes += static_cast<uint64_t>(n);
    in->cursor += static_cast<uint64_t>(n);
    in->remaining -= static_cast<uint64_t>(n);
    if (in->remaining == 0) block_mode_end_block(in, state);
    return true;
}

// Reads what one connection has, up to a share that leaves the others their
// turn; blocks are taken apart as they come.
bool block_mode_read(Incoming *in, ReceiveState *state, const BlockWriter &write, std::vector<uint8_t> *buffer,
                     std::string *error) {
    // A turn ends when the connection is drained, finished, or has given receive_turn_bytes of
    // file data, so one fast connection cannot starve the others.
    const uint64_t before = state->bytes;
    bool drained = false;
    while (!drained && !in->closed && !in->end_of_data && state->bytes - before < receive_turn_bytes) {
        if (!block_mode_read_step(in, state, write, buffer, &drained, error)) return false;
    }
    return true;
}

// After the end of file and its ends of data: every byte from 0 must be there.
bool block_mode_check_whole(const ReceiveState &state, std::string *error) {
    // Because claims merge touching ranges, a complete file is a single range starting at 0; an
    // empty map stands for a file of no bytes.
    uint64_t end = state.ranges.empty() ? 0 : state.ranges.begin()->second;
    bool from_start = state.ranges.empty() || (state.ranges.size() == 1 && state.ranges.begin()->first == 0);
    // {0:100, 200:300} fails for having two ranges; a single range from 0 must also end at size
    // when size is known.
    if (!from_start || (state.size >= 0 && end != static_cast<uint64_t>(state.size))) {
        *error = "the data has gaps: " + std::to_string(state.bytes) + " bytes received";
        return false;
    }
    return true;
}

// Takes every connection waiting on the (non-blocking) listener; those from
// another host than the server's are closed.
bool block_mode_accept_all(int listener, const sockaddr_storage &expected_peer, const BlockTransfer &transfer,
                           std::vector<Incoming> *ins, bool verbose, std::string *error) {
    // A negative listener means no new connections are expected, and the loop is skipped.
    while (listener >= 0) {
        bool refused = false;
        // A refused peer is already handled and the loop tries the next one; a negative fd without
        // refusal ends it, taken as nothing more waiting.
        int fd = data_address_accept(listener, expected_peer, &refused);
        if (refused) {
            if (verbose) std::fprintf(stderr, "refused a data connection from another host\n");
            continue;
        }
        if (fd < 0) return true;
        // The limit counts every connection, including ones kept from an earlier transfer.
        if (ins->size() >= block_max_connections) {
            ::close(fd);
            *error = "the server opened more than " + std::to_string(block_max_connections) + " data connections";
            return false;
        }
        // protect may return a different descriptor, which replaces the raw one; a negative result
        // fails the transfer.
        if (transfer.protect && (fd = transfer.protect(fd, error)) < 0) return false;
        ins->emplace_back(fd);
    }
    return true;
}

}  // namespace

void block_mode_encode(const BlockHeader &header, uint8_t out[block_header_bytes]) {
    // Layout: the flag byte, then count and offset as big-endian 64-bit values at bytes 1 and 9.
    out[0] = header.flags;
    block_mode_put64(out + 1, header.count);
    block_mode_put64(out + 9, header.offset);
}

BlockHeader block_mode_decode(const uint8_t in[block_header_bytes]) {
    BlockHeader header;
    header.flags = in[0];
    header.count = block_mode_get64(in + 1);
    header.offset = block_mode_get64(in + 9);
    return header;
}

bool block_mode_connections_idle(const std::vector<int> &connections) {
    std::vector<pollfd> fds;
    for (int fd : connections) fds.push_back(pollfd{fd, POLLIN, 0});
    // With a zero time-out, any readable byte, a hang-up or a poll error makes the result false.
    return ::poll(fds.data(), fds.size(), 0) == 0;
}

bool block_mode_send(const std::vector<int> &connections, size_t block_size, const BlockReader &read,
                     BlockTransfer *transfer, std::string *error) {
    std::vector<Outgoing> outs;
    for (int fd : connections) outs.push_back(Outgoing{fd, {}, 0, false});
    // File offset given to the next data block; pieces are numbered in the order they are read,
    // whichever connection carries them.
    uint64_t next_offset = 0;
    uint64_t sent_bytes = 0;
    bool source_done = false;
    while (true) {
        bool all_done = true;
        for (size_t i = 0; i < outs.size(); ++i) {
            Outgoing &out = outs[i];
            // A connection still writing its block is not refilled, but it keeps the loop running.
            if (out.sent < out.pending.size()) {
                all_done = false;
                continue;
            }
            if (out.last_queued) continue;
            all_done = false;
            // Room for a header plus a full block, or only a header once the source is exhausted,
            // in which case read is not called.
            out.pending.resize(block_header_bytes + (source_done ? 0 : block_size));
            out.sent = 0;
            size_t got = 0;
            if (!source_done && !read(out.pending.data() + block_header_bytes, block_size, &got, error)) {
                transfer->reader_failed = true;
                return false;
            }
            BlockHeader header;
            if (got > 0) {
                header = BlockHeader{0, got, next_offset};
                next_offset += got;
            } else {
                source_done = true;
                header.flags = block_flag::end_of_data;
                if (i == 0) {
                    header.flags |= block_flag::end_of_file;
                    header.offset = outs.size();
                }
                out.last_queued = true;
            }
            // Trims the buffer to the bytes actually read, down to just the header for the closing
            // block.
            out.pending.resize(block_header_bytes + got);
            block_mode_encode(header, out.pending.data());
        }
        // Returns only after every connection has written its end-of-data block in full.
        if (all_done) return true;
        std::vector<pollfd> fds;
        // An fd of -1 makes poll skip connections with nothing to write.
        for (const Outgoing &out : outs) fds.push_back(pollfd{out.sent < out.pending.size() ? out.fd : -1, POLLOUT, 0});
        fds.push_back(pollfd{transfer->control->fd(), POLLIN, 0});
        if (!block_mode_poll(&fds, transfer->timeout_seconds, error)) return false;
        if (fds.back().revents && !block_mode_control(transfer, error)) return false;
        // Any final reply while data remains unsent ends the send: a positive reply is still
        // premature, and a negative one supplies its own text.
        if (transfer->have_final) {
            *error = transfer->final.positive() ? "the server ended the transfer before all data was sent"
                                                : transfer->final.text();
            return false;
        }
        for (size_t i = 0; i < outs.size(); ++i) {
            if (!fds[i].revents) continue;
            Outgoing &out = outs[i];
            ssize_t n = ::send(out.fd, out.pending.data() + out.sent, out.pending.size() - out.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            // A full socket buffer or a signal only postpones this connection to the next poll.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n < 0) {
                *error = std::string("data connection: ") + std::strerror(errno);
                return false;
            }
            size_t before = out.sent;
            out.sent += static_cast<size_t>(n);
            size_t header_left = before < block_header_bytes ? block_header_bytes - before : 0;
            // Progress counts file bytes only, after subtracting whatever part of the header this
            // write carried. With sent at 0 and n equal to the header size plus 100, only 100
            // bytes count.
            sent_bytes += static_cast<size_t>(n) > header_left ? static_cast<size_t>(n) - header_left : 0;
            if (transfer->on_progress) transfer->on_progress(sent_bytes);
        }
    }
}

bool block_mode_receive(std::vector<int> *connections, int listener, const sockaddr_storage &expected_peer,
                        int64_t size, const BlockWriter &write, BlockTransfer *transfer, bool verbose,
                        std::string *error) {
    std::vector<Incoming> ins;
    // Connections kept from an earlier transfer take part alongside ones accepted later.
    for (int fd : *connections) ins.emplace_back(fd);
    ReceiveState state;
    state.size = size;
    std::vector<uint8_t> buffer(receive_chunk_bytes);
    // Closes connections that closed or announced will-close and returns the rest to the caller
    // for the next transfer.
    auto keep_open = [&]() {
        connections->clear();
        for (const Incoming &in : ins) {
            if (in.closed || in.closing) {
                ::close(in.fd);
            } else {
                connections->push_back(in.fd);
            }
        }
    };
    bool ok = true;
    while (ok) {
        // Complete once end-of-file has come and every announced end of data has arrived; only
        // then are the ranges checked for gaps.
        if (state.end_of_file && state.eods == state.expected_eods) {
            ok = block_mode_check_whole(state, error);
            break;
        }
        if (state.end_of_file && state.eods > state.expected_eods) {
            *error = "more ends of data (" + std::to_string(state.eods) + ") than the end of file announced (" +
                     std::to_string(state.expected_eods) + ")";
            ok = false;
            break;
        }
        // A final reply can come before connections the server opened are taken
        // from the listener: take them all before judging the transfer.
        if (transfer->have_final && !block_mode_accept_all(listener, expected_peer, *transfer, &ins, verbose, error)) {
            ok = false;
            break;
        }
        bool all_quiet = true;
        for (const Incoming &in : ins) all_quiet = all_quiet && (in.end_of_data || in.closed);
        // With a final reply and nothing left to read, the data is incomplete. The error is the
        // reply's own text if it was negative, otherwise a missing end-of-file block or too few
        // ends of data.
        if (transfer->have_final && all_quiet) {
            *error = !transfer->final.positive() ? transfer->final.text()
                     : !state.end_of_file        ? "the data ended without an end-of-file block"
                                                 : "the end of file announced " + std::to_string(state.expected_eods) +
                                                " ends of data but " + std::to_string(state.eods) + " came";
            ok = false;
            break;
        }
        std::vector<pollfd> fds;
        // Finished connections are given -1 so poll ignores them; their positions still line up
        // with ins.
        for (const Incoming &in : ins) fds.push_back(pollfd{in.end_of_data || in.closed ? -1 : in.fd, POLLIN, 0});
        // The listener sits at index ins.size() and the control connection last, which the checks
        // after poll rely on.
        fds.push_back(pollfd{listener, POLLIN, 0});
        // The control connection is left out once a final reply is held, since nothing more is
        // read from it.
        fds.push_back(pollfd{transfer->have_final ? -1 : transfer->control->fd(), POLLIN, 0});
        if (!block_mode_poll(&fds, transfer->timeout_seconds, error)) {
            ok = false;
            break;
        }
        if (fds.back().revents && !block_mode_control(transfer, error)) {
            ok = false;
            break;
        }
        // A negative final reply aborts at once, even with data still arriving.
        if (transfer->have_final && !transfer->final.positive()) {
            *error = transfer->final.text();
            ok = false;
            break;
        }
        for (size_t i = 0; ok && i < ins.size(); ++i) {
            if (fds[i].revents) ok = block_mode_read(&ins[i], &state, write, &buffer, error);
        }
        if (ok && transfer->on_progress) transfer->on_progress(state.bytes);
        // ins has not grown since fds was built, so this index still refers to the listener's
        // slot.
        if (ok && fds[ins.size()].revents)
            ok = block_mode_accept_all(listener, expected_peer, *transfer, &ins, verbose, error);
    }
    // On failure every connection is closed and none is handed back.
    if (!ok) {
        for (const Incoming &in : ins) ::close(in.fd);
        connections->clear();
        return false;
    }
    keep_open();
    return true;
}
