/*
 * Moves one upload from the server's data channel into a bulk put job. The server's reads fill
 * blocks, and stor_gridftp_callout puts each filled record on the ready list. The worker thread
 * (stor_thread) creates the job, polls for ready blobs and puts each blob that continues the
 * object; its GS3 callouts copy or lend bytes out of the ready records strictly by file offset.
 * Reads, records, offsets and the shared Result all meet under one mutex, and every completed read
 * signals the condition the callouts and the final wait sleep on. The first failure from either
 * side is kept in Result and makes every later callout abort; the worker waits until no read is in
 * flight before it ends the operation and frees the state.
 */
#include "stor.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "markers.h"
#include "results.h"
#include "tgs3.h"
#include "trace.h"
#include "worker.h"

// STOR_JOB_NAME_MAX bounds the job name that snprintf writes in stor_thread; STOR_DEBUG_EVERY is
// the run length after which stor_debug_request logs an unchanged request size again.
enum { STOR_JOB_NAME_MAX = 64, STOR_DEBUG_EVERY = 6400 };

#define stor_error(Func, Message) results_generic_error("stor", (Func), __LINE__, (Message))

/* ---- data exchange: server reads into blocks ------------------------------ */

int stor_find_buffer(void *Datum, void *Arg)
{
    // List predicate: true for the record whose next unhanded byte sits at the file offset Arg
    // points to, so a search finds the data that continues the stream at that offset.
    const stor_buffer_t *record = static_cast<const stor_buffer_t *>(Datum);
    return (uint64_t)record->TransferOffset == *static_cast<const uint64_t *>(Arg);
}

static void stor_free_buffer(void *Datum)
{
    stor_buffer_t *record = static_cast<stor_buffer_t *>(Datum);
    free(record->Buffer);
    free(record);
}

/* Mutex held: a record for the next read, or NULL with *Result success when the
 * block budget is spent. */
static stor_buffer_t *stor_next_buffer(stor_info_t *StorInfo, int Budget, tarvex_result_t *Result)
{
    *Result = TARVEX_SUCCESS;
    // A record back on the free list is reused with its block, so new blocks are allocated only
    // while the total stays under the budget; with 4 records in all, none free and a budget of 4,
    // no fifth read is registered until a record comes back free.
    if (!tarvex_list_empty(StorInfo->FreeBufferList))
        return static_cast<stor_buffer_t *>(tarvex_list_remove(&StorInfo->FreeBufferList, StorInfo->FreeBufferList));
    if (tarvex_list_size(StorInfo->AllBufferList) >= Budget)
        return nullptr;

    stor_buffer_t *record = static_cast<stor_buffer_t *>(calloc(1, sizeof(stor_buffer_t)));
    char *block = static_cast<char *>(malloc(StorInfo->BlockSize));
    // Once inserted, the record belongs to AllBufferList, and stor_destroy_info frees it through
    // stor_free_buffer; it is freed here only when the insert or an allocation failed.
    if (record == nullptr || block == nullptr || tarvex_list_insert(&StorInfo->AllBufferList, record) != 0) {
        *Result = results_system_error(errno, "malloc");
        free(block);
        free(record);
        return nullptr;
    }
    record->Buffer = block;
    record->StorInfo = StorInfo;
    return record;
}

/* Mutex held: the reads that may be in flight. While transferring that is the
 * server's optimal concurrency, asked once per TRANSFER_CONCURRENCY_CHECK_EVERY
 * launches; draining needs only the one read that sees the end of the data. */
static int stor_read_budget(stor_info_t *StorInfo)
{
    // A budget of one also stops stor_next_buffer from allocating once any record exists, so
    // draining reuses free records only.
    if (StorInfo->Phase == STOR_PHASE_DRAINING)
        return 1;
    transfer_concurrency(StorInfo->Operation, &StorInfo->OptConnCnt, &StorInfo->ConnChkCnt);
    return StorInfo->OptConnCnt;
}

