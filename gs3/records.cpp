// Strings, response records, metadata and their frees.
#include <cstring>

#include "internal.h"

// The plug-in's listing cache estimates page sizes from these.
static_assert(sizeof(gs3_str) == 16);
static_assert(sizeof(gs3_user_response) == 16);
static_assert(sizeof(gs3_contents_response) == 64);
static_assert(sizeof(gs3_list_bucket_result_response) == 112);

namespace {

// A string and its text share one allocation: listing pages hold several
// strings per entry, and halving their mallocs and frees is most of the cost
// of building and releasing a page.
char *inline_text(gs3_str *string) {
    return reinterpret_cast<char *>(string + 1);
}

gs3_str *copy_str(const char *value, size_t size) {
    // Header and text come from one malloc block of the header, the text and one terminator byte,
    // so five bytes of text ask for 16 + 5 + 1 = 22 bytes. A failed malloc returns null here, and
    // each caller chooses whether that becomes null or an exception.
    auto *string = static_cast<gs3_str *>(std::malloc(sizeof(gs3_str) + size + 1));
    if (!string) return nullptr;
    string->value = inline_text(string);
    // The copy is skipped for an empty text, so a zero size with a null value pointer still yields
    // a valid empty string.
    if (size > 0) std::memcpy(string->value, value, size);
    // The terminator makes value readable as a C string, while size keeps the full copied length
    // even if the text holds nul bytes.
    string->value[size] = '\0';
    string->size = size;
    return string;
}

// Each element is freed before the array, and gs3_str_free ignores null elements. The count must
// not exceed the array's length, since every index below it is read.
void free_str_array(gs3_str **strings, size_t count) {
    if (!strings) return;
    for (size_t i = 0; i < count; ++i) gs3_str_free(strings[i]);
    std::free(strings);
}

// Each free helper releases the strings and sub-records a record owns before the record itself.
// Each accepts null, so it can also act as the Owned deleter for a record whose build threw
// halfway.
void free_user(gs3_user_response *user) {
    if (!user) return;
    gs3_str_free(user->display_name);
    gs3_str_free(user->id);
    std::free(user);
}

void free_bucket_details(gs3_bucket_details_response *bucket) {
    if (!bucket) return;
    gs3_str_free(bucket->creation_date);
    gs3_str_free(bucket->name);
    std::free(bucket);
}

// version_id is freed here although build_contents never assigns it, so every pointer field of a
// record reaching this function must be null or owned by it.
void free_contents(gs3_contents_response *contents) {
    if (!contents) return;
    gs3_str_free(contents->e_tag);
    gs3_str_free(contents->key);
    gs3_str_free(contents->last_modified);
    free_user(contents->owner);
    gs3_str_free(contents->storage_class);
    gs3_str_free(contents->version_id);
    std::free(contents);
}

void free_contents_array(gs3_contents_response **records, size_t count) {
    if (!records) return;
    for (size_t i = 0; i < count; ++i) free_contents(records[i]);
    std::free(records);
}

// Pools and tapes are freed with separate counts, and each count must match its own array.
void free_placement(gs3_physical_placement_response *placement) {
    if (!placement) return;
    free_str_array(placement->pools, placement->num_pools);
    free_str_array(placement->tapes, placement->num_tapes);
    std::free(placement);
}

void free_bulk_object(gs3_bulk_object_response *object) {
    if (!object) return;
    gs3_str_free(object->bucket);
    gs3_str_free(object->id);
    gs3_str_free(object->name);
    free_placement(object->physical_placement);
    gs3_str_free(object->version_id);
    std::free(object);
}

void free_bulk_objects(gs3_bulk_object_response **objects, size_t count) {
    if (!objects) return;
    for (size_t i = 0; i < count; ++i) free_bulk_object(objects[i]);
    std::free(objects);
}

// A chunk owns its objects array and every bulk object in it, along with each object's placement.
void free_chunk(gs3_objects_response *chunk) {
    if (!chunk) return;
    gs3_str_free(chunk->chunk_id);
    gs3_str_free(chunk->node_id);
    free_bulk_objects(chunk->objects, chunk->num_objects);
    std::free(chunk);
}

void free_active_job(gs3_active_job_response *job) {
    if (!job) return;
    gs3_str_free(job->bucket_id);
    gs3_str_free(job->created_at);
    gs3_str_free(job->id);
    gs3_str_free(job->name);
    gs3_str_free(job->user_id);
    std::free(job);
}

// entries is indexed without a null check, so a record whose entries is null must have num_entries
// of zero.
void free_metadata(gs3_metadata *metadata) {
    if (!metadata) return;
    for (size_t i = 0; i < metadata->num_entries; ++i) gs3_metadata_entry_free(metadata->entries[i]);
    std::free(metadata->entries);
    std::free(metadata);
}

// If either new_str throws bad_alloc, Owned frees the half-built user through free_user. release
// hands the record to the caller only once every field is set.
gs3_user_response *build_user(const granary::Owner &owner) {
    gs3::Owned<gs3_user_response, free_user> user(gs3::alloc_record<gs3_user_response>());
    user->display_name = gs3::new_str(owner.display_name);
    user->id = gs3::new_str(owner.id);
    return user.release();
}

gs3_contents_response *build_contents(const granary::ObjectEntry &entry) {
    gs3::Owned<gs3_contents_response, free_contents> record(gs3::alloc_record<gs3_contents_response>());
    record->e_tag = gs3::new_str(entry.etag);
    // is_latest is always true for listed objects, and version_id is left as alloc_record produced
    // it.
    record->is_latest = GS3_TRUE;
    record->key = gs3::new_str(entry.key);
    record->last_modified = gs3::new_str(entry.last_modified);
    record->owner = build_user(entry.owner);
    record->size = entry.size;
    record->storage_class = gs3::new_str(entry.storage_class);
    return record.release();
}

gs3_bulk_object_response *build_blob(const granary::BlobInfo &blob) {
    gs3::Owned<gs3_bulk_object_response, free_bulk_object> record(gs3::alloc_record<gs3_bulk_object_response>());
    record->bucket = gs3::new_str(blob.bucket);
    record->id = gs3::new_str(blob.id);
    // The flag becomes GS3_TRUE or GS3_FALSE rather than copying the bool's raw value.
    // physical_placement and version_id are not set here.
    record->in_cache = blob.in_cache ? GS3_TRUE : GS3_FALSE;
    record->latest = GS3_TRUE;
    record->length = blob.length;
    record->name = gs3::new_str(blob.name);
    record->offset = blob.offset;
    return record.release();
}

gs3_objects_response *build_chunk(const granary::ChunkInfo &chunk) {
    gs3::Owned<gs3_objects_response, free_chunk> record(gs3::alloc_record<gs3_objects_response>());
    record->chunk_id = gs3::new_str(chunk.id);
    record->chunk_number = chunk.number;
    record->node_id = gs3::new_str(chunk.node_id);
    record->objects = gs3::alloc_array<gs3_bulk_object_response>(chunk.blobs.size());
    // num_objects is set before the slots are filled, so if build_blob throws at some slot,
    // free_chunk still walks every slot up to num_objects.
    record->num_objects = chunk.blobs.size();
    for (size_t i = 0; i < chunk.blobs.size(); ++i) record->objects[i] = build_blob(chunk.blobs[i]);
    return record.release();
}

// The fields a job description and an active job's record name alike.
template <class Record>
void fill_job(Record &record, const granary::JobInfo &job) {
    // The enum casts keep the numeric value, so the granary and gs3 enums must keep matching
    // values for these to mean the same thing.
    record.aggregating = GS3_FALSE;
    record.cached_size_in_bytes = job.cached_size;
    record.chunk_client_processing_order_guarantee =
        static_cast<gs3_job_chunk_client_processing_order_guarantee>(job.order);
    record.completed_size_in_bytes = job.completed_size;
    // An empty job name gives a null name rather than an empty string, while user_id always gets a
    // string, even a zero-size one.
    record.name = gs3::new_str_or_null(job.name);
    record.original_size_in_bytes = job.original_size;
    record.request_type = static_cast<gs3_job_request_type>(job.type);
    record.status = static_cast<gs3_job_status>(job.status);
    record.user_id = gs3::new_str(job.user_id);
}

gs3_active_job_response *build_active_job(const granary::JobInfo &job) {
    gs3::Owned<gs3_active_job_response, free_active_job> record(gs3::alloc_record<gs3_active_job_response>());
    fill_job(*record, job);
    // fill_job has already set name and user_id, which free_active_job also releases if a later
    // new_str throws.
    record->bucket_id = gs3::new_str(job.bucket);
    record->created_at = gs3::new_str(job.start_date);
    record->id = gs3::new_str(job.id);
    return record.release();
}

gs3_metadata_entry *build_entry(const std::string &name, const std::vector<std::string> &values) {
    gs3::Owned<gs3_metadata_entry, gs3_metadata_entry_free> entry(gs3::alloc_record<gs3_metadata_entry>());
    entry->name = gs3::new_str(name);
    // The value count is set before the loop fills the slots, so gs3_metadata_entry_free can run
    // over a partly filled array.
    entry->values = gs3::alloc_array<gs3_str>(values.size());
    entry->num_values = values.size();
    for (size_t i = 0; i < values.size(); ++i) entry->values[i] = gs3::new_str(values[i]);
    return entry.release();
}

gs3_metadata *build_metadata(const granary::Metadata &metadata) {
    gs3::Owned<gs3_metadata, free_metadata> record(gs3::alloc_record<gs3_metadata>());
    record->entries = gs3::alloc_array<gs3_metadata_entry>(metadata.size());
    record->num_entries = metadata.size();
    size_t i = 0;
    // Entries follow the metadata container's own iteration order. i counts the slots filled so
    // far, which stays below num_entries.
    for (const auto &[name, values] : metadata) record->entries[i++] = build_entry(name, values);
    return record.release();
}

}  // namespace

