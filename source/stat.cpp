/*
 * Builds the stat records that the GridFTP server shows for paths on the GS3 service. The root
 * lists the buckets, a bucket path names a bucket, and a path inside a bucket is an object or a
 * folder: the keys that share its prefix, with "/" as delimiter. stat_entries splits the path and
 * dispatches to one of these, filling at most MaxEntries records per call. A stat_state_t carries
 * the service listing, the current bucket page, the next marker, a position and a completion flag
 * between calls, so a long listing comes out in batches. dsi_stat drives that loop for the server,
 * and stat_entry asks for a single record about the path itself.
 */
#include "stat.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "path.h"
#include "results.h"
#include "tgs3.h"

// Given as the size of every directory entry.
enum { STAT_DIRECTORY_SIZE = 1024 };
// Every record gets this same inode number.
static const unsigned int STAT_INODE = 0xDEADBEEF;

#define stat_error(Func, Message) results_generic_error("stat", (Func), __LINE__, (Message))

/* ---- records ---------------------------------------------------------------- */

tarvex_result_t stat_populate(const char *Name, int Type, int LinkCount, uint64_t Size, time_t ModTime,
                              tarvex_gfs_stat_t *GFSStat)
{
    // Zeroing leaves symlink_target null, so stat_destroy can free both strings of any populated
    // record.
    memset(GFSStat, 0, sizeof(*GFSStat));
    // Owner read, write and execute on top of the type bits passed in.
    GFSStat->mode = Type | 0700;
    GFSStat->nlink = LinkCount;
    GFSStat->name = tarvex_libc_strdup(Name);
    GFSStat->size = (tarvex_off_t)Size;
    GFSStat->atime = ModTime;
    GFSStat->ctime = ModTime;
    GFSStat->mtime = ModTime;
    GFSStat->ino = STAT_INODE;
    return TARVEX_SUCCESS;
}

void stat_destroy(tarvex_gfs_stat_t *GFSStat)
{
    if (GFSStat == nullptr)
        return;
    free(GFSStat->symlink_target);
    free(GFSStat->name);
    // Nulling the pointers makes a second destroy of the same record harmless.
    GFSStat->symlink_target = nullptr;
    GFSStat->name = nullptr;
}

void stat_destroy_array(tarvex_gfs_stat_t *GFSStatArray, int Count)
{
    for (int i = 0; i < Count; i++)
        stat_destroy(&GFSStatArray[i]);
}

/* Places one entry at the end of the batch. */
static void stat_place(tarvex_gfs_stat_t *GFSStatArray, int *CountOut, const char *Name, int Type, int LinkCount,
                       uint64_t Size, time_t ModTime)
{
    // The caller keeps *CountOut below the array's capacity.
    stat_populate(Name, Type, LinkCount, Size, ModTime, &GFSStatArray[*CountOut]);
    (*CountOut)++;
}

/* ---- state ------------------------------------------------------------------ */

void stat_init_state(stat_state_t *State)
{
    // All zero is the starting state: no path split yet, no responses, position 0, no marker and
    // not complete.
    memset(State, 0, sizeof(*State));
}

int stat_is_complete(const stat_state_t *State)
{
    return State->_complete;
}

static void stat_release_page(stat_state_t *State)
{
    tgs3_list_bucket_result_response_free(State->_bucket_response);
    State->_bucket_response = nullptr;
}

void stat_destroy_state(stat_state_t *State)
{
    gs3_list_all_my_buckets_result_response_free(State->_service_response);
    stat_release_page(State);
    free(State->_bucket_name);
    free(State->_object_name);
    free(State->_marker);
    // Resetting to zero lets the state be used again and keeps a repeated destroy from freeing
    // twice.
    stat_init_state(State);
}

/* ---- times ------------------------------------------------------------------ */

tarvex_result_t convert_time_stamp(const char *TimeStamp, time_t *ModTime)
{
    struct tm broken_down;
    memset(&broken_down, 0, sizeof(broken_down));
    *ModTime = 0;
    // The trailing dot is matched literally, and whatever follows it is left unread. On failure
    // *ModTime stays 0.
    if (strptime(TimeStamp, "%Y-%m-%dT%H:%M:%S.", &broken_down) == nullptr)
        return stat_error("convert_time_stamp", "Invalid time string");
    /* The appliance writes UTC. */
    *ModTime = timegm(&broken_down);
    return TARVEX_SUCCESS;
}

