/*
 * Wraps the GS3 client calls the gateway uses, turning each request's error into a tarvex_result_t
 * and freeing the request and the error in one place (tgs3_finish). Bucket listings pass through a
 * cache: tgs3_get_bucket serves and fills it, its responses go back through
 * tgs3_list_bucket_result_response_free, and each put and delete drops the cache so no listing
 * outlives a change. Bulk jobs are made for one object range at a time. When the appliance answers
 * a job request without an id, the job is looked for by name, type and object and cancelled only
 * if exactly one matches. Puts store the modification time under TarvexModTimeKey, which
 * tgs3_get_modtime reads back.
 */
#include "tgs3.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cache.h"
#include "error.h"
#include "results.h"
#include "trace.h"

// The metadata key under which tgs3_put_chunk stores the decimal modification time and
// tgs3_get_modtime reads it back.
const char *const TarvexModTimeKey = "tarvex-modtime";

/* Translates the request's outcome and frees the request and the error. */
static tarvex_result_t tgs3_finish(gs3_request *Request, gs3_error *Error)
{
    // The result depends on the error alone; both objects are freed afterwards, so callers must
    // not touch either again.
    tarvex_result_t result = error_translate(Error);
    gs3_request_free(Request);
    gs3_error_free(Error);
    return result;
}

/* ---- plain operations --------------------------------------------------- */

tarvex_result_t tgs3_get_service(gs3_client *Client, gs3_list_all_my_buckets_result_response **Response)
{
    gs3_request *request = gs3_init_get_service_request();
    gs3_error *error = gs3_get_service_request(Client, request, Response);
    TRACE_ENTERING();
    tarvex_result_t result = tgs3_finish(request, error);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_get_bucket(gs3_client *Client, const char *BucketName, gs3_list_bucket_result_response **Response,
                                const char *Delimiter, const char *Prefix, const char *Marker, uint32_t MaxKeys)
{
    TRACE_ENTERING();
    cache_ticket_t ticket;
    // A hit returns the cached page and sends no request; a miss leaves a ticket that cache_store
    // uses to file the fresh page under the same bucket, delimiter, prefix, marker and key count.
    gs3_list_bucket_result_response *cached =
        cache_lookup(Client, BucketName, Delimiter, Prefix, Marker, MaxKeys, &ticket);
    if (cached != nullptr) {
        *Response = cached;
        TRACE_EXITING();
        return TARVEX_SUCCESS;
    }

    *Response = nullptr;
    gs3_request *request = gs3_init_get_bucket_request(BucketName);
    // NULL arguments and a MaxKeys of 0 leave those settings unset on the request.
    if (Delimiter != nullptr)
        gs3_request_set_delimiter(request, Delimiter);
    if (Prefix != nullptr)
        gs3_request_set_prefix(request, Prefix);
    if (Marker != nullptr)
        gs3_request_set_marker(request, Marker);
    if (MaxKeys != 0)
        gs3_request_set_max_keys(request, MaxKeys);
    gs3_error *error = gs3_get_bucket_request(Client, request, Response);
    tarvex_result_t result = tgs3_finish(request, error);
    // Only successful pages are cached; a failure returns without storing anything.
    if (result == TARVEX_SUCCESS)
        cache_store(Client, BucketName, Delimiter, Prefix, Marker, MaxKeys, *Response, &ticket);
    TRACE_EXITING();
    return result;
}

void tgs3_list_bucket_result_response_free(gs3_list_bucket_result_response *Response)
{
    TRACE_ENTERING();
    // Every response from tgs3_get_bucket must come back here, whether it was a cache hit or a
    // fresh page.
    if (Response != nullptr)
        cache_release(Response);
    TRACE_EXITING();
}

tarvex_result_t tgs3_put_bucket(gs3_client *Client, const char *BucketName)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_put_bucket_request(BucketName);
    tarvex_result_t result = tgs3_finish(request, gs3_put_bucket_request(Client, request));
    // The cache is dropped whatever the outcome, so no listing cached before the call is served
    // after it.
    cache_drop();
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_delete_bucket(gs3_client *Client, const char *BucketName)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_delete_bucket_granary_request(BucketName);
    gs3_request_set_force(request, GS3_TRUE);
    tarvex_result_t result = tgs3_finish(request, gs3_delete_bucket_granary_request(Client, request));
    cache_drop();
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_delete_folder(gs3_client *Client, const char *Bucket, const char *Folder)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_delete_folder_recursively_granary_request(Folder, Bucket);
    tarvex_result_t result = tgs3_finish(request, gs3_delete_folder_recursively_granary_request(Client, request));
    cache_drop();
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_delete_object(gs3_client *Client, const char *BucketName, const char *ObjectName)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_delete_object_request(BucketName, ObjectName);
    tarvex_result_t result = tgs3_finish(request, gs3_delete_object_request(Client, request));
    cache_drop();
    TRACE_EXITING();
    return result;
}

