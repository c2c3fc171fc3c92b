/*
 * What an upload (stor) and a download (retr) share: the first fields of their
 * state, and the entry's steps around it: the path split and refused outside a
 * bucket, the state made and filled, the worker started, the state released;
 * and how often the server is asked for its optimal concurrency.
 */
#ifndef GRANARY_TRANSFER_H
#define GRANARY_TRANSFER_H

#include <pthread.h>
#include <stdbool.h>
#include <stdlib.h>

#include "gs3.h"
#include "results.h"
#include "tarvex_gridftp_server.h"
#include "worker.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first fields of stor_info_t and retr_info_t, in this order. Each record
 * goes on with its own fields, its Mutex and Cond among them. Mutex is a
 * pthread_mutex_t, as the records have it, which clang's thread-safety analysis
 * cannot see: "Mutex held:" on a function says what the analysis would check. */
#define TRANSFER_FIELDS                                                                            \
    tarvex_gfs_operation_t Operation;                                                              \
    tarvex_gfs_transfer_info_t *TransferInfo; /* borrowed */                                       \
    gs3_client *Client;                       /* borrowed */                                       \
    char *Bucket;                             /* owned */                                          \
    char *Object;                             /* owned */                                          \
    tarvex_result_t Result;                   /* first failure on the data path; never replaced */ \
    tarvex_size_t BlockSize

/* The server is asked for its optimal concurrency once per this many calls of
 * transfer_concurrency. */
#define TRANSFER_CONCURRENCY_CHECK_EVERY 100

/* Splits the transfer's path into *Bucket and *Object (both nulled first). Without
 * an object name it releases the bucket's and returns false: the caller refuses
 * the transfer. */
bool transfer_split_path(const tarvex_gfs_transfer_info_t *TransferInfo, char **Bucket, char **Object);
/* The state could not be allocated: finishes the operation with the system error
 * of malloc and releases both names. */
void transfer_refuse_unallocated(tarvex_gfs_operation_t Operation, char *Bucket, char *Object);
/* Mutex held: *OptConnCnt, asked of the server at the first of every
 * TRANSFER_CONCURRENCY_CHECK_EVERY calls (counted in *ConnChkCnt); never below 1,
 * for below 1 no block would ever go to the server. */
void transfer_concurrency(tarvex_gfs_operation_t Operation, int *OptConnCnt, int *ConnChkCnt);

#ifdef __cplusplus
}

/* The zero-filled state of one transfer with its shared fields filled and its
 * Mutex and Cond made; from here on it owns the names. NULL when it cannot be
 * allocated: the operation is finished then. */
template <typename Info>
Info *transfer_create(gs3_client *Client, tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo,
                      char *Bucket, char *Object)
{
    Info *info = static_cast<Info *>(calloc(1, sizeof(Info)));
    if (info == nullptr) {
        transfer_refuse_unallocated(Operation, Bucket, Object);
        return nullptr;
    }
    pthread_mutex_init(&info->Mutex, nullptr);
    pthread_cond_init(&info->Cond, nullptr);
    info->Operation = Operation;
    info->TransferInfo = TransferInfo;
    info->Client = Client;
    info->Bucket = Bucket;
    info->Object = Object;
    tarvex_gridftp_server_get_block_size(Operation, &info->BlockSize);
    return info;
}

/* Hands the state to a worker running Thread. When no worker can start, the
 * operation is finished with the system error of Launching and Destroy releases
 * the state. */
template <typename Info>
void transfer_start(Info *State, void *(*Thread)(void *), const char *Launching, void (*Destroy)(Info *))
{
    int rc = worker_start(Thread, State);
    if (rc != 0) {
        tarvex_gridftp_server_finished_transfer(State->Operation, results_system_error(rc, Launching));
        Destroy(State);
    }
}

/* Releases what the shared fields own and the Mutex and Cond; the rest of the
 * state is the caller's to release. */
template <typename Info>
void transfer_release(Info *State)
{
    free(State->Bucket);
    free(State->Object);
    pthread_mutex_destroy(&State->Mutex);
    pthread_cond_destroy(&State->Cond);
    results_discard(State->Result);
}
#endif

#endif /* GRANARY_TRANSFER_H */