// ---- strings --------------------------------------------------------------------

gs3_str *gs3_str_init(const char *value) {
    // A null pointer gives null, while "" gives a string of size 0. "abc" gives size 3, with the
    // text copied up to the first nul.
    return value ? copy_str(value, std::strlen(value)) : nullptr;
}

gs3_str *gs3_str_dup(const gs3_str *string) {
    if (!string || !string->value) return nullptr;
    // The copy uses the stored size rather than strlen, so any nul bytes inside the text survive,
    // unlike gs3_str_init.
    return copy_str(string->value, string->size);
}

const char *gs3_str_value(const gs3_str *string) {
    return string ? string->value : nullptr;
}

size_t gs3_str_size(const gs3_str *string) {
    return string ? string->size : 0;
}

void gs3_str_free(gs3_str *string) {
    if (!string) return;
    // A caller may have given the string a text of its own.
    if (string->value != inline_text(string)) std::free(string->value);
    std::free(string);
}

namespace gs3 {

gs3_str *new_str(const std::string &value) {
    return new_text(value.data(), value.size());
}

gs3_str *new_text(const char *value, size_t size) {
    gs3_str *string = copy_str(value, size);
    // Unlike copy_str, failure throws. The Owned holders in every builder depend on this to free
    // partly built records.
    if (!string) throw std::bad_alloc();
    return string;
}

gs3_str *new_str(const std::optional<std::string> &value) {
    // An absent optional gives null, while a present empty one gives a zero-size string.
    return value ? new_str(*value) : nullptr;
}

gs3_str *new_str_or_null(const std::string &value) {
    // Empty gives null, whereas new_str would give a zero-size string.
    return value.empty() ? nullptr : new_str(value);
}

gs3_list_all_my_buckets_result_response *build(const granary::ServiceListing &listing) {
    Owned<gs3_list_all_my_buckets_result_response, gs3_list_all_my_buckets_result_response_free> record(
        alloc_record<gs3_list_all_my_buckets_result_response>());
    record->buckets = alloc_array<gs3_bucket_details_response>(listing.buckets.size());
    record->num_buckets = listing.buckets.size();
    for (size_t i = 0; i < listing.buckets.size(); ++i) {
        // Each bucket has its own Owned until it is stored in the array. A throw while naming one
        // bucket frees it through free_bucket_details, and the outer Owned frees the buckets
        // already stored.
        Owned<gs3_bucket_details_response, free_bucket_details> bucket(alloc_record<gs3_bucket_details_response>());
        bucket->creation_date = new_str(listing.buckets[i].creation_date);
        bucket->name = new_str(listing.buckets[i].name);
        record->buckets[i] = bucket.release();
    }
    record->owner = build_user(listing.owner);
    return record.release();
}

gs3_list_bucket_result_response *build(const granary::BucketListing &listing) {
    Owned<gs3_list_bucket_result_response, gs3_list_bucket_result_response_free> record(
        alloc_record<gs3_list_bucket_result_response>());
    // Both arrays get their counts before filling, so the response free function can release a
    // partly built listing.
    record->common_prefixes = alloc_array<gs3_str>(listing.common_prefixes.size());
    record->num_common_prefixes = listing.common_prefixes.size();
    for (size_t i = 0; i < listing.common_prefixes.size(); ++i)
        record->common_prefixes[i] = new_str(listing.common_prefixes[i]);
    record->creation_date = new_str(listing.creation_date);
    record->delimiter = new_str(listing.delimiter);
    record->marker = new_str(listing.marker);
    record->max_keys = listing.max_keys;
    record->name = new_str(listing.name);
    record->next_marker = new_str(listing.next_marker);
    record->objects = alloc_array<gs3_contents_response>(listing.objects.size());
    record->num_objects = listing.objects.size();
    for (size_t i = 0; i < listing.objects.size(); ++i) record->objects[i] = build_contents(listing.objects[i]);
    record->prefix = new_str(listing.prefix);
    record->truncated = listing.truncated ? GS3_TRUE : GS3_FALSE;
    return record.release();
}

gs3_head_object_response *build(const granary::ObjectHead &head) {
    Owned<gs3_head_object_response, gs3_head_object_response_free> record(alloc_record<gs3_head_object_response>());
    record->content_length = head.size;
    record->e_tag = new_str(head.etag);
    record->last_modified = new_str(head.last_modified);
    // The head's metadata becomes an owned gs3_metadata that gs3_head_object_response_free later
    // releases through free_metadata.
    record->metadata = build_metadata(head.metadata);
    return record.release();
}

gs3_master_object_list_response *build(const granary::JobInfo &job) {
    Owned<gs3_master_object_list_response, gs3_master_object_list_response_free> record(
        alloc_record<gs3_master_object_list_response>());
    // fill_job supplies name and user_id, which gs3_master_object_list_response_free releases
    // along with the fields set below.
    fill_job(*record, job);
    record->bucket_name = new_str(job.bucket);
    record->job_id = new_str(job.id);
    record->objects = alloc_array<gs3_objects_response>(job.chunks.size());
    record->num_objects = job.chunks.size();
    for (size_t i = 0; i < job.chunks.size(); ++i) record->objects[i] = build_chunk(job.chunks[i]);
    record->start_date = new_str(job.start_date);
    record->user_name = new_str(job.user_name);
    return record.release();
}

gs3_active_job_list_response *build(const std::vector<granary::JobInfo> &jobs) {
    Owned<gs3_active_job_list_response, gs3_active_job_list_response_free> record(
        alloc_record<gs3_active_job_list_response>());
    record->active_jobs = alloc_array<gs3_active_job_response>(jobs.size());
    record->num_active_jobs = jobs.size();
    // Each slot is filled by build_active_job, whose own Owned frees that job if it throws before
    // the slot is stored.
    for (size_t i = 0; i < jobs.size(); ++i) record->active_jobs[i] = build_active_job(jobs[i]);
    return record.release();
}

}  // namespace gs3

