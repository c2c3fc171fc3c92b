/*
 * libgs3: the client library of the Granary appliance's GS3 interface, an S3
 * dialect with bulk jobs.
 *
 * A request is made with gs3_init_<name>_request, shaped with gs3_request_set_*
 * setters, sent with gs3_<name>_request(client, request, ...) and freed with
 * gs3_request_free. A send returns NULL on success or a gs3_error the caller
 * frees with gs3_error_free. A response written through an out-pointer belongs
 * to the caller, who frees it with the response's own _free function; the out-
 * pointer is left NULL when the request fails.
 *
 * The transport is chosen by the client's endpoint:
 *   "http://HOST:PORT[/PATH]" and "https://HOST:PORT[/PATH]" reach an appliance
 *     over HTTP with S3 version 2 signatures; a PATH is put before every
 *     resource; https verifies the appliance's certificate with the system's
 *     authorities, or with those of the PEM file that the environment variable
 *     GS3_CA_FILE names (in their place). The client's proxy, when set, is
 *     used for both.
 *   "mem://NAME" reaches a service living in this process under NAME, through
 *     the resolver a program installs with gs3::set_mem_resolver (gs3_mem.h).
 * Any other endpoint still makes a client, whose requests fail.
 *
 * Thread safety: any number of threads may send requests on one client at once.
 * The client's num_redirects may be written while requests run; write it with
 * gs3_client_set_num_redirects (or an atomic store), the library reads it
 * atomically. A request that needs a limit of its own sets it on the request
 * (gs3_request_set_max_redirects) and leaves the shared client alone.
 */
#ifndef GS3_H
#define GS3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define GS3_EXPORT __attribute__((visibility("default")))
#else
#define GS3_EXPORT
#endif

typedef enum { GS3_FALSE = 0, GS3_TRUE = 1 } gs3_bool;

/* ---- strings -------------------------------------------------------------- */

typedef struct gs3_str {
    char *value; /* NUL-terminated */
    size_t size; /* length in bytes, without the NUL */
} gs3_str;
/* The library's strings keep their text in the same allocation as the record:
   release them only with gs3_str_free, never by freeing `value` alone. */

/* New string copied from `value`; NULL for a NULL value. Freed with gs3_str_free. */
GS3_EXPORT gs3_str *gs3_str_init(const char *value);
/* Deep copy; NULL for NULL. */
GS3_EXPORT gs3_str *gs3_str_dup(const gs3_str *string);
/* Borrowed text; NULL for NULL. */
GS3_EXPORT const char *gs3_str_value(const gs3_str *string);
GS3_EXPORT size_t gs3_str_size(const gs3_str *string);
GS3_EXPORT void gs3_str_free(gs3_str *string);

/* ---- enumerations ------------------------------------------------------- */

typedef enum {
    GS3_ERROR_INVALID_XML = 0,
    GS3_ERROR_CURL_HANDLE = 1,
    GS3_ERROR_REQUEST_FAILED = 2,
    GS3_ERROR_MISSING_ARGS = 3,
    GS3_ERROR_BAD_STATUS_CODE = 4,
    GS3_ERROR_TOO_MANY_REDIRECTS = 5
} gs3_error_code;

typedef enum { GS3_ERROR = 0, GS3_WARN = 1, GS3_INFO = 2, GS3_DEBUG = 3, GS3_TRACE = 4 } gs3_log_lvl;

typedef enum {
    GS3_JOB_REQUEST_TYPE_PUT = 0,
    GS3_JOB_REQUEST_TYPE_GET = 1,
    GS3_JOB_REQUEST_TYPE_VERIFY = 2
} gs3_job_request_type;

typedef enum {
    GS3_JOB_CHUNK_CLIENT_PROCESSING_ORDER_GUARANTEE_NONE = 0,
    GS3_JOB_CHUNK_CLIENT_PROCESSING_ORDER_GUARANTEE_IN_ORDER = 1
} gs3_job_chunk_client_processing_order_guarantee;

typedef enum {
    GS3_JOB_STATUS_IN_PROGRESS = 0,
    GS3_JOB_STATUS_COMPLETED = 1,
    GS3_JOB_STATUS_CANCELED = 2
} gs3_job_status;

/* ---- errors --------------------------------------------------------------- */