tarvex_result_t stor_launch_gridftp_reads(stor_info_t *StorInfo)
{
    int budget = stor_read_budget(StorInfo);
    // The loop ends at the budget or once any read reported the end; a NULL record means either
    // the records are spent (result success) or allocation failed, and both end the loop with that
    // result.
    while (StorInfo->CurConnCnt < budget && !StorInfo->Eof) {
        tarvex_result_t result;
        stor_buffer_t *record = stor_next_buffer(StorInfo, budget, &result);
        if (record == nullptr)
            return result;
        result = tarvex_gridftp_server_register_read(StorInfo->Operation, (tarvex_byte_t *)record->Buffer,
                                                     StorInfo->BlockSize, stor_gridftp_callout, record);
        if (result != TARVEX_SUCCESS)
            return result;
        // Counted only after a successful registration, since stor_gridftp_callout decrements it
        // once per completed read.
        StorInfo->CurConnCnt++;
    }
    return TARVEX_SUCCESS;
}

void stor_gridftp_callout(tarvex_gfs_operation_t /*Operation*/, tarvex_result_t Result, tarvex_byte_t *Buffer,
                          tarvex_size_t Length, tarvex_off_t Offset, tarvex_bool_t Eof, void *UserArg)
{
    TRACE_ENTERING();
    stor_buffer_t *stor_buffer = static_cast<stor_buffer_t *>(UserArg);
    assert(stor_buffer->Buffer == (char *)Buffer);
    stor_info_t *info = stor_buffer->StorInfo;

    // All bookkeeping below happens under the mutex that the launching and copying side also
    // holds, so the lists and offsets never change under a put that is reading them.
    pthread_mutex_lock(&info->Mutex);
    if (Eof)
        info->Eof = TARVEX_TRUE;
    if (Result != TARVEX_SUCCESS)
        results_keep_first_failure(&info->Result, Result);
    /* Bytes past the announced size cannot be stored: the upload fails instead of
     * leaving a truncated object. */
    if (Length > 0 && Offset + (tarvex_off_t)Length > info->TransferInfo->alloc_size) {
        // Example: with alloc_size 1000, a read of 200 bytes at offset 900 ends at 1100 and sets
        // Overrun; stor_thread deletes the object later only if this upload also stored it.
        info->Overrun = TARVEX_TRUE;
        results_keep_first_failure(&info->Result,
                                   stor_error("stor_gridftp_callout", "Received more data than the announced size"));
    }
    stor_buffer->BufferOffset = 0;
    stor_buffer->TransferOffset = Offset;
    stor_buffer->BufferLength = (tarvex_off_t)Length;
    // A read with data waits on the ready list for the put that reaches its offset; an empty read
    // goes straight back to the free list.
    tarvex_list_t **list = Length > 0 ? &info->ReadyBufferList : &info->FreeBufferList;
    if (tarvex_list_insert(list, stor_buffer) != 0)
        results_keep_first_failure(&info->Result, results_system_error(errno, "malloc"));
    // Decremented and signalled under the mutex: stor_fill, stor_gs3_source and
    // stor_wait_for_gridftp all sleep on Cond and recheck CurConnCnt, Eof and the lists when
    // woken.
    info->CurConnCnt--;
    pthread_cond_signal(&info->Cond);
    pthread_mutex_unlock(&info->Mutex);
    TRACE_EXITING();
}

void stor_wait_for_gridftp(stor_info_t *StorInfo)
{
    TRACE_ENTERING();
    pthread_mutex_lock(&StorInfo->Mutex);
    // Must return before stor_destroy_info frees the records, since each outstanding read ends in
    // stor_gridftp_callout writing to its record and to the state.
    while (StorInfo->CurConnCnt != 0)
        pthread_cond_wait(&StorInfo->Cond, &StorInfo->Mutex);
    pthread_mutex_unlock(&StorInfo->Mutex);
    TRACE_EXITING();
}

