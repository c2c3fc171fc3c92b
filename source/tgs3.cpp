#include "tgs3.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "results.h"
#include "trace.h"
#include "error.h"

const char *const TarvexModTimeKey = "tarvex-modtime";

/* Translates the request's outcome and frees the request and the error. */
static tarvex_result_t tgs3_finish(gs3_request *Request, gs3_error *Error)
{
    tarvex_result_t result = error_translate(Error);
    gs3_request_free(Request);
    gs3_error_free(Error);
    return result;
}

/* ---- the listing cache -------------------------------------------------- */

/*
 * One page, the last one fetched, shared read-only by every caller that asks
 * for the same page with the same credentials. A page that leaves the cache
 * while callers still read it moves to `departed` with its count of readers,
 * and the last of them frees it.
 */
typedef struct {
    char *endpoint;   /* identity of the client that fetched the page */
    char *access_id;
    char *bucket_name;
    char *delimiter;
    char *prefix;
    char *marker;
    uint32_t max_keys;
    gs3_list_bucket_result_response *response;
    int readers;
    std::chrono::steady_clock::time_point fetched_at;
} bucket_result_cache_t;

/* What a miss knew when its request went out: a page fetched across a change
 * of the namespace is not cached, and a page ages from its request. */
typedef struct {
    uint64_t generation;
    std::chrono::steady_clock::time_point requested_at;
} cache_ticket_t;

static bucket_result_cache_t bucket_result_cache;
/* Pages that left the cache while read, with their remaining readers. */
static std::unordered_map<gs3_list_bucket_result_response *, int> departed_pages;
/* Counts the changes of the namespace made through the gateway. */
static uint64_t cache_generation;
/* Guards bucket_result_cache, departed_pages and cache_generation. Taken before the
 * trace stream lock. */
static std::mutex _cache_lock;

static size_t sizeof_gs3_str(const gs3_str *String)
{
    return String ? sizeof(gs3_str) + String->size : 0;
}

static size_t sizeof_user_response(const gs3_user_response *User)
{
    if (User == nullptr)
        return 0;
    return sizeof(gs3_user_response) + sizeof_gs3_str(User->display_name) + sizeof_gs3_str(User->id);
}

static size_t sizeof_contents_response(const gs3_contents_response *Contents)
{
    if (Contents == nullptr)
        return 0;
    return sizeof(gs3_contents_response) + sizeof_gs3_str(Contents->e_tag) + sizeof_gs3_str(Contents->key) +
           sizeof_gs3_str(Contents->last_modified) + sizeof_gs3_str(Contents->storage_class) +
           sizeof_gs3_str(Contents->version_id) + sizeof_user_response(Contents->owner);
}

static size_t sizeof_list_bucket_response(const gs3_list_bucket_result_response *Page)
{
    if (Page == nullptr)
        return 0;
    size_t size = sizeof(gs3_list_bucket_result_response);
    for (size_t i = 0; i < Page->num_common_prefixes; i++)
        size += sizeof_gs3_str(Page->common_prefixes[i]);
    size += sizeof_gs3_str(Page->creation_date) + sizeof_gs3_str(Page->delimiter) + sizeof_gs3_str(Page->marker) +
            sizeof_gs3_str(Page->name) + sizeof_gs3_str(Page->next_marker) + sizeof_gs3_str(Page->prefix);
    for (size_t i = 0; i < Page->num_objects; i++)
        size += sizeof_contents_response(Page->objects[i]);
    for (size_t i = 0; i < Page->num_versioned_objects; i++)
        size += sizeof_contents_response(Page->versioned_objects[i]);
    return size;
}

/* The message is built whether or not the level is on, so the cost of a cache
 * operation does not depend on tracing. */
static void cache_debug(const char *Format, ...) TARVEX_PRINTF(1, 2);
static void cache_debug(const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    char *message = tarvex_common_v_create_string(Format, ap);
    va_end(ap);
    if (message == nullptr)
        return;
    TRACE(GRIDFTP_GRANARY_CACHE, "[CACHE] %s\n", message);
    free(message);
}

static bool _strings_match(const char *s1, const char *s2)
{
    if (s1 == s2)
        return true;
    if (s1 == nullptr || s2 == nullptr)
        return false;
    return strcmp(s1, s2) == 0;
}

static const char *cache_client_access_id(const gs3_client *Client)
{
    return Client->creds ? gs3_str_value(Client->creds->access_id) : nullptr;
}

static bool cache_entry_fresh(void)
{
    return std::chrono::steady_clock::now() - bucket_result_cache.fetched_at <
           std::chrono::seconds(TGS3_CACHE_TTL_SECONDS);
}