/* The appliance's error reply, present when the appliance answered. */
typedef struct gs3_error_response {
    gs3_str *code;       /* "NoSuchKey" */
    int http_error_code; /* 404 */
    gs3_str *message;
    gs3_str *resource;
    uint64_t resource_id;
} gs3_error_response;

typedef struct gs3_error {
    gs3_error_code code;
    gs3_str *message;          /* the library's own description */
    gs3_error_response *error; /* NULL when the appliance did not answer */
} gs3_error;

GS3_EXPORT void gs3_error_free(gs3_error *error); /* NULL accepted */

/* ---- credentials and client -------------------------------------------- */

typedef struct gs3_creds {
    gs3_str *access_id;
    gs3_str *secret_key; /* never logged */
} gs3_creds;

typedef void (*gs3_log_callback)(const char *message, void *user_data);

typedef struct gs3_client {
    gs3_str *endpoint;
    gs3_str *proxy;
    uint64_t num_redirects; /* redirect limit; see the thread-safety note above */
    gs3_creds *creds;       /* borrowed: gs3_client_free does not free it */
    void *impl;             /* the library's private state */
} gs3_client;

/* Copies both strings; NULL when memory runs out or an argument is NULL. */
GS3_EXPORT gs3_creds *gs3_create_creds(const char *access_id, const char *secret_key);
/* Copies the endpoint and borrows `creds`; NULL when memory runs out or an
 * argument is NULL. An endpoint with an unknown scheme still makes a client: its
 * requests then fail with GS3_ERROR_REQUEST_FAILED. */
GS3_EXPORT gs3_client *gs3_create_client(const char *endpoint, gs3_creds *creds);
/* Messages of `level` and below go to `callback` on the requesting thread. */
GS3_EXPORT void gs3_client_register_logging(gs3_client *client, gs3_log_lvl level, gs3_log_callback callback,
                                            void *user_data);
GS3_EXPORT void gs3_client_set_num_redirects(gs3_client *client, uint64_t num_redirects);
/* Time limits of the client's requests over HTTP, in seconds; 0 turns a limit off.
 * A request fails with GS3_ERROR_REQUEST_FAILED when no byte moved either way
 * for `stall_seconds`, and a request without a data body (anything but an object
 * get or put) when it takes longer than `request_seconds` in all. New clients
 * have GS3_DEFAULT_STALL_TIMEOUT and GS3_DEFAULT_REQUEST_TIMEOUT. Requests that
 * start after the call use the new limits. */
GS3_EXPORT void gs3_client_set_timeouts(gs3_client *client, uint32_t stall_seconds, uint32_t request_seconds);

/* A process-wide observer of every request of every client, for monitoring: called
 * on the requesting thread once the request ended, with its kind ("get_object",
 * "put_bulk_job", ...), the appliance's HTTP status (0: no answer) and its time in
 * seconds. NULL removes it. The observer must not block. */
typedef void (*gs3_request_observer)(const char *kind, int status, double seconds);
GS3_EXPORT void gs3_set_request_observer(gs3_request_observer observer);
#define GS3_DEFAULT_STALL_TIMEOUT 60
#define GS3_DEFAULT_REQUEST_TIMEOUT 120
GS3_EXPORT void gs3_creds_free(gs3_creds *creds);    /* NULL accepted */
GS3_EXPORT void gs3_client_free(gs3_client *client); /* NULL accepted; leaves creds */

/* ---- metadata -------------------------------------------------------------- */

typedef struct gs3_metadata gs3_metadata; /* opaque: a key with one or more values */

typedef struct gs3_metadata_entry {
    gs3_str *name;
    gs3_str **values;
    size_t num_values;
} gs3_metadata_entry;

/* A copy of the entry `key`, or NULL when there is none; freed with gs3_metadata_entry_free. */
GS3_EXPORT gs3_metadata_entry *gs3_metadata_get_entry(const gs3_metadata *metadata, const char *key);
GS3_EXPORT void gs3_metadata_entry_free(gs3_metadata_entry *entry); /* NULL accepted */
/* Number of keys; NULL counts 0. */
GS3_EXPORT size_t gs3_metadata_size(const gs3_metadata *metadata);

/* ---- responses ------------------------------------------------------------ */

typedef struct gs3_user_response {
    gs3_str *display_name;
    gs3_str *id;
} gs3_user_response;

