/*
 * Answers CKSM with the MD5 of a whole object. cksm checks the request, fetches the object's
 * metadata and replies at once with the entity tag when that looks like an MD5 hex digest.
 * Otherwise cksm_compute fills a cksm_info_t and starts cksm_thread. That thread opens a bulk get
 * job and lets worker_poll_job pass ready blobs, in offset order, through cksm_read_blob into the
 * digest callback, then replies with the 32-character hex digest or the error. Once the thread
 * starts, the info record belongs to it, and it frees the record after replying.
 */
#include "cksm.h"

#include <errno.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "path.h"
#include "results.h"
#include "tgs3.h"
#include "worker.h"

// Room for the progress text, a decimal byte offset.
enum { CKSM_PROGRESS_MAX = 128 };

/* One computed checksum; owned by its worker thread once that runs. */
typedef struct cksm_info_s {
    gs3_client *Client;
    tarvex_gfs_operation_t Operation;
    char *Bucket;
    char *Object;
    commands_callback Callback;
    EVP_MD_CTX *MD5Context;
    // The first failure seen inside the digest callback; cksm_thread reports it in place of the
    // read's own error.
    tarvex_result_t Result;
    uint64_t Size;
    // Bytes digested so far, which is also the offset the next blob must start at.
    uint64_t Offset;
    // Seconds between progress markers; 0 turns markers off.
    int MarkerFreq;
    time_t LastMarker;
} cksm_info_t;

#define cksm_error(Func, Message) results_generic_error("cksm", (Func), __LINE__, (Message))

// Used by every failure path after the calloc and by the thread at the end; EVP_MD_CTX_free
// accepts a NULL context.
static void cksm_destroy_info(cksm_info_t *CksmInfo)
{
    EVP_MD_CTX_free(CksmInfo->MD5Context);
    free(CksmInfo->Bucket);
    free(CksmInfo->Object);
    free(CksmInfo);
}

/* ---- the worker ------------------------------------------------------------- */

static size_t cksm_gs3_callback(void *Buffer, size_t Length, size_t Nmemb, void *UserArg)
{
    cksm_info_t *info = static_cast<cksm_info_t *>(UserArg);
    size_t count = Length * Nmemb;
    // Only the first failure is kept in Result; returning (size_t)-1 tells the reader that the
    // data was not taken.
    if (EVP_DigestUpdate(info->MD5Context, Buffer, count) != 1) {
        if (info->Result == TARVEX_SUCCESS)
            info->Result = cksm_error("cksm_gs3_callback", "MD5_Update() failed");
        return (size_t)-1;
    }
    info->Offset += count;

    time_t now = time(nullptr);
    // A marker goes out only after strictly more than MarkerFreq seconds; with MarkerFreq 5 and
    // the last marker at 100, a chunk at 105 sends none and one at 106 sends one.
    if (info->MarkerFreq != 0 && now - info->LastMarker > info->MarkerFreq) {
        char progress[CKSM_PROGRESS_MAX];
        snprintf(progress, sizeof(progress), "%ld", (long)info->Offset);
        tarvex_gridftp_server_intermediate_command(info->Operation, TARVEX_SUCCESS, progress);
        info->LastMarker = now;
    }
    return count;
}

/* Reads the blob when it continues the digest; the callback advances Offset, so
 * a later blob of the same list can follow in the same pass. */
static tarvex_result_t cksm_read_blob(const gs3_bulk_object_response *Blob, void *Arg)
{
    worker_pass_t *pass = static_cast<worker_pass_t *>(Arg);
    cksm_info_t *info = static_cast<cksm_info_t *>(pass->State);
    // A blob that does not start exactly at Offset is skipped for this pass without error, so
    // blobs are digested in order.
    if (Blob->offset != info->Offset)
        return TARVEX_SUCCESS;
    pass->Progress = true;
    return tgs3_get_object_for_job(info->Client, info->Bucket, info->Object, info->Offset, Blob->length, pass->JobID,
                                   cksm_gs3_callback, info);
}

// True once all Size bytes are digested; for an empty object this holds from the start.
static bool cksm_read_all(const worker_pass_t *Pass)
{
    const cksm_info_t *info = static_cast<const cksm_info_t *>(Pass->State);
    return info->Offset >= info->Size;
}

static tarvex_result_t cksm_digest_object(cksm_info_t *Info, const char *JobID)
{
    worker_pass_t pass = {Info->Client, JobID, cksm_read_blob, cksm_read_all, Info, false};
    bool timed_out = false;
    tarvex_result_t result = worker_poll_job(&pass, &timed_out);
    // The timeout becomes an error only when polling itself succeeded.
    if (result == TARVEX_SUCCESS && timed_out)
        return cksm_error("cksm_thread", "Chunk not ready before timeout.");
    return result;
}

// Hex takes 16 bytes as 32 digits plus a terminator; each snprintf writes two digits and a NUL,
// which the next byte overwrites, so 0x0a becomes "0a".
static tarvex_result_t cksm_final_text(cksm_info_t *Info, char Hex[33])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(Info->MD5Context, digest, &length) != 1 || length != 16)
        return cksm_error("cksm_thread", "MD5_Final() failed");
    for (unsigned int i = 0; i < length; i++)
        snprintf(Hex + 2 * i, 3, "%02x", digest[i]);
    return TARVEX_SUCCESS;
}

