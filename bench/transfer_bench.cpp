// Moves one object up and then down through the plug-in, with the test host
// playing the server and the in-process appliance behind it, and prints the
// rates beside a plain memcpy of the same amount as the yardstick.
//
//   transfer_bench [MiB]     (default 1024)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "bench_support.h"
#include "dsi.h"
#include "test_host.h"

namespace {

using bench::Clock;
using bench::fill;
using bench::peak_resident_kib;
using bench::rate;

// Copies `bytes` once, block by block, between two buffers of one block each way
// of the plug-in's path: the cost of touching every byte once.
double memcpy_rate(uint64_t bytes, size_t block) {
    std::vector<tarvex_byte_t> source(64 << 20), target(block);
    fill(0, source.data(), source.size());
    Clock::time_point start = Clock::now();
    for (uint64_t done = 0; done < bytes; done += block) {
        size_t at = static_cast<size_t>(done % (source.size() - block));
        memcpy(target.data(), source.data() + at, block);
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return rate(bytes, Clock::now() - start);
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);  // the test host reports through GoogleTest
    uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    uint64_t size = mib << 20;
    const size_t block = 256 * 1024;
    const int concurrency = 4;

    if (activate() != 0) return 1;
    granary::ScopedAppliance appliance("bench");
    appliance->add_user("bench", "AKBENCH", "bench-secret");
    bench::RoundTrip trip = bench::round_trip("mem://bench", "AKBENCH", "bench-secret", size, block, concurrency);
    deactivate();

    bool ok = trip.ok;
    printf("object: %llu MiB, block %zu KiB, optimal concurrency %d\n", (unsigned long long)mib, block / 1024,
           concurrency);
    printf("upload:   %8.1f MB/s\n", rate(size, trip.upload_time));
    printf("download: %8.1f MB/s\n", rate(size, trip.download_time));
    printf("memcpy:   %8.1f MB/s (the same bytes copied once, block by block)\n", memcpy_rate(size, block));
    printf(
        "peak resident: %ld MiB (%ld MiB before the transfers; the in-process appliance holds the object's "
        "%llu MiB)\n",
        peak_resident_kib() / 1024, trip.baseline_kib / 1024, (unsigned long long)mib);
    printf("data check: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
