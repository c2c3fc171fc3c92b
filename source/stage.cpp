/*
 * Answers SITE STAGE. It reads the timeout word from the command and stats the path. For a
 * non-empty regular file it finds or starts a bulk get job for the whole object, then polls once a
 * second how far a contiguous run of ready bytes reaches from offset zero. The reply says the file
 * is resident once that run covers the whole size, and otherwise that retrieval goes on. An
 * unfinished job is kept under a name made from the object's hash, so a later stage of the same
 * object finds and watches the same job.
 */
#include "stage.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <time.h>

#include "path.h"
#include "results.h"
#include "stat.h"
#include "tgs3.h"

// Holds "Tarvex Stage " plus a decimal int; snprintf cuts anything longer rather than overrunning.
enum { STAGE_JOB_NAME_MAX = 64 };

#define stage_error(Func, Message) results_generic_error("stage", (Func), __LINE__, (Message))

/* Leading digits are enough ("10s" is 10); a number beyond int is refused
 * rather than wrapped. */
static bool stage_parse_timeout(const char *Word, int *Timeout)
{
    char *end = nullptr;
    // errno is cleared first so that ERANGE can only come from this strtol. An end equal to Word
    // means no digit was read, so an empty word or "abc" is refused. Negative values pass.
    errno = 0;
    long value = strtol(Word, &end, 10);
    if (end == Word || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    *Timeout = (int)value;
    return true;
}

tarvex_result_t stage_get_timeout(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo,
                                  int *Timeout)
{
    char **argv = nullptr;
    int argc = 0;
    tarvex_result_t result =
        tarvex_gridftp_server_query_op_info(Operation, CommandInfo->op_info, TARVEX_GFS_OP_INFO_CMD_ARGS, &argv, &argc);
    if (result != TARVEX_SUCCESS)
        return results_wrapped_error("stage", "stage_get_timeout", __LINE__, result, "Unable to get command args");
    /* The words are "SITE", "STAGE", the timeout and the path. */
    if (argc < 3 || argv[2] == nullptr || !stage_parse_timeout(argv[2], Timeout))
        return stage_error("stage_get_timeout", "Illegal timeout value");
    return TARVEX_SUCCESS;
}

/* The ready offset grows by every blob that joins up with it, whatever the order
 * the blobs are listed in. */
static tarvex_result_t stage_ready_offset(gs3_client *Client, const char *JobID, uint64_t *ReadyOffset)
{
    gs3_master_object_list_response *chunks = nullptr;
    tarvex_result_t result = tgs3_get_ready_chunks(Client, JobID, &chunks);
    if (result != TARVEX_SUCCESS)
        return result;
    // Repeats whole passes until one adds nothing. Example with ReadyOffset 0 and blobs (100,50)
    // listed before (0,100): the first pass matches only (0,100) and reaches 100, the second
    // matches (100,50) and reaches 150, and the third adds nothing.
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t c = 0; c < chunks->num_objects; c++) {
            const gs3_objects_response *chunk = chunks->objects[c];
            for (size_t b = 0; b < chunk->num_objects; b++) {
                const gs3_bulk_object_response *blob = chunk->objects[b];
                // A zero-length blob would match on every pass without moving the offset, so it is
                // skipped and the loop can end.
                if (blob->offset == *ReadyOffset && blob->length > 0) {
                    *ReadyOffset += blob->length;
                    grew = true;
                }
            }
        }
    }
    gs3_master_object_list_response_free(chunks);
    return TARVEX_SUCCESS;
}

static void stage_wait_one_second(void)
{
    // select with no descriptors only sleeps for the timeout.
    struct timeval one_second = {1, 0};
    select(0, nullptr, nullptr, nullptr, &one_second);
}

/* Finds the stage job of an earlier stage of the object, or makes one. */
static tarvex_result_t stage_job(gs3_client *Client, const char *Bucket, const char *Object, uint64_t Size,
                                 char **JobID)
{
    char job_name[STAGE_JOB_NAME_MAX];
    // The name is made from the object name alone, so each stage of that object looks for the same
    // job name.
    snprintf(job_name, sizeof(job_name), "Tarvex Stage %d", tarvex_hashtable_string_hash(Object, 2147483647));
    tarvex_result_t result = tgs3_find_job(Client, Bucket, Object, job_name, GS3_JOB_REQUEST_TYPE_GET, JobID);
    if (result != TARVEX_SUCCESS || *JobID != nullptr)
        return result;
    return tgs3_init_bulk_get(Client, Bucket, Object, 0, Size, job_name, JobID);
}