static void *cksm_thread(void *UserArg)
{
    cksm_info_t *info = static_cast<cksm_info_t *>(UserArg);
    char *job_id = nullptr;
    char hex[33] = {0};

    // One job covers the whole object, from offset 0 for Size bytes.
    tarvex_result_t result =
        tgs3_init_bulk_get(info->Client, info->Bucket, info->Object, 0, info->Size, "Tarvex Checksum", &job_id);
    if (result == TARVEX_SUCCESS)
        result = cksm_digest_object(info, job_id);
    /* A failed digest update is the cause of the aborted read that followed it. */
    if (info->Result != TARVEX_SUCCESS) {
        if (result != TARVEX_SUCCESS)
            results_discard(result);
        result = info->Result;
        info->Result = TARVEX_SUCCESS;
    }
    if (result == TARVEX_SUCCESS)
        result = cksm_final_text(info, hex);

    if (result == TARVEX_SUCCESS) {
        info->Callback(info->Operation, TARVEX_SUCCESS, hex);
    } else {
        // The job is cancelled only when one was created; the cancel's own error is discarded, so
        // the reply keeps the original cause.
        if (job_id != nullptr)
            results_discard(tgs3_cancel_job(info->Client, job_id));
        info->Callback(info->Operation, result, nullptr);
    }
    free(job_id);
    // The info is freed only after the callback, whichever way the reply went.
    cksm_destroy_info(info);
    return nullptr;
}

/* ---- the command --------------------------------------------------------------- */

static bool cksm_etag_is_md5(const gs3_object *Object)
{
    // Only a 32-character tag without '-' counts as a digest; the characters are not checked to be
    // hex.
    const char *etag = gs3_str_value(Object->e_tag);
    return etag != nullptr && strchr(etag, '-') == nullptr && strlen(etag) == 32;
}

static tarvex_result_t cksm_check(const tarvex_gfs_command_info_t *CommandInfo)
{
    // Only whole-object requests, offset 0 and length -1, are accepted.
    if (CommandInfo->cksm_offset != 0 || CommandInfo->cksm_length != -1)
        return cksm_error("cksm", "Partial checksums not supported");
    if (CommandInfo->cksm_alg == nullptr || strcasecmp(CommandInfo->cksm_alg, "md5") != 0)
        return cksm_error("cksm", "Only MD5 checksums are supported");
    return TARVEX_SUCCESS;
}

/* Takes over Bucket and Object; replies itself on every failure. */
static void cksm_compute(tarvex_gfs_operation_t Operation, gs3_client *Client, commands_callback Callback, char *Bucket,
                         char *Object, uint64_t Size)
{
    cksm_info_t *info = static_cast<cksm_info_t *>(calloc(1, sizeof(cksm_info_t)));
    if (info == nullptr) {
        free(Bucket);
        free(Object);
        Callback(Operation, results_system_error(errno, "malloc"), nullptr);
        return;
    }
    info->Client = Client;
    info->Operation = Operation;
    info->Bucket = Bucket;
    info->Object = Object;
    info->Callback = Callback;
    info->Size = Size;
    info->LastMarker = time(nullptr);
    tarvex_gridftp_server_get_update_interval(Operation, &info->MarkerFreq);

    info->MD5Context = EVP_MD_CTX_new();
    if (info->MD5Context == nullptr || EVP_DigestInit_ex(info->MD5Context, EVP_md5(), nullptr) != 1) {
        cksm_destroy_info(info);
        Callback(Operation, cksm_error("cksm", "Failed to create MD5 context"), nullptr);
        return;
    }
    // On success the thread owns info; on failure it is freed here, and rc is reported as an errno
    // value.
    int rc = worker_start(cksm_thread, info);
    if (rc != 0) {
        cksm_destroy_info(info);
        Callback(Operation, results_system_error(rc, "Launching cksm object thread"), nullptr);
    }
}

void cksm(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
          commands_callback Callback)
{
    tarvex_result_t result = cksm_check(CommandInfo);
    if (result != TARVEX_SUCCESS) {
        Callback(Operation, result, nullptr);
        return;
    }

    char *bucket = nullptr;
    char *object = nullptr;
    // A NULL object means the path named a bucket or the root.
    path_split(CommandInfo->pathname, &bucket, &object);
    gs3_object *entry = nullptr;
    if (object == nullptr)
        result = cksm_error("cksm", "Can only checksum objects within buckets");
    else
        result = tgs3_get_object(Client, bucket, object, &entry);
    // A successful lookup that yields no entry means the object does not exist.
    if (result == TARVEX_SUCCESS && entry == nullptr)
        result = cksm_error("cksm", "No such object");
    if (result != TARVEX_SUCCESS) {
        free(bucket);
        free(object);
        Callback(Operation, result, nullptr);
        return;
    }

    if (cksm_etag_is_md5(entry)) {
        // The reply text points into entry, so entry is freed only after the callback.
        Callback(Operation, TARVEX_SUCCESS, gs3_str_value(entry->e_tag));
        free(bucket);
        free(object);
        tgs3_free_object(entry);
        return;
    }
    // The size is read before entry is freed.
    uint64_t size = entry->size;
    tgs3_free_object(entry);
    cksm_compute(Operation, Client, Callback, bucket, object, size);
}
