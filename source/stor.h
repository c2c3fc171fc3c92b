/*
 * Uploads: one file becomes one object through a bulk put job, chunk by chunk.
 * The server fills data blocks on its threads; the worker's GS3 puts take the
 * bytes out of them strictly in file order.
 */
#ifndef GRANARY_STOR_H
#define GRANARY_STOR_H

#include <pthread.h>

#include "gs3.h"
#include "tarvex_gridftp_server.h"
#include "transfer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stor_info_s stor_info_t;

/* Where an upload is: reads keep up to the server's optimal concurrency in flight
 * while the puts take the data; once every byte is stored, one last read may
 * collect the end of the data. */
typedef enum {
    STOR_PHASE_TRANSFERRING = 0,
    STOR_PHASE_DRAINING,
} stor_phase_t;

/* One data block and the part of it not yet handed to GS3. */
typedef struct stor_buffer_s {
    char *Buffer;                /* BlockSize bytes, owned */
    tarvex_off_t BufferOffset;   /* index of the first byte not yet handed on */
    tarvex_off_t TransferOffset; /* file offset of that byte */
    tarvex_off_t BufferLength;   /* bytes from there on not yet handed on */
    stor_info_t *StorInfo;
} stor_buffer_t;

/* One upload; owned by stor until its worker runs, then by the worker. */
struct stor_info_s {
    TRANSFER_FIELDS;
    char *ModTime; /* decimal seconds, or NULL; owned */
    /* Guards every field below, Result, and the records' offsets and lengths. */
    pthread_mutex_t Mutex;
    pthread_cond_t Cond; /* signalled once per completed read */
    stor_phase_t Phase;
    uint64_t GS3Offset;
    tarvex_bool_t Eof;
    size_t GS3CalloutLength;
    int GS3CalloutDebugCount;
    int OptConnCnt;
    int ConnChkCnt;
    int CurConnCnt;
    tarvex_bool_t Overrun;          /* a byte arrived at or beyond alloc_size */
    tarvex_bool_t Stored;           /* the object's last put succeeded; written by the worker only */
    uint64_t StoredOffset;          /* bytes the puts have stored; the worker's only */
    tarvex_list_t *AllBufferList;   /* owns every stor_buffer_t */
    tarvex_list_t *ReadyBufferList; /* records holding bytes not yet handed on */
    tarvex_list_t *FreeBufferList;  /* empty, idle records */
};

/* Ends the operation itself: now on a failure, or later from its worker thread. */
void stor(gs3_client *Client, tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo);
void *stor_thread(void *UserArg);
/* Frees the state and everything it owns; NULL is ignored. */
void stor_destroy_info(stor_info_t *StorInfo);

/* The GS3 put's read callout: bytes placed, 0 at the end, GS3_READFUNC_ABORT to abort. */
size_t stor_gs3_callout(void *Buffer, size_t Length, size_t Nmemb, void *UserArg);
/* The GS3 put's source callout: the ready bytes at the put's offset where they
 * lie in their block, waiting for the reads as the read callout does; NULL leaves
 * the rest (an end, a failure, bytes out of order) to the read callout. */
const void *stor_gs3_source(void *UserArg, size_t *Length);
/* The server's read callback; UserArg is the stor_buffer_t. */
void stor_gridftp_callout(tarvex_gfs_operation_t Operation, tarvex_result_t Result, tarvex_byte_t *Buffer,
                          tarvex_size_t Length, tarvex_off_t Offset, tarvex_bool_t Eof, void *UserArg);
/* Mutex held: registers reads until the phase's budget (OptConnCnt, or one while
 * draining) is in flight or the end of the data was seen. */
tarvex_result_t stor_launch_gridftp_reads(stor_info_t *StorInfo);
/* Mutex held: copies up to Length bytes of file data from Offset on, from ready records. */
uint64_t stor_copy_out_buffers(stor_info_t *StorInfo, void *Buffer, uint64_t Offset, uint64_t Length);
int stor_find_buffer(void *Datum, void *Arg);
/* Returns once no read is in flight. */
void stor_wait_for_gridftp(stor_info_t *StorInfo);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_STOR_H */