typedef struct gs3_bucket_details_response {
    gs3_str *creation_date; /* ISO 8601 UTC with milliseconds */
    gs3_str *name;
} gs3_bucket_details_response;

typedef struct gs3_list_all_my_buckets_result_response {
    gs3_bucket_details_response **buckets;
    size_t num_buckets;
    gs3_user_response *owner;
} gs3_list_all_my_buckets_result_response;

typedef struct gs3_contents_response {
    gs3_str *e_tag; /* without quotes */
    gs3_bool is_latest;
    gs3_str *key;
    gs3_str *last_modified;
    gs3_user_response *owner;
    uint64_t size;
    gs3_str *storage_class;
    gs3_str *version_id;
} gs3_contents_response;

typedef struct gs3_list_bucket_result_response {
    gs3_str **common_prefixes;
    size_t num_common_prefixes;
    gs3_str *creation_date;
    gs3_str *delimiter;
    gs3_str *marker;
    int max_keys;
    gs3_str *name;
    gs3_str *next_marker;
    gs3_contents_response **objects;
    size_t num_objects;
    gs3_str *prefix;
    gs3_bool truncated;
    gs3_contents_response **versioned_objects;
    size_t num_versioned_objects;
} gs3_list_bucket_result_response;

typedef struct gs3_head_object_response {
    uint64_t content_length;
    gs3_str *e_tag;
    gs3_str *last_modified;
    gs3_metadata *metadata;
} gs3_head_object_response;

typedef struct gs3_physical_placement_response {
    gs3_str **pools;
    size_t num_pools;
    gs3_str **tapes;
    size_t num_tapes;
} gs3_physical_placement_response;

/* One blob: a byte range of one object. */
typedef struct gs3_bulk_object_response {
    gs3_str *bucket;
    gs3_str *id;
    gs3_bool in_cache;
    gs3_bool latest;
    uint64_t length;
    gs3_str *name;
    uint64_t offset;
    gs3_physical_placement_response *physical_placement;
    gs3_str *version_id;
} gs3_bulk_object_response;

typedef struct gs3_paging {
    int64_t total_result_count;
    int64_t page_truncated;
} gs3_paging;

/* The objects of a bulk job request; every pointer in it is owned by the list. */
typedef struct gs3_bulk_object_list_response {
    gs3_bulk_object_response **objects;
    size_t num_objects;
    gs3_paging *paging;
} gs3_bulk_object_list_response;

/* One chunk of a job: blobs that become ready together. */
typedef struct gs3_objects_response {
    gs3_str *chunk_id;
    uint32_t chunk_number;
    gs3_str *node_id;
    gs3_bulk_object_response **objects;
    size_t num_objects;
} gs3_objects_response;

typedef struct gs3_master_object_list_response {
    gs3_bool aggregating;
    gs3_str *bucket_name;
    uint64_t cached_size_in_bytes;
    gs3_job_chunk_client_processing_order_guarantee chunk_client_processing_order_guarantee;
    uint64_t completed_size_in_bytes;
    gs3_str *job_id;
    gs3_str *name;
    gs3_objects_response **objects; /* chunks */
    size_t num_objects;
    uint64_t original_size_in_bytes;
    gs3_job_request_type request_type;
    gs3_str *start_date;
    gs3_job_status status;
    gs3_str *user_id;
    gs3_str *user_name;
} gs3_master_object_list_response;

typedef struct gs3_active_job_response {
    gs3_bool aggregating;
    gs3_str *bucket_id;
    uint64_t cached_size_in_bytes;
    gs3_job_chunk_client_processing_order_guarantee chunk_client_processing_order_guarantee;
    uint64_t completed_size_in_bytes;
    gs3_str *created_at;
    gs3_str *id;
    gs3_str *name;
    uint64_t original_size_in_bytes;
    gs3_job_request_type request_type;
    gs3_job_status status;
    gs3_str *user_id;
} gs3_active_job_response;

typedef struct gs3_active_job_list_response {
    gs3_active_job_response **active_jobs;
    size_t num_active_jobs;
} gs3_active_job_list_response;