/* ---- data exchange: blocks into the GS3 put ------------------------------- */

/* Mutex held: the list cell of the ready record whose next byte is at Offset, or NULL. */
static tarvex_list_t *stor_ready_at(stor_info_t *StorInfo, uint64_t Offset)
{
    return tarvex_list_search_pred(StorInfo->ReadyBufferList, stor_find_buffer, &Offset);
}

uint64_t stor_copy_out_buffers(stor_info_t *StorInfo, void *Buffer, uint64_t Offset, uint64_t Length)
{
    uint64_t copied_length = 0;
    while (copied_length < Length) {
        // Example: a ready record at offset 0 holding 4096 bytes, asked for 1000, yields 1000
        // bytes and is left at TransferOffset 1000 with 3096 bytes, so the next search at offset
        // 1000 finds the same record. A gap at the asked offset ends the loop early.
        tarvex_list_t *cell = stor_ready_at(StorInfo, Offset + copied_length);
        if (cell == nullptr)
            break;
        stor_buffer_t *record = static_cast<stor_buffer_t *>(tarvex_list_first(cell));
        uint64_t length_to_copy = (uint64_t)record->BufferLength;
        if (length_to_copy > Length - copied_length)
            length_to_copy = Length - copied_length;
        char *into = static_cast<char *>(Buffer) + copied_length;
        /* Bytes the put sent from where they lie (stor_gs3_source) are taken as they are. */
        if (into != record->Buffer + record->BufferOffset)
            memcpy(into, record->Buffer + record->BufferOffset, length_to_copy);
        record->BufferOffset += (tarvex_off_t)length_to_copy;
        record->TransferOffset += (tarvex_off_t)length_to_copy;
        record->BufferLength -= (tarvex_off_t)length_to_copy;
        copied_length += length_to_copy;
        // A drained record leaves the ready list for the free list, where stor_next_buffer hands
        // it to the next read.
        if (record->BufferLength == 0) {
            tarvex_list_remove(&StorInfo->ReadyBufferList, cell);
            if (tarvex_list_insert(&StorInfo->FreeBufferList, record) != 0)
                results_keep_first_failure(&StorInfo->Result, results_system_error(errno, "malloc"));
        }
    }
    return copied_length;
}

/* Mutex held: the "Requesting" line, once per run of 6400 equal-sized requests. */
static void stor_debug_request(stor_info_t *StorInfo, size_t Length, size_t Nmemb, uint64_t Start)
{
    size_t size = Length * Nmemb;
    // Example: with 16384-byte requests, the first call logs and sets the count to 1; the next
    // 6399 equal calls only count up, and the 6401st logs again and restarts the count. Any change
    // of size logs at once.
    if (size == StorInfo->GS3CalloutLength && StorInfo->GS3CalloutDebugCount % STOR_DEBUG_EVERY != 0) {
        StorInfo->GS3CalloutDebugCount++;
        return;
    }
    StorInfo->GS3CalloutLength = size;
    StorInfo->GS3CalloutDebugCount = 1;
    TRACE(GRIDFTP_GRANARY_INFO, "[%s] Requesting %lu*%lu at %lu.\n", "stor_gs3_callout", (unsigned long)Length,
          (unsigned long)Nmemb, (unsigned long)Start);
}

/* Mutex held: fills Buffer with Size bytes of the stream, waiting for reads as
 * needed. Returns the bytes copied; *Own is the call's own failure, if any. */