/* ---- the root ------------------------------------------------------------------ */

static tarvex_result_t stat_root(int FileOnly, int MaxEntries, tarvex_gfs_stat_t *Array, int *CountOut,
                                 stat_state_t *State)
{
    const gs3_list_all_my_buckets_result_response *service = State->_service_response;
    int buckets = (int)service->num_buckets;
    // A stat of the root itself gives one "/" entry, with the bucket count plus 2 as its link
    // count.
    if (FileOnly) {
        stat_place(Array, CountOut, "/", STAT_TYPE_DIRECTORY, buckets + 2, STAT_DIRECTORY_SIZE, -1);
        State->_complete = 1;
        return TARVEX_SUCCESS;
    }
    // _index is a position across calls: 0 is ".", 1 is "..", and from 2 on it is bucket _index -
    // 2. Example with 3 buckets and MaxEntries 2: the first call places "." and ".." and returns
    // at 2. The second call places buckets 0 and 1. The third places bucket 2, reaches 5 and sets
    // _complete.
    if (State->_index == 0) {
        stat_place(Array, CountOut, ".", STAT_TYPE_DIRECTORY, buckets + 2, STAT_DIRECTORY_SIZE, -1);
        State->_index++;
        if (*CountOut == MaxEntries)
            return TARVEX_SUCCESS;
    }
    if (State->_index == 1) {
        stat_place(Array, CountOut, "..", STAT_TYPE_DIRECTORY, buckets + 2, STAT_DIRECTORY_SIZE, -1);
        State->_index++;
        // With no buckets nothing follows "..", so completion is set here, before the possible
        // early return.
        if (buckets == 0)
            State->_complete = 1;
        if (*CountOut == MaxEntries)
            return TARVEX_SUCCESS;
    }
    while (State->_index - 2 < buckets && *CountOut < MaxEntries) {
        stat_place(Array, CountOut, gs3_str_value(service->buckets[State->_index - 2]->name), STAT_TYPE_DIRECTORY, 2,
                   STAT_DIRECTORY_SIZE, -1);
        State->_index++;
    }
    if (State->_index - 2 >= buckets)
        State->_complete = 1;
    return TARVEX_SUCCESS;
}

/* ---- a bucket or folder listing ------------------------------------------------ */

static const char *stat_last_component(const char *ObjectName)
{
    const char *slash = strrchr(ObjectName, '/');
    return slash ? slash + 1 : ObjectName;
}

static tarvex_result_t stat_fetch_page(gs3_client *Client, stat_state_t *State, const char *Prefix, int MaxEntries)
{
    // Lists one page with "/" as delimiter, so keys below the next slash fold into common
    // prefixes. The page holds at most MaxEntries keys and continues from _marker.
    return tgs3_get_bucket(Client, State->_bucket_name, &State->_bucket_response, "/", Prefix, State->_marker,
                           (uint32_t)MaxEntries);
}

/* Places the page's entries from _index on; returns true when the batch is full. */
static bool stat_place_page(stat_state_t *State, int MaxEntries, tarvex_gfs_stat_t *Array, int *CountOut)
{
    const gs3_list_bucket_result_response *page = State->_bucket_response;
    const char *prefix = State->_object_name;
    size_t prefix_length = prefix ? strlen(prefix) : 0;
    int objects = (int)page->num_objects;

    // _index counts the objects first and then the common prefixes as one run, so a call that
    // stopped in either part resumes there.
    while (State->_index < objects) {
        const gs3_contents_response *object = page->objects[State->_index++];
        const char *key = gs3_str_value(object->key);
        if (prefix != nullptr && strcmp(key, prefix) == 0)
            continue; /* the folder's own marker object */
        // Shows the key relative to the listed folder: with prefix "a/", the key "a/b.txt" becomes
        // "b.txt".
        const char *name = strlen(key) >= prefix_length ? key + prefix_length : key;
        stat_place(Array, CountOut, name, STAT_TYPE_FILE, 1, object->size, -1);
        if (*CountOut == MaxEntries)
            return true;
    }
    while (State->_index - objects < (int)page->num_common_prefixes) {
        const gs3_str *common = page->common_prefixes[State->_index - objects];
        State->_index++;
        // Drops the prefix's trailing "/", which size counts: "a/b/" of size 4 becomes "a/b", then
        // shows as "b" under prefix "a/".
        std::string folder(common->value, common->size > 0 ? common->size - 1 : 0);
        const char *name = folder.size() >= prefix_length ? folder.c_str() + prefix_length : folder.c_str();
        stat_place(Array, CountOut, name, STAT_TYPE_DIRECTORY, 2, STAT_DIRECTORY_SIZE, -1);
        if (*CountOut == MaxEntries)
            return true;
    }
    return false;
}

