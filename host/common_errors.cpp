// Error objects, the result table and the friendly print.
//
// A result handed to C code is a small integer, never the object's address:
// the table maps handles to objects, so a stale or forged handle finds nothing
// instead of touching freed memory. The table links objects through fields of
// their own, so putting an error never allocates and never fails.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarvex_common.h"
#include "thread_safety.h"

struct tarvex_object_s {
    tarvex_module_descriptor_t *module;
    tarvex_object_t *cause;
    int type;
    char *source_file;
    char *source_func;
    int source_line;
    char *message;
    int system_errno;
    int ftp_response_code;
    char *ftp_error_code;
    // Set only while the object sits in the result table.
    tarvex_result_t handle;
    tarvex_object_t *table_next;
};

namespace {

class ResultTable {
public:
    tarvex_result_t put(tarvex_object_t *error) {
        tarvex::MutexLock lock(mutex_);
        if (next_handle_ == TARVEX_SUCCESS) {
            next_handle_ = 1;
        }
        error->handle = next_handle_++;
        tarvex_object_t *&bucket = buckets_[error->handle % kBuckets];
        error->table_next = bucket;
        bucket = error;
        ++count_;
        return error->handle;
    }

    tarvex_object_t *take(tarvex_result_t handle) {
        tarvex::MutexLock lock(mutex_);
        for (tarvex_object_t **link = &buckets_[handle % kBuckets]; *link; link = &(*link)->table_next) {
            tarvex_object_t *error = *link;
            if (error->handle == handle) {
                *link = error->table_next;
                error->table_next = nullptr;
                error->handle = TARVEX_SUCCESS;
                --count_;
                return error;
            }
        }
        return nullptr;
    }

    tarvex_object_t *find(tarvex_result_t handle) {
        tarvex::MutexLock lock(mutex_);
        for (tarvex_object_t *error = buckets_[handle % kBuckets]; error; error = error->table_next) {
            if (error->handle == handle) {
                return error;
            }
        }
        return nullptr;
    }

    size_t count() {
        tarvex::MutexLock lock(mutex_);
        return count_;
    }

private:
    static constexpr size_t kBuckets = 256;
    // Also guards the table fields (handle, table_next) of the objects listed.
    tarvex::Mutex mutex_;
    tarvex_object_t *buckets_[kBuckets] GUARDED_BY(mutex_) = {};
    tarvex_result_t next_handle_ GUARDED_BY(mutex_) = 1;
    size_t count_ GUARDED_BY(mutex_) = 0;
};

constinit ResultTable results;

// A malloc'd text of `format` applied to `ap`; NULL when memory runs out.
char *format_message(const char *format, va_list ap) {
    if (!format) {
        return strdup("");
    }
    char *text = nullptr;
    if (vasprintf(&text, format, ap) < 0) {
        return nullptr;
    }
    return text;
}

// Takes over `message` and `cause`: both are freed when no object can be made.
tarvex_object_t *new_error(tarvex_module_descriptor_t *module, tarvex_object_t *cause, int type,
                           const char *source_file, const char *source_func, int source_line, char *message) {
    auto *error = static_cast<tarvex_object_t *>(calloc(1, sizeof(tarvex_object_t)));
    if (!error) {
        free(message);
        tarvex_error_destroy(cause);
        return nullptr;
    }
    error->module = module;
    error->cause = cause;
    error->type = type;
    error->source_file = tarvex_libc_strdup(source_file);
    error->source_func = tarvex_libc_strdup(source_func);
    error->source_line = source_line;
    error->message = message;
    return error;
}

const char *or_empty(const char *text) {
    return text ? text : "";
}

// One line of the friendly print: the module's own text when it offers one,
// the reply code and error code of an FTP response error, else the message.
std::string friendly_line(tarvex_object_t *error) {
    if (error->module && error->module->friendly_error_func) {
        if (char *text = error->module->friendly_error_func(error)) {
            std::string line(text);
            free(text);
            return line;
        }
    }
    std::string message = or_empty(error->message);
    if (message.empty()) {
        message = "Unknown error";
    }
    if (error->type != TARVEX_GFS_ERROR_FTP_RESPONSE) {
        return message;
    }
    std::string line = std::to_string(error->ftp_response_code);
    if (error->ftp_error_code && *error->ftp_error_code) {
        line += ' ';
        line += error->ftp_error_code;
    }
    return line + ": " + message;
}

}  // namespace

