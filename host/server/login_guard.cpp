/*
 * Keeps login-failure state on both sides of the fork. In the listener, LoginFailures counts
 * recent failed logins per address, forgetting those older than kMemory. In each session process,
 * login_guard_child_setup sets the report descriptor and the failure count once. Sessions send
 * LoginReport records through the pipe with login_guard_report, and login_guard_delay turns the
 * count into a doubling delay.
 */
#include "login_guard.h"

#include <unistd.h>

#include <algorithm>

namespace tarvex::server {

namespace {

// Set once in the session process before the session starts; never changed after.
int report_fd = -1;
int known_failures = 0;

}  // namespace

std::chrono::milliseconds login_guard_delay(int base_ms, int failures_before) {
    if (base_ms <= 0) {
        return std::chrono::milliseconds(0);
    }
    long long delay = base_ms;
    // Doubles once per failure and stops at the cap, so the value cannot overflow. Base 250 with 3
    // failures gives 2000 ms, unless kLoginGuardMaxDelay is lower.
    for (int i = 0; i < failures_before && delay < kLoginGuardMaxDelay.count(); ++i) {
        delay *= 2;
    }
    return std::min(std::chrono::milliseconds(delay), kLoginGuardMaxDelay);
}

void login_guard_child_setup(int fd, int failures_before) {
    report_fd = fd;
    known_failures = failures_before;
}

int login_guard_failures_before() {
    return known_failures;
}

void login_guard_report(LoginEvent event) {
    // Before setup, as in the listener process, nothing is reported.
    if (report_fd < 0) {
        return;
    }
    const LoginReport report{getpid(), event};
    ssize_t ignored = write(report_fd, &report, sizeof(report));
    (void)ignored;
}

void LoginFailures::record(const std::string &host, Clock::time_point now) {
    prune(now);
    Entry &entry = entries_[host];
    // A host whose last failure is older than kMemory starts again from zero.
    if (now - entry.last >= kMemory) {
        entry.failures = 0;
    }
    ++entry.failures;
    entry.last = now;
    // Beyond kMaxAddresses, the address whose last failure is oldest is dropped.
    if (entries_.size() > kMaxAddresses) {
        auto stalest = std::min_element(entries_.begin(), entries_.end(),
                                        [](const auto &a, const auto &b) { return a.second.last < b.second.last; });
        entries_.erase(stalest);
    }
}

int LoginFailures::count(const std::string &host, Clock::time_point now) {
    auto found = entries_.find(host);
    if (found == entries_.end()) {
        return 0;
    }
    if (now - found->second.last >= kMemory) {
        entries_.erase(found);
        return 0;
    }
    return found->second.failures;
}

void LoginFailures::prune(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = now - it->second.last >= kMemory ? entries_.erase(it) : std::next(it);
    }
}

}  // namespace tarvex::server
