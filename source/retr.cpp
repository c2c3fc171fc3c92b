#include "retr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "results.h"
#include "stat.h"
#include "tgs3.h"
#include "worker.h"

#define retr_error(Func, Message) results_generic_error("retr", (Func), __LINE__, (Message))

int offset_in_chunk(uint64_t ChunkOffset, uint64_t ChunkLength, uint64_t TransferOffset)
{
    return ChunkOffset <= TransferOffset && TransferOffset < ChunkOffset + ChunkLength;
}

/* ---- blocks ------------------------------------------------------------------ */

tarvex_result_t retr_get_free_buffer(retr_info_t *RetrInfo, char **FreeBuffer)
{
    transfer_concurrency(RetrInfo->Operation, &RetrInfo->OptConnCnt, &RetrInfo->ConnChkCnt);
    if (RetrInfo->Result != TARVEX_SUCCESS)
        return RetrInfo->Result;

    while (tarvex_list_empty(RetrInfo->FreeBufferList) &&
           tarvex_list_size(RetrInfo->AllBufferList) >= RetrInfo->OptConnCnt) {
        pthread_cond_wait(&RetrInfo->Cond, &RetrInfo->Mutex);
        if (RetrInfo->Result != TARVEX_SUCCESS)
            return RetrInfo->Result;
    }

    if (!tarvex_list_empty(RetrInfo->FreeBufferList)) {
        *FreeBuffer = static_cast<char *>(tarvex_list_remove(&RetrInfo->FreeBufferList, RetrInfo->FreeBufferList));
        return TARVEX_SUCCESS;
    }
    char *block = static_cast<char *>(malloc(RetrInfo->BlockSize));
    if (block == nullptr || tarvex_list_insert(&RetrInfo->AllBufferList, block) != 0) {
        free(block);
        return results_system_error(errno, "malloc");
    }
    *FreeBuffer = block;
    return TARVEX_SUCCESS;
}

void retr_gridftp_callout(tarvex_gfs_operation_t /*Operation*/, tarvex_result_t Result, tarvex_byte_t *Buffer,
                          tarvex_size_t /*Length*/, void *UserArg)
{
    retr_info_t *info = static_cast<retr_info_t *>(UserArg);
    pthread_mutex_lock(&info->Mutex);
    if (Result != TARVEX_SUCCESS) {
        if (info->Result == TARVEX_SUCCESS)
            info->WriteFailed = 1;
        results_keep_first_failure(&info->Result, Result);
    }
    /* A block that cannot go back on the free list would leave the download
     * waiting for it: fail instead. It stays on the list of all blocks. */
    if (tarvex_list_insert(&info->FreeBufferList, Buffer) != 0)
        results_keep_first_failure(&info->Result, results_system_error(errno, "malloc"));
    info->WritesInFlight--;
    pthread_cond_signal(&info->Cond);
    pthread_mutex_unlock(&info->Mutex);
}

/* The server may still write from blocks it holds after a failure, so the state
 * lives until every block is back. */
void retr_wait_for_gridftp(retr_info_t *RetrInfo)
{
    pthread_mutex_lock(&RetrInfo->Mutex);
    while (RetrInfo->WritesInFlight > 0)
        pthread_cond_wait(&RetrInfo->Cond, &RetrInfo->Mutex);
    pthread_mutex_unlock(&RetrInfo->Mutex);
}

/* ---- the GS3 get's data --------------------------------------------------------- */

/* A value other than Delivered, which makes the GS3 library abort the get. */
static size_t retr_abort_value(size_t Delivered)
{
    return Delivered == 1 ? 0 : 1;
}

tarvex_result_t retr_write_filled(retr_info_t *RetrInfo)
{
    char *block = RetrInfo->Filling;
    size_t length = RetrInfo->Filled;
    RetrInfo->Filling = nullptr;
    RetrInfo->Filled = 0;
    if (block == nullptr)
        return TARVEX_SUCCESS;
    /* A refused block is in neither list; it is freed with all the others. */
    tarvex_result_t result = tarvex_gridftp_server_register_write(RetrInfo->Operation, (tarvex_byte_t *)block, length,
                                                                  RetrInfo->TransferOffset - (tarvex_off_t)length, 0,
                                                                  retr_gridftp_callout, RetrInfo);
    if (result == TARVEX_SUCCESS)
        RetrInfo->WritesInFlight++;
    return result;
}

/* Mutex held: how many more bytes the block being filled takes, within the
 * range wanted. */