/* ---- object lookup ------------------------------------------------------- */

gs3_object *tgs3_copy_object(const gs3_object *SourceObject)
{
    // A deep copy: each string and the owner record get their own storage, released together by
    // tgs3_free_object.
    gs3_object *copy = static_cast<gs3_object *>(calloc(1, sizeof(gs3_object)));
    TRACE_ENTERING();
    if (copy == nullptr) {
        TRACE_EXITING();
        return nullptr;
    }
    copy->e_tag = gs3_str_dup(SourceObject->e_tag);
    copy->is_latest = SourceObject->is_latest;
    copy->key = gs3_str_dup(SourceObject->key);
    copy->last_modified = gs3_str_dup(SourceObject->last_modified);
    copy->size = SourceObject->size;
    copy->storage_class = gs3_str_dup(SourceObject->storage_class);
    copy->version_id = gs3_str_dup(SourceObject->version_id);
    if (SourceObject->owner != nullptr) {
        copy->owner = static_cast<gs3_user_response *>(calloc(1, sizeof(gs3_user_response)));
        if (copy->owner != nullptr) {
            copy->owner->display_name = gs3_str_dup(SourceObject->owner->display_name);
            copy->owner->id = gs3_str_dup(SourceObject->owner->id);
        }
    }
    // The copy counts as complete when its key was copied and, if the source has an owner, the
    // owner record was allocated; otherwise it is freed and NULL returned.
    bool complete = copy->key != nullptr && (SourceObject->owner == nullptr || copy->owner != nullptr);
    TRACE_EXITING();
    if (!complete) {
        tgs3_free_object(copy);
        return nullptr;
    }
    return copy;
}

void tgs3_free_object(gs3_object *Object)
{
    TRACE_ENTERING();
    if (Object != nullptr) {
        gs3_str_free(Object->e_tag);
        gs3_str_free(Object->key);
        gs3_str_free(Object->last_modified);
        if (Object->owner != nullptr) {
            gs3_str_free(Object->owner->display_name);
            gs3_str_free(Object->owner->id);
            free(Object->owner);
        }
        gs3_str_free(Object->storage_class);
        gs3_str_free(Object->version_id);
        free(Object);
    }
    TRACE_EXITING();
}

static const gs3_object *tgs3_find_on_page(const gs3_list_bucket_result_response *Page, const char *ObjectName)
{
    // Only exact key matches count: a prefix listing for "a/b" may also hold "a/bc".
    for (size_t i = 0; i < Page->num_objects; i++) {
        const char *key = gs3_str_value(Page->objects[i]->key);
        if (key != nullptr && strcmp(key, ObjectName) == 0)
            return Page->objects[i];
    }
    return nullptr;
}

tarvex_result_t tgs3_get_object(gs3_client *Client, const char *BucketName, const char *ObjectName, gs3_object **Object)
{
    TRACE_ENTERING();
    *Object = nullptr;
    char *marker = nullptr;
    tarvex_result_t result = TARVEX_SUCCESS;
    for (;;) {
        gs3_list_bucket_result_response *page = nullptr;
        // Prefix ObjectName with delimiter "/" limits the page to keys beginning with the name,
        // while deeper paths such as "a/b/c" fold into a common prefix; 16 keys a page, continuing
        // from the previous page's marker.
        result = tgs3_get_bucket(Client, BucketName, &page, "/", ObjectName, marker, 16);
        free(marker);
        marker = nullptr;
        if (result != TARVEX_SUCCESS) {
            tgs3_list_bucket_result_response_free(page);
            break;
        }
        const gs3_object *found = tgs3_find_on_page(page, ObjectName);
        // The found object is copied because its page goes back to the cache right after; the
        // caller frees the copy with tgs3_free_object.
        if (found != nullptr) {
            *Object = tgs3_copy_object(found);
            tgs3_list_bucket_result_response_free(page);
            break;
        }
        // The search ends on a page without a next marker; an object that is never found is still
        // success, with *Object NULL.
        bool more = page->next_marker != nullptr && page->next_marker->value != nullptr;
        if (more)
            marker = strdup(page->next_marker->value);
        tgs3_list_bucket_result_response_free(page);
        // A failed copy of the next marker ends the search with a malloc failure.
        if (more && marker == nullptr)
            result = results_system_error(errno, "malloc");
        if (marker == nullptr)
            break;
    }
    TRACE_EXITING();
    return result;
}

