/*
 * Keeps the last listing page fetched, together with the request that produced it, and hands it to
 * callers that repeat that request within CACHE_TTL_SECONDS. cache_lookup always fills a ticket
 * with the current generation and time; on a hit it counts the caller as a reader. On a miss the
 * caller fetches the page and passes it with the ticket to cache_store, which keeps the page only
 * if cache_drop has not bumped the generation since the ticket was filled. Each reader ends with
 * cache_release, and a page replaced or dropped while still read waits in departed_pages until its
 * last release frees it. _cache_lock guards all of this state.
 */
#include "cache.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <unordered_map>

#include "thread_safety.h"
#include "trace.h"

/*
 * One page, the last one fetched, with the identity of its request. A page that
 * leaves the cache while callers still read it moves to `departed_pages` with
 * its count of readers, and the last of them frees it.
 */
typedef struct {
    // The six strings and max_keys are the request identity that cache_store copies and
    // cache_lookup compares; any of the strings may be NULL.
    char *endpoint; /* identity of the client that fetched the page */
    char *access_id;
    char *bucket_name;
    char *delimiter;
    char *prefix;
    char *marker;
    uint32_t max_keys;
    gs3_list_bucket_result_response *response;
    // Callers holding the page; cache_store starts it at 1 for the caller that fetched it.
    int readers;
    int64_t fetched_at; /* when its request went out, steady clock nanoseconds */
} bucket_result_cache_t;

/* Taken before the trace stream lock. */
static tarvex::Mutex _cache_lock;
// Zero-initialised as a static, so the cache is empty (response NULL) until the first cache_store.
static bucket_result_cache_t bucket_result_cache GUARDED_BY(_cache_lock);
/* Pages that left the cache while read, with their remaining readers. */
static std::unordered_map<gs3_list_bucket_result_response *, int> departed_pages GUARDED_BY(_cache_lock);
/* Counts the changes of the namespace made through the gateway. */
static uint64_t cache_generation GUARDED_BY(_cache_lock);

// These size functions only feed the byte count in cache_store's debug message; a NULL string
// counts 0, and a string of size 10 counts sizeof(gs3_str) + 10.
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

// Sums the page struct, each common prefix, the page's own strings and every entry of both object
// arrays, owners included.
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
// It is called with _cache_lock held, which is why that lock must come before the trace stream
// lock; if the allocation fails, the message is dropped.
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

// Two NULLs match, but NULL never matches a string, not even an empty one.
static bool _strings_match(const char *s1, const char *s2)
{
    if (s1 == s2)
        return true;
    if (s1 == nullptr || s2 == nullptr)
        return false;
    return strcmp(s1, s2) == 0;
}

// A client without credentials yields NULL, so it only matches an entry stored from another client
// without credentials.
static const char *cache_client_access_id(const gs3_client *Client)
{
    return Client->creds ? gs3_str_value(Client->creds->access_id) : nullptr;
}

// A steady clock, so a change to the wall clock cannot make a page younger or older.
static int64_t cache_now(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Age counts from the ticket's requested_at, not from the store; a request sent at t=0 whose page
// is stored at t=2s is served only until t=3s, and at exactly 3s it is stale.
static bool cache_entry_fresh(void) REQUIRES(_cache_lock)
{
    return cache_now() - bucket_result_cache.fetched_at <
           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(CACHE_TTL_SECONDS)).count();
}

gs3_list_bucket_result_response *cache_lookup(const gs3_client *Client, const char *BucketName, const char *Delimiter,
                                              const char *Prefix, const char *Marker, uint32_t MaxKeys,
                                              cache_ticket_t *Ticket)
{
    // The ticket is filled before any early return, so every miss carries one to cache_store.
    tarvex::MutexLock lock(_cache_lock);
    Ticket->generation = cache_generation;
    Ticket->requested_at = cache_now();
    bucket_result_cache_t *entry = &bucket_result_cache;
    // A stale entry is not cleared here; it stays until the next store or drop.
    if (entry->response == nullptr || !cache_entry_fresh())
        return nullptr;
    if (!_strings_match(entry->endpoint, gs3_str_value(Client->endpoint)) ||
        !_strings_match(entry->access_id, cache_client_access_id(Client)) ||
        !_strings_match(entry->bucket_name, BucketName) || !_strings_match(entry->delimiter, Delimiter) ||
        !_strings_match(entry->prefix, Prefix) || !_strings_match(entry->marker, Marker) || entry->max_keys != MaxKeys)
        return nullptr;
    // The reader is counted under the lock, so cache_clear_locked cannot free the page while this
    // caller uses it.
    entry->readers++;
    cache_debug("Cache lookup (HIT)");
    return entry->response;
}

/* Empties the entry; a page still read leaves it for its readers to free. */
static void cache_clear_locked(void) REQUIRES(_cache_lock)
{
    bucket_result_cache_t *entry = &bucket_result_cache;
    free(entry->endpoint);
    free(entry->access_id);
    free(entry->bucket_name);
    free(entry->delimiter);
    free(entry->prefix);
    free(entry->marker);
    // An unread page is freed now; a page still read moves to departed_pages with its reader
    // count.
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

void cache_store(const gs3_client *Client, const char *BucketName, const char *Delimiter, const char *Prefix,
                 const char *Marker, uint32_t MaxKeys, gs3_list_bucket_result_response *Response,
                 const cache_ticket_t *Ticket)
{
    tarvex::MutexLock lock(_cache_lock);
    // A drop ran between lookup and store, so the page may predate the change; it is not stored,
    // and the caller's release frees it.
    if (Ticket->generation != cache_generation)
        return;
    // The previous page is replaced; if it is still being read, it is parked in departed_pages.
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

void cache_release(gs3_list_bucket_result_response *Response)
{
    tarvex::MutexLock lock(_cache_lock);
    // For the current page only the count falls; the page stays cached even at zero readers.
    if (Response == bucket_result_cache.response) {
        bucket_result_cache.readers--;
        cache_debug("Cache release (HIT)");
        return;
    }
    auto departed = departed_pages.find(Response);
    // Example: a departed page with 2 readers loses one on the first release, and the second
    // release goes on to free it.
    if (departed != departed_pages.end() && --departed->second > 0) {
        cache_debug("Cache release (MISS)");
        return;
    }
    // Reached by the last reader of a departed page, or by a page that cache_store never kept.
    if (departed != departed_pages.end())
        departed_pages.erase(departed);
    gs3_list_bucket_result_response_free(Response);
    cache_debug("Cache release (MISS)");
}

void cache_drop(void)
{
    tarvex::MutexLock lock(_cache_lock);
    // The bump makes every ticket filled before now fail in cache_store, so no page fetched before
    // the change gets cached.
    cache_generation++;
    cache_clear_locked();
}
