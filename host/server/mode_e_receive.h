// An upload in extended block mode: the client opens one or more data
// connections to the passive listener and sends blocks with their file
// offsets on any of them, in any order. The receiver hands them to the
// plug-in's reads, in file order when the plug-in requires ordered data.
#ifndef TARVEX_SERVER_MODE_E_RECEIVE_H
#define TARVEX_SERVER_MODE_E_RECEIVE_H

#include <poll.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_channel.h"
#include "data_stream.h"
#include "mode_e.h"

namespace tarvex::server {

struct ModeEReceiveSettings {
    std::optional<uint64_t> size;  // the announced size (ALLO): no block may pass it, and all of it must come
    uint64_t first_offset = 0;
    bool ordered = true;  // hand the bytes over in file order
    // Otherwise: how many reads the storage can hold filled with bytes beyond
    // the next ones in file order (its reads in flight, less the one that must
    // stay free for the next bytes in order). Bytes beyond that wait here.
    int ahead_slots = 3;
    int max_connections = 64;
    int timeout_seconds = 300;  // without progress on any connection
};

// Used on one thread at a time (the operation's read thread, then the
// session's once every read has been called back).
class ModeEReceiver final : public DataStream {
public:
    // `channel` is borrowed: it owns the connections, reused ones among them.
    ModeEReceiver(DataChannel &channel, ModeEReceiveSettings settings);

    bool read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) override;
    bool read_at(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset, bool &eof,
                 std::string &error) override;
    bool write(const tarvex_byte_t *, size_t, std::string &error) override;

    // Why the sender's data was refused (a broken framing rule or a lost
    // connection), or empty.
    const std::string &refusal() const {
        return refusal_;
    }
    // After the transfer: connections whose sender keeps them open stay with
    // the channel for the next transfer when `success`; the others close.
    void finish(bool success);

private:
    // A block's bytes kept here until the reader's turn comes, allocated
    // without being cleared as every byte is received into it.
    struct HeldBlock {
        std::unique_ptr<unsigned char[]> data;
        size_t size = 0;
        size_t taken = 0;  // bytes handed to the reader already
        bool empty() const {
            return !data;
        }
    };

    struct Connection {
        NetStream *link = nullptr;  // the channel's
        unsigned char header[kModeEHeaderSize] = {};
        size_t header_bytes = 0;
        uint64_t remaining = 0;  // of the current block's data
        uint64_t offset = 0;     // file offset of the next data byte
        uint8_t flags = 0;       // of the current block, applied once its data is in
        bool end_of_data = false;
        bool will_close = false;
        bool reused = false;  // kept open from an earlier transfer
        bool sent = false;    // has sent a header in this transfer
        HeldBlock held;       // a block that must wait, being received
        uint64_t held_offset = 0;
    };

    bool fail(std::string reason, std::string &error);
    bool complete() const;
    bool check_complete(std::string &error);
    // Copies held bytes at the next file offset; false when there are none.
    bool take_held(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset);
    // Waits until a connection has something (or the listener a connection,
    // which it then accepts); the result in polled_.
    bool poll_connections(std::string &error);
    // Waits for one connection (or the listener) and serves it; data for the
    // reader lands in `buffer`.
    bool serve(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset, std::string &error);
    bool read_header(Connection &connection, std::string &error);
    bool read_data(Connection &connection, tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset,
                   std::string &error);
    bool take_header(Connection &connection, std::string &error);
    bool block_done(Connection &connection, std::string &error);
    // How many more bytes the reader may have now. With an announced size the
    // last byte waits until the sender's end of file and every end of data
    // are in and add up: a storage that commits once it has the whole size must never
    // hold a file whose transfer then fails.
    uint64_t releasable() const;
    // Records bytes handed to the reader and moves the next file offset on.
    void handed(uint64_t offset, uint64_t count);
    // Whether the block a connection is in must wait here rather than go to the reader.
    bool must_hold(const Connection &connection) const;
    // In a block whose data must wait here (not yet taken in).
    bool deferred(const Connection &connection) const;
    // Fills the rest of a read that has begun at `offset` with the bytes that follow, while they come.
    bool fill(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t offset, std::string &error);
    bool hold(Connection &connection, std::string &error);

    DataChannel &channel_;
    const ModeEReceiveSettings settings_;
    std::vector<Connection> connections_;
    ModeERanges ranges_;
    std::map<uint64_t, HeldBlock> held_;   // whole blocks waiting, by their next byte's offset
    size_t held_bytes_ = 0;                // in held_ and in connections being filled
    uint64_t next_offset_ = 0;             // the first byte not yet handed to the reader
    std::map<uint64_t, uint64_t> handed_;  // reads filled beyond next_offset_: start -> end
    std::optional<uint64_t> open_read_;    // the entry of handed_ of the read being filled
    uint64_t handed_bytes_ = 0;            // to the reader, in all
    // The last poll: the connections not yet at their end of data (by index
    // into connections_), then the listener when more connections may come.
    std::vector<pollfd> polled_;
    std::vector<size_t> polled_which_;
    bool end_of_file_ = false;
    uint64_t expected_eods_ = 0;
    uint64_t eods_ = 0;
    bool done_ = false;
    std::string refusal_;
};

}  // namespace tarvex::server

#endif
