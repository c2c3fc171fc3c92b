#include "command_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <string>

#include "line_reader.h"
#include "site_commands.h"

namespace tarvex::server {

namespace {

// How much unread input is looked at for an ABOR.
constexpr size_t kMaxPeek = 16 * 1024;
// Between looks at unread input that held no ABOR.
constexpr std::chrono::milliseconds kPeekInterval{250};
// A call is watched once it has run this long; meanwhile the thread sleeps.
constexpr std::chrono::milliseconds kWatchAfter{50};
// After a call, the thread looks again every kWatchAfter for this long, so that
// a session sending command after command arms without waking it each time.
constexpr std::chrono::milliseconds kStayAwake{2000};

}  // namespace

bool command_watch_has_abor(const char *bytes, size_t length) {
    std::string text(bytes, length);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = line_reader_strip_telnet(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (site_commands_upper(line.substr(0, line.find(' '))) == "ABOR") {
            return true;
        }
    }
    return false;
}

namespace {

bool abor_waiting(ControlConnection &control) {
    const std::string bytes = control.look_ahead(kMaxPeek);
    return command_watch_has_abor(bytes.data(), bytes.size());
}

}  // namespace

CommandWatch::CommandWatch(std::chrono::milliseconds grace, GiveUp give_up)
    : grace_(grace), give_up_(std::move(give_up)) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_fd_ = ends[0];
        wake_write_fd_ = ends[1];
    }
}

CommandWatch::~CommandWatch() {
    {
        tarvex::MutexLock lock(mutex_);
        stopping_ = true;
        armed_ = false;
    }
    armed_changed_.notify_all();
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int fd : {wake_read_fd_, wake_write_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void CommandWatch::wake() {
    char byte = 1;
    ssize_t ignored = write(wake_write_fd_, &byte, 1);  // a full pipe wakes the watch as well
    (void)ignored;
}

void CommandWatch::arm(ControlConnection &control, bool aborted) {
    tarvex::MutexLock lock(mutex_);
    if (wake_read_fd_ < 0) {
        return;
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception &) {
            return;
        }
    }
    control_ = &control;
    aborted_ = aborted;
    armed_ = true;
    ++call_;
    armed_at_ = std::chrono::steady_clock::now();
    // Otherwise the thread looks again within kWatchAfter on its own.
    if (idle_ || aborted) {
        armed_changed_.notify_all();
    }
}

void CommandWatch::disarm() {
    {
        tarvex::MutexLock lock(mutex_);
        if (!armed_) {
            return;
        }
        armed_ = false;
        // The thread looks at a call only after kWatchAfter: a call over sooner
        // was never watched, and the thread finds it disarmed without a wake.
        if (std::chrono::steady_clock::now() < armed_at_ + kWatchAfter && !aborted_) {
            return;
        }
    }
    wake();
}

bool CommandWatch::next_call(tarvex::MutexUniqueLock &lock, uint64_t watched) {
    for (;;) {
        if (stopping_) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        // Each call is watched once, whatever ended its watch.
        if (armed_ && call_ != watched) {
            if (aborted_ || now >= armed_at_ + kWatchAfter) {
                return true;
            }
            armed_changed_.wait_until(lock.native(), armed_at_ + kWatchAfter);
        } else if (now < armed_at_ + kStayAwake) {
            armed_changed_.wait_until(lock.native(), now + kWatchAfter);
        } else {
            idle_ = true;
            armed_changed_.wait(lock.native());
            idle_ = false;
        }
    }
}

void CommandWatch::run() noexcept {
    tarvex::MutexUniqueLock lock(mutex_);
    uint64_t watched = 0;
    for (;;) {
        if (!next_call(lock, watched)) {
            return;
        }
        ControlConnection *control = control_;
        const bool aborted = aborted_;
        watched = call_;
        lock.unlock();
        watch(*control, aborted, watched);
        lock.lock();
    }
}

bool CommandWatch::disarmed(std::chrono::milliseconds wait, uint64_t call) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Bytes of earlier disarms go first, so that only a new one wakes the poll.
        char bytes[64];
        while (read(wake_read_fd_, bytes, sizeof(bytes)) > 0) {
        }
        {
            tarvex::MutexLock lock(mutex_);
            if (!armed_ || call_ != call) {
                return true;
            }
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd pfd{wake_read_fd_, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left));
    }
}

void CommandWatch::give_up_if_armed(Reason reason, uint64_t call) {
    // Held while give_up ends the process: a disarm meanwhile waits for that end.
    tarvex::MutexLock lock(mutex_);
    if (armed_ && call_ == call) {
        give_up_(reason);
    }
}

void CommandWatch::watch(ControlConnection &control, bool aborted, uint64_t call) {
    if (aborted) {
        if (!disarmed(grace_, call)) {
            give_up_if_armed(Reason::Aborted, call);
        }
        return;
    }
    for (;;) {
        pollfd fds[2] = {{wake_read_fd_, POLLIN, 0}, {control.fd(), POLLIN | POLLRDHUP, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents && disarmed(std::chrono::milliseconds(0), call)) {
            return;
        }
        const short seen = fds[1].revents;
        if (!seen) {
            continue;
        }
        Reason reason;
        if (abor_waiting(control)) {
            reason = Reason::Aborted;
        } else if (seen & (POLLRDHUP | POLLHUP | POLLERR)) {
            reason = Reason::Closed;
        } else {
            if (disarmed(kPeekInterval, call)) {
                return;
            }
            continue;  // other commands: they wait for the call to end
        }
        if (!disarmed(grace_, call)) {
            give_up_if_armed(reason, call);
        }
        return;
    }
}

}  // namespace tarvex::server
