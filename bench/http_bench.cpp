// Moves one object up and then down through the plug-in, with the test host
// playing the server and a granary-appliance over HTTP behind it, and prints
// the rates. http_bench.sh runs it beside curl and nginx.
//
//   http_bench ENDPOINT ACCESS_ID SECRET [MiB]     (default 1024)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dsi.h"
#include "test_host.h"

namespace {

using bench::Clock;
using bench::fill;
using bench::peak_resident_kib;
using bench::rate;

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv); // the test host reports through GoogleTest
    if (argc < 4) {
        fprintf(stderr, "usage: http_bench ENDPOINT ACCESS_ID SECRET [MiB]\n");
        return 2;
    }
    const std::string endpoint = argv[1];
    uint64_t mib = argc > 4 ? std::stoull(argv[4]) : 1024;
    uint64_t size = mib << 20;
    const size_t block = 256 * 1024;
    const int concurrency = 4;

    if (activate() != 0)
        return 1;
    std::string ids = "/tmp/granary-http-bench-ids-" + std::to_string(getpid());
    std::ofstream(ids) << "bench " << argv[2] << " " << argv[3] << "\n";
    std::string policy = "{\"s3_endpoint\": \"" + endpoint + "\", \"gr_access_id_file\": \"" + ids + "\"}";

    tarvex::test::TestHost host(&granary_dsi_iface);
    tarvex::test::SessionResult session = host.start_session("bench", policy);
    std::remove(ids.c_str());
    if (!session.outcome.ok) {
        fprintf(stderr, "session start failed: %s\n", session.outcome.describe().c_str());
        return 1;
    }
    host.command(session.session, TARVEX_GFS_CMD_MKD, "/bench");
    long baseline_kib = peak_resident_kib();

    tarvex::test::TransferSettings up;
    up.operation.block_size = block;
    up.operation.optimal_concurrency = concurrency;
    up.operation.upload = tarvex::test::UploadSource::generated(static_cast<tarvex_off_t>(size), fill);
    up.operation.time_limit = std::chrono::hours(1);
    Clock::time_point start = Clock::now();
    tarvex::test::TransferResult stored = host.recv(session.session, "/bench/object", up);
    Clock::duration upload_time = Clock::now() - start;

    tarvex::test::TransferSettings down;
    down.operation.block_size = block;
    down.operation.optimal_concurrency = concurrency;
    down.operation.download.verify = fill;
    down.operation.time_limit = std::chrono::hours(1);
    start = Clock::now();
    tarvex::test::TransferResult fetched = host.send(session.session, "/bench/object", down);
    Clock::duration download_time = Clock::now() - start;

    host.end_session(session.session);
    deactivate();

    bool ok = stored.outcome.ok && fetched.outcome.ok && fetched.recording.mismatched_bytes == 0 &&
              fetched.recording.bytes_written == static_cast<tarvex_off_t>(size);
    printf("object: %llu MiB, block %zu KiB, optimal concurrency %d\n", (unsigned long long)mib, block / 1024,
           concurrency);
    printf("plug-in upload:   %8.1f MB/s\n", rate(size, upload_time));
    printf("plug-in download: %8.1f MB/s\n", rate(size, download_time));
    printf("plug-in peak resident: %ld MiB (%ld MiB before the transfers)\n", peak_resident_kib() / 1024,
           baseline_kib / 1024);
    printf("data check: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
