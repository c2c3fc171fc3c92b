// Request construction: every init copies what it is given.
#include "internal.h"

namespace {

// A null pointer becomes an empty optional and any other pointer becomes a copied string, so a
// field can tell "not given" apart from an empty text.
std::optional<std::string> opt(const char *value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

gs3_request *make(Gs3Op op, const char *bucket = nullptr, const char *key = nullptr, uint64_t length = 0) {
    // An allocation failure is returned as null rather than letting an exception leave the init
    // function. Omitted bucket, key and length stay empty or zero.
    try {
        auto *request = new gs3_request;
        request->op = op;
        request->bucket = opt(bucket);
        request->key = opt(key);
        request->length = length;
        return request;
    } catch (...) {
        return nullptr;
    }
}

gs3_request *make_job_request(Gs3Op op, const char *job_id) {
    gs3_request *request = make(op);
    if (!request) return nullptr;
    // If copying job_id throws, the request just built is deleted so the caller sees only null.
    try {
        request->job_id = opt(job_id);
        return request;
    } catch (...) {
        delete request;
        return nullptr;
    }
}

// The list becomes the request's value as the service takes it, in one pass.
// A list with a missing entry or name leaves `bulk` empty, so the send refuses it.
gs3_request *make_bulk(Gs3Op op, const char *bucket, const gs3_bulk_object_list_response *objects) {
    gs3_request *request = make(op, bucket);
    // A null bucket or list still yields a request, only without a bulk value.
    if (!request || !bucket || !objects) return request;
    try {
        granary::BulkJobArgs args{bucket, {}, std::nullopt, std::nullopt};
        args.objects.reserve(objects->num_objects);
        for (size_t i = 0; i < objects->num_objects; ++i) {
            // A null objects array with a nonzero count is treated like a missing entry, so bulk
            // stays empty.
            const gs3_bulk_object_response *object = objects->objects ? objects->objects[i] : nullptr;
            if (!object || !object->name || !object->name->value) return request;
            args.objects.push_back({object->name->value, object->offset, object->length});
        }
        // bulk is assigned only after the whole list is copied, so a partly copied list is never
        // stored.
        request->bulk = std::move(args);
        return request;
    } catch (...) {
        delete request;
        return nullptr;
    }
}

// Setters have no way to report a failure; running out of memory leaves the
// request as it was.
template <class F>
void set(gs3_request *request, F &&apply) {
    // A null request is ignored, and any exception from apply is swallowed.
    if (!request) return;
    try {
        apply(*request);
    } catch (...) {
    }
}

}  // namespace

gs3_request *gs3_init_get_service_request(void) {
    return make(Gs3Op::GetService);
}

gs3_request *gs3_init_get_bucket_request(const char *bucket_name) {
    return make(Gs3Op::GetBucket, bucket_name);
}

gs3_request *gs3_init_put_bucket_request(const char *bucket_name) {
    return make(Gs3Op::PutBucket, bucket_name);
}

gs3_request *gs3_init_head_object_request(const char *bucket_name, const char *object_name) {
    return make(Gs3Op::HeadObject, bucket_name, object_name);
}

gs3_request *gs3_init_get_object_request(const char *bucket_name, const char *object_name, uint64_t length) {
    return make(Gs3Op::GetObject, bucket_name, object_name, length);
}

gs3_request *gs3_init_put_object_request(const char *bucket_name, const char *object_name, uint64_t length) {
    return make(Gs3Op::PutObject, bucket_name, object_name, length);
}

gs3_request *gs3_init_delete_object_request(const char *bucket_name, const char *object_name) {
    return make(Gs3Op::DeleteObject, bucket_name, object_name);
}

gs3_request *gs3_init_delete_bucket_granary_request(const char *bucket_name) {
    return make(Gs3Op::DeleteBucket, bucket_name);
}

gs3_request *gs3_init_delete_folder_recursively_granary_request(const char *folder, const char *bucket_name) {
    // The folder is stored as the request's key, even though it comes first among the arguments.
    return make(Gs3Op::DeleteFolder, bucket_name, folder);
}

gs3_request *gs3_init_put_bulk_job_granary_request(const char *bucket_name,
                                                   const gs3_bulk_object_list_response *objects) {
    return make_bulk(Gs3Op::StartBulkPut, bucket_name, objects);
}

gs3_request *gs3_init_get_bulk_job_granary_request(const char *bucket_name,
                                                   const gs3_bulk_object_list_response *objects) {
    return make_bulk(Gs3Op::StartBulkGet, bucket_name, objects);
}

gs3_request *gs3_init_get_job_chunks_ready_for_client_processing_granary_request(const char *job_id) {
    return make_job_request(Gs3Op::ReadyChunks, job_id);
}

gs3_request *gs3_init_get_active_jobs_granary_request(void) {
    return make(Gs3Op::ActiveJobs);
}

gs3_request *gs3_init_get_job_granary_request(const char *job_id) {
    return make_job_request(Gs3Op::DescribeJob, job_id);
}

gs3_request *gs3_init_cancel_job_granary_request(const char *job_id) {
    return make_job_request(Gs3Op::CancelJob, job_id);
}

void gs3_request_set_bucket_id(gs3_request *request, const char *bucket_id) {
    set(request, [&](gs3_request &r) { r.bucket_id = opt(bucket_id); });
}

void gs3_request_set_delimiter(gs3_request *request, const char *delimiter) {
    set(request, [&](gs3_request &r) { r.delimiter = opt(delimiter); });
}

void gs3_request_set_prefix(gs3_request *request, const char *prefix) {
    set(request, [&](gs3_request &r) { r.prefix = opt(prefix); });
}

void gs3_request_set_marker(gs3_request *request, const char *marker) {
    set(request, [&](gs3_request &r) { r.marker = opt(marker); });
}

void gs3_request_set_max_keys(gs3_request *request, uint32_t max_keys) {
    set(request, [&](gs3_request &r) { r.max_keys = max_keys; });
}

void gs3_request_set_force(gs3_request *request, gs3_bool force) {
    set(request, [&](gs3_request &r) { r.force = force != GS3_FALSE; });
}

void gs3_request_set_job(gs3_request *request, const char *job_id) {
    set(request, [&](gs3_request &r) { r.job = opt(job_id); });
}

void gs3_request_set_name(gs3_request *request, const char *name) {
    set(request, [&](gs3_request &r) { (r.bulk ? r.bulk->name : r.name) = opt(name); });
}

void gs3_request_set_offset(gs3_request *request, uint64_t offset) {
    set(request, [&](gs3_request &r) { r.offset = offset; });
}

void gs3_request_set_landing(gs3_request *request, gs3_landing_callback landing) {
    set(request, [&](gs3_request &r) { r.landing = landing; });
}

void gs3_request_set_source(gs3_request *request, gs3_source_callback source) {
    set(request, [&](gs3_request &r) { r.source = source; });
}

void gs3_request_set_max_redirects(gs3_request *request, uint64_t max_redirects) {
    set(request, [&](gs3_request &r) { r.max_redirects = max_redirects; });
}

void gs3_request_set_metadata(gs3_request *request, const char *key, const char *value) {
    // A null key or value is ignored. Repeated calls with one key append, so setting "a" to "x"
    // and then "y" keeps both values in that order.
    if (!key || !value) return;
    set(request, [&](gs3_request &r) { r.metadata[key].emplace_back(value); });
}

void gs3_request_set_request_type_gs3_job_request_type(gs3_request *request, gs3_job_request_type request_type) {
    set(request, [&](gs3_request &r) { r.type = static_cast<granary::JobType>(request_type); });
}

void gs3_request_set_chunk_client_processing_order_guarantee_gs3_job_chunk_client_processing_order_guarantee(
    gs3_request *request, gs3_job_chunk_client_processing_order_guarantee order) {
    set(request, [&](gs3_request &r) {
        // The order applies only to requests holding a bulk value, and any other request ignores
        // it without notice.
        if (r.bulk) r.bulk->order = static_cast<granary::ChunkOrder>(order);
    });
}

void gs3_request_free(gs3_request *request) {
    // Deleting null does nothing, so a null request may be passed here.
    delete request;
}
