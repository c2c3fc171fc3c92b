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

bool CallbackRunner::start_locked() {
    try {
        for (std::thread &thread : threads_) {
            thread = std::thread([this] { work(); });
        }
        return true;
    } catch (const std::exception &) {
        // A lone thread could never run the tasks that it posts itself.
        stopping_ = true;
        wake_.notify_all();
        mutex_.unlock();
        for (std::thread &thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        mutex_.lock();
        stopping_ = false;
        return false;
    }
}

bool CallbackRunner::post(std::function<void()> task) noexcept {
    try {
        std::unique_lock lock(mutex_);
        if (!threads_[0].joinable() && !start_locked()) {
            return false;
        }
        tasks_.push_back({std::this_thread::get_id(), std::move(task)});
    } catch (const std::exception &) {
        return false;
    }
    wake_.notify_all();
    return true;
}

void CallbackRunner::drain() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return tasks_.empty() && !running_; });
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
