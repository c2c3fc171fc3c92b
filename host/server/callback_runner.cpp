#include "callback_runner.h"

namespace tarvex::server {

CallbackRunner::~CallbackRunner() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void CallbackRunner::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back({std::this_thread::get_id(), std::move(task)});
        if (!threads_[0].joinable()) {
            for (std::thread &thread : threads_) {
                thread = std::thread([this] { work(); });
            }
        }
    }
    wake_.notify_all();
}

void CallbackRunner::work() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) {
                return;
            }
            wake_.wait(lock);
            continue;
        }
        // The head runs first so that order holds; the other thread takes it
        // when this one posted it.
        if (running_ || tasks_.front().posted_on == self) {
            wake_.wait(lock);
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        lock.unlock();
        task.run();
        lock.lock();
        running_ = false;
        wake_.notify_all();
    }
}

}  // namespace tarvex::server