static tarvex_result_t stat_listing(gs3_client *Client, int MaxEntries, tarvex_gfs_stat_t *Array, int *CountOut,
                                    stat_state_t *State)
{
    for (;;) {
        if (State->_bucket_response == nullptr) {
            // Only the very first page of a listing adds "." and "..": no page yet, no marker and
            // position 0. Later pages always come with a marker set.
            if (State->_index == 0 && State->_marker == nullptr) {
                stat_place(Array, CountOut, ".", STAT_TYPE_DIRECTORY, 2, STAT_DIRECTORY_SIZE, -1);
                stat_place(Array, CountOut, "..", STAT_TYPE_DIRECTORY, 2, STAT_DIRECTORY_SIZE, -1);
            }
            tarvex_result_t result = stat_fetch_page(Client, State, State->_object_name, MaxEntries);
            if (result != TARVEX_SUCCESS)
                return result;
            State->_index = 0;
        }
        // A full batch returns with the page and _index kept, so the next call picks up inside the
        // same page.
        if (stat_place_page(State, MaxEntries, Array, CountOut))
            return TARVEX_SUCCESS;

        const gs3_str *next = State->_bucket_response->next_marker;
        free(State->_marker);
        // A missing next marker means this page was the last one.
        State->_marker = (next != nullptr && next->value != nullptr) ? strdup(next->value) : nullptr;
        stat_release_page(State);
        if (State->_marker == nullptr) {
            State->_complete = 1;
            return TARVEX_SUCCESS;
        }
    }
}

/* ---- a bucket ------------------------------------------------------------------ */

static tarvex_result_t stat_bucket(gs3_client *Client, int FileOnly, int MaxEntries, tarvex_gfs_stat_t *Array,
                                   int *CountOut, stat_state_t *State)
{
    // Without FileOnly, a bucket is listed like a folder with no prefix, so every key is shown
    // whole.
    if (!FileOnly)
        return stat_listing(Client, MaxEntries, Array, CountOut, State);

    // The bucket's own record comes from the service listing already held, dated by its creation
    // date.
    const gs3_list_all_my_buckets_result_response *service = State->_service_response;
    for (size_t i = 0; i < service->num_buckets; i++) {
        const gs3_bucket_details_response *bucket = service->buckets[i];
        if (strcmp(gs3_str_value(bucket->name), State->_bucket_name) != 0)
            continue;
        time_t created = 0;
        tarvex_result_t result = convert_time_stamp(gs3_str_value(bucket->creation_date), &created);
        if (result != TARVEX_SUCCESS)
            return result;
        stat_place(Array, CountOut, State->_bucket_name, STAT_TYPE_DIRECTORY, 2, STAT_DIRECTORY_SIZE, created);
        State->_complete = 1;
        return TARVEX_SUCCESS;
    }
    // A name not among the account's buckets is reported as missing.
    return stat_error("stat_entries", "No such file or directory");
}

/* ---- a path inside a bucket --------------------------------------------------- */

static tarvex_result_t stat_object_time(gs3_client *Client, const stat_state_t *State,
                                        const gs3_contents_response *Object, time_t *ModTime)
{
    // Prefers the time that tgs3_get_modtime gives. Only a 0 from it falls back to the listing's
    // last_modified, and a 0 with no last_modified is returned as it is.
    tarvex_result_t result = tgs3_get_modtime(Client, State->_bucket_name, gs3_str_value(Object->key), ModTime);
    if (result != TARVEX_SUCCESS || *ModTime != 0 || Object->last_modified == nullptr)
        return result;
    return convert_time_stamp(gs3_str_value(Object->last_modified), ModTime);
}

