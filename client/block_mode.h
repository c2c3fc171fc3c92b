// Extended block mode (MODE E): the 17-byte block header, and moving one
// transfer over several data connections, as sender or receiver.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control.h"

namespace block_flag {
constexpr uint8_t end_of_file = 64;
constexpr uint8_t suspected_errors = 32;
constexpr uint8_t restart_marker = 16;
constexpr uint8_t end_of_data = 8;
constexpr uint8_t will_close = 4;
}  // namespace block_flag

constexpr size_t block_header_bytes = 17;
// Most data connections one transfer may use.
constexpr size_t block_max_connections = 64;

struct BlockHeader {
    uint8_t flags = 0;
    uint64_t count = 0;
    uint64_t offset = 0;
};

void block_mode_encode(const BlockHeader &header, uint8_t out[block_header_bytes]);
BlockHeader block_mode_decode(const uint8_t in[block_header_bytes]);

// What a transfer loop needs besides its data connections.
struct BlockTransfer {
    Control *control = nullptr;
    int timeout_seconds = 300;
    std::function<void(const Reply &)> on_mark;       // 1xx replies during the transfer
    std::function<void(uint64_t bytes)> on_progress;  // bytes moved so far
    // Turns each connection the server opens into the fd to read (TLS); -1 with *error.
    std::function<int(int fd, std::string *error)> protect;
    bool reader_failed = false;  // the local file, not the network, ended the send
    bool have_final = false;     // set when the server's final reply came during the loop
    Reply final;
};

// Reads the next bytes of the file into BUFFER (at most CAPACITY); *GOT 0 at its end.
using BlockReader = std::function<bool(uint8_t *buffer, size_t capacity, size_t *got, std::string *error)>;
// Writes COUNT bytes at OFFSET of the file.
using BlockWriter = std::function<bool(uint64_t offset, const uint8_t *data, size_t count, std::string *error)>;

// Whether kept data connections are still usable: the peer has neither closed
// them nor sent anything on them.
bool block_mode_connections_idle(const std::vector<int> &connections);

// Sends the whole file in blocks of BLOCK_SIZE spread over CONNECTIONS, then an
// end of data on each and the end of file (with their number) on the first.
// The connections stay open for the next transfer.
bool block_mode_send(const std::vector<int> &connections, size_t block_size, const BlockReader &read,
                     BlockTransfer *transfer, std::string *error);

// Receives one file from CONNECTIONS (open ones from earlier transfers) and
// from new ones accepted on LISTENER from EXPECTED_PEER's host only. SIZE is
// the file's size when known (else -1): no block may reach past it. Closed
// connections are dropped from CONNECTIONS; on success the rest stay for the
// next transfer.
bool block_mode_receive(std::vector<int> *connections, int listener, const sockaddr_storage &expected_peer,
                        int64_t size, const BlockWriter &write, BlockTransfer *transfer, bool verbose,
                        std::string *error);