static gs3_list_bucket_result_response *cache_lookup(const gs3_client *Client, const char *BucketName,
                                                     const char *Delimiter, const char *Prefix, const char *Marker,
                                                     uint32_t MaxKeys, cache_ticket_t *Ticket)
{
    std::lock_guard<std::mutex> lock(_cache_lock);
    Ticket->generation = cache_generation;
    Ticket->requested_at = std::chrono::steady_clock::now();
    bucket_result_cache_t *entry = &bucket_result_cache;
    if (entry->response == nullptr || !cache_entry_fresh())
        return nullptr;
    if (!_strings_match(entry->endpoint, gs3_str_value(Client->endpoint)) ||
        !_strings_match(entry->access_id, cache_client_access_id(Client)) ||
        !_strings_match(entry->bucket_name, BucketName) || !_strings_match(entry->delimiter, Delimiter) ||
        !_strings_match(entry->prefix, Prefix) || !_strings_match(entry->marker, Marker) ||
        entry->max_keys != MaxKeys)
        return nullptr;
    entry->readers++;
    cache_debug("Cache lookup (HIT)");
    return entry->response;
}

/* Empties the entry; a page still read leaves it for its readers to free. Lock held. */
static void cache_clear_locked(void)
{
    bucket_result_cache_t *entry = &bucket_result_cache;
    free(entry->endpoint);
    free(entry->access_id);
    free(entry->bucket_name);
    free(entry->delimiter);
    free(entry->prefix);
    free(entry->marker);
    if (entry->response != nullptr) {
        if (entry->readers == 0)
            gs3_list_bucket_result_response_free(entry->response);
        else
            departed_pages[entry->response] = entry->readers;
    }
    *entry = bucket_result_cache_t{};
}

static char *cache_copy(const char *String)
{
    return String ? strdup(String) : nullptr;
}

/* A page left out stays with its one reader, whose release frees it. */
static void cache_store(const gs3_client *Client, const char *BucketName, const char *Delimiter, const char *Prefix,
                        const char *Marker, uint32_t MaxKeys, gs3_list_bucket_result_response *Response,
                        const cache_ticket_t *Ticket)
{
    std::lock_guard<std::mutex> lock(_cache_lock);
    if (Ticket->generation != cache_generation)
        return;
    cache_clear_locked();
    bucket_result_cache_t *entry = &bucket_result_cache;
    entry->endpoint = cache_copy(gs3_str_value(Client->endpoint));
    entry->access_id = cache_copy(cache_client_access_id(Client));
    entry->bucket_name = cache_copy(BucketName);
    entry->delimiter = cache_copy(Delimiter);
    entry->prefix = cache_copy(Prefix);
    entry->marker = cache_copy(Marker);
    entry->max_keys = MaxKeys;
    entry->response = Response;
    entry->readers = 1;
    entry->fetched_at = Ticket->requested_at;
    cache_debug("Cache save (%zu bytes). Bucket=%s Delimiter=%s Prefix=%s Marker=%s Maxkeys=%u",
                sizeof_list_bucket_response(Response), BucketName ? BucketName : "(null)",
                Delimiter ? Delimiter : "(null)", Prefix ? Prefix : "(null)", Marker ? Marker : "(null)", MaxKeys);
}

static void cache_release(gs3_list_bucket_result_response *Response)
{
    std::lock_guard<std::mutex> lock(_cache_lock);
    if (Response == bucket_result_cache.response) {
        bucket_result_cache.readers--;
        cache_debug("Cache release (HIT)");
        return;
    }
    auto departed = departed_pages.find(Response);
    if (departed != departed_pages.end() && --departed->second > 0) {
        cache_debug("Cache release (MISS)");
        return;
    }
    if (departed != departed_pages.end())
        departed_pages.erase(departed);
    gs3_list_bucket_result_response_free(Response);
    cache_debug("Cache release (MISS)");
}

/* Called after every request that changes the namespace, so that no listing taken
 * before the change is served after it. */
static void cache_drop(void)
{
    std::lock_guard<std::mutex> lock(_cache_lock);
    cache_generation++;
    cache_clear_locked();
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
    gs3_list_bucket_result_response *cached =
        cache_lookup(Client, BucketName, Delimiter, Prefix, Marker, MaxKeys, &ticket);
    if (cached != nullptr) {
        *Response = cached;
        TRACE_EXITING();
        return TARVEX_SUCCESS;
    }

    *Response = nullptr;
    gs3_request *request = gs3_init_get_bucket_request(BucketName);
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
    if (result == TARVEX_SUCCESS)
        cache_store(Client, BucketName, Delimiter, Prefix, Marker, MaxKeys, *Response, &ticket);
    TRACE_EXITING();
    return result;
}

void tgs3_list_bucket_result_response_free(gs3_list_bucket_result_response *Response)
{
    TRACE_ENTERING();
    if (Response != nullptr)
        cache_release(Response);
    TRACE_EXITING();
}