/* All frees accept NULL. */
GS3_EXPORT void gs3_list_all_my_buckets_result_response_free(gs3_list_all_my_buckets_result_response *response);
GS3_EXPORT void gs3_list_bucket_result_response_free(gs3_list_bucket_result_response *response);
GS3_EXPORT void gs3_head_object_response_free(gs3_head_object_response *response);
GS3_EXPORT void gs3_bulk_object_list_response_free(gs3_bulk_object_list_response *response);
GS3_EXPORT void gs3_master_object_list_response_free(gs3_master_object_list_response *response);
GS3_EXPORT void gs3_active_job_list_response_free(gs3_active_job_list_response *response);

/* ---- requests --------------------------------------------------------------- */

typedef struct gs3_request gs3_request; /* opaque */

/* Data callbacks, called on the requesting thread inside the send, with libcurl's
 * conventions. A put pulls its body through a read callback that returns the
 * bytes placed (0 ends the body, GS3_READFUNC_ABORT aborts); a get pushes the
 * body through a write callback that returns the bytes taken (any other value
 * aborts). Pieces are at most GS3_MAX_CALLBACK_PIECE bytes. Over HTTP a write
 * callback gets libcurl's receive buffer itself: it may write into the buffer,
 * which is only valid during the call. */
typedef size_t (*gs3_data_callback)(void *buffer, size_t size, size_t nmemb, void *user_data);
#define GS3_READFUNC_ABORT ((size_t)0x10000000)
#define GS3_MAX_CALLBACK_PIECE ((size_t)524288)

/* Where a get's next body bytes would go in the caller's own memory: returns
 * that memory and sets *capacity (at least 1), or returns NULL to have them
 * delivered as usual. `user_data` is the get's. A get whose request has a
 * landing callback may read body bytes straight into that memory and then pass
 * that very memory to its write callback, which takes them where they lie; the
 * library writes there only between the two calls, and may also never ask. */
typedef void *(*gs3_landing_callback)(void *user_data, size_t *capacity);

/* Where a put's next body bytes lie in the caller's own memory: returns that
 * memory and sets *length (at least 1), or returns NULL to have them pulled
 * through the read callback as usual. `user_data` is the put's. A put whose
 * request has a source callback may send body bytes straight from that memory
 * and then pass that very memory, with the count sent, to its read callback,
 * which takes them as placed where they lie; the library reads there only
 * between the two calls, and may also never ask. */
typedef const void *(*gs3_source_callback)(void *user_data, size_t *length);

/* Every init copies its strings; the bulk object lists are copied too. NULL is
 * returned only when memory runs out. */
GS3_EXPORT gs3_request *gs3_init_get_service_request(void);
GS3_EXPORT gs3_request *gs3_init_get_bucket_request(const char *bucket_name);
GS3_EXPORT gs3_request *gs3_init_put_bucket_request(const char *bucket_name);
GS3_EXPORT gs3_request *gs3_init_head_object_request(const char *bucket_name, const char *object_name);
GS3_EXPORT gs3_request *gs3_init_get_object_request(const char *bucket_name, const char *object_name, uint64_t length);
GS3_EXPORT gs3_request *gs3_init_put_object_request(const char *bucket_name, const char *object_name, uint64_t length);
GS3_EXPORT gs3_request *gs3_init_delete_object_request(const char *bucket_name, const char *object_name);
GS3_EXPORT gs3_request *gs3_init_delete_bucket_granary_request(const char *bucket_name);
/* Note the order: the folder first, then the bucket. */
GS3_EXPORT gs3_request *gs3_init_delete_folder_recursively_granary_request(const char *folder, const char *bucket_name);
GS3_EXPORT gs3_request *gs3_init_put_bulk_job_granary_request(const char *bucket_name,
                                                              const gs3_bulk_object_list_response *objects);
GS3_EXPORT gs3_request *gs3_init_get_bulk_job_granary_request(const char *bucket_name,
                                                              const gs3_bulk_object_list_response *objects);
GS3_EXPORT gs3_request *gs3_init_get_job_chunks_ready_for_client_processing_granary_request(const char *job_id);
GS3_EXPORT gs3_request *gs3_init_get_active_jobs_granary_request(void);
GS3_EXPORT gs3_request *gs3_init_get_job_granary_request(const char *job_id);
GS3_EXPORT gs3_request *gs3_init_cancel_job_granary_request(const char *job_id);