static size_t retr_block_room(const retr_info_t *Info)
{
    size_t room = Info->BlockSize - Info->Filled;
    if ((tarvex_off_t)room > Info->TransferLength)
        room = (size_t)Info->TransferLength;
    return room;
}

/* Mutex held: copies Delivered bytes from Offset on into blocks, and hands each
 * block to the server once it is full or the range wanted is complete.
 * TransferOffset counts the bytes copied, so the block being filled starts
 * Filled bytes before it. */
static size_t retr_hand_over(retr_info_t *Info, const char *ReadyBuffer, size_t Delivered, size_t Offset)
{
    while (Offset < Delivered && Info->TransferLength > 0) {
        if (Info->Filling == nullptr) {
            tarvex_result_t result = retr_get_free_buffer(Info, &Info->Filling);
            if (result != TARVEX_SUCCESS) {
                if (result != Info->Result)
                    results_keep_first_failure(&Info->Result, result);
                return retr_abort_value(Delivered);
            }
        }
        size_t copy = Delivered - Offset;
        if (copy > retr_block_room(Info))
            copy = retr_block_room(Info);
        char *to = Info->Filling + Info->Filled;
        /* Bytes that the get landed in place (retr_landing) are there already. */
        if (to != ReadyBuffer + Offset)
            memcpy(to, ReadyBuffer + Offset, copy);
        Info->Filled += copy;
        Info->TransferOffset += (tarvex_off_t)copy;
        Info->FileOffset += copy;
        Info->TransferLength -= (tarvex_off_t)copy;
        Offset += copy;
        if (Info->Filled < Info->BlockSize && Info->TransferLength > 0)
            continue;
        tarvex_result_t result = retr_write_filled(Info);
        if (result != TARVEX_SUCCESS) {
            results_keep_first_failure(&Info->Result, result);
            return (size_t)-1;
        }
    }
    /* Bytes beyond the range wanted are dropped and still counted as taken. */
    return Delivered;
}

size_t retr_gs3_callout(void *ReadyBuffer, size_t Length, size_t Nmemb, void *UserArg)
{
    retr_info_t *info = static_cast<retr_info_t *>(UserArg);
    size_t delivered = Length * Nmemb;
    pthread_mutex_lock(&info->Mutex);
    size_t skip = 0;
    if (info->FileOffset < (uint64_t)info->TransferOffset) {
        uint64_t behind = (uint64_t)info->TransferOffset - info->FileOffset;
        skip = behind < delivered ? (size_t)behind : delivered;
        info->FileOffset += skip;
    }
    size_t taken = retr_hand_over(info, static_cast<const char *>(ReadyBuffer), delivered, skip);
    pthread_mutex_unlock(&info->Mutex);
    return taken;
}

void *retr_landing(void *UserArg, size_t *Capacity)
{
    retr_info_t *info = static_cast<retr_info_t *>(UserArg);
    char *landing = nullptr;
    *Capacity = 0;
    pthread_mutex_lock(&info->Mutex);
    bool in_range = info->FileOffset >= (uint64_t)info->TransferOffset && info->TransferLength > 0;
    if (info->Result == TARVEX_SUCCESS && in_range &&
        (info->Filling != nullptr || retr_get_free_buffer(info, &info->Filling) == TARVEX_SUCCESS)) {
        landing = info->Filling + info->Filled;
        *Capacity = retr_block_room(info);
    }
    pthread_mutex_unlock(&info->Mutex);
    return landing;
}

/* ---- the worker ------------------------------------------------------------- */

/* Fetches the blob when it holds the next byte to send. Only the worker writes
 * the offsets, so it reads them here without the lock. */
static tarvex_result_t retr_fetch_blob(const gs3_bulk_object_response *Blob, void *Arg)
{
    worker_pass_t *pass = static_cast<worker_pass_t *>(Arg);
    retr_info_t *info = static_cast<retr_info_t *>(pass->State);
    if (!offset_in_chunk(Blob->offset, Blob->length, (uint64_t)info->TransferOffset))
        return TARVEX_SUCCESS;
    pthread_mutex_lock(&info->Mutex);
    info->FileOffset = Blob->offset; /* the get delivers the blob from its start */
    pthread_mutex_unlock(&info->Mutex);
    pass->Progress = true;
    tarvex_result_t result =
        tgs3_get_object_landing_for_job(info->Client, info->Bucket, info->Object, Blob->offset, Blob->length,
                                        pass->JobID, retr_landing, retr_gs3_callout, info);
    if (result != TARVEX_SUCCESS)
        return result;
    /* The next blob may be long in coming: what this one left goes out now. */
    pthread_mutex_lock(&info->Mutex);
    result = retr_write_filled(info);
    pthread_mutex_unlock(&info->Mutex);
    return result;
}

