/*
 * The worker threads of uploads, downloads and checksums, and the polling of a
 * bulk job's ready chunks that each of them runs.
 */
#ifndef GRANARY_WORKER_H
#define GRANARY_WORKER_H

#include <stdbool.h>

#include "tgs3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pause between two passes that brought nothing (5 seconds), and the
 * fruitless passes in a row after the first one before a job is given up.
 * worker_set_poll_interval_ms is a seam for tests only. */
#define WORKER_POLL_SECONDS 5
#define WORKER_POLL_MAX_RETRIES 5
void worker_set_poll_interval_ms(unsigned int Milliseconds);

/* Runs Function(Arg) on a thread of its own: one that ran an earlier worker and
 * waits for the next, or a new one. Returns 0 or the failing call's error number. */
int worker_start(void *(*Function)(void *), void *Arg);
/* Workers started whose function has not returned: lets tests wait for the last one. */
int worker_count(void);
/* Ends and joins the threads waiting for a worker; until the next worker_start,
 * a thread whose worker returns ends too. For the end of a session and the
 * module's deactivation; never from a worker. */
void worker_stop_idle(void);

/* One pipeline's walk over a job's ready blobs. Visit gets the pass as its
 * argument and sets Progress when it takes a blob. */
typedef struct worker_pass_s worker_pass_t;
struct worker_pass_s {
    gs3_client *Client; /* borrowed */
    const char *JobID;  /* borrowed */
    tgs3_blob_visitor Visit;
    bool (*Done)(const worker_pass_t *Pass); /* the job is worked off */
    void *State;                             /* the pipeline's own, borrowed */
    bool Progress;
};

/* Walks the ready blobs pass after pass until Done: at once after a pass that
 * made progress, after a pause otherwise. Returns the first failure of a pass;
 * on success *TimedOut tells whether the sixth fruitless pass in a row gave up. */
tarvex_result_t worker_poll_job(worker_pass_t *Pass, bool *TimedOut);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_WORKER_H */
