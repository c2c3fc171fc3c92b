// The progress line: bytes, rate and time left, on a terminal; lines on a
// pipe only when asked for.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

class Progress {
public:
    // TOTAL is -1 when unknown. ENABLED: a terminal, or -v.
    Progress(const std::string &name, int64_t total, bool terminal, bool verbose);
    void update(uint64_t bytes);
    void finish();

private:
    void show(bool last);

    std::string name_;
    int64_t total_;
    bool terminal_;
    bool verbose_;
    uint64_t bytes_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point shown_;
};

// "1.5 MiB" and the like.
std::string progress_bytes_text(double bytes);
