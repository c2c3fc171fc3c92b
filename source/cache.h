/*
 * The bucket listing cache: the last listing page fetched, shared read-only by
 * every caller of the process that asks for the same page of the same appliance
 * with the same access ID, for a few seconds. Every change of the namespace made
 * through the gateway empties it.
 */
#ifndef GRANARY_CACHE_H
#define GRANARY_CACHE_H

#include <stdint.h>

#include "gs3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long a cached page is served after its request went out, so that changes
 * made through other processes show up. */
#define CACHE_TTL_SECONDS 3

/* What a miss knew when its request went out: a page fetched across a change of
 * the namespace is not cached, and a page ages from its request. */
typedef struct cache_ticket_s {
    uint64_t generation;
    int64_t requested_at; /* steady clock, nanoseconds */
} cache_ticket_t;

/* The cached page for this request, counted as read until cache_release, or
 * NULL; either way *Ticket is filled for a cache_store after the fetch. */
gs3_list_bucket_result_response *cache_lookup(const gs3_client *Client, const char *BucketName, const char *Delimiter,
                                              const char *Prefix, const char *Marker, uint32_t MaxKeys,
                                              cache_ticket_t *Ticket);
/* Offers a fetched page, whose one reader is the caller. A page left out (the
 * namespace changed since the ticket) stays with its reader, whose release
 * frees it. */
void cache_store(const gs3_client *Client, const char *BucketName, const char *Delimiter, const char *Prefix,
                 const char *Marker, uint32_t MaxKeys, gs3_list_bucket_result_response *Response,
                 const cache_ticket_t *Ticket);
/* Ends one reader's use of a page; the last reader of a page no longer cached frees it. */
void cache_release(gs3_list_bucket_result_response *Response);
/* Called after every request that changes the namespace, so that no listing taken
 * before the change is served after it. */
void cache_drop(void);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_CACHE_H */
