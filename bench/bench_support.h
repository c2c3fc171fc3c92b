// What the benchmark programs share: a cheap data pattern, rates and memory.
#ifndef GRANARY_BENCH_SUPPORT_H
#define GRANARY_BENCH_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <cstdio>
#include <unistd.h>

#include "dsi.h"
#include "tarvex_common.h"
#include "test_host.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// A table a little longer than a power of two, so that the data never repeats
// at block boundaries; filling from it costs about one memcpy per byte.
inline const std::vector<tarvex_byte_t> &pattern_table() {
    static const std::vector<tarvex_byte_t> table = [] {
        std::vector<tarvex_byte_t> filled((1 << 20) + 7);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (tarvex_byte_t &byte : filled) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<tarvex_byte_t>(state);
        }
        return filled;
    }();
    return table;
}

// The file's bytes from `offset` on: an upload source and a download check.
inline void fill(tarvex_off_t offset, tarvex_byte_t *out, size_t length) {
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

inline long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// MB/s.
inline double rate(uint64_t bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

struct RoundTrip {
    bool ok = false;  // both transfers succeeded and the download matched
    Clock::duration upload_time{};
    Clock::duration download_time{};
    long baseline_kib = 0;  // peak resident before the transfers
};

// With the module active: starts a session of user "bench" with the keys given,
// uploads `size` bytes of the pattern to /bench/object through the plug-in and
// downloads them again, checking every byte.
inline RoundTrip round_trip(const std::string &endpoint, const std::string &access_id, const std::string &secret,
                            uint64_t size, size_t block, int concurrency) {
    RoundTrip trip;
    std::string ids = "/tmp/granary-bench-ids-" + std::to_string(getpid());
    std::ofstream(ids) << "bench " << access_id << " " << secret << "\n";
    std::string policy = "{\"s3_endpoint\": \"" + endpoint + "\", \"gr_access_id_file\": \"" + ids + "\"}";
    tarvex::test::TestHost host(&granary_dsi_iface);
    tarvex::test::SessionResult session = host.start_session("bench", policy);
    std::remove(ids.c_str());
    if (!session.outcome.ok) {
        fprintf(stderr, "session start failed: %s\n", session.outcome.describe().c_str());
        return trip;
    }
    host.command(session.session, TARVEX_GFS_CMD_MKD, "/bench");
    trip.baseline_kib = peak_resident_kib();

    tarvex::test::TransferSettings up;
    up.operation.block_size = block;
    up.operation.optimal_concurrency = concurrency;
    up.operation.upload = tarvex::test::UploadSource::generated(static_cast<tarvex_off_t>(size), fill);
    up.operation.time_limit = std::chrono::hours(1);
    Clock::time_point start = Clock::now();
    tarvex::test::TransferResult stored = host.recv(session.session, "/bench/object", up);
    trip.upload_time = Clock::now() - start;

    tarvex::test::TransferSettings down = up;
    down.operation.upload = {};
    down.operation.download.verify = fill;
    start = Clock::now();
    tarvex::test::TransferResult fetched = host.send(session.session, "/bench/object", down);
    trip.download_time = Clock::now() - start;
    host.end_session(session.session);

    trip.ok = stored.outcome.ok && fetched.outcome.ok && fetched.recording.mismatched_bytes == 0 &&
              fetched.recording.bytes_written == static_cast<tarvex_off_t>(size);
    return trip;
}

}  // namespace bench

#endif