static uint64_t stor_fill(stor_info_t *StorInfo, void *Buffer, uint64_t Size, tarvex_result_t *Own)
{
    uint64_t copied = 0;
    *Own = TARVEX_SUCCESS;
    for (;;) {
        copied += stor_copy_out_buffers(StorInfo, static_cast<char *>(Buffer) + copied, StorInfo->GS3Offset + copied,
                                        Size - copied);
        // The stream has ended only when the end was seen and no read is in flight, since a late
        // read may still bring earlier bytes. Falling short is an error unless the bytes end
        // exactly at alloc_size: with alloc_size 10000, GS3Offset 8192 and Size 4096, stopping at
        // 1808 bytes is no error.
        if (StorInfo->Eof && StorInfo->CurConnCnt == 0) {
            if (copied != Size && StorInfo->GS3Offset + copied != (uint64_t)StorInfo->TransferInfo->alloc_size)
                *Own = stor_error("stor_gs3_callout", "Premature end of data transfer");
            return copied;
        }
        *Own = stor_launch_gridftp_reads(StorInfo);
        // Reads are relaunched before the full request returns, so blocks freed by the copy are
        // refilled while the put sends them.
        if (*Own != TARVEX_SUCCESS || copied == Size)
            return copied;
        /* Nothing in flight and nothing ready continues the stream: nothing
         * would ever wake the wait below. */
        if (StorInfo->CurConnCnt == 0) {
            *Own = stor_error("stor_gs3_callout", "Data did not arrive in order within the read window");
            return copied;
        }
        // The wait releases the mutex while asleep; on waking, a failure recorded by any side ends
        // the fill, and the caller turns it into an abort.
        pthread_cond_wait(&StorInfo->Cond, &StorInfo->Mutex);
        if (StorInfo->Result != TARVEX_SUCCESS)
            return copied;
    }
}

static void stor_debug_refusal(size_t Length, size_t Nmemb, uint64_t Start, size_t Returned, tarvex_result_t Own)
{
    // Returns before the friendly message is built when INFO tracing is off, so the text is made
    // only when it will be printed.
    if (!(tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle.levels & GRIDFTP_GRANARY_INFO))
        return;
    char *friendly = tarvex_error_print_friendly(tarvex_error_peek(Own));
    TRACE(GRIDFTP_GRANARY_INFO, "[%s] Requested %lu*%lu at %lu but we returned %s. %s.\n", "stor_gs3_callout",
          (unsigned long)Length, (unsigned long)Nmemb, (unsigned long)Start, Returned == 0 ? "0" : "abort",
          friendly ? friendly : "");
    free(friendly);
}

size_t stor_gs3_callout(void *Buffer, size_t Length, size_t Nmemb, void *UserArg)
{
    stor_info_t *info = static_cast<stor_info_t *>(UserArg);
    size_t size = Length * Nmemb;
    tarvex_result_t own = TARVEX_SUCCESS;
    size_t returned;

    pthread_mutex_lock(&info->Mutex);
    uint64_t start = info->GS3Offset;
    stor_debug_request(info, Length, Nmemb, start);
    // Once any failure is recorded, every later request aborts at once without waiting on the
    // reads.
    if (info->Result != TARVEX_SUCCESS) {
        returned = GS3_READFUNC_ABORT;
    } else if (size == 0) {
        returned = 0;
    } else {
        uint64_t copied = stor_fill(info, Buffer, size, &own);
        if (copied > 0)
            markers_update_perf_markers(info->Operation, (tarvex_off_t)info->GS3Offset, (tarvex_off_t)copied);
        // GS3Offset advances by what was copied even on a failure, so it names the next byte the
        // put has not received.
        info->GS3Offset += copied;
        if (info->Result != TARVEX_SUCCESS || own != TARVEX_SUCCESS)
            returned = GS3_READFUNC_ABORT;
        else
            returned = (size_t)copied;
    }
    pthread_mutex_unlock(&info->Mutex);

    if (returned == 0 || returned == GS3_READFUNC_ABORT) {
        stor_debug_refusal(Length, Nmemb, start, returned, own);
        TRACE(GRIDFTP_GRANARY_TRACE, "[%s] Exiting with error\n", "stor_gs3_callout");
    }
    // The call's own failure goes into Result under the mutex, so stor_take_result reports it
    // after the put and every later callout aborts.
    if (own != TARVEX_SUCCESS) {
        pthread_mutex_lock(&info->Mutex);
        results_keep_first_failure(&info->Result, own);
        pthread_mutex_unlock(&info->Mutex);
    }
    return returned;
}