tarvex_result_t tgs3_put_bucket(gs3_client *Client, const char *BucketName)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_put_bucket_request(BucketName);
    tarvex_result_t result = tgs3_finish(request, gs3_put_bucket_request(Client, request));
    cache_drop();
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_delete_bucket(gs3_client *Client, const char *BucketName)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_delete_bucket_granary_request(BucketName);
    gs3_request_set_force(request, True);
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
        result = tgs3_get_bucket(Client, BucketName, &page, "/", ObjectName, marker, 16);
        free(marker);
        marker = nullptr;
        if (result != TARVEX_SUCCESS) {
            tgs3_list_bucket_result_response_free(page);
            break;
        }
        const gs3_object *found = tgs3_find_on_page(page, ObjectName);
        if (found != nullptr) {
            *Object = tgs3_copy_object(found);
            tgs3_list_bucket_result_response_free(page);
            break;
        }
        bool more = page->next_marker != nullptr && page->next_marker->value != nullptr;
        if (more)
            marker = strdup(page->next_marker->value);
        tgs3_list_bucket_result_response_free(page);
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
    if (Answer == nullptr || Answer->job_id == nullptr || Answer->job_id->value == nullptr)
        return results_generic_error("tgs3", "tgs3_take_job_id", __LINE__,
                                 "The appliance's answer to a job request had no job id");
    char *copy = strndup(Answer->job_id->value, Answer->job_id->size);
    if (copy == nullptr)
        return results_system_error(errno, "malloc");
    *JobID = copy;
    return TARVEX_SUCCESS;
}

/* Sends a job creation request and hands out the new job's id. */
static tarvex_result_t tgs3_create_job(gs3_client *Client, gs3_request *Request, bool Put, char **JobID)
{
    gs3_master_object_list_response *answer = nullptr;
    gs3_error *error = Put ? gs3_put_bulk_job_granary_request(Client, Request, &answer)
                           : gs3_get_bulk_job_granary_request(Client, Request, &answer);
    tarvex_result_t result = tgs3_finish(Request, error);
    if (result == TARVEX_SUCCESS)
        result = tgs3_take_job_id(answer, JobID);
    gs3_master_object_list_response_free(answer);
    return result;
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
    if (!Put)
        gs3_request_set_chunk_client_processing_order_guarantee_gs3_job_chunk_client_processing_order_guarantee(
            request, GS3_JOB_CHUNK_CLIENT_PROCESSING_ORDER_GUARANTEE_IN_ORDER);
    tarvex_result_t result = tgs3_create_job(Client, request, Put, JobID);
    gs3_bulk_object_list_response_free(list);
    return result;
}

tarvex_result_t tgs3_init_bulk_put(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                   uint64_t Length, const char *JobName, char **JobID)
{
    TRACE_ENTERING();
    tarvex_result_t result = tgs3_init_bulk(Client, BucketName, ObjectName, 0, Length, JobName, true, JobID);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_init_bulk_get(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                   uint64_t Offset, uint64_t Length, const char *JobName, char **JobID)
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
    for (size_t c = 0; result == TARVEX_SUCCESS && c < chunks->num_objects; c++) {
        const gs3_objects_response *chunk = chunks->objects[c];
        for (size_t b = 0; result == TARVEX_SUCCESS && b < chunk->num_objects; b++)
            result = Visit(chunk->objects[b], Arg);
    }
    gs3_master_object_list_response_free(chunks);
    return result;
}

tarvex_result_t tgs3_put_object_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                        const char *ModTime, uint64_t Offset, uint64_t Length, const char *JobID,
                                        gs3_data_callback BufferCallout, void *BufferCalloutArg)
{
    TRACE_ENTERING();
    gs3_client_set_num_redirects(Client, 1);
    gs3_request *request = gs3_init_put_object_request(BucketName, ObjectName, Length);
    gs3_request_set_offset(request, Offset);
    if (JobID != nullptr)
        gs3_request_set_job(request, JobID);
    if (ModTime != nullptr)
        gs3_request_set_metadata(request, TarvexModTimeKey, ModTime);
    tarvex_result_t result =
        tgs3_finish(request, gs3_put_object_request(Client, request, BufferCalloutArg, BufferCallout));
    cache_drop();
    gs3_client_set_num_redirects(Client, 5);
    TRACE_EXITING();
    return result;
}

tarvex_result_t tgs3_get_object_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                        uint64_t Offset, uint64_t Length, const char *JobID,
                                        gs3_data_callback BufferCallout, void *BufferCalloutArg)
{
    TRACE_ENTERING();
    gs3_request *request = gs3_init_get_object_request(BucketName, ObjectName, Length);
    gs3_request_set_offset(request, Offset);
    if (JobID != nullptr)
        gs3_request_set_job(request, JobID);
    tarvex_result_t result =
        tgs3_finish(request, gs3_get_object_request(Client, request, BufferCalloutArg, BufferCallout));
    TRACE_EXITING();
    return result;
}

static bool tgs3_job_holds_object(const gs3_master_object_list_response *Job, const char *ObjectName)
{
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
    for (size_t i = 0; result == TARVEX_SUCCESS && jobs != nullptr && i < jobs->num_active_jobs; i++) {
        const char *id = gs3_str_value(jobs->active_jobs[i]->id);
        gs3_master_object_list_response *job = nullptr;
        result = tgs3_get_job(Client, id, &job);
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
        if (entry != nullptr && entry->num_values == 1 && gs3_str_value(entry->values[0]) != nullptr)
            *ModTime = (time_t)strtol(gs3_str_value(entry->values[0]), nullptr, 10);
        gs3_metadata_entry_free(entry);
    }
    gs3_head_object_response_free(head);
    TRACE_EXITING();
    return result;
}
