/*
 * Draws a transfer's progress line on stderr: bytes so far, the total when known, the average rate
 * since construction and, while running, an estimate of time left. Drawing is throttled to once
 * per 200 ms on a terminal and once per second otherwise. The draw from finish is never throttled.
 * Nothing is drawn unless the output is a terminal or verbose was asked for.
 */
#include "progress.h"

#include <cstdio>

namespace {

constexpr auto terminal_interval = std::chrono::milliseconds(200);
constexpr auto pipe_interval = std::chrono::seconds(1);

}  // namespace

std::string progress_bytes_text(double bytes) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Divides by 1024 until the value is below it, stopping at TiB. For example 1572864 becomes
    // "1.5 MiB", while plain bytes print without decimals, as "512 B".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

Progress::Progress(const std::string &name, int64_t total, bool terminal, bool verbose)
    : name_(name),
      total_(total),
      terminal_(terminal),
      verbose_(verbose),
      start_(std::chrono::steady_clock::now()),
      shown_(start_) {}

void Progress::update(uint64_t bytes) {
    // The count is stored before the throttle check, so finish shows the latest count even when
    // this update drew nothing.
    bytes_ = bytes;
    auto now = std::chrono::steady_clock::now();
    if (now - shown_ < (terminal_ ? terminal_interval : std::chrono::steady_clock::duration(pipe_interval))) return;
    shown_ = now;
    show(false);
}

void Progress::finish() {
    show(true);
}

void Progress::show(bool last) {
    if (!terminal_ && !verbose_) return;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // This is the average since construction. Zero elapsed time gives a rate of 0, which also
    // suppresses the time-left part.
    double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
    std::string line = name_ + "  " + progress_bytes_text(static_cast<double>(bytes_));
    if (total_ >= 0) line += " of " + progress_bytes_text(static_cast<double>(total_));
    line += "  " + progress_bytes_text(rate) + "/s";
    // Skipped when the total is unknown or zero, or already exceeded. For example 30 MiB left at 1
    // MiB/s gives left = 30 and prints "0:30 left".
    if (!last && total_ > 0 && rate > 0 && bytes_ <= static_cast<uint64_t>(total_)) {
        long left = static_cast<long>(static_cast<double>(static_cast<uint64_t>(total_) - bytes_) / rate);
        char eta[32];
        std::snprintf(eta, sizeof(eta), "  %ld:%02ld left", left / 60, left % 60);
        line += eta;
    }
    if (terminal_) {
        // The carriage return redraws the same line, padded to 78 columns so a longer earlier line
        // is overwritten. Only the last draw ends with a newline.
        std::fprintf(stderr, "\r%-78s%s", line.c_str(), last ? "\n" : "");
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}