const void *stor_gs3_source(void *UserArg, size_t *Length)
{
    stor_info_t *info = static_cast<stor_info_t *>(UserArg);
    const void *bytes = nullptr;
    *Length = 0;
    pthread_mutex_lock(&info->Mutex);
    while (info->Result == TARVEX_SUCCESS) {
        tarvex_list_t *cell = stor_ready_at(info, info->GS3Offset);
        // Lends a pointer into the ready block at GS3Offset without copying; the read callout then
        // finds its buffer at that very place, skips memcpy and still advances the record and
        // GS3Offset.
        if (cell != nullptr) {
            const stor_buffer_t *record = static_cast<const stor_buffer_t *>(tarvex_list_first(cell));
            bytes = record->Buffer + record->BufferOffset;
            *Length = (size_t)record->BufferLength;
            break;
        }
        // At the end of the data NULL returns with a length of 0, and the read callout reports the
        // end or the shortfall.
        if (info->Eof && info->CurConnCnt == 0)
            break;
        tarvex_result_t launched = stor_launch_gridftp_reads(info);
        if (launched != TARVEX_SUCCESS) {
            // A launch failure is recorded here because the source callout has no error return of
            // its own.
            results_keep_first_failure(&info->Result, launched);
            break;
        }
        /* Nothing in flight: the read callout tells why the stream stops. */
        if (info->CurConnCnt == 0)
            break;
        pthread_cond_wait(&info->Cond, &info->Mutex);
    }
    pthread_mutex_unlock(&info->Mutex);
    return bytes;
}

/* ---- the worker ------------------------------------------------------------- */

/* After a put: a failure of the data path outranks the put's own result. */
static tarvex_result_t stor_take_result(stor_info_t *StorInfo, tarvex_result_t PutResult)
{
    // Reading and clearing Result together means a later stor_take_result on the same upload
    // reports only new failures; a put result that loses to a data path failure is discarded.
    pthread_mutex_lock(&StorInfo->Mutex);
    tarvex_result_t result = StorInfo->Result;
    StorInfo->Result = TARVEX_SUCCESS;
    pthread_mutex_unlock(&StorInfo->Mutex);
    if (result == TARVEX_SUCCESS)
        return PutResult;
    results_discard(PutResult);
    return result;
}

/* Clears a job that an earlier upload of the object left behind, then makes ours. */
static tarvex_result_t stor_setup_job(stor_info_t *StorInfo, const char *JobName, char **JobID)
{
    char *stale = nullptr;
    // The job name depends on the object name alone, so a job still open from an earlier upload of
    // this object is found by name, type and object and cancelled before the new job is made; with
    // no match stale stays NULL.
    tarvex_result_t result =
        tgs3_find_job(StorInfo->Client, StorInfo->Bucket, StorInfo->Object, JobName, GS3_JOB_REQUEST_TYPE_PUT, &stale);
    if (result == TARVEX_SUCCESS && stale != nullptr)
        result = tgs3_cancel_job(StorInfo->Client, stale);
    free(stale);
    if (result != TARVEX_SUCCESS)
        return result;
    // The new job covers the whole announced size from offset 0.
    return tgs3_init_bulk_put(StorInfo->Client, StorInfo->Bucket, StorInfo->Object,
                              (uint64_t)StorInfo->TransferInfo->alloc_size, JobName, JobID);
}

