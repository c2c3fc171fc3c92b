/*
 * Encodes and checks the block headers of GridFTP extended block mode, parses RETR options, and
 * tracks which byte ranges of a file have arrived. A header is one descriptor byte followed by
 * count and offset as big-endian 64-bit numbers, filling bytes 0 to 16. ModeERanges keeps
 * disjoint, merged ranges in a map from start to exclusive end, plus a running byte total, so a
 * caller can reject overlapping blocks and test completeness with whole.
 */
#include "mode_e.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace tarvex::server {

namespace {

// File offsets are signed 64-bit in the storage interface.
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint8_t kKnownFlags =
    kModeEEndOfFile | kModeESuspectedErrors | kModeERestartMarker | kModeEEndOfData | kModeEWillClose;

// Writes the most significant byte first: 0x0102 becomes six zero bytes followed by 01 02. get64
// below reverses this.
void put64(unsigned char *out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

uint64_t get64(const unsigned char *in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | in[i];
    }
    return value;
}

}  // namespace

void mode_e_encode(const ModeEHeader &header, unsigned char out[kModeEHeaderSize]) {
    out[0] = header.descriptor;
    put64(out + 1, header.count);
    put64(out + 9, header.offset);
}

ModeEHeader mode_e_decode(const unsigned char in[kModeEHeaderSize]) {
    return ModeEHeader{in[0], get64(in + 1), get64(in + 9)};
}

// Checks run in order: unknown flag bits, then the rejected flags, then end-of-file blocks, whose
// offset field carries the number of data connections and must lie between 1 and max_eods. Any
// other block must fit within the signed 64-bit offset range and within the announced size, when
// there is one. An empty result means the header is acceptable.
std::string mode_e_check_header(const ModeEHeader &header, std::optional<uint64_t> size, uint64_t max_eods) {
    if (header.descriptor & ~kKnownFlags) {
        return "Unknown block flags " + std::to_string(header.descriptor);
    }
    if (header.descriptor & (kModeESuspectedErrors | kModeERestartMarker)) {
        return "Blocks with suspected errors and restart marker blocks are not accepted";
    }
    if (header.descriptor & kModeEEndOfFile) {
        if (header.count != 0) {
            return "An end-of-file block carries no data";
        }
        if (header.offset == 0 || header.offset > max_eods) {
            return "The end of file announces " + std::to_string(header.offset) + " data connections";
        }
        return "";
    }
    // Written as a subtraction so that offset plus count is never computed when it would overflow.
    // For example, count 10 at offset kMaxFileOffset minus 5 fails here.
    if (header.count > kMaxFileOffset || header.offset > kMaxFileOffset - header.count) {
        return "A block at offset " + std::to_string(header.offset) + " of " + std::to_string(header.count) +
               " bytes runs past the largest file offset";
    }
    // The previous check ensures the sum here cannot overflow.
    if (size && header.offset + header.count > *size) {
        return "A block at offset " + std::to_string(header.offset) + " of " + std::to_string(header.count) +
               " bytes runs past the announced size of " + std::to_string(*size) + " bytes";
    }
    return "";
}

namespace {

// "<start>,<min>,<max>", each a number of 1 to 4 digits; the start, from 1 to
// the most connections a transfer may ask for.
std::optional<int> mode_e_parse_parallelism(const std::string &value) {
    constexpr int kMaxParallelism = 1024;
    int values[3] = {0, 0, 0};
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        // A missing comma in the first two fields gives npos and an empty number, which is
        // rejected. The third field takes the rest, so "4,1,8,9" fails the digit test.
        size_t stop = i < 2 ? value.find(',', from) : value.size();
        const std::string number = stop == std::string::npos ? "" : value.substr(from, stop - from);
        if (number.empty() || number.size() > 4 || number.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        values[i] = std::stoi(number);
        from = stop + 1;
    }
    if (values[0] < 1 || values[0] > kMaxParallelism) {
        return std::nullopt;
    }
    return values[0];
}

// Four digits at most, no more than kModeEMaxMarkerInterval; 0 is accepted.
std::optional<int> mode_e_parse_marker_interval(const std::string &value) {
    if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int seconds = std::stoi(value);
    return seconds <= kModeEMaxMarkerInterval ? std::optional<int>(seconds) : std::nullopt;
}

}  // namespace

// Options are split on ';'. Entries without '=' are skipped, names are compared
// case-insensitively, and unknown names are ignored. A bad value for a known option rejects
// everything, a later duplicate overrides an earlier one, and the result is empty unless a known
// option is present. "Parallelism=4,1,8;" gives parallelism 4.
std::optional<ModeERetrOptions> mode_e_parse_retr_options(const std::string &options) {
    ModeERetrOptions parsed;
    size_t at = 0;
    while (at < options.size()) {
        size_t end = options.find(';', at);
        if (end == std::string::npos) {
            end = options.size();
        }
        const std::string option = options.substr(at, end - at);
        at = end + 1;
        const size_t equals = option.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string name = option.substr(0, equals);
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string value = option.substr(equals + 1);
        if (name == "parallelism") {
            parsed.parallelism = mode_e_parse_parallelism(value);
            if (!parsed.parallelism) {
                return std::nullopt;
            }
        } else if (name == "markers") {
            parsed.marker_interval = mode_e_parse_marker_interval(value);
            if (!parsed.marker_interval) {
                return std::nullopt;
            }
        }
    }
    if (!parsed.parallelism && !parsed.marker_interval) {
        return std::nullopt;
    }
    return parsed;
}

// A zero count is accepted without any change. A range that overlaps an existing one is rejected,
// and one that touches a neighbour is merged with it. With {0-100, 200-300}, add(100, 100) finds
// 200 as next and 0-100 as before, joins both, stores 0-300 and adds 100 bytes.
bool ModeERanges::add(uint64_t offset, uint64_t count) {
    if (count == 0) {
        return true;
    }
    const uint64_t end = offset + count;
    auto next = ranges_.upper_bound(offset);
    if (next != ranges_.end() && next->first < end) {
        return false;
    }
    auto before = next == ranges_.begin() ? ranges_.end() : std::prev(next);
    if (before != ranges_.end() && before->second > offset) {
        return false;
    }
    uint64_t start = offset;
    uint64_t stop = end;
    if (before != ranges_.end() && before->second == offset) {
        start = before->first;
        ranges_.erase(before);
    }
    if (next != ranges_.end() && next->first == end) {
        stop = next->second;
        ranges_.erase(next);
    }
    ranges_[start] = stop;
    bytes_ += count;
    return true;
}

// True only when one range exactly covers from to from plus bytes. A zero-byte file is whole only
// when nothing was received.
bool ModeERanges::whole(uint64_t from, uint64_t bytes) const {
    if (bytes == 0) {
        return ranges_.empty();
    }
    return ranges_.size() == 1 && ranges_.begin()->first == from && ranges_.begin()->second == from + bytes;
}

// Ends are exclusive: {0-100, 200-300} prints "0-100,200-300".
std::string ModeERanges::text() const {
    std::string out;
    for (const auto &[start, end] : ranges_) {
        out += (out.empty() ? "" : ",") + std::to_string(start) + "-" + std::to_string(end);
    }
    return out;
}

}  // namespace tarvex::server