// ---- metadata ---------------------------------------------------------------------

gs3_metadata_entry *gs3_metadata_get_entry(const gs3_metadata *metadata, const char *key) {
    // Returns a new copy of the first entry whose name matches key exactly. The caller frees it
    // with gs3_metadata_entry_free, and the metadata itself is not changed.
    if (!metadata || !key) return nullptr;
    for (size_t i = 0; i < metadata->num_entries; ++i) {
        const gs3_metadata_entry *entry = metadata->entries[i];
        // Null entries and entries without a name are passed over rather than ending the search.
        if (!entry || !entry->name || std::strcmp(entry->name->value, key) != 0) continue;
        try {
            std::vector<std::string> values;
            for (size_t v = 0; v < entry->num_values; ++v)
                values.emplace_back(entry->values[v] ? entry->values[v]->value : "");
            return build_entry(key, values);
        } catch (...) {
            // An allocation failure while copying is reported as null, the same answer as no
            // match.
            return nullptr;
        }
    }
    return nullptr;
}

void gs3_metadata_entry_free(gs3_metadata_entry *entry) {
    if (!entry) return;
    gs3_str_free(entry->name);
    free_str_array(entry->values, entry->num_values);
    std::free(entry);
}

size_t gs3_metadata_size(const gs3_metadata *metadata) {
    return metadata ? metadata->num_entries : 0;
}