/* Puts the blob when it continues the object. */
static tarvex_result_t stor_put_blob(const gs3_bulk_object_response *Blob, void *Arg)
{
    worker_pass_t *pass = static_cast<worker_pass_t *>(Arg);
    stor_info_t *info = static_cast<stor_info_t *>(pass->State);
    // Blobs come in the appliance's order, and one that does not start at StoredOffset is skipped
    // without error. Example: blobs of 100 bytes offered at 100 and then at 0, with StoredOffset
    // 0: the first is skipped, the second is put, and StoredOffset becomes 100.
    if (Blob->offset != info->StoredOffset)
        return TARVEX_SUCCESS;
    pthread_mutex_lock(&info->Mutex);
    // Both callouts read from GS3Offset, so it is set to the blob's start before the put, under
    // the mutex the read side shares.
    info->GS3Offset = info->StoredOffset;
    pthread_mutex_unlock(&info->Mutex);
    tarvex_result_t result =
        tgs3_put_object_source_for_job(info->Client, info->Bucket, info->Object, info->ModTime, info->StoredOffset,
                                       Blob->length, pass->JobID, stor_gs3_source, stor_gs3_callout, info);
    // Stored records that the put reaching alloc_size succeeded, before the data path's result is
    // weighed; stor_thread deletes the object on an overrun only if this is set.
    if (result == TARVEX_SUCCESS && info->StoredOffset + Blob->length == (uint64_t)info->TransferInfo->alloc_size)
        info->Stored = TARVEX_TRUE;
    result = stor_take_result(info, result);
    if (result != TARVEX_SUCCESS)
        return result;
    // Restart markers are reported only for blobs whose put and data path both succeeded.
    markers_update_restart_markers(info->Operation, (tarvex_off_t)info->StoredOffset, (tarvex_off_t)Blob->length);
    info->StoredOffset += Blob->length;
    pass->Progress = true;
    return TARVEX_SUCCESS;
}

static bool stor_stored_all(const worker_pass_t *Pass)
{
    const stor_info_t *info = static_cast<const stor_info_t *>(Pass->State);
    // The poll ends once StoredOffset reaches alloc_size.
    return info->StoredOffset >= (uint64_t)info->TransferInfo->alloc_size;
}

static tarvex_result_t stor_put_chunks(stor_info_t *StorInfo, const char *JobID)
{
    worker_pass_t pass = {StorInfo->Client, JobID, stor_put_blob, stor_stored_all, StorInfo, false};
    bool timed_out = false;
    tarvex_result_t result = worker_poll_job(&pass, &timed_out);
    // worker_poll_job reports a timeout apart from its result; a timeout with success becomes this
    // upload's own failure.
    if (result == TARVEX_SUCCESS && timed_out)
        return stor_error("stor_thread", "Not able to allocate space before timeout.");
    return result;
}

/* Collects the end of the data: one more read when all bytes are stored and the
 * server has not yet said the data ended. */
static tarvex_result_t stor_end_of_data(stor_info_t *StorInfo)
{
    pthread_mutex_lock(&StorInfo->Mutex);
    tarvex_result_t result = TARVEX_SUCCESS;
    // DRAINING is set first, so the launch below and any later one is held to a single read.
    StorInfo->Phase = STOR_PHASE_DRAINING;
    if (StorInfo->Result == TARVEX_SUCCESS && !StorInfo->Eof && StorInfo->CurConnCnt == 0)
        result = stor_launch_gridftp_reads(StorInfo);
    pthread_mutex_unlock(&StorInfo->Mutex);
    return result;
}

static tarvex_result_t stor_transfer(stor_info_t *StorInfo, const char *JobID)
{
    tarvex_gridftp_server_begin_transfer(StorInfo->Operation, 0, nullptr);
    uint64_t final_offset = (uint64_t)StorInfo->TransferInfo->alloc_size;
    tarvex_result_t result;
    // An empty file is one put of length 0 with no callouts, so no read is launched before
    // stor_end_of_data collects the end.
    if (final_offset == 0) {
        result = tgs3_put_object_for_job(StorInfo->Client, StorInfo->Bucket, StorInfo->Object, StorInfo->ModTime, 0, 0,
                                         JobID, nullptr, nullptr);
        StorInfo->Stored = result == TARVEX_SUCCESS;
    } else
        result = stor_put_chunks(StorInfo, JobID);
    if (result != TARVEX_SUCCESS)
        return result;
    return stor_end_of_data(StorInfo);
}

