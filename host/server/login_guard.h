// What a session process tells the listener about its login, and what the
// listener remembers of failed logins per client address.
//
// The listener starts no thread, so a session reports over a pipe that every
// session process inherits: one fixed-size record per event, written in one
// write() (well under PIPE_BUF, so records of concurrent sessions never mix).
// What the listener knew of the client's address at fork time reaches the
// session as a copy of the listener's memory.
#ifndef TARVEX_SERVER_LOGIN_GUARD_H
#define TARVEX_SERVER_LOGIN_GUARD_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace tarvex::server {

enum class LoginEvent : char { LoggedIn = 'L', Failed = 'F' };

struct LoginReport {
    pid_t pid;
    LoginEvent event;
};

// The delay before a failed login's answer: `base_ms` doubled for each failure
// the address already had, at most kLoginGuardMaxDelay.
constexpr std::chrono::milliseconds kLoginGuardMaxDelay{30000};
std::chrono::milliseconds login_guard_delay(int base_ms, int failures_before);

// In a session process: where reports go (-1: nowhere) and the failures of
// the client's address that the listener knew when it forked this session.
void login_guard_child_setup(int report_fd, int failures_before);
int login_guard_failures_before();
// Sends one report to the listener; a lost report only loosens a limit.
void login_guard_report(LoginEvent event);

// The listener's memory of failed logins per address. Failures are forgotten
// once an address has been quiet for kMemory; at most kMaxAddresses are kept
// (the stalest go first), so a scan from many addresses cannot grow it.
class LoginFailures {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kMemory{15};
    static constexpr size_t kMaxAddresses = 10000;

    void record(const std::string &host, Clock::time_point now);
    int count(const std::string &host, Clock::time_point now);
    size_t size() const {
        return entries_.size();
    }

private:
    struct Entry {
        int failures = 0;
        Clock::time_point last;
    };
    void prune(Clock::time_point now);

    std::map<std::string, Entry> entries_;
};

}  // namespace tarvex::server

#endif