/* ---- jobs ------------------------------------------------------------------- */

tarvex_result_t tgs3_get_active_jobs(gs3_client *Client, const char *BucketName, const char *JobName,
                                     gs3_job_request_type RequestType, gs3_active_job_list_response **Response)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_get_active_jobs_granary_request();
    // Name, type and bucket narrow the active jobs; callers still check each job's objects.
    gs3_request_set_name(request, JobName);
    gs3_request_set_request_type_gs3_job_request_type(request, RequestType);
    gs3_request_set_bucket_id(request, BucketName);
    tarvex_result_t result = tgs3_finish(request, gs3_get_active_jobs_granary_request(Client, request, Response));
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_get_job(gs3_client *Client, const char *JobID, gs3_master_object_list_response **Response)
{
    *Response = nullptr;
    // *Response is cleared before the request, so a caller may free it after a failure too.
    gs3_request *request = gs3_init_get_job_granary_request(JobID);
    gs3_error *error = gs3_get_job_granary_request(Client, request, Response);
    TRACE_ENTERING();
    tarvex_result_t result = tgs3_finish(request, error);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_cancel_job(gs3_client *Client, const char *JobID)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_cancel_job_granary_request(JobID);
    tarvex_result_t result = tgs3_finish(request, gs3_cancel_job_granary_request(Client, request));
    TRACE_EXITING();
    return result;
}

/* A zero-filled list of one object, all of it owned by the list. */
static gs3_bulk_object_list_response *tgs3_bulk_object_list(const char *BucketName, const char *ObjectName,
                                                            uint64_t Offset, uint64_t Length)
{
    // Each allocation is checked, and gs3_bulk_object_list_response_free takes back whatever was
    // built so far.
    auto *list = static_cast<gs3_bulk_object_list_response *>(calloc(1, sizeof(gs3_bulk_object_list_response)));
    if (list == nullptr)
        return nullptr;
    list->objects = static_cast<gs3_bulk_object_response **>(calloc(1, sizeof(gs3_bulk_object_response *)));
    if (list->objects == nullptr) {
        gs3_bulk_object_list_response_free(list);
        return nullptr;
    }
    list->num_objects = 1;
    list->objects[0] = static_cast<gs3_bulk_object_response *>(calloc(1, sizeof(gs3_bulk_object_response)));
    if (list->objects[0] == nullptr) {
        gs3_bulk_object_list_response_free(list);
        return nullptr;
    }
    list->objects[0]->bucket = gs3_str_init(BucketName);
    list->objects[0]->name = gs3_str_init(ObjectName);
    list->objects[0]->offset = Offset;
    list->objects[0]->length = Length;
    return list;
}

tarvex_result_t tgs3_take_job_id(const gs3_master_object_list_response *Answer, char **JobID)
{
    // An empty id counts as none, so tgs3_create_job treats the answer as an orphaned job.
    if (Answer == nullptr || Answer->job_id == nullptr || Answer->job_id->value == nullptr ||
        Answer->job_id->value[0] == '\0')
        return results_generic_error("tgs3", "tgs3_take_job_id", __LINE__,
                                     "The appliance's answer to a job request had no job id");
    // strndup bounds the copy by the string's recorded size.
    char *copy = strndup(Answer->job_id->value, Answer->job_id->size);
    if (copy == nullptr)
        return results_system_error(errno, "malloc");
    *JobID = copy;
    return TARVEX_SUCCESS;
}

static bool tgs3_job_holds_object(const gs3_master_object_list_response *Job, const char *ObjectName);

/* What became of the job an answer without an id left behind. It is found again by
 * its name, type and object, and cancelled only when exactly one job matches: other
 * sessions may run jobs of the same name on the same object (stage jobs are shared on
 * purpose), and cancelling one of theirs would break their transfer. */