void *stor_thread(void *UserArg)
{
    TRACE_ENTERING();
    stor_info_t *info = static_cast<stor_info_t *>(UserArg);
    char jobname[STOR_JOB_NAME_MAX];
    // The name is derived from the object name alone, which lets stor_setup_job find a job that an
    // earlier upload of the same object left open.
    snprintf(jobname, sizeof(jobname), "Tarvex Store %d", tarvex_hashtable_string_hash(info->Object, 2147483647));
    char *jobid = nullptr;

    tarvex_result_t result = stor_setup_job(info, jobname, &jobid);
    if (result == TARVEX_SUCCESS)
        result = stor_transfer(info, jobid);

    // Every path waits here for in-flight reads, failures included, since their callouts still
    // write to the records and the state.
    stor_wait_for_gridftp(info);
    // The data path's result is taken only when the job and puts succeeded; otherwise their
    // failure is the one reported.
    if (result == TARVEX_SUCCESS)
        result = stor_take_result(info, TARVEX_SUCCESS);
    /* Only an object this upload completed is taken back: before that, the name
     * may belong to another upload's object. */
    if (info->Overrun && info->Stored)
        results_discard(tgs3_delete_object(info->Client, info->Bucket, info->Object));
    tarvex_gridftp_server_finished_transfer(info->Operation, result);
    free(jobid);
    stor_destroy_info(info);
    TRACE_EXITING();
    return nullptr;
}

/* ---- entry and release ------------------------------------------------------ */

void stor_destroy_info(stor_info_t *StorInfo)
{
    TRACE_ENTERING();
    if (StorInfo != nullptr) {
        transfer_release(StorInfo);
        // The ready and free lists free only their cells; each record and its block is freed once,
        // through AllBufferList.
        tarvex_list_free(StorInfo->FreeBufferList);
        tarvex_list_free(StorInfo->ReadyBufferList);
        tarvex_list_destroy_all(StorInfo->AllBufferList, stor_free_buffer);
        free(StorInfo->ModTime);
        free(StorInfo);
    }
    TRACE_EXITING();
}

static void stor_read_modtime(stor_info_t *StorInfo)
{
    time_t modtime = -1;
    tarvex_result_t result = tarvex_gridftp_server_get_recv_modification_time(StorInfo->Operation, &modtime);
    if (result != TARVEX_SUCCESS) {
        results_discard(result);
        return;
    }
    // -1 means the server gave no time. Otherwise ModTime becomes decimal seconds, which
    // tgs3_put_chunk sends as metadata and tgs3_get_modtime reads back with strtol.
    if (modtime != -1)
        StorInfo->ModTime = tarvex_common_create_string("%ld", (long)modtime);
}

void stor(gs3_client *Client, tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo)
{
    TRACE_ENTERING();
    char *bucket = nullptr;
    char *object = nullptr;
    if (!transfer_split_path(TransferInfo, &bucket, &object)) {
        tarvex_gridftp_server_finished_transfer(Operation,
                                                stor_error("stor", "Can not store objects outside of a bucket"));
        return;
    }
    // With truncate set, the old object is deleted before the upload starts, and any failure of
    // that delete is discarded.
    if (TransferInfo->truncate)
        results_discard(tgs3_delete_object(Client, bucket, object));
    stor_info_t *info = transfer_create<stor_info_t>(Client, Operation, TransferInfo, bucket, object);
    if (info == nullptr)
        return;
    stor_read_modtime(info);
    transfer_start(info, stor_thread, "Launching put object thread", stor_destroy_info);
    TRACE_EXITING();
}
