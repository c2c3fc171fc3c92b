#include "command_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "line_reader.h"
#include "site_commands.h"

namespace tarvex::server {

namespace {

// How much unread input is looked at for an ABOR.
constexpr size_t kMaxPeek = 16 * 1024;
// Between looks at unread input that held no ABOR.
constexpr std::chrono::milliseconds kPeekInterval{250};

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

CommandWatch::CommandWatch(int control_fd, std::chrono::milliseconds grace, bool aborted, GiveUp give_up)
    : control_fd_(control_fd), grace_(grace), aborted_(aborted), give_up_(std::move(give_up)) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return;  // unwatched: the call runs as it would without a watch
    }
    stop_read_fd_ = ends[0];
    stop_write_fd_ = ends[1];
    thread_ = std::thread([this] { run(); });
}

CommandWatch::~CommandWatch() {
    if (thread_.joinable()) {
        char stop = 1;
        ssize_t ignored = write(stop_write_fd_, &stop, 1);
        (void)ignored;
        thread_.join();
    }
    for (int fd : {stop_read_fd_, stop_write_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool CommandWatch::stopped(std::chrono::milliseconds wait) const {
    pollfd pfd{stop_read_fd_, POLLIN, 0};
    return poll(&pfd, 1, static_cast<int>(wait.count())) > 0;
}

bool CommandWatch::abor_waiting() const {
    char bytes[kMaxPeek];
    ssize_t n = recv(control_fd_, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && command_watch_has_abor(bytes, static_cast<size_t>(n));
}

void CommandWatch::run() noexcept {
    if (aborted_) {
        if (!stopped(grace_)) {
            give_up_(Reason::Aborted);
        }
        return;
    }
    for (;;) {
        pollfd fds[2] = {{stop_read_fd_, POLLIN, 0}, {control_fd_, POLLIN | POLLRDHUP, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents) {
            return;
        }
        const short seen = fds[1].revents;
        Reason reason;
        if (abor_waiting()) {
            reason = Reason::Aborted;
        } else if (seen & (POLLRDHUP | POLLHUP | POLLERR)) {
            reason = Reason::Closed;
        } else {
            if (stopped(kPeekInterval)) {
                return;
            }
            continue;  // other commands: they wait for the call to end
        }
        if (!stopped(grace_)) {
            give_up_(reason);
        }
        return;
    }
}

}  // namespace tarvex::server