extern "C" {

tarvex_object_t *tarvex_error_construct_error(tarvex_module_descriptor_t *module, tarvex_object_t *cause, int type,
                                              const char *source_file, const char *source_func, int source_line,
                                              const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *message = format_message(format, ap);
    va_end(ap);
    return new_error(module, cause, type, source_file, source_func, source_line, message);
}

tarvex_object_t *tarvex_i_gfs_error_system(tarvex_module_descriptor_t *module, int system_errno, const char *format,
                                           ...) {
    va_list ap;
    va_start(ap, format);
    char *context = format_message(format, ap);
    va_end(ap);
    char reason[256];
    const char *reason_text = strerror_r(system_errno, reason, sizeof reason);
    char *message = tarvex_common_create_string("%s: %s", or_empty(context), reason_text);
    free(context);
    tarvex_object_t *error = new_error(module, nullptr, TARVEX_GFS_ERROR_SYSTEM_ERROR, "common",
                                       "tarvex_i_gfs_error_system", __LINE__, message);
    if (error) {
        error->system_errno = system_errno;
    }
    return error;
}

tarvex_object_t *tarvex_gfs_ftp_response_error_construct(tarvex_module_descriptor_t *module, tarvex_object_t *cause,
                                                         int response_code, const char *response_error_code,
                                                         const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *message = format_message(format, ap);
    va_end(ap);
    tarvex_object_t *error = new_error(module, cause, TARVEX_GFS_ERROR_FTP_RESPONSE, "common",
                                       "tarvex_gfs_ftp_response_error_construct", __LINE__, message);
    if (error) {
        error->ftp_response_code = response_code;
        error->ftp_error_code = tarvex_libc_strdup(response_error_code);
    }
    return error;
}

void tarvex_error_destroy(tarvex_object_t *error) {
    while (error) {
        tarvex_object_t *cause = error->cause;
        free(error->source_file);
        free(error->source_func);
        free(error->message);
        free(error->ftp_error_code);
        free(error);
        error = cause;
    }
}

tarvex_result_t tarvex_error_put(tarvex_object_t *error) {
    return error ? results.put(error) : TARVEX_SUCCESS;
}

tarvex_object_t *tarvex_error_get(tarvex_result_t result) {
    return result == TARVEX_SUCCESS ? nullptr : results.take(result);
}

tarvex_object_t *tarvex_error_peek(tarvex_result_t result) {
    return result == TARVEX_SUCCESS ? nullptr : results.find(result);
}

size_t tarvex_error_outstanding_results(void) {
    return results.count();
}

int tarvex_error_get_type(const tarvex_object_t *error) {
    return error ? error->type : 0;
}

const char *tarvex_error_get_message(const tarvex_object_t *error) {
    return error ? or_empty(error->message) : "";
}

const char *tarvex_error_get_source_file(const tarvex_object_t *error) {
    return error ? or_empty(error->source_file) : "";
}

const char *tarvex_error_get_source_func(const tarvex_object_t *error) {
    return error ? or_empty(error->source_func) : "";
}

int tarvex_error_get_source_line(const tarvex_object_t *error) {
    return error ? error->source_line : 0;
}

tarvex_module_descriptor_t *tarvex_error_get_module(const tarvex_object_t *error) {
    return error ? error->module : nullptr;
}

tarvex_object_t *tarvex_error_get_cause(const tarvex_object_t *error) {
    return error ? error->cause : nullptr;
}

int tarvex_error_get_system_errno(const tarvex_object_t *error) {
    return error ? error->system_errno : 0;
}

int tarvex_error_get_ftp_response_code(const tarvex_object_t *error) {
    return error ? error->ftp_response_code : 0;
}

const char *tarvex_error_get_ftp_error_code(const tarvex_object_t *error) {
    return error ? error->ftp_error_code : nullptr;
}

// Lines carry what a user of an FTP client can act on; where an error was made
// stays available through the accessors. NULL only when memory runs out.
char *tarvex_error_print_friendly(tarvex_object_t *error) {
    if (!error) {
        return strdup("No error");
    }
    try {
        std::string text;
        for (tarvex_object_t *link = error; link; link = link->cause) {
            if (link != error) {
                text += '\n';
            }
            text += friendly_line(link);
        }
        return strdup(text.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // extern "C"