// ---- response frees ---------------------------------------------------------------

void gs3_list_all_my_buckets_result_response_free(gs3_list_all_my_buckets_result_response *response) {
    if (!response) return;
    // The array is indexed only when present, and freeing a null array afterwards does nothing.
    if (response->buckets)
        for (size_t i = 0; i < response->num_buckets; ++i) free_bucket_details(response->buckets[i]);
    std::free(response->buckets);
    free_user(response->owner);
    std::free(response);
}

void gs3_list_bucket_result_response_free(gs3_list_bucket_result_response *response) {
    if (!response) return;
    free_str_array(response->common_prefixes, response->num_common_prefixes);
    gs3_str_free(response->creation_date);
    gs3_str_free(response->delimiter);
    gs3_str_free(response->marker);
    gs3_str_free(response->name);
    gs3_str_free(response->next_marker);
    free_contents_array(response->objects, response->num_objects);
    gs3_str_free(response->prefix);
    // versioned_objects is freed too, though build never fills it, so it must be null or owned.
    free_contents_array(response->versioned_objects, response->num_versioned_objects);
    std::free(response);
}

void gs3_head_object_response_free(gs3_head_object_response *response) {
    if (!response) return;
    gs3_str_free(response->e_tag);
    gs3_str_free(response->last_modified);
    free_metadata(response->metadata);
    std::free(response);
}

void gs3_bulk_object_list_response_free(gs3_bulk_object_list_response *response) {
    if (!response) return;
    free_bulk_objects(response->objects, response->num_objects);
    // paging is released as a single block with no owned fields inside it.
    std::free(response->paging);
    std::free(response);
}

void gs3_master_object_list_response_free(gs3_master_object_list_response *response) {
    if (!response) return;
    gs3_str_free(response->bucket_name);
    gs3_str_free(response->job_id);
    gs3_str_free(response->name);
    // Each chunk is freed through free_chunk, which also frees the bulk objects it owns.
    if (response->objects)
        for (size_t i = 0; i < response->num_objects; ++i) free_chunk(response->objects[i]);
    std::free(response->objects);
    gs3_str_free(response->start_date);
    gs3_str_free(response->user_id);
    gs3_str_free(response->user_name);
    std::free(response);
}

void gs3_active_job_list_response_free(gs3_active_job_list_response *response) {
    if (!response) return;
    if (response->active_jobs)
        for (size_t i = 0; i < response->num_active_jobs; ++i) free_active_job(response->active_jobs[i]);
    std::free(response->active_jobs);
    std::free(response);
}