static tarvex_result_t stage_watch(gs3_client *Client, const char *JobID, uint64_t Size, time_t Start, int Timeout,
                                   stage_file_residency *Residency)
{
    // Starts at zero once and is carried between polls, so each poll only joins new blobs onto
    // what is already counted.
    uint64_t ready_offset = 0;
    for (;;) {
        tarvex_result_t result = stage_ready_offset(Client, JobID, &ready_offset);
        if (result != TARVEX_SUCCESS)
            return result;
        if (ready_offset == Size) {
            *Residency = STAGE_FILE_RESIDENT;
            return TARVEX_SUCCESS;
        }
        // Stops before a sleep that would overrun. With Start 100 and Timeout 5 it still waits at
        // time 104 (104+1-100 = 5) and returns at 105 (6 > 5), with Residency still archived.
        if (time(nullptr) + 1 - Start > Timeout)
            return TARVEX_SUCCESS;
        stage_wait_one_second();
    }
}

tarvex_result_t stage_file(gs3_client *Client, const char *Pathname, int Timeout, stage_file_residency *Residency)
{
    time_t start = time(nullptr);
    *Residency = STAGE_FILE_ARCHIVED;

    tarvex_gfs_stat_t entry;
    tarvex_result_t result = stat_entry(Client, Pathname, &entry);
    if (result != TARVEX_SUCCESS)
        return result;
    uint64_t size = (uint64_t)entry.size;
    bool regular = (entry.mode & STAT_TYPE_FILE) != 0;
    stat_destroy(&entry);
    if (!regular)
        return TARVEX_SUCCESS;
    // An empty object needs no job and counts as resident at once.
    if (size == 0) {
        *Residency = STAGE_FILE_RESIDENT;
        return TARVEX_SUCCESS;
    }

    char *bucket = nullptr;
    char *object = nullptr;
    char *job_id = nullptr;
    path_split(Pathname, &bucket, &object);
    result = stage_job(Client, bucket, object, size, &job_id);
    if (result == TARVEX_SUCCESS)
        result = stage_watch(Client, job_id, size, start, Timeout, Residency);
    /* A staged object's job is not wanted any more; a failed stage leaves nothing
     * running either. An unfinished one keeps its job for the next stage to find. */
    if (job_id != nullptr && (result != TARVEX_SUCCESS || *Residency == STAGE_FILE_RESIDENT))
        results_discard(tgs3_cancel_job(Client, job_id));
    free(job_id);
    free(bucket);
    free(object);
    return result;
}

static const char *stage_reply_format(stage_file_residency Residency)
{
    // Code 250 for a finished or tape-only stage, and 450 while retrieval goes on; each format
    // takes the path once.
    switch (Residency) {
    case STAGE_FILE_RESIDENT: return "250 Stage of file %s succeeded.\r\n";
    case STAGE_FILE_TAPE_ONLY: return "250 %s is on a tape only class of service.\r\n";
    default: return "450 %s: is being retrieved from the archive...\r\n";
    }
}

void stage(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
           commands_callback Callback)
{
    int timeout = 0;
    stage_file_residency residency = STAGE_FILE_ARCHIVED;
    tarvex_result_t result = stage_get_timeout(Operation, CommandInfo, &timeout);
    if (result == TARVEX_SUCCESS)
        result = stage_file(Client, CommandInfo->pathname, timeout, &residency);
    if (result != TARVEX_SUCCESS) {
        Callback(Operation, result, nullptr);
        return;
    }
    char *text = tarvex_common_create_string(stage_reply_format(residency), CommandInfo->pathname);
    Callback(Operation, TARVEX_SUCCESS, text);
    // The text is freed as soon as Callback returns, so Callback must copy it if it keeps it.
    free(text);
}