static const char *tgs3_cancel_orphan(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                      const char *JobName, gs3_job_request_type RequestType)
{
    // Without a name the job cannot be found among active jobs, so no search is made.
    if (JobName == nullptr)
        return "The appliance's answer to a job request had no job id; the job has no name to be found by, "
               "and stays until the appliance lets it expire";
    gs3_active_job_list_response *jobs = nullptr;
    tarvex_result_t result = tgs3_get_active_jobs(Client, BucketName, JobName, RequestType, &jobs);
    const char *orphan = nullptr;
    size_t matches = 0;
    // Any failed lookup ends the loop and is discarded below. orphan points into jobs, so the
    // cancel happens before that list is freed.
    for (size_t i = 0; result == TARVEX_SUCCESS && jobs != nullptr && i < jobs->num_active_jobs; i++) {
        const char *id = gs3_str_value(jobs->active_jobs[i]->id);
        gs3_master_object_list_response *job = nullptr;
        result = tgs3_get_job(Client, id, &job);
        if (result == TARVEX_SUCCESS && tgs3_job_holds_object(job, ObjectName)) {
            orphan = id;
            matches++;
        }
        gs3_master_object_list_response_free(job);
    }
    // Example: two jobs of the name that both hold the object give matches 2, and neither is
    // cancelled, since either may belong to another session.
    if (result == TARVEX_SUCCESS && matches == 1)
        result = tgs3_cancel_job(Client, orphan);
    gs3_active_job_list_response_free(jobs);
    if (result != TARVEX_SUCCESS) {
        // Every return is a fixed string, so the caller can put it in an error without freeing it.
        results_discard(result);
        return "The appliance's answer to a job request had no job id, and the job could not be cancelled; "
               "it stays until the appliance lets it expire";
    }
    if (matches == 0)
        return "The appliance's answer to a job request had no job id, and no job of its name holds the object";
    if (matches > 1)
        return "The appliance's answer to a job request had no job id; other jobs of its name hold the object, "
               "so none was cancelled, and it stays until the appliance lets it expire";
    return "The appliance's answer to a job request had no job id; the job it made was cancelled";
}

/* Sends a job creation request and hands out the new job's id. */
static tarvex_result_t tgs3_create_job(gs3_client *Client, gs3_request *Request, const char *BucketName,
                                       const char *ObjectName, const char *JobName, bool Put, char **JobID)
{
    gs3_master_object_list_response *answer = nullptr;
    gs3_error *error = Put ? gs3_put_bulk_job_granary_request(Client, Request, &answer)
                           : gs3_get_bulk_job_granary_request(Client, Request, &answer);
    tarvex_result_t result = tgs3_finish(Request, error);
    if (result == TARVEX_SUCCESS)
        result = tgs3_take_job_id(answer, JobID);
    // Orphaned means an answer arrived but the request or the id step failed, so a job may exist
    // that this caller cannot name.
    const bool orphaned = result != TARVEX_SUCCESS && answer != nullptr;
    gs3_master_object_list_response_free(answer);
    if (!orphaned)
        return result;
    // The failure is replaced by an error whose message tells what became of the job.
    results_discard(result);
    const char *outcome = tgs3_cancel_orphan(Client, BucketName, ObjectName, JobName,
                                             Put ? GS3_JOB_REQUEST_TYPE_PUT : GS3_JOB_REQUEST_TYPE_GET);
    return results_generic_error("tgs3", "tgs3_create_job", __LINE__, outcome);
}

/* A job of one object range; get jobs ask for their chunks in object order. */
static tarvex_result_t tgs3_init_bulk(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                      uint64_t Offset, uint64_t Length, const char *JobName, bool Put, char **JobID)
{
    gs3_bulk_object_list_response *list = tgs3_bulk_object_list(BucketName, ObjectName, Offset, Length);
    if (list == nullptr)
        return results_system_error(errno, "malloc");
    gs3_request *request = Put ? gs3_init_put_bulk_job_granary_request(BucketName, list)
                               : gs3_init_get_bulk_job_granary_request(BucketName, list);
    if (JobName != nullptr)
        gs3_request_set_name(request, JobName);
    // Get jobs ask for their chunks in order, so reads can deliver a file front to back; put jobs
    // leave the order to the appliance, and stor_put_blob skips blobs that do not continue the
    // object.
    if (!Put)
        gs3_request_set_chunk_client_processing_order_guarantee_gs3_job_chunk_client_processing_order_guarantee(
            request, GS3_JOB_CHUNK_CLIENT_PROCESSING_ORDER_GUARANTEE_IN_ORDER);
    tarvex_result_t result = tgs3_create_job(Client, request, BucketName, ObjectName, JobName, Put, JobID);
    // The object list is freed whatever the job request's outcome.
    gs3_bulk_object_list_response_free(list);
    return result;
}

