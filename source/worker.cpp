#include "worker.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <thread>

#include "thread_safety.h"

static std::atomic<unsigned int> worker_poll_interval_ms{WORKER_POLL_SECONDS * 1000};
static std::atomic<int> worker_live{0};

void worker_set_poll_interval_ms(unsigned int Milliseconds)
{
    worker_poll_interval_ms.store(Milliseconds);
}

/* ---- threads -------------------------------------------------------------- */

/*
 * A thread that ran a worker waits for the next one rather than end, which
 * spares a small file the start of a thread (about a tenth of its time). At most
 * WORKER_IDLE_MAX threads wait. worker_stop_idle ends and joins the waiting
 * ones, when a session ends and when the module is deactivated, so that none
 * waits while a session's process exits or is left in the library's code once
 * it is unloaded; until the next worker_start, a thread whose worker returns
 * ends as well. A thread that ends on its own detaches itself and frees its
 * record. The pool holds no memory of its own and is never destroyed: a thread
 * may still take its lock while the process exits.
 */
#define WORKER_IDLE_MAX 4

typedef struct worker_job_s {
    void *(*Function)(void *);
    void *Arg;
} worker_job_t;

/* The fields but Thread are guarded by the pool's Lock. */
typedef struct worker_thread_s worker_thread_t;
struct worker_thread_s {
    pthread_t Thread;
    worker_job_t Job;
    bool HasJob;
    bool End;              /* set by worker_stop_idle while it waits */
    worker_thread_t *Next; /* in the pool's list of waiting threads */
    std::condition_variable Wake;
};

typedef struct worker_pool_s {
    tarvex::Mutex Lock; /* guards the rest; taken alone */
    /* The waiting threads, the latest to wait first: it goes first. */
    worker_thread_t *Idle GUARDED_BY(Lock) = nullptr;
    int IdleCount GUARDED_BY(Lock) = 0;
    bool Closed GUARDED_BY(Lock) = false; /* no thread waits: from worker_stop_idle to worker_start */
    /* A child of fork's records of its parent's waiting threads, which it does not
     * have: kept, not freed, for their condition variables have waiters. */
    worker_thread_t *Forgotten GUARDED_BY(Lock) = nullptr;
} worker_pool_t;

constinit static worker_pool_t worker_pool;

/* Mutex held: whether Self waits for another worker, queued if so. */
static bool worker_keep(worker_thread_t *Self) REQUIRES(worker_pool.Lock)
{
    if (worker_pool.Closed || worker_pool.IdleCount >= WORKER_IDLE_MAX)
        return false;
    Self->Next = worker_pool.Idle;
    worker_pool.Idle = Self;
    worker_pool.IdleCount++;
    return true;
}

static void *worker_main(void *Self)
{
    worker_thread_t *self = static_cast<worker_thread_t *>(Self);
    tarvex::MutexUniqueLock lock(worker_pool.Lock);
    while (self->HasJob) {
        worker_job_t job = self->Job;
        self->HasJob = false;
        lock.unlock();
        job.Function(job.Arg);
        worker_live.fetch_sub(1);
        lock.lock();
        if (!worker_keep(self)) {
            lock.unlock();
            pthread_detach(pthread_self());
            delete self;
            return nullptr;
        }
        while (!self->HasJob && !self->End)
            self->Wake.wait(lock.native());
    }
    return nullptr; /* told to end; joined by worker_stop_idle */
}

/* The lock is held across a fork, so that the child finds the lists whole. */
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
    while (worker_pool.Idle != nullptr) {
        worker_thread_t *thread = worker_pool.Idle;
        worker_pool.Idle = thread->Next;
        thread->Next = worker_pool.Forgotten;
        worker_pool.Forgotten = thread;
    }
    worker_pool.IdleCount = 0;
    worker_live.store(0);
    worker_pool.Lock.unlock();
}

/* Mutex held: a new thread for Job; 0 or the failing call's error number. */
static int worker_spawn(worker_job_t Job) REQUIRES(worker_pool.Lock)
{
    worker_thread_t *thread = new (std::nothrow) worker_thread_t{};
    if (thread == nullptr)
        return ENOMEM;
    thread->Job = Job;
    thread->HasJob = true;
    int rc = pthread_create(&thread->Thread, nullptr, worker_main, thread);
    if (rc != 0)
        delete thread;
    return rc;
}

int worker_start(void *(*Function)(void *), void *Arg)
{
    /* Outside the lock, which a fork takes under the C library's own. The C
     * library drops the handlers when the module is unloaded. */
    static const int forks_handled = pthread_atfork(worker_fork_prepare, worker_fork_parent, worker_fork_child);
    if (forks_handled != 0)
        return forks_handled;
    tarvex::MutexLock lock(worker_pool.Lock);
    worker_pool.Closed = false;
    worker_live.fetch_add(1);
    worker_thread_t *thread = worker_pool.Idle;
    if (thread == nullptr) {
        int rc = worker_spawn(worker_job_t{Function, Arg});
        if (rc != 0)
            worker_live.fetch_sub(1);
        return rc;
    }
    worker_pool.Idle = thread->Next;
    worker_pool.IdleCount--;
    thread->Job = worker_job_t{Function, Arg};
    thread->HasJob = true;
    thread->Wake.notify_one();
    return 0;
}

int worker_count(void)
{
    return worker_live.load();
}

void worker_stop_idle(void)
{
    worker_thread_t *idle = nullptr;
    {
        tarvex::MutexLock lock(worker_pool.Lock);
        worker_pool.Closed = true;
        idle = worker_pool.Idle;
        worker_pool.Idle = nullptr;
        worker_pool.IdleCount = 0;
        for (worker_thread_t *thread = idle; thread != nullptr; thread = thread->Next) {
            thread->End = true;
            thread->Wake.notify_one();
        }
    }
    while (idle != nullptr) {
        worker_thread_t *next = idle->Next;
        pthread_join(idle->Thread, nullptr);
        delete idle;
        idle = next;
    }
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
