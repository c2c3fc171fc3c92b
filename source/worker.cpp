#include "worker.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

static std::atomic<unsigned int> worker_poll_interval_ms{WORKER_POLL_SECONDS * 1000};
static std::atomic<int> worker_live{0};

void worker_set_poll_interval_ms(unsigned int Milliseconds)
{
    worker_poll_interval_ms.store(Milliseconds);
}

/* ---- threads -------------------------------------------------------------- */

typedef struct worker_start_s {
    void *(*Function)(void *);
    void *Arg;
} worker_start_t;

static void *worker_main(void *Start)
{
    worker_start_t start = *static_cast<worker_start_t *>(Start);
    free(Start);
    start.Function(start.Arg);
    worker_live.fetch_sub(1);
    return nullptr;
}

int worker_start(void *(*Function)(void *), void *Arg)
{
    worker_start_t *start = static_cast<worker_start_t *>(malloc(sizeof(worker_start_t)));
    if (start == nullptr)
        return ENOMEM;
    *start = worker_start_t{Function, Arg};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        free(start);
        return rc;
    }
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    worker_live.fetch_add(1);
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(&thread, &attr, worker_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        worker_live.fetch_sub(1);
        free(start);
    }
    return rc;
}

int worker_count(void)
{
    return worker_live.load();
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
