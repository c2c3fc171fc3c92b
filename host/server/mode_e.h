// Extended block mode (MODE E) framing: every block on a data connection
// starts with a 17-byte header, a descriptor of flags, then the byte count and
// the file offset, both unsigned 64-bit big-endian.
#ifndef TARVEX_SERVER_MODE_E_H
#define TARVEX_SERVER_MODE_E_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarvex::server {

inline constexpr size_t kModeEHeaderSize = 17;

// The descriptor's flags.
inline constexpr uint8_t kModeEEndOfFile = 64;  // no data; the offset field is the number of EODs to count
inline constexpr uint8_t kModeESuspectedErrors = 32;
inline constexpr uint8_t kModeERestartMarker = 16;
inline constexpr uint8_t kModeEEndOfData = 8;  // the last block on this connection for this transfer
inline constexpr uint8_t kModeEWillClose = 4;  // the sender closes the connection after its EOD

struct ModeEHeader {
    uint8_t descriptor = 0;
    uint64_t count = 0;
    uint64_t offset = 0;
};

void mode_e_encode(const ModeEHeader &header, unsigned char out[kModeEHeaderSize]);
ModeEHeader mode_e_decode(const unsigned char in[kModeEHeaderSize]);

// Why a received header cannot be taken, or empty. `size` is the announced
// size of the file, when there is one; `max_eods` caps the EOF's EOD count.
std::string mode_e_check_header(const ModeEHeader &header, std::optional<uint64_t> size, uint64_t max_eods);

// The longest interval between performance markers a client may ask for, in seconds.
inline constexpr int kModeEMaxMarkerInterval = 3600;

// What a client sets with "OPTS RETR <name>=<value>;...".
struct ModeERetrOptions {
    std::optional<int> parallelism;      // Parallelism=<start>,<min>,<max>: the starting one
    std::optional<int> marker_interval;  // Markers=<seconds> between performance markers, 0: none
};

// The options this server acts on (others may come before, between or after
// them); nothing when one of them is malformed or neither is there.
std::optional<ModeERetrOptions> mode_e_parse_retr_options(const std::string &options);

// The byte ranges of a file received so far, merged where they touch.
class ModeERanges {
public:
    // False (and nothing recorded) when [offset, offset + count) overlaps a range already received.
    bool add(uint64_t offset, uint64_t count);
    // Whether the ranges are exactly [from, from + bytes) with no gap.
    bool whole(uint64_t from, uint64_t bytes) const;
    uint64_t bytes() const {
        return bytes_;
    }
    // "from-to,from-to" with `to` exclusive, for restart markers.
    std::string text() const;

private:
    std::map<uint64_t, uint64_t> ranges_;  // start -> end (exclusive)
    uint64_t bytes_ = 0;
};

}  // namespace tarvex::server

#endif