static bool retr_sent_all(const worker_pass_t *Pass)
{
    return static_cast<const retr_info_t *>(Pass->State)->TransferLength <= 0;
}

static tarvex_result_t retr_fetch_all(retr_info_t *Info, const char *JobID)
{
    worker_pass_t pass = {Info->Client, JobID, retr_fetch_blob, retr_sent_all, Info, false};
    bool timed_out = false;
    tarvex_result_t result = worker_poll_job(&pass, &timed_out);
    if (result == TARVEX_SUCCESS && timed_out)
        return retr_error("retr_thread", "Chunk not ready before timeout.");
    return result;
}

/* The length to send when the server asks for everything from the offset on. */
static tarvex_result_t retr_range_length(retr_info_t *Info)
{
    if (Info->TransferLength != -1)
        return TARVEX_SUCCESS;
    tarvex_gfs_stat_t entry;
    tarvex_result_t result = stat_entry(Info->Client, Info->TransferInfo->pathname, &entry);
    if (result != TARVEX_SUCCESS)
        return result;
    Info->TransferLength = entry.size - Info->TransferOffset;
    stat_destroy(&entry);
    return TARVEX_SUCCESS;
}

/* Folds the failure recorded on the data path into the worker's result, once
 * every block is back. A write the host completed with a failure is the cause
 * of any get it aborted, so it wins; another recorded failure (a refused write,
 * a block that could not be had) already aborted the get and counts only when
 * the GS3 side reports success. */
static tarvex_result_t retr_take_failure(retr_info_t *Info, tarvex_result_t Result)
{
    pthread_mutex_lock(&Info->Mutex);
    tarvex_result_t failure = Info->Result;
    int write_failed = Info->WriteFailed;
    Info->Result = TARVEX_SUCCESS;
    pthread_mutex_unlock(&Info->Mutex);
    if (failure == TARVEX_SUCCESS)
        return Result;
    if (Result == TARVEX_SUCCESS)
        return failure;
    if (write_failed) {
        results_discard(Result);
        return failure;
    }
    results_discard(failure);
    return Result;
}

void *retr_thread(void *UserArg)
{
    retr_info_t *info = static_cast<retr_info_t *>(UserArg);
    char *jobid = nullptr;
    tarvex_gridftp_server_begin_transfer(info->Operation, 0, nullptr);
    tarvex_gridftp_server_get_read_range(info->Operation, &info->TransferOffset, &info->TransferLength);

    tarvex_result_t result = retr_range_length(info);
    if (result == TARVEX_SUCCESS && info->TransferLength > 0) {
        result = tgs3_init_bulk_get(info->Client, info->Bucket, info->Object, (uint64_t)info->TransferOffset,
                                    (uint64_t)info->TransferLength, "Tarvex Retrieve", &jobid);
        if (result == TARVEX_SUCCESS)
            result = retr_fetch_all(info, jobid);
    }

    /* A write still out may yet fail: the answer waits for every block. */
    retr_wait_for_gridftp(info);
    result = retr_take_failure(info, result);
    if (result != TARVEX_SUCCESS && jobid != nullptr)
        results_discard(tgs3_cancel_job(info->Client, jobid));
    tarvex_gridftp_server_finished_transfer(info->Operation, result);
    retr_destroy_info(info);
    free(jobid);
    return nullptr;
}

/* ---- entry and release -------------------------------------------------------- */

void retr_destroy_info(retr_info_t *RetrInfo)
{
    if (RetrInfo == nullptr)
        return;
    transfer_release(RetrInfo);
    tarvex_list_free(RetrInfo->FreeBufferList);
    tarvex_list_destroy_all(RetrInfo->AllBufferList, free);
    free(RetrInfo);
}

void retr(gs3_client *Client, tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo)
{
    char *bucket = nullptr;
    char *object = nullptr;
    if (!transfer_split_path(TransferInfo, &bucket, &object)) {
        tarvex_gridftp_server_finished_transfer(Operation,
                                                retr_error("retr", "Can only retrieve objects from within buckets"));
        return;
    }
    retr_info_t *info = transfer_create<retr_info_t>(Client, Operation, TransferInfo, bucket, object);
    if (info != nullptr)
        transfer_start(info, retr_thread, "Launching get object thread", retr_destroy_info);
}
