// Watches the control connection while a plug-in call runs on the session
// thread. A plug-in may do all of a command's work inside the call (a stage
// that polls the appliance for hours), so the session thread cannot see its
// client abort or leave. Once the client has sent ABOR or closed the
// connection and the call has not returned `grace` later, the watch calls
// `give_up` on its own thread; give_up must not return (it ends the process).
//
// One watch serves every call of a session: its thread is started once and
// armed for each call, as a thread started per call would cost every small
// command a thread start and a join. It looks at a call only once the call has
// run for kWatchAfter: a small file's call is over long before, and waking the
// thread twice for each would cost more than the call (the grace is seconds).
#ifndef TARVEX_SERVER_COMMAND_WATCH_H
#define TARVEX_SERVER_COMMAND_WATCH_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "control_connection.h"
#include "thread_safety.h"

namespace tarvex::server {

class CommandWatch {
public:
    enum class Reason { Aborted, Closed };
    using GiveUp = std::function<void(Reason)>;

    CommandWatch(std::chrono::milliseconds grace, GiveUp give_up);
    // Stops the watch; returns once its thread has ended.
    ~CommandWatch();
    CommandWatch(const CommandWatch &) = delete;
    CommandWatch &operator=(const CommandWatch &) = delete;

    // Watches `control` (borrowed; what it looks at stays there for the
    // session to read: ControlConnection::look_ahead) until disarm(). `aborted` says that an ABOR already came (read
    // ahead with the command). Without a thread to be had, the call runs unwatched.
    void arm(ControlConnection &control, bool aborted);
    // Once this returns, give_up is not called for the call that was watched.
    void disarm();

private:
    void run() noexcept;
    // Mutex held: waits for the next call to watch; false when the watch stops.
    bool next_call(tarvex::MutexUniqueLock &lock, uint64_t watched) REQUIRES(mutex_);
    // Watches one call; returns when it is disarmed or the watch stops.
    void watch(ControlConnection &control, bool aborted, uint64_t call);
    // Waits on the wake pipe; true once the call has been disarmed.
    bool disarmed(std::chrono::milliseconds wait, uint64_t call);
    void give_up_if_armed(Reason reason, uint64_t call);
    void wake();

    std::chrono::milliseconds grace_;
    GiveUp give_up_;
    int wake_read_fd_ = -1;  // non-blocking; a byte per disarm or stop
    int wake_write_fd_ = -1;

    tarvex::Mutex mutex_;
    std::condition_variable armed_changed_;
    bool armed_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    ControlConnection *control_ GUARDED_BY(mutex_) = nullptr;
    bool aborted_ GUARDED_BY(mutex_) = false;
    // Counts arm(): a watch of an earlier call never gives up for a later one.
    uint64_t call_ GUARDED_BY(mutex_) = 0;
    std::chrono::steady_clock::time_point armed_at_ GUARDED_BY(mutex_);
    // The thread waits without a deadline: only then does arm() wake it.
    bool idle_ GUARDED_BY(mutex_) = false;
    std::thread thread_ GUARDED_BY(mutex_);
};

// Whether `bytes` (what the client sent, not yet read) hold an ABOR line.
bool command_watch_has_abor(const char *bytes, size_t length);

}  // namespace tarvex::server

#endif
