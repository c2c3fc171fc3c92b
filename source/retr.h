/*
 * Downloads: one whole object goes out through a bulk get job, blob by blob in
 * object order, cut into blocks of the server's block size. A block goes to the
 * server when it is full or its blob ends. No more blocks than
 * the server's optimal concurrency exist, which throttles the appliance to the
 * client's pace.
 */
#ifndef GRANARY_RETR_H
#define GRANARY_RETR_H

#include <pthread.h>

#include "gs3.h"
#include "tarvex_gridftp_server.h"
#include "transfer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One download; owned by retr until its worker runs, then by the worker. */
typedef struct retr_info_s {
    TRANSFER_FIELDS;
    /* Guards Result and every field below. */
    pthread_mutex_t Mutex;
    pthread_cond_t Cond; /* signalled each time a block comes back */
    uint64_t FileOffset;
    tarvex_off_t TransferOffset;
    tarvex_off_t TransferLength;
    int OptConnCnt;
    int ConnChkCnt;
    int WritesInFlight;            /* blocks the server holds */
    int WriteFailed;               /* Result is a write the server completed with a failure */
    char *Filling;                 /* the block being filled, not yet written; or NULL */
    size_t Filled;                 /* bytes in Filling */
    tarvex_list_t *AllBufferList;  /* owns every block */
    tarvex_list_t *FreeBufferList; /* blocks not with the server */
} retr_info_t;

/* Ends the operation itself: now on a failure, or later from its worker thread. */
void retr(gs3_client *Client, tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo);
void *retr_thread(void *UserArg);
/* The GS3 get's write callout: returns the count offered, or another value to abort. */
size_t retr_gs3_callout(void *ReadyBuffer, size_t Length, size_t Nmemb, void *UserArg);
/* The GS3 get's landing callback: where the next bytes may go in the block being
 * filled (taken from the free list when none is), or NULL while bytes before
 * the transfer's offset are skipped, after the range wanted or after a failure.
 * The worker alone writes the block's bytes, without Mutex, until
 * retr_gs3_callout finds them in place. */
void *retr_landing(void *UserArg, size_t *Capacity);
/* Mutex held: a block for the next write, waiting while every block is with the server. */
tarvex_result_t retr_get_free_buffer(retr_info_t *RetrInfo, char **FreeBuffer);
/* The server's write callback; UserArg is the retr_info_t. */
void retr_gridftp_callout(tarvex_gfs_operation_t Operation, tarvex_result_t Result, tarvex_byte_t *Buffer,
                          tarvex_size_t Length, void *UserArg);
/* Mutex held: hands the block being filled, if any, to the server; returns the
 * server's refusal. */
tarvex_result_t retr_write_filled(retr_info_t *RetrInfo);
/* Returns once the server has given back every block it was handed. */
void retr_wait_for_gridftp(retr_info_t *RetrInfo);
/* Frees the state and its blocks; NULL is ignored. */
void retr_destroy_info(retr_info_t *RetrInfo);
int offset_in_chunk(uint64_t ChunkOffset, uint64_t ChunkLength, uint64_t TransferOffset);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_RETR_H */