static const gs3_contents_response *stat_find_object(const gs3_list_bucket_result_response *Page, const char *Name)
{
    // Only the page in hand is searched, for an exact key match.
    for (size_t i = 0; i < Page->num_objects; i++)
        if (strcmp(gs3_str_value(Page->objects[i]->key), Name) == 0)
            return Page->objects[i];
    return nullptr;
}

static bool stat_page_has_folder(const gs3_list_bucket_result_response *Page, const char *Name)
{
    size_t length = strlen(Name);
    for (size_t i = 0; i < Page->num_common_prefixes; i++) {
        const gs3_str *prefix = Page->common_prefixes[i];
        // Matches only Name plus a slash. For "docs", the prefix "docs/" has size 5 = 4 + 1, a '/'
        // at index 4 and the same first 4 bytes.
        if (prefix->size == length + 1 && prefix->value[length] == '/' && strncmp(prefix->value, Name, length) == 0)
            return true;
    }
    return false;
}

/* Keys that sort before "name/" ("name-1", "name.txt") can fill the first page, so
 * the folder is asked for by its own prefix: anything under it makes it exist. */
static tarvex_result_t stat_folder_exists(gs3_client *Client, const stat_state_t *State, const char *Folder,
                                          bool *Exists)
{
    gs3_list_bucket_result_response *page = nullptr;
    *Exists = false;
    // Asks for a single entry under the prefix; one object or one deeper prefix is enough.
    tarvex_result_t result = tgs3_get_bucket(Client, State->_bucket_name, &page, "/", Folder, nullptr, 1);
    if (result == TARVEX_SUCCESS)
        *Exists = page->num_objects + page->num_common_prefixes > 0;
    tgs3_list_bucket_result_response_free(page);
    return result;
}

static tarvex_result_t stat_path_is_folder(gs3_client *Client, const stat_state_t *State, bool *IsFolder)
{
    // The page already fetched is checked first, which spares the second request when that page
    // already shows the folder.
    if (stat_page_has_folder(State->_bucket_response, State->_object_name)) {
        *IsFolder = true;
        return TARVEX_SUCCESS;
    }
    std::unique_ptr<char, decltype(&free)> folder(tarvex_common_create_string("%s/", State->_object_name), free);
    if (!folder)
        return results_system_error(errno, "malloc");
    return stat_folder_exists(Client, State, folder.get(), IsFolder);
}

static tarvex_result_t stat_inside_bucket(gs3_client *Client, int FileOnly, int MaxEntries, tarvex_gfs_stat_t *Array,
                                          int *CountOut, stat_state_t *State)
{
    // The page is fetched with the object name itself as prefix, so an exact key and a same-named
    // folder "name/" can both show up on it.
    if (State->_bucket_response == nullptr) {
        tarvex_result_t result = stat_fetch_page(Client, State, State->_object_name, MaxEntries);
        if (result != TARVEX_SUCCESS)
            return result;
    }

    const char *name = stat_last_component(State->_object_name);
    const gs3_contents_response *object = stat_find_object(State->_bucket_response, State->_object_name);
    if (object != nullptr) {
        time_t modtime = -1;
        // The modification time is looked up only for a stat of the path itself; a listing of a
        // single file gets -1.
        if (FileOnly) {
            tarvex_result_t result = stat_object_time(Client, State, object, &modtime);
            if (result != TARVEX_SUCCESS)
                return result;
        }
        stat_place(Array, CountOut, name, STAT_TYPE_FILE, 1, object->size, modtime);
        State->_complete = 1;
        return TARVEX_SUCCESS;
    }

    bool is_folder = false;
    tarvex_result_t result = stat_path_is_folder(Client, State, &is_folder);
    if (result != TARVEX_SUCCESS)
        return result;
    if (!is_folder)
        return stat_error("stat_entries", "No such file or directory");
    if (FileOnly) {
        stat_place(Array, CountOut, name, STAT_TYPE_DIRECTORY, 2, STAT_DIRECTORY_SIZE, -1);
        State->_complete = 1;
        return TARVEX_SUCCESS;
    }

    // For a listing, the name becomes "name/" and the page is dropped. The state keeps that name,
    // so later calls for this listing match stat_ends_with_slash and go straight to stat_listing.
    char *folder = tarvex_common_create_string("%s/", State->_object_name);
    if (folder == nullptr)
        return results_system_error(errno, "malloc");
    free(State->_object_name);
    State->_object_name = folder;
    stat_release_page(State);
    State->_index = 0;
    return stat_listing(Client, MaxEntries, Array, CountOut, State);
}

