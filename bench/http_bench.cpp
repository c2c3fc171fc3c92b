// Moves one object up and then down through the plug-in, with the test host
// playing the server and a granary-appliance over HTTP behind it, and prints
// the rates. http_bench.sh runs it beside curl and nginx.
//
//   http_bench ENDPOINT ACCESS_ID SECRET [MiB]     (default 1024)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "dsi.h"
#include "test_host.h"

namespace {

using bench::peak_resident_kib;
using bench::rate;

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);  // the test host reports through GoogleTest
    if (argc < 4) {
        fprintf(stderr, "usage: http_bench ENDPOINT ACCESS_ID SECRET [MiB]\n");
        return 2;
    }
    const std::string endpoint = argv[1];
    uint64_t mib = argc > 4 ? std::stoull(argv[4]) : 1024;
    uint64_t size = mib << 20;
    const size_t block = 256 * 1024;
    const int concurrency = 4;

    if (activate() != 0) return 1;
    bench::RoundTrip trip = bench::round_trip(endpoint, argv[2], argv[3], size, block, concurrency);
    deactivate();

    bool ok = trip.ok;
    printf("object: %llu MiB, block %zu KiB, optimal concurrency %d\n", (unsigned long long)mib, block / 1024,
           concurrency);
    printf("plug-in upload:   %8.1f MB/s\n", rate(size, trip.upload_time));
    printf("plug-in download: %8.1f MB/s\n", rate(size, trip.download_time));
    printf("plug-in peak resident: %ld MiB (%ld MiB before the transfers)\n", peak_resident_kib() / 1024,
           trip.baseline_kib / 1024);
    printf("data check: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