GS3_EXPORT void gs3_request_set_bucket_id(gs3_request *request, const char *bucket_id);
GS3_EXPORT void gs3_request_set_delimiter(gs3_request *request, const char *delimiter);
GS3_EXPORT void gs3_request_set_prefix(gs3_request *request, const char *prefix);
GS3_EXPORT void gs3_request_set_marker(gs3_request *request, const char *marker);
GS3_EXPORT void gs3_request_set_max_keys(gs3_request *request, uint32_t max_keys);
GS3_EXPORT void gs3_request_set_force(gs3_request *request, gs3_bool force);
GS3_EXPORT void gs3_request_set_job(gs3_request *request, const char *job_id);
GS3_EXPORT void gs3_request_set_name(gs3_request *request, const char *name);
GS3_EXPORT void gs3_request_set_offset(gs3_request *request, uint64_t offset);
/* For a get: where its body may land without a copy (gs3_landing_callback). */
GS3_EXPORT void gs3_request_set_landing(gs3_request *request, gs3_landing_callback landing);
/* For a put: where its body lies, to be sent without a copy (gs3_source_callback). */
GS3_EXPORT void gs3_request_set_source(gs3_request *request, gs3_source_callback source);
/* The redirect limit of this request alone, in place of the client's num_redirects. */
GS3_EXPORT void gs3_request_set_max_redirects(gs3_request *request, uint64_t max_redirects);
/* Adds `value` to the entry `key` (an entry may hold several values). */
GS3_EXPORT void gs3_request_set_metadata(gs3_request *request, const char *key, const char *value);
GS3_EXPORT void gs3_request_set_request_type_gs3_job_request_type(gs3_request *request,
                                                                  gs3_job_request_type request_type);
GS3_EXPORT void gs3_request_set_chunk_client_processing_order_guarantee_gs3_job_chunk_client_processing_order_guarantee(
    gs3_request *request, gs3_job_chunk_client_processing_order_guarantee order);

GS3_EXPORT void gs3_request_free(gs3_request *request); /* NULL accepted */

/* ---- sends ---------------------------------------------------------------- */

GS3_EXPORT gs3_error *gs3_get_service_request(const gs3_client *client, const gs3_request *request,
                                              gs3_list_all_my_buckets_result_response **response);
GS3_EXPORT gs3_error *gs3_get_bucket_request(const gs3_client *client, const gs3_request *request,
                                             gs3_list_bucket_result_response **response);
GS3_EXPORT gs3_error *gs3_put_bucket_request(const gs3_client *client, const gs3_request *request);
GS3_EXPORT gs3_error *gs3_head_object_request(const gs3_client *client, const gs3_request *request,
                                              gs3_head_object_response **response);
GS3_EXPORT gs3_error *gs3_get_object_request(const gs3_client *client, const gs3_request *request, void *user_data,
                                             gs3_data_callback callback);
/* A put of length 0 may pass a NULL callback: the body is empty. */
GS3_EXPORT gs3_error *gs3_put_object_request(const gs3_client *client, const gs3_request *request, void *user_data,
                                             gs3_data_callback callback);
GS3_EXPORT gs3_error *gs3_delete_object_request(const gs3_client *client, const gs3_request *request);
GS3_EXPORT gs3_error *gs3_delete_bucket_granary_request(const gs3_client *client, const gs3_request *request);
GS3_EXPORT gs3_error *gs3_delete_folder_recursively_granary_request(const gs3_client *client,
                                                                    const gs3_request *request);
GS3_EXPORT gs3_error *gs3_put_bulk_job_granary_request(const gs3_client *client, const gs3_request *request,
                                                       gs3_master_object_list_response **response);
GS3_EXPORT gs3_error *gs3_get_bulk_job_granary_request(const gs3_client *client, const gs3_request *request,
                                                       gs3_master_object_list_response **response);
GS3_EXPORT gs3_error *gs3_get_job_chunks_ready_for_client_processing_granary_request(
    const gs3_client *client, const gs3_request *request, gs3_master_object_list_response **response);
GS3_EXPORT gs3_error *gs3_get_active_jobs_granary_request(const gs3_client *client, const gs3_request *request,
                                                          gs3_active_job_list_response **response);
GS3_EXPORT gs3_error *gs3_get_job_granary_request(const gs3_client *client, const gs3_request *request,
                                                  gs3_master_object_list_response **response);
GS3_EXPORT gs3_error *gs3_cancel_job_granary_request(const gs3_client *client, const gs3_request *request);

#ifdef __cplusplus
}
#endif

#endif /* GS3_H */
