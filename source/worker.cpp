#include "worker.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <thread>
#include <vector>

#include "thread_safety.h"

static std::atomic<unsigned int> worker_poll_interval_ms{WORKER_POLL_SECONDS * 1000};
static std::atomic<int> worker_live{0};

void worker_set_poll_interval_ms(unsigned int Milliseconds)
{
    worker_poll_interval_ms.store(Milliseconds);
}

/* ---- threads -------------------------------------------------------------- */

/*
 * A thread that ran a worker waits for the next one rather than end: a thread
 * started afresh for each small file cost more than the file took. Up to
 * WORKER_IDLE_MAX threads wait; a thread that finds that many waiting ends,
 * and, being joinable, is joined by the next worker_start or by
 * worker_stop_idle, so that no thread runs the library's code once
 * deactivation returns.
 */
#define WORKER_IDLE_MAX 4

typedef struct worker_job_s {
    void *(*Function)(void *);
    void *Arg;
} worker_job_t;

/* Job and HasJob are guarded by the pool's Lock (declared before the pool). */
typedef struct worker_thread_s {
    pthread_t Thread;
    worker_job_t Job; /* set by worker_start while the thread waits */
    bool HasJob;
    std::condition_variable Wake;
} worker_thread_t;

typedef struct worker_pool_s {
    tarvex::Mutex Lock; /* guards the rest; taken alone */
    /* Every thread started and not yet joined, owned here. */
    std::vector<worker_thread_t *> Threads GUARDED_BY(Lock);
    /* The threads waiting for a job, the latest to wait last: it goes first. */
    std::vector<worker_thread_t *> Idle GUARDED_BY(Lock);
    /* Threads that ended or are about to, to be joined. */
    std::vector<worker_thread_t *> Ended GUARDED_BY(Lock);
    bool Stopping GUARDED_BY(Lock) = false;
} worker_pool_t;

/* Never destroyed: its threads wait on it while the process exits. */
static worker_pool_t &worker_pool = *new worker_pool_t;

static void *worker_main(void *Self)
{
    worker_thread_t *self = static_cast<worker_thread_t *>(Self);
    tarvex::MutexUniqueLock lock(worker_pool.Lock);
    for (;;) {
        worker_job_t job = self->Job;
        self->HasJob = false;
        lock.unlock();
        job.Function(job.Arg);
        worker_live.fetch_sub(1);
        lock.lock();
        if (worker_pool.Stopping || worker_pool.Idle.size() >= WORKER_IDLE_MAX) {
            worker_pool.Ended.push_back(self);
            return nullptr;
        }
        worker_pool.Idle.push_back(self);
        while (!self->HasJob && !worker_pool.Stopping)
            self->Wake.wait(lock.native());
        if (!self->HasJob) {
            worker_pool.Ended.push_back(self);
            return nullptr;
        }
    }
}

/* Mutex held: takes the ended threads off the lists for the caller to join. */
static std::vector<worker_thread_t *> worker_take_ended(void) REQUIRES(worker_pool.Lock)
{
    /* Copied rather than swapped: Ended keeps the room reserved for every thread,
     * so that a thread never allocates to say that it ends. */
    std::vector<worker_thread_t *> ended(worker_pool.Ended);
    worker_pool.Ended.clear();
    for (worker_thread_t *thread : ended)
        std::erase(worker_pool.Threads, thread);
    return ended;
}

static void worker_join(std::vector<worker_thread_t *> &Threads)
{
    for (worker_thread_t *thread : Threads) {
        pthread_join(thread->Thread, nullptr);
        delete thread;
    }
    Threads.clear();
}

/* A child of fork has none of the pool's threads: it forgets them (their records
 * stay allocated) and starts its own. The lock is held across the fork, so that
 * the child finds the lists whole. */
static void worker_fork_prepare(void) NO_THREAD_SAFETY_ANALYSIS
{
    worker_pool.Lock.lock();
}

