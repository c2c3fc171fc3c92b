// Watches the control connection while a plug-in call runs on the session
// thread. A plug-in may do all of a command's work inside the call (a stage
// that polls the appliance for hours), so the session thread cannot see its
// client abort or leave. Once the client has sent ABOR or closed the
// connection and the call has not returned `grace` later, the watch calls
// `give_up` on its own thread; give_up must not return (it ends the process).
#ifndef TARVEX_SERVER_COMMAND_WATCH_H
#define TARVEX_SERVER_COMMAND_WATCH_H

#include <chrono>
#include <functional>
#include <thread>

namespace tarvex::server {

class CommandWatch {
public:
    enum class Reason { Aborted, Closed };
    using GiveUp = std::function<void(Reason)>;

    // `control_fd` is borrowed; nothing is read from it (bytes are only peeked
    // at). `aborted` says that an ABOR already came (read ahead with the command).
    CommandWatch(int control_fd, std::chrono::milliseconds grace, bool aborted, GiveUp give_up);
    // Stops the watch; returns once its thread has ended.
    ~CommandWatch();
    CommandWatch(const CommandWatch &) = delete;
    CommandWatch &operator=(const CommandWatch &) = delete;

private:
    void run() noexcept;
    // Waits on the stop pipe; true once the call has returned.
    bool stopped(std::chrono::milliseconds wait) const;
    bool abor_waiting() const;

    int control_fd_;
    std::chrono::milliseconds grace_;
    bool aborted_;
    GiveUp give_up_;
    int stop_read_fd_ = -1;
    int stop_write_fd_ = -1;
    std::thread thread_;
};

// Whether `bytes` (what the client sent, not yet read) hold an ABOR line.
bool command_watch_has_abor(const char *bytes, size_t length);

}  // namespace tarvex::server

#endif
