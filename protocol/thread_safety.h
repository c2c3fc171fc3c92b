// Which mutex guards which data, said where clang's thread-safety analysis
// (-Wthread-safety) checks it; other compilers see nothing. libstdc++'s
// std::mutex and std::lock_guard carry no such annotations, so annotated data
// is guarded by tarvex::Mutex and locked with tarvex::MutexLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TARVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TARVEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TARVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TARVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tarvex {

// A std::mutex the analysis knows as a capability. constexpr, so that a
// constinit or static object can hold one.
class CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
    }
    void unlock() RELEASE() {
        mutex_.unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        return mutex_.try_lock();
    }

private:
    friend class MutexUniqueLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~MutexLock() RELEASE() {
        mutex_.unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mutex_;
};

// Holds a Mutex for its scope as std::unique_lock does: it may be let go and
// taken again, and a std::condition_variable waits on native().
class SCOPED_CAPABILITY MutexUniqueLock {
public:
    explicit MutexUniqueLock(Mutex &mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexUniqueLock() RELEASE() {}
    MutexUniqueLock(const MutexUniqueLock &) = delete;
    MutexUniqueLock &operator=(const MutexUniqueLock &) = delete;

    void lock() ACQUIRE() {
        lock_.lock();
    }
    void unlock() RELEASE() {
        lock_.unlock();
    }
    // The analysis takes the mutex as held across a wait, as it is again when
    // the wait returns; a predicate reads guarded data in a lambda, which the
    // analysis does not see into, so waits are written as loops.
    std::unique_lock<std::mutex> &native() {
        return lock_;
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace tarvex
