// Runs a transfer's read and write callbacks on threads of the server: one at
// a time, in the order they were queued, and never on the thread that queued
// them (a callback that registers the next read runs on one thread, and that
// read's callback on the other). A session keeps one for all its transfers:
// a thread started afresh for each small file waits for the scheduler longer
// than the file takes to move.
#ifndef TARVEX_SERVER_CALLBACK_RUNNER_H
#define TARVEX_SERVER_CALLBACK_RUNNER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "thread_safety.h"

namespace tarvex::server {

class CallbackRunner {
public:
    CallbackRunner() = default;
    // Runs what is still queued, and what those tasks post in turn, then joins
    // the threads. A task may post while the runner is being destroyed; no
    // other thread may.
    ~CallbackRunner();
    CallbackRunner(const CallbackRunner &) = delete;
    CallbackRunner &operator=(const CallbackRunner &) = delete;

    // Never runs `task` before returning; false when the task cannot be
    // queued (no memory, no threads to be had, or the runner has stopped).
    // Tasks must not throw.
    bool post(std::function<void()> task) noexcept;
    // Returns once every task posted so far has run to its end; the threads
    // stay for the next tasks.
    void drain();

private:
    struct Task {
        std::thread::id posted_on;
        std::function<void()> run;
    };

    void work(int self);
    // Starts both threads, or none; lets the mutex go while it joins a lone one.
    bool start_locked() REQUIRES(mutex_);
    // Whether thread `self` may take the head task now.
    bool head_for(int self) const REQUIRES(mutex_);
    // Whether the threads may end. Neither ends while a task runs: that task
    // may post one that only the other thread may run.
    bool finished() const REQUIRES(mutex_);

    // Each thread waits on its own condition, so that a task wakes only the thread
    // that is to run it: a thread that ends a task runs the next one itself unless
    // it posted that one. A small file's transfer is a few tasks long.
    tarvex::Mutex mutex_;
    std::condition_variable wake_[2];
    std::condition_variable drained_;  // tasks_ empty and none running
    std::deque<Task> tasks_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    // Started under the mutex, and read under it by the threads themselves; joined
    // without it, once stopping_ lets them end, so not annotated.
    std::thread threads_[2];
};

}  // namespace tarvex::server

#endif
