/*
 * The GS3 gateway: the one place that builds and sends GS3 requests. Every
 * operation traces its entry and exit, sends one request (the object lookup a
 * short series), and hands back the GS3 failure translated into a server result.
 *
 * Names passed in are borrowed for the call. What is handed out belongs to the
 * caller, to be freed as each declaration says.
 */
#ifndef GRANARY_TGS3_H
#define GRANARY_TGS3_H

#include <time.h>

#include "gs3.h"
#include "tarvex_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One listing record. */
typedef gs3_contents_response gs3_object;

/* The metadata entry that carries a file's modification time. */
extern const char *const TarvexModTimeKey;

/* *Response (NULL beforehand) gets the caller's buckets; the caller frees it with
 * gs3_list_all_my_buckets_result_response_free, also after a failure. */
tarvex_result_t tgs3_get_service(gs3_client *Client, gs3_list_all_my_buckets_result_response **Response);

/* One listing page, possibly shared with the listing cache: give it back only with
 * tgs3_list_bucket_result_response_free. NULL Delimiter, Prefix or Marker and a
 * MaxKeys of 0 are not sent. */
tarvex_result_t tgs3_get_bucket(gs3_client *Client, const char *BucketName, gs3_list_bucket_result_response **Response,
                                const char *Delimiter, const char *Prefix, const char *Marker, uint32_t MaxKeys);
void tgs3_list_bucket_result_response_free(gs3_list_bucket_result_response *Response);

tarvex_result_t tgs3_put_bucket(gs3_client *Client, const char *BucketName);
/* A forced delete: the bucket goes with everything in it. */
tarvex_result_t tgs3_delete_bucket(gs3_client *Client, const char *BucketName);
/* Removes every object whose key begins with Folder and "/". */
tarvex_result_t tgs3_delete_folder(gs3_client *Client, const char *Bucket, const char *Folder);
tarvex_result_t tgs3_delete_object(gs3_client *Client, const char *BucketName, const char *ObjectName);

/* *Object gets a copy of the object's listing record (free with tgs3_free_object),
 * or NULL when there is no such object. */
tarvex_result_t tgs3_get_object(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                gs3_object **Object);
/* A deep copy the caller frees with tgs3_free_object; NULL when memory runs out. */
gs3_object *tgs3_copy_object(const gs3_object *SourceObject);
void tgs3_free_object(gs3_object *Object);

/* *Response (NULL beforehand) is freed by the caller with gs3_active_job_list_response_free. */
tarvex_result_t tgs3_get_active_jobs(gs3_client *Client, const char *BucketName, const char *JobName,
                                     gs3_job_request_type RequestType, gs3_active_job_list_response **Response);
/* *Response is set to NULL first; freed with gs3_master_object_list_response_free. */
tarvex_result_t tgs3_get_job(gs3_client *Client, const char *JobID, gs3_master_object_list_response **Response);
tarvex_result_t tgs3_cancel_job(gs3_client *Client, const char *JobID);

/* The job id of a job creation's answer: a malloc'd copy in *JobID, which is
 * untouched on failure (an answer without an id, or no memory). */
tarvex_result_t tgs3_take_job_id(const gs3_master_object_list_response *Answer, char **JobID);
/* On success *JobID is a malloc'd job id the caller frees; untouched on failure. */
tarvex_result_t tgs3_init_bulk_put(gs3_client *Client, const char *BucketName, const char *ObjectName, uint64_t Length,
                                   const char *JobName, char **JobID);
/* On success *JobID is a malloc'd job id the caller frees; untouched on failure. */
tarvex_result_t tgs3_init_bulk_get(gs3_client *Client, const char *BucketName, const char *ObjectName, uint64_t Offset,
                                   uint64_t Length, const char *JobName, char **JobID);
/* *MasterObjectList is set to NULL first; freed with gs3_master_object_list_response_free. */
tarvex_result_t tgs3_get_ready_chunks(gs3_client *Client, const char *JobID,
                                      gs3_master_object_list_response **MasterObjectList);
/* Called for every blob of a ready-chunk list, chunk by chunk in list order; a
 * failure ends the walk. */
typedef tarvex_result_t (*tgs3_blob_visitor)(const gs3_bulk_object_response *Blob, void *Arg);
/* Fetches the job's ready chunks and walks their blobs with Visit. */
tarvex_result_t tgs3_visit_ready_blobs(gs3_client *Client, const char *JobID, tgs3_blob_visitor Visit, void *Arg);
/* Sends Length bytes pulled through BufferCallout (NULL when Length is 0). */
tarvex_result_t tgs3_put_object_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                        const char *ModTime, uint64_t Offset, uint64_t Length, const char *JobID,
                                        gs3_data_callback BufferCallout, void *BufferCalloutArg);
/* The same, with Source (gs3_source_callback, given BufferCalloutArg) saying
 * where the bytes lie before BufferCallout takes them as sent. */
tarvex_result_t tgs3_put_object_source_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                               const char *ModTime, uint64_t Offset, uint64_t Length, const char *JobID,
                                               gs3_source_callback Source, gs3_data_callback BufferCallout,
                                               void *BufferCalloutArg);
/* Receives the bytes through BufferCallout. */
tarvex_result_t tgs3_get_object_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                        uint64_t Offset, uint64_t Length, const char *JobID,
                                        gs3_data_callback BufferCallout, void *BufferCalloutArg);
/* The same, with Landing (gs3_landing_callback, given BufferCalloutArg) saying
 * where the bytes may land before BufferCallout takes them. */
tarvex_result_t tgs3_get_object_landing_for_job(gs3_client *Client, const char *BucketName, const char *ObjectName,
                                                uint64_t Offset, uint64_t Length, const char *JobID,
                                                gs3_landing_callback Landing, gs3_data_callback BufferCallout,
                                                void *BufferCalloutArg);
/* *JobID is NULL, or a malloc'd id (the caller frees it) of the first active job of
 * that name and type that holds the object. */
tarvex_result_t tgs3_find_job(gs3_client *Client, const char *BucketName, const char *ObjectName, const char *JobName,
                              gs3_job_request_type RequestType, char **JobID);
/* *ModTime is the stored modification time, or 0 when none is stored. */
tarvex_result_t tgs3_get_modtime(gs3_client *Client, const char *BucketName, const char *ObjectName, time_t *ModTime);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_TGS3_H */
