// What the benchmark programs share: a cheap data pattern, rates and memory.
#ifndef GRANARY_BENCH_SUPPORT_H
#define GRANARY_BENCH_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tarvex_common.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// A table a little longer than a power of two, so that the data never repeats
// at block boundaries; filling from it costs about one memcpy per byte.
inline const std::vector<tarvex_byte_t> &pattern_table()
{
    static const std::vector<tarvex_byte_t> table = [] {
        std::vector<tarvex_byte_t> table((1 << 20) + 7);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (tarvex_byte_t &byte : table) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<tarvex_byte_t>(state);
        }
        return table;
    }();
    return table;
}

// The file's bytes from `offset` on: an upload source and a download check.
inline void fill(tarvex_off_t offset, tarvex_byte_t *out, size_t length)
{
    const std::vector<tarvex_byte_t> &table = pattern_table();
    size_t position = static_cast<size_t>(offset) % table.size();
    while (length > 0) {
        size_t run = std::min(length, table.size() - position);
        memcpy(out, table.data() + position, run);
        out += run;
        length -= run;
        position = 0;
    }
}

inline long peak_resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// MB/s.
inline double rate(uint64_t bytes, Clock::duration elapsed)
{
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

}  // namespace bench

#endif