static void worker_fork_parent(void) NO_THREAD_SAFETY_ANALYSIS
{
    worker_pool.Lock.unlock();
}

static void worker_fork_child(void) NO_THREAD_SAFETY_ANALYSIS
{
    worker_pool.Threads.clear();
    worker_pool.Idle.clear();
    worker_pool.Ended.clear();
    worker_pool.Stopping = false;
    worker_live.store(0);
    worker_pool.Lock.unlock();
}

/* Mutex held: a new thread for Job; 0 or pthread_create's error number. */
static int worker_spawn(worker_job_t Job) REQUIRES(worker_pool.Lock)
{
    worker_thread_t *thread = new (std::nothrow) worker_thread_t;
    if (thread == nullptr)
        return ENOMEM;
    try {
        worker_pool.Threads.reserve(worker_pool.Threads.size() + 1);
        worker_pool.Ended.reserve(worker_pool.Threads.size() + 1);
        worker_pool.Idle.reserve(WORKER_IDLE_MAX);
    } catch (const std::bad_alloc &) {
        delete thread;
        return ENOMEM;
    }
    thread->Job = Job;
    thread->HasJob = true;
    int rc = pthread_create(&thread->Thread, nullptr, worker_main, thread);
    if (rc != 0) {
        delete thread;
        return rc;
    }
    worker_pool.Threads.push_back(thread);
    return 0;
}

int worker_start(void *(*Function)(void *), void *Arg)
{
    /* Outside the lock, which a fork takes under the C library's own. Removed by
     * the C library when the module is unloaded. */
    static const int forks_handled = pthread_atfork(worker_fork_prepare, worker_fork_parent, worker_fork_child);
    if (forks_handled != 0)
        return forks_handled;
    std::vector<worker_thread_t *> ended;
    int rc = 0;
    {
        tarvex::MutexLock lock(worker_pool.Lock);
        try {
            ended = worker_take_ended();
        } catch (const std::bad_alloc &) {
            /* left for a later call to join */
        }
        worker_live.fetch_add(1);
        if (!worker_pool.Idle.empty()) {
            worker_thread_t *thread = worker_pool.Idle.back();
            worker_pool.Idle.pop_back();
            thread->Job = worker_job_t{Function, Arg};
            thread->HasJob = true;
            thread->Wake.notify_one();
        } else {
            rc = worker_spawn(worker_job_t{Function, Arg});
        }
        if (rc != 0)
            worker_live.fetch_sub(1);
    }
    worker_join(ended);
    return rc;
}

int worker_count(void)
{
    return worker_live.load();
}

void worker_stop_idle(void)
{
    std::vector<worker_thread_t *> threads;
    {
        tarvex::MutexLock lock(worker_pool.Lock);
        worker_pool.Stopping = true;
        for (worker_thread_t *thread : worker_pool.Idle)
            thread->Wake.notify_one();
        worker_pool.Idle.clear();
        threads.swap(worker_pool.Threads);
    }
    worker_join(threads);
    tarvex::MutexLock lock(worker_pool.Lock);
    worker_pool.Ended.clear(); /* joined above, each of them */
    worker_pool.Stopping = false;
}

/* ---- polling -------------------------------------------------------------- */

tarvex_result_t worker_poll_job(worker_pass_t *Pass, bool *TimedOut)
{
    *TimedOut = false;
    int retries_since_progress = 0;
    while (!Pass->Done(Pass)) {
        Pass->Progress = false;
        tarvex_result_t result = tgs3_visit_ready_blobs(Pass->Client, Pass->JobID, Pass->Visit, Pass);
        if (result != TARVEX_SUCCESS)
            return result;
        if (Pass->Progress) {
            retries_since_progress = 0;
            continue;
        }
        if (retries_since_progress == WORKER_POLL_MAX_RETRIES) {
            *TimedOut = true;
            return TARVEX_SUCCESS;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(worker_poll_interval_ms.load()));
        retries_since_progress++;
    }
    return TARVEX_SUCCESS;
}
