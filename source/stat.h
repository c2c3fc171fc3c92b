/*
 * Stat and directory listing: "/" lists the user's buckets, a bucket or folder
 * its objects (files) and common prefixes (folders), page by page.
 */
#ifndef GRANARY_STAT_H
#define GRANARY_STAT_H

#include <time.h>

#include "gs3.h"
#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STAT_BATCH_SIZE 1000
#define STAT_TYPE_DIRECTORY 0x4000
#define STAT_TYPE_FILE 0x8000

/* A listing carried from one call of stat_entries to the next; owns everything in it. */
typedef struct stat_state_s {
    gs3_list_all_my_buckets_result_response *_service_response;
    gs3_list_bucket_result_response *_bucket_response; /* from tgs3_get_bucket */
    char *_bucket_name;
    char *_object_name; /* gains a trailing "/" once known to be a folder */
    char *_marker;
    int _index;
    int _complete;
} stat_state_t;

/* The interface table's stat function: the listing in batches of STAT_BATCH_SIZE,
 * each full batch a partial reply and the last one the final reply. */
void dsi_stat(tarvex_gfs_operation_t Operation, tarvex_gfs_stat_info_t *StatInfo, void *Arg);

/* Fills up to MaxEntries records of GFSStatArray (the caller releases the *CountOut
 * filled, also after a failure) and advances State; call again until it fails or
 * the state is complete. */
tarvex_result_t stat_entries(gs3_client *Client, const char *Path, int FileOnly, int MaxEntries,
                             tarvex_gfs_stat_t *GFSStatArray, int *CountOut, stat_state_t *State);
/* The file-only stat of one path; on success the caller releases *GFSStat with stat_destroy. */
tarvex_result_t stat_entry(gs3_client *Client, const char *Path, tarvex_gfs_stat_t *GFSStat);

void stat_init_state(stat_state_t *State);
int stat_is_complete(const stat_state_t *State);
void stat_destroy_state(stat_state_t *State);

/* Fills one record; its name is a copy owned by the record. */
tarvex_result_t stat_populate(const char *Name, int Type, int LinkCount, uint64_t Size, time_t ModTime,
                              tarvex_gfs_stat_t *GFSStat);
void stat_destroy(tarvex_gfs_stat_t *GFSStat);
void stat_destroy_array(tarvex_gfs_stat_t *GFSStatArray, int Count);

/* Reads an ISO 8601 UTC time ("2026-12-12T15:24:06.000Z"); the fraction and zone are not examined. */
tarvex_result_t convert_time_stamp(const char *TimeStamp, time_t *ModTime);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_STAT_H */
