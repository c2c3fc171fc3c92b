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

typedef struct worker_thread_s {
    pthread_t Thread;
    worker_job_t Job; /* set by worker_start while the thread waits */
    bool HasJob;
    std::condition_variable Wake;
} worker_thread_t;

/* Guards the three lists below; taken alone. */
static tarvex::Mutex worker_lock;
/* Every thread started and not yet joined, owned here. */
static std::vector<worker_thread_t *> worker_threads GUARDED_BY(worker_lock);
/* The threads waiting for a job, the latest to wait last: it goes first. */
static std::vector<worker_thread_t *> worker_idle GUARDED_BY(worker_lock);
/* Threads that ended or are about to, to be joined. */
static std::vector<worker_thread_t *> worker_ended GUARDED_BY(worker_lock);
static bool worker_stopping GUARDED_BY(worker_lock) = false;

static void *worker_main(void *Self)
{
    worker_thread_t *self = static_cast<worker_thread_t *>(Self);
    tarvex::MutexUniqueLock lock(worker_lock);
    for (;;) {
        worker_job_t job = self->Job;
        self->HasJob = false;
        lock.unlock();
        job.Function(job.Arg);
        worker_live.fetch_sub(1);
        lock.lock();
        if (worker_stopping || worker_idle.size() >= WORKER_IDLE_MAX) {
            worker_ended.push_back(self);
            return nullptr;
        }
        worker_idle.push_back(self);
        while (!self->HasJob && !worker_stopping)
            self->Wake.wait(lock.native());
        if (!self->HasJob) {
            worker_ended.push_back(self);
            return nullptr;
        }
    }
}

/* Mutex held: takes the ended threads off the lists for the caller to join. */
static std::vector<worker_thread_t *> worker_take_ended(void) REQUIRES(worker_lock)
{
    /* Copied rather than swapped: worker_ended keeps the room reserved for every
     * thread, so that a thread never allocates to say that it ends. */
    std::vector<worker_thread_t *> ended(worker_ended);
    worker_ended.clear();
    for (worker_thread_t *thread : ended)
        std::erase(worker_threads, thread);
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

/* Mutex held: a new thread for Job; 0 or pthread_create's error number. */
static int worker_spawn(worker_job_t Job) REQUIRES(worker_lock)
{
    worker_thread_t *thread = new (std::nothrow) worker_thread_t;
    if (thread == nullptr)
        return ENOMEM;
    try {
        worker_threads.reserve(worker_threads.size() + 1);
        worker_ended.reserve(worker_threads.size() + 1);
        worker_idle.reserve(WORKER_IDLE_MAX);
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
    worker_threads.push_back(thread);
    return 0;
}

int worker_start(void *(*Function)(void *), void *Arg)
{
    std::vector<worker_thread_t *> ended;
    int rc = 0;
    {
        tarvex::MutexLock lock(worker_lock);
        try {
            ended = worker_take_ended();
        } catch (const std::bad_alloc &) {
            /* left for a later call to join */
        }
        worker_live.fetch_add(1);
        if (!worker_idle.empty()) {
            worker_thread_t *thread = worker_idle.back();
            worker_idle.pop_back();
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
        tarvex::MutexLock lock(worker_lock);
        worker_stopping = true;
        for (worker_thread_t *thread : worker_idle)
            thread->Wake.notify_one();
        worker_idle.clear();
        threads.swap(worker_threads);
    }
    worker_join(threads);
    tarvex::MutexLock lock(worker_lock);
    worker_ended.clear(); /* joined above, each of them */
    worker_stopping = false;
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
