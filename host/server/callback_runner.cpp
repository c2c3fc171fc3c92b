#include "callback_runner.h"

namespace tarvex::server {

CallbackRunner::~CallbackRunner() {
    {
        tarvex::MutexLock lock(mutex_);
        stopping_ = true;
    }
    for (std::condition_variable &wake : wake_) {
        wake.notify_all();
    }
    for (std::thread &thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool CallbackRunner::start_locked() {
    try {
        for (int i = 0; i < 2; ++i) {
            threads_[i] = std::thread([this, i] { work(i); });
        }
        return true;
    } catch (const std::exception &) {
        // A lone thread could never run the tasks that it posts itself.
        stopping_ = true;
        for (std::condition_variable &wake : wake_) {
            wake.notify_all();
        }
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
    int wake = -1;
    try {
        tarvex::MutexLock lock(mutex_);
        // Once stopping, the threads are either there (and stay while a task
        // runs) or being joined: starting new ones would replace joinable threads.
        if (stopping_ ? !running_ : !threads_[0].joinable() && !start_locked()) {
            return false;
        }
        const std::thread::id poster = std::this_thread::get_id();
        tasks_.push_back({poster, std::move(task)});
        // While a task runs, the thread running it hands the next one on when it ends.
        if (!running_ && tasks_.size() == 1) {
            wake = threads_[0].get_id() == poster ? 1 : 0;
        }
    } catch (const std::exception &) {
        return false;
    }
    if (wake >= 0) {
        wake_[wake].notify_one();
    }
    return true;
}

void CallbackRunner::drain() {
    tarvex::MutexUniqueLock lock(mutex_);
    while (!tasks_.empty() || running_) {
        drained_.wait(lock.native());
    }
}

bool CallbackRunner::finished() const {
    return stopping_ && tasks_.empty() && !running_;
}

bool CallbackRunner::head_for(int self) const {
    return !running_ && !tasks_.empty() && tasks_.front().posted_on != threads_[self].get_id();
}

void CallbackRunner::work(int self) {
    tarvex::MutexUniqueLock lock(mutex_);
    for (;;) {
        // The head runs first so that order holds; the other thread takes it
        // when this one posted it.
        while (!head_for(self) && !finished()) {
            wake_[self].wait(lock.native());
        }
        if (!head_for(self)) {
            return;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        lock.unlock();
        task.run();
        lock.lock();
        running_ = false;
        if (tasks_.empty()) {
            drained_.notify_all();
            if (stopping_) {
                wake_[1 - self].notify_one();  // it waits for this task's end to finish
            }
        } else if (!head_for(self)) {
            wake_[1 - self].notify_one();
        }
    }
}

}  // namespace tarvex::server