/* ---- entry points ------------------------------------------------------------- */

static bool stat_ends_with_slash(const char *Name)
{
    size_t length = strlen(Name);
    return length > 0 && Name[length - 1] == '/';
}

tarvex_result_t stat_entries(gs3_client *Client, const char *Path, int FileOnly, int MaxEntries,
                             tarvex_gfs_stat_t *GFSStatArray, int *CountOut, stat_state_t *State)
{
    *CountOut = 0;
    // The path is split only on the first call. Later calls with the same state reuse the parts,
    // including any rewrite that stat_inside_bucket made.
    if (State->_bucket_name == nullptr && State->_object_name == nullptr)
        path_split(Path, &State->_bucket_name, &State->_object_name);
    // The service listing is fetched once per state and kept, because the root and a bucket's own
    // record both read it.
    if (State->_service_response == nullptr) {
        tarvex_result_t result = tgs3_get_service(Client, &State->_service_response);
        if (result != TARVEX_SUCCESS)
            return result;
    }

    if (State->_bucket_name == nullptr)
        return stat_root(FileOnly, MaxEntries, GFSStatArray, CountOut, State);
    if (State->_object_name == nullptr)
        return stat_bucket(Client, FileOnly, MaxEntries, GFSStatArray, CountOut, State);
    if (stat_ends_with_slash(State->_object_name))
        return stat_listing(Client, MaxEntries, GFSStatArray, CountOut, State);
    return stat_inside_bucket(Client, FileOnly, MaxEntries, GFSStatArray, CountOut, State);
}

tarvex_result_t stat_entry(gs3_client *Client, const char *Path, tarvex_gfs_stat_t *GFSStat)
{
    stat_state_t state;
    stat_init_state(&state);
    int count = 0;
    // FileOnly with room for one record gives the path itself, never its contents. On success the
    // caller owns the record's strings and frees them with stat_destroy.
    tarvex_result_t result = stat_entries(Client, Path, 1, 1, GFSStat, &count, &state);
    stat_destroy_state(&state);
    // Any record placed before a failure is freed here, so a failure leaves the caller nothing to
    // free.
    if (result != TARVEX_SUCCESS)
        stat_destroy_array(GFSStat, count);
    return result;
}

void dsi_stat(tarvex_gfs_operation_t Operation, tarvex_gfs_stat_info_t *StatInfo, void *Arg)
{
    gs3_client *client = static_cast<gs3_client *>(Arg);
    // The batch is allocated without throwing, so a failed allocation becomes an error reply.
    std::unique_ptr<tarvex_gfs_stat_t[]> batch(new (std::nothrow) tarvex_gfs_stat_t[STAT_BATCH_SIZE]);
    if (!batch) {
        tarvex_gridftp_server_finished_stat(Operation, results_system_error(ENOMEM, "malloc"), nullptr, 0);
        return;
    }

    stat_state_t state;
    stat_init_state(&state);
    for (;;) {
        int count = 0;
        tarvex_result_t result =
            stat_entries(client, StatInfo->pathname, StatInfo->file_only, STAT_BATCH_SIZE, batch.get(), &count, &state);
        // A failure ends the stat too, and the records placed before it still go out with the
        // error.
        bool final = result != TARVEX_SUCCESS || stat_is_complete(&state);
        if (final)
            tarvex_gridftp_server_finished_stat(Operation, result, batch.get(), count);
        else
            tarvex_gridftp_server_finished_stat_partial(Operation, TARVEX_SUCCESS, batch.get(), count);
        // The strings of each batch are freed right after it is handed over, before the next call
        // reuses the array.
        stat_destroy_array(batch.get(), count);
        if (final)
            break;
    }
    stat_destroy_state(&state);
}
