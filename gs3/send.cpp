// Sending requests: checks, the exchange with the appliance, the log line and
// the error record.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal.h"

namespace {

using granary::Credentials;
using granary::Refusal;
using granary::Service;

// Handed out when not even an error record can be allocated; never freed.
gs3_error out_of_memory_error = {GS3_ERROR_REQUEST_FAILED, nullptr, nullptr};

// Each request entry point checks its own arguments and then ends in `send`. `send` checks the
// client, credentials and request, then resolves a service for the endpoint. It hands the service
// to a per-operation lambda that returns a Result, then writes a trace line, notifies the
// process-wide observer and turns the Result into a heap gs3_error, or null on success. Operations
// with a response record go through `send_for` (GetBucket has its own copy), and `answer` ensures
// the caller gets a record or an error, not both. Object bodies pass through CallbackSource and
// CallbackSink, which wrap the caller's C callbacks and keep the callback's own reason for
// stopping.
void free_error_response(gs3_error_response *response) {
    if (!response) return;
    gs3_str_free(response->code);
    gs3_str_free(response->message);
    gs3_str_free(response->resource);
    std::free(response);
}

// The record is built under Owned guards, so a throw part way through frees whatever was already
// allocated. Any exception yields the shared static record instead, so this function never returns
// null.
gs3_error *make_error(gs3_error_code code, const char *message, const Refusal *refusal = nullptr) noexcept {
    try {
        gs3::Owned<gs3_error, gs3_error_free> error(gs3::alloc_record<gs3_error>());
        error->code = code;
        error->message = gs3_str_init(message);
        // A null copy of the message is turned into bad_alloc so that it reaches the fallback
        // below.
        if (!error->message) throw std::bad_alloc();
        if (refusal) {
            gs3::Owned<gs3_error_response, free_error_response> response(gs3::alloc_record<gs3_error_response>());
            response->code = gs3::new_str(refusal->code);
            response->http_error_code = refusal->status;
            response->message = gs3::new_str(refusal->message);
            response->resource = gs3::new_str(refusal->resource);
            response->resource_id = refusal->request_id;
            // Ownership passes to the error only after every field of the response is set;
            // gs3_error_free later frees both allocations.
            error->error = response.release();
        }
        return error.release();
    } catch (...) {
        // The static record has no message and no response, and gs3_error_free ignores it, so
        // handing it out repeatedly never leaks or double-frees.
        return &out_of_memory_error;
    }
}

gs3_error *missing(const char *what) {
    return make_error(GS3_ERROR_MISSING_ARGS, what);
}

// What one exchange came to, as the log line and the error record need it.
struct Result {
    int status = 200;  // of the answer; 0 when there was none
    // Set when the appliance answered with a refusal; send checks it before `failure`, so a
    // refusal decides the error code.
    std::optional<Refusal> refusal;
    std::optional<std::string> failure;  // why the request failed without an answer
};

// A refusal outranks a broken exchange when an outcome carries both. A plain success reports
// `ok_status`, e.g. 204 for the delete and cancel calls. Status 0 marks a failure with no answer
// and is logged as "failed".
template <class T>
Result result_of(const granary::Outcome<T> &outcome, int ok_status = 200) {
    Result result;
    if (outcome.refusal) {
        result.status = outcome.refusal->status;
        result.refusal = outcome.refusal;
    } else if (outcome.broken) {
        result.status = 0;
        result.failure = "The exchange with the appliance broke off: " + *outcome.broken;
    } else {
        result.status = ok_status;
    }
    return result;
}

// The first field the request's operation cannot do without and lacks.
const char *missing_field(const gs3_request &r) {
    // Fields are checked in a fixed order, so a request lacking both bucket and key reports the
    // bucket. The key's label depends on the operation because DeleteFolder's key names a folder.
    const unsigned required = granary::operation_info(r.op).required;
    if ((required & granary::kNeedsBucket) && !r.bucket) return "bucket name";
    if ((required & granary::kNeedsKey) && !r.key) return r.op == Gs3Op::DeleteFolder ? "folder name" : "object name";
    if ((required & granary::kNeedsObjectList) && !r.bulk) return "object list";
    if ((required & granary::kNeedsJobId) && !r.job_id) return "job id";
    return nullptr;
}

// Process-wide and loaded once per request without a lock, so gs3_set_request_observer can replace
// it while requests run on other threads.
std::atomic<gs3_request_observer> request_observer{nullptr};

const char *op_kind(Gs3Op op) {
    return granary::operation_info(op).name;
}

// The line is made only when the client logs at the trace level.
template <class MakeLine>
void log_line(const gs3_client &client, MakeLine &&make_line) {
    // Only the level check and the copy of the callback and its user data happen under log_mutex.
    // The line is built and the callback runs after the lock is released.
    auto *state = static_cast<gs3::ClientState *>(client.impl);
    gs3_log_callback callback = nullptr;
    void *user_data = nullptr;
    {
        tarvex::MutexLock lock(state->log_mutex);
        // Returning here skips make_line entirely, so no formatting is done when the client is not
        // tracing.
        if (state->log_level < GS3_TRACE) return;
        callback = state->log_callback;
        user_data = state->log_user_data;
    }
    // A trace level with no callback set also skips building the line.
    if (callback) callback(make_line().c_str(), user_data);
}

// Runs one request: checks it, reaches the appliance behind the endpoint, lets
// `exchange` talk to it, logs the request and turns the result into an error.
template <class Exchange>
gs3_error *send(const gs3_client *client, const gs3_request *request, Gs3Op op, Exchange &&exchange) noexcept {
    // These checks need only pointer tests and sit outside the try; missing() cannot throw out,
    // because make_error is noexcept.
    if (!client || !client->impl || !client->endpoint || !client->creds || !client->creds->access_id ||
        !client->creds->secret_key)
        return missing("The client or its credentials are missing");
    if (!request) return missing("The request is missing");
    // Stops a request built for one operation from reaching another entry point, whose lambda
    // would read fields that operation never required.
    if (request->op != op) return missing("The request was made for another kind of request");
    try {
        // Building this message allocates, so it sits inside the try, where a failure becomes the
        // out-of-memory error.
        if (const char *field = missing_field(*request))
            return missing(("The request has no " + std::string(field)).c_str());
        // Timing starts before the service is resolved, so the logged and observed duration
        // includes resolving.
        const auto start = std::chrono::steady_clock::now();
        // What went out, as the transport tells it.
        std::pair<std::string, std::string> line;
        Result result;
        std::string why;
        // Replaced only when the service is a Transport; an in-process service or an unresolved
        // endpoint reports REQUEST_FAILED.
        gs3_error_code failure_code = GS3_ERROR_REQUEST_FAILED;
        // When resolve finds no service, it leaves its reason in `why`. That reason becomes the
        // failure, with status 0.
        if (std::shared_ptr<Service> service = gs3::resolve(*client, *request, why)) {
            const Credentials creds{client->creds->access_id->value, client->creds->secret_key->value, {}};
            result = exchange(*service, creds);
            // Read after the exchange, so the failure code and the sent line describe this
            // request.
            if (auto *transport = dynamic_cast<const gs3::Transport *>(service.get())) {
                failure_code = transport->failure_code();
                line = transport->sent();
            }
        } else {
            result.status = 0;
            result.failure = why;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        log_line(*client, [&] {
            // A service in this process, or none reached: what the HTTP transport would have sent.
            if (line.first.empty())
                line = {granary::operation_info(op).method, gs3::render(gs3::request_target(*request), false)};
            char timing[64];
            // snprintf truncates rather than overrunning the 64-byte buffer.
            std::snprintf(timing, sizeof timing, " %.3f ms", ms);
            // e.g. "GET /bucket/key 200 12.345 ms", or "failed" in place of 200 when the status is
            // 0.
            return line.first + " " + line.second + " " + (result.status ? std::to_string(result.status) : "failed") +
                   timing;
        });
        if (gs3_request_observer observer = request_observer.load())
            observer(op_kind(op), result.failure ? 0 : result.status, ms / 1000);
        // e.g. a refusal with status 404 and code NoSuchKey gives "The appliance answered with
        // HTTP status 404 (NoSuchKey)", with the appliance's fields attached as the response.
        if (result.refusal) {
            const std::string message = "The appliance answered with HTTP status " +
                                        std::to_string(result.refusal->status) + " (" + result.refusal->code + ")";
            return make_error(GS3_ERROR_BAD_STATUS_CODE, message.c_str(), &*result.refusal);
        }
        if (result.failure) return make_error(failure_code, result.failure->c_str());
        // A null error means success.
        return nullptr;
    } catch (...) {
        // make_error falls back to the static record, so even this path returns an error.
        return make_error(GS3_ERROR_REQUEST_FAILED, "Out of memory");
    }
}

// The caller's own memory that a landing or source callback offers, or null
// (with `size` 0) when there is no callback or it offers none.
template <class Memory, class Callback>
Memory *offered(Callback callback, void *user_data, size_t &size) {
    // size is cleared first, so every null return leaves it 0. This includes a callback that
    // offers a pointer with size 0 or a size with a null pointer.
    size = 0;
    if (!callback) return nullptr;
    auto *memory = static_cast<Memory *>(callback(user_data, &size));
    if (!memory || size == 0) {
        size = 0;
        return nullptr;
    }
    return memory;
}

// A put's body, pulled through the caller's read callback.
class CallbackSource final : public gs3::OfferingSource {
public:
    CallbackSource(gs3_data_callback callback, void *user_data, gs3_source_callback source = nullptr)
        : callback_(callback), user_data_(user_data), source_(source) {}

    // Asks for at most GS3_MAX_CALLBACK_PIECE bytes even when the transport offers more room.
    // Returning nullopt ends the upload, and the reason is kept for with_callback_failure.
    std::optional<size_t> read(char *buffer, size_t max) override {
        const size_t want = std::min(max, GS3_MAX_CALLBACK_PIECE);
        const size_t placed = callback_(buffer, 1, want, user_data_);
        // Checked before the size bound, so the abort value gets its own message rather than the
        // over-long one.
        if (placed == GS3_READFUNC_ABORT) {
            failure_ = "The read callback aborted the upload";
            return std::nullopt;
        }
        if (placed > want) {
            failure_ = "The read callback placed more bytes than it was asked for";
            return std::nullopt;
        }
        return placed;
    }
    // Tells the transport whether it may ask offer() for the caller's own memory instead of
    // calling read().
    bool offers() const override {
        return source_ != nullptr;
    }
    // A null or empty offer comes back as null with length 0.
    const char *offer(size_t &length) override {
        return offered<const char>(source_, user_data_, length);
    }
    const std::optional<std::string> &failure() const {
        return failure_;
    }

private:
    gs3_data_callback callback_;
    void *user_data_;
    gs3_source_callback source_;
    std::optional<std::string> failure_;
};

// A get's body, pushed through the caller's write callback. Bytes a service
// still owns (an in-process appliance's) go through a scratch buffer of our own,
// so that the callback never sees them; a buffer the transport hands over as
// scratch (libcurl's) goes to the callback as it is.
class CallbackSink final : public gs3::ScratchSink {
public:
    CallbackSink(gs3_data_callback callback, void *user_data, gs3_landing_callback land = nullptr)
        : callback_(callback), user_data_(user_data), landing_(land) {}

    // The scratch buffer is sized on the first write and reused after that. Data goes to the
    // callback in pieces of at most GS3_MAX_CALLBACK_PIECE, so 2.5 pieces' worth makes three
    // calls. The first bad count stops the rest.
    bool write(const char *data, size_t size) override {
        if (scratch_.empty()) scratch_.resize(GS3_MAX_CALLBACK_PIECE);
        while (size > 0) {
            const size_t piece = std::min(size, GS3_MAX_CALLBACK_PIECE);
            std::memcpy(scratch_.data(), data, piece);
            // Any count other than the piece size, lower or higher, counts as an abort.
            if (callback_(scratch_.data(), 1, piece, user_data_) != piece) {
                failure_ = "The write callback aborted the download";
                return false;
            }
            data += piece;
            size -= piece;
        }
        return true;
    }
    // The transport's buffer goes to the callback in one call of whatever size, with no copy and
    // no splitting.
    bool take(char *data, size_t size) override {
        if (callback_(data, 1, size, user_data_) == size) return true;
        failure_ = "The write callback aborted the download";
        return false;
    }
    bool lands() const override {
        return landing_ != nullptr;
    }
    // A null or empty landing comes back as null with capacity 0.
    char *landing(size_t &capacity) override {
        return offered<char>(landing_, user_data_, capacity);
    }
    const std::optional<std::string> &failure() const {
        return failure_;
    }

private:
    gs3_data_callback callback_;
    void *user_data_;
    gs3_landing_callback landing_;
    std::string scratch_;
    std::optional<std::string> failure_;
};

// The callback's own reason wins over the appliance's view of a broken exchange.
Result with_callback_failure(Result result, const std::optional<std::string> &failure) {
    // With a refusal, the callback's text is dropped. Otherwise it replaces any broken-exchange
    // text, and it turns an otherwise successful outcome into a failure.
    if (failure && !result.refusal) result.failure = *failure;
    return result;
}

granary::GetObjectArgs get_args(const gs3_request &r) {
    // Requires bucket and key to be set; the exchange runs only after missing_field has checked
    // the operation's required fields.
    return {*r.bucket, *r.key, r.length, r.job, r.offset};
}

granary::PutObjectArgs put_args(const gs3_request &r) {
    return {*r.bucket, *r.key, r.length, r.job, r.offset, r.metadata};
}

// Sends a request whose answer becomes a response record, built from the
// value that `ask` gets from the service.
void free_record(gs3_list_all_my_buckets_result_response *r) {
    gs3_list_all_my_buckets_result_response_free(r);
}
void free_record(gs3_list_bucket_result_response *r) {
    gs3_list_bucket_result_response_free(r);
}
void free_record(gs3_head_object_response *r) {
    gs3_head_object_response_free(r);
}
void free_record(gs3_master_object_list_response *r) {
    gs3_master_object_list_response_free(r);
}
void free_record(gs3_active_job_list_response *r) {
    gs3_active_job_list_response_free(r);
}

// A failure after the response record was built (memory ran out while the
// request was logged) hands out the error alone, never both.
template <class Record>
gs3_error *answer(gs3_error *error, Record **response) {
    // Only the case where both are present changes anything; an error with no record, or a
    // success, passes through as it is.
    if (error && *response) {
        free_record(*response);
        *response = nullptr;
    }
    return error;
}

template <class Record, class Ask>
gs3_error *send_for(const gs3_client *client, const gs3_request *request, Gs3Op op, Record **response, Ask &&ask) {
    // Nulled before any other check, so the caller's pointer is defined on every error path when
    // one was given.
    if (response) *response = nullptr;
    if (!response) return missing("The response pointer is missing");
    return answer(send(client, request, op,
                       [&](Service &service, const Credentials &creds) {
                           auto outcome = ask(service, creds);
                           // Only a successful outcome builds a record; refusals and broken
                           // exchanges leave *response null. A throw from build is caught by send.
                           if (outcome.ok()) *response = gs3::build(outcome.value);
                           return result_of(outcome);
                       }),
                  response);
}

}  // namespace

void gs3_set_request_observer(gs3_request_observer observer) {
    // Takes effect from the next request's load; null turns the observer off.
    request_observer.store(observer);
}

void gs3_error_free(gs3_error *error) {
    // The static out-of-memory record is shared and never freed; null is ignored as well.
    if (!error || error == &out_of_memory_error) return;
    gs3_str_free(error->message);
    free_error_response(error->error);
    std::free(error);
}

gs3_error *gs3_get_service_request(const gs3_client *client, const gs3_request *request,
                                   gs3_list_all_my_buckets_result_response **response) {
    return send_for(client, request, Gs3Op::GetService, response,
                    [&](Service &service, const Credentials &creds) { return service.get_service(creds); });
}

gs3_error *gs3_get_bucket_request(const gs3_client *client, const gs3_request *request,
                                  gs3_list_bucket_result_response **response) {
    // Same handling of the response pointer as send_for.
    if (response) *response = nullptr;
    if (!response) return missing("The response pointer is missing");
    return answer(
        send(
            client, request, Gs3Op::GetBucket,
            [&](Service &service, const Credentials &creds) {
                const granary::ListQuery query{request->prefix, request->delimiter, request->marker, request->max_keys};
                // Over HTTP the page is read from the answer's text straight into its records.
                if (auto *transport = dynamic_cast<gs3::Transport *>(&service)) {
                    auto outcome = transport->get_bucket_page(creds, *request->bucket, query);
                    // The transport already built the record, so ownership simply passes to the
                    // caller; answer frees it if a later error appears.
                    if (outcome.ok()) *response = outcome.value.release();
                    return result_of(outcome);
                }
                auto outcome = service.get_bucket(creds, *request->bucket, query);
                // Other services return a value that gs3::build turns into a record.
                if (outcome.ok()) *response = gs3::build(outcome.value);
                return result_of(outcome);
            }),
        response);
}

gs3_error *gs3_put_bucket_request(const gs3_client *client, const gs3_request *request) {
    return send(client, request, Gs3Op::PutBucket, [&](Service &service, const Credentials &creds) {
        return result_of(service.put_bucket(creds, *request->bucket));
    });
}

gs3_error *gs3_head_object_request(const gs3_client *client, const gs3_request *request,
                                   gs3_head_object_response **response) {
    return send_for(client, request, Gs3Op::HeadObject, response, [&](Service &service, const Credentials &creds) {
        return service.head_object(creds, *request->bucket, *request->key);
    });
}

gs3_error *gs3_get_object_request(const gs3_client *client, const gs3_request *request, void *user_data,
                                  gs3_data_callback callback) {
    // Checked before send, so this error gets no log line and no observer call.
    if (!callback) return missing("The write callback is missing");
    return send(client, request, Gs3Op::GetObject, [&](Service &service, const Credentials &creds) {
        CallbackSink sink(callback, user_data, request->landing);
        return with_callback_failure(result_of(service.get_object(creds, get_args(*request), sink)), sink.failure());
    });
}

gs3_error *gs3_put_object_request(const gs3_client *client, const gs3_request *request, void *user_data,
                                  gs3_data_callback callback) {
    // A put of length 0 may omit the read callback; a null request is left to send's own check.
    if (!callback && request && request->length > 0) return missing("The read callback is missing");
    return send(client, request, Gs3Op::PutObject, [&](Service &service, const Credentials &creds) {
        CallbackSource source(callback, user_data, request->source);
        return with_callback_failure(result_of(service.put_object(creds, put_args(*request), source)),
                                     source.failure());
    });
}

gs3_error *gs3_delete_object_request(const gs3_client *client, const gs3_request *request) {
    return send(client, request, Gs3Op::DeleteObject, [&](Service &service, const Credentials &creds) {
        // Deletes and cancels count 204 as their success status.
        return result_of(service.delete_object(creds, *request->bucket, *request->key), 204);
    });
}

gs3_error *gs3_delete_bucket_granary_request(const gs3_client *client, const gs3_request *request) {
    return send(client, request, Gs3Op::DeleteBucket, [&](Service &service, const Credentials &creds) {
        return result_of(service.delete_bucket(creds, *request->bucket, request->force), 204);
    });
}

gs3_error *gs3_delete_folder_recursively_granary_request(const gs3_client *client, const gs3_request *request) {
    return send(client, request, Gs3Op::DeleteFolder, [&](Service &service, const Credentials &creds) {
        return result_of(service.delete_folder(creds, *request->bucket, *request->key), 204);
    });
}

gs3_error *gs3_put_bulk_job_granary_request(const gs3_client *client, const gs3_request *request,
                                            gs3_master_object_list_response **response) {
    return send_for(client, request, Gs3Op::StartBulkPut, response, [&](Service &service, const Credentials &creds) {
        return service.start_bulk_put(creds, *request->bulk);
    });
}

gs3_error *gs3_get_bulk_job_granary_request(const gs3_client *client, const gs3_request *request,
                                            gs3_master_object_list_response **response) {
    return send_for(client, request, Gs3Op::StartBulkGet, response, [&](Service &service, const Credentials &creds) {
        return service.start_bulk_get(creds, *request->bulk);
    });
}

gs3_error *gs3_get_job_chunks_ready_for_client_processing_granary_request(const gs3_client *client,
                                                                          const gs3_request *request,
                                                                          gs3_master_object_list_response **response) {
    return send_for(client, request, Gs3Op::ReadyChunks, response, [&](Service &service, const Credentials &creds) {
        return service.ready_chunks(creds, *request->job_id);
    });
}

gs3_error *gs3_get_active_jobs_granary_request(const gs3_client *client, const gs3_request *request,
                                               gs3_active_job_list_response **response) {
    return send_for(client, request, Gs3Op::ActiveJobs, response, [&](Service &service, const Credentials &creds) {
        // Each filter comes from the request as it stands and may be absent.
        const granary::ActiveJobQuery query{request->name, request->type, request->bucket_id};
        return service.active_jobs(creds, query);
    });
}

gs3_error *gs3_get_job_granary_request(const gs3_client *client, const gs3_request *request,
                                       gs3_master_object_list_response **response) {
    return send_for(client, request, Gs3Op::DescribeJob, response, [&](Service &service, const Credentials &creds) {
        return service.describe_job(creds, *request->job_id);
    });
}

gs3_error *gs3_cancel_job_granary_request(const gs3_client *client, const gs3_request *request) {
    return send(client, request, Gs3Op::CancelJob, [&](Service &service, const Credentials &creds) {
        return result_of(service.cancel_job(creds, *request->job_id), 204);
    });
}