tarvex_result_t tgs3_init_bulk_put(gs3_client *Client, const char *BucketName, const char *ObjectName, uint64_t Length,
                                   const char *JobName, char **JobID)
{
    TRACE_ENTERING();
    // A put job always covers the whole object from offset 0.
    tarvex_result_t result = tgs3_init_bulk(Client, BucketName, ObjectName, 0, Length, JobName, true, JobID);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_init_bulk_get(gs3_client *Client, const char *BucketName, const char *ObjectName, uint64_t Offset,
                                   uint64_t Length, const char *JobName, char **JobID)
{
    TRACE_ENTERING();
    tarvex_result_t result = tgs3_init_bulk(Client, BucketName, ObjectName, Offset, Length, JobName, false, JobID);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_get_ready_chunks(gs3_client *Client, const char *JobID,
                                      gs3_master_object_list_response **MasterObjectList)
{
    TRACE_ENTERING();
    *MasterObjectList = nullptr;
    gs3_request *request = gs3_init_get_job_chunks_ready_for_client_processing_granary_request(JobID);
    tarvex_result_t result = tgs3_finish(
        request, gs3_get_job_chunks_ready_for_client_processing_granary_request(Client, request, MasterObjectList));
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_visit_ready_blobs(gs3_client *Client, const char *JobID, tgs3_blob_visitor Visit, void *Arg)
{
    gs3_master_object_list_response *chunks = nullptr;
    tarvex_result_t result = tgs3_get_ready_chunks(Client, JobID, &chunks);
    // Visits every blob of every ready chunk and stops at the first failing visit; a visitor
    // passes over a blob by returning success.
    for (size_t c = 0; result == TARVEX_SUCCESS && c < chunks->num_objects; c++) {
        const gs3_objects_response *chunk = chunks->objects[c];
        for (size_t b = 0; result == TARVEX_SUCCESS && b < chunk->num_objects; b++)
            result = Visit(chunk->objects[b], Arg);
    }
    gs3_master_object_list_response_free(chunks);
    return result;
}

static tarvex_result_t tgs3_put_chunk(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                      const char *ModTime, uint64_t Offset, uint64_t Length, const char *JobID,
                                      gs3_source_callback Source, gs3_data_callback BufferCallout,
                                      void *BufferCalloutArg)
{
    /* A chunk goes to the place the appliance first names: at most one redirect. The
     * limit is the request's own, so that other requests on the shared client keep theirs. */
    gs3_request *request = gs3_init_put_object_request(BucketName, ObjectName, Length);
    gs3_request_set_max_redirects(request, 1);
    // The offset places this chunk within the object range the job covers.
    gs3_request_set_offset(request, Offset);
    if (JobID != nullptr)
        gs3_request_set_job(request, JobID);
    // The modification time travels as metadata on each chunk's put, under TarvexModTimeKey.
    if (ModTime != nullptr)
        gs3_request_set_metadata(request, TarvexModTimeKey, ModTime);
    // Without a Source, the data callback supplies every byte of the put.
    if (Source != nullptr)
        gs3_request_set_source(request, Source);
    tarvex_result_t result =
        tgs3_finish(request, gs3_put_object_request(Client, request, BufferCalloutArg, BufferCallout));
    // Every put drops the cache, successful or not, so no listing taken before it is served after
    // it.
    cache_drop();
    gs3_client_set_num_redirects(Client, 5);
    return result;
}

tarvex_result_t tgs3_put_object_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                        const char *ModTime, uint64_t Offset, uint64_t Length, const char *JobID,
                                        gs3_data_callback BufferCallout, void *BufferCalloutArg)
{
    TRACE_ENTERING();
    tarvex_result_t result = tgs3_put_chunk(Client, BucketName, ObjectName, ModTime, Offset, Length, JobID, nullptr,
                                            BufferCallout, BufferCalloutArg);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_put_object_source_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                               const char *ModTime, uint64_t Offset, uint64_t Length, const char *JobID,
                                               gs3_source_callback Source, gs3_data_callback BufferCallout,
                                               void *BufferCalloutArg)
{
    TRACE_ENTERING();
    tarvex_result_t result = tgs3_put_chunk(Client, BucketName, ObjectName, ModTime, Offset, Length, JobID, Source,
                                            BufferCallout, BufferCalloutArg);
    TRACE_EXITING();
    return result;
}

static tarvex_result_t tgs3_get_chunk(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                      uint64_t Offset, uint64_t Length, const char *JobID, gs3_landing_callback Landing,
                                      gs3_data_callback BufferCallout, void *BufferCalloutArg)
{
    gs3_request *request = gs3_init_get_object_request(BucketName, ObjectName, Length);
    gs3_request_set_offset(request, Offset);
    if (JobID != nullptr)
        gs3_request_set_job(request, JobID);
    if (Landing != nullptr)
        gs3_request_set_landing(request, Landing);
    // Gets do not drop the cache: they change no listing.
    return tgs3_finish(request, gs3_get_object_request(Client, request, BufferCalloutArg, BufferCallout));
}

tarvex_result_t tgs3_get_object_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                        uint64_t Offset, uint64_t Length, const char *JobID,
                                        gs3_data_callback BufferCallout, void *BufferCalloutArg)
{
    TRACE_ENTERING();
    tarvex_result_t result =
        tgs3_get_chunk(Client, BucketName, ObjectName, Offset, Length, JobID, nullptr, BufferCallout, BufferCalloutArg);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_get_object_landing_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                                uint64_t Offset, uint64_t Length, const char *JobID,
                                                gs3_landing_callback Landing, gs3_data_callback BufferCallout,
                                                void *BufferCalloutArg)
{
    TRACE_ENTERING();
    tarvex_result_t result =
        tgs3_get_chunk(Client, BucketName, ObjectName, Offset, Length, JobID, Landing, BufferCallout, BufferCalloutArg);
    TRACE_EXITING();
    return result;
}

static bool tgs3_job_holds_object(const gs3_master_object_list_response *Job, const char *ObjectName)
{
    // True at the first blob named ObjectName in any chunk; blobs without a name are passed over.
    for (size_t c = 0; c < Job->num_objects; c++) {
        const gs3_objects_response *chunk = Job->objects[c];
        for (size_t b = 0; b < chunk->num_objects; b++) {
            const char *name = gs3_str_value(chunk->objects[b]->name);
            if (name != nullptr && strcmp(name, ObjectName) == 0)
                return true;
        }
    }
    return false;
}

tarvex_result_t tgs3_find_job(gs3_client *Client, const char *BucketName, const char *ObjectName, const char *JobName,
                              gs3_job_request_type RequestType, char **JobID)
{
    TRACE_ENTERING();
    *JobID = nullptr;
    gs3_active_job_list_response *jobs = nullptr;
    tarvex_result_t result = tgs3_get_active_jobs(Client, BucketName, JobName, RequestType, &jobs);
    // Returns the first job of the name and type whose blobs hold the object; with none, *JobID
    // stays NULL and the result is success.
    for (size_t i = 0; result == TARVEX_SUCCESS && jobs != nullptr && i < jobs->num_active_jobs; i++) {
        const char *id = gs3_str_value(jobs->active_jobs[i]->id);
        gs3_master_object_list_response *job = nullptr;
        result = tgs3_get_job(Client, id, &job);
        // The job's details are freed before the id is copied; id points into jobs, which stays
        // alive until after the loop.
        bool match = result == TARVEX_SUCCESS && tgs3_job_holds_object(job, ObjectName);
        gs3_master_object_list_response_free(job);
        if (match) {
            *JobID = strdup(id);
            if (*JobID == nullptr)
                result = results_system_error(errno, "malloc");
            break;
        }
    }
    gs3_active_job_list_response_free(jobs);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_get_modtime(gs3_client *Client, const char *BucketName, const char *ObjectName, time_t *ModTime)
{
    TRACE_ENTERING();
    *ModTime = 0;
    gs3_request *request = gs3_init_head_object_request(BucketName, ObjectName);
    gs3_head_object_response *head = nullptr;
    gs3_error *error = gs3_head_object_request(Client, request, &head);
    tarvex_result_t result = tgs3_finish(request, error);
    if (result == TARVEX_SUCCESS) {
        gs3_metadata_entry *entry = gs3_metadata_get_entry(head->metadata, TarvexModTimeKey);
        // Exactly one value is accepted, and a missing key leaves *ModTime at 0; strtol reads
        // decimal seconds, so "12345" gives 12345.
        if (entry != nullptr && entry->num_values == 1 && gs3_str_value(entry->values[0]) != nullptr)
            *ModTime = (time_t)strtol(gs3_str_value(entry->values[0]), nullptr, 10);
        gs3_metadata_entry_free(entry);
    }
    // head is freed on both paths; a failed request may leave it NULL.
    gs3_head_object_response_free(head);
    TRACE_EXITING();
    return result;
}
