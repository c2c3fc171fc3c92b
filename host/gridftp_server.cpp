// The server API: every call hands its arguments to the operation's backend.
//
// Backend methods are C++; each forward runs inside a noexcept lambda so that
// an exception escaping a backend ends the process here instead of unwinding
// through the plug-in's C frames.
#include <cstdarg>

#include "server_backend.h"

namespace {

// A null handle gives null, and every entry point below treats that as "no operation".
tarvex::OperationBackend *backend_of(tarvex_gfs_operation_t op) {
    return op ? op->backend : nullptr;
}

// __LINE__ records this helper's own line, so only the function name tells the callers apart. The
// message goes through "%s", so a percent sign in it is never read as a format directive.
tarvex_result_t parameter_error(const char *function, const char *message) {
    return tarvex_error_put(tarvex_error_construct_error(&tarvex_i_common_module, nullptr, TARVEX_GFS_ERROR_PARAMETER,
                                                         "gridftp_server", function, __LINE__, "%s", message));
}

tarvex_result_t no_operation(const char *function) {
    return parameter_error(function, "No operation");
}

// A finishing call takes over its result even when there is nobody to tell.
void drop(tarvex_result_t result) {
    // The error object behind the result is fetched and destroyed, so a failed result handed to a
    // missing operation is still released.
    tarvex_error_destroy(tarvex_error_get(result));
}

}  // namespace

extern "C" {

// Every finishing and intermediate call follows this pattern: with an operation, the backend takes
// over `result`; without one, drop() releases it, so the result is consumed either way.
void tarvex_gridftp_server_finished_session_start(tarvex_gfs_operation_t op, tarvex_result_t result, void *session_arg,
                                                  const char *username, const char *home_dir) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->finished_session_start(op, result, session_arg, username, home_dir);
        } else {
            drop(result);
        }
    }();
}

void tarvex_gridftp_server_finished_transfer(tarvex_gfs_operation_t op, tarvex_result_t result) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->finished_transfer(op, result);
        } else {
            drop(result);
        }
    }();
}

// A partial stat passes final=false, so the backend queues a stat batch and further answers may
// follow; tarvex_gridftp_server_finished_stat passes true and ends the answers.
void tarvex_gridftp_server_finished_stat_partial(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                 tarvex_gfs_stat_t *stat_array, int stat_count) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->finished_stat(op, result, stat_array, stat_count, false);
        } else {
            drop(result);
        }
    }();
}

void tarvex_gridftp_server_finished_stat(tarvex_gfs_operation_t op, tarvex_result_t result,
                                         tarvex_gfs_stat_t *stat_array, int stat_count) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->finished_stat(op, result, stat_array, stat_count, true);
        } else {
            drop(result);
        }
    }();
}

// Not a final answer: the operation can still be answered afterwards.
void tarvex_gridftp_server_intermediate_command(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                const char *command_data) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->intermediate_command(op, result, command_data);
        } else {
            drop(result);
        }
    }();
}

void tarvex_gridftp_server_finished_command(tarvex_gfs_operation_t op, tarvex_result_t result,
                                            const char *command_response) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->finished_command(op, result, command_response);
        } else {
            drop(result);
        }
    }();
}

// The backend is asked only when there is somewhere to put the answer; without an operation the
// size is 0.
void tarvex_gridftp_server_get_block_size(tarvex_gfs_operation_t op, tarvex_size_t *block_size) {
    [&]() noexcept {
        auto *backend = backend_of(op);
        if (block_size) {
            *block_size = backend ? backend->block_size(op) : 0;
        }
    }();
}

// Without an operation the concurrency is 0.
void tarvex_gridftp_server_get_optimal_concurrency(tarvex_gfs_operation_t op, int *count) {
    [&]() noexcept {
        auto *backend = backend_of(op);
        if (count) {
            *count = backend ? backend->optimal_concurrency(op) : 0;
        }
    }();
}

// The backend always writes into locals, so either out-parameter may be null on its own. Without
// an operation the caller still gets offset 0 and length -1.
void tarvex_gridftp_server_get_read_range(tarvex_gfs_operation_t op, tarvex_off_t *offset, tarvex_off_t *length) {
    [&]() noexcept {
        tarvex_off_t range_offset = 0;
        tarvex_off_t range_length = -1;
        if (auto *backend = backend_of(op)) {
            backend->read_range(op, &range_offset, &range_length);
        }
        if (offset) {
            *offset = range_offset;
        }
        if (length) {
            *length = range_length;
        }
    }();
}

// -1 is stored before anything else, so every failure path, the missing operation included, leaves
// -1 behind; the backend's value is copied only on success.
tarvex_result_t tarvex_gridftp_server_get_recv_modification_time(tarvex_gfs_operation_t op, time_t *modtime) {
    return [&]() noexcept {
        if (modtime) {
            *modtime = -1;
        }
        auto *backend = backend_of(op);
        if (!backend) {
            return no_operation("tarvex_gridftp_server_get_recv_modification_time");
        }
        time_t value = -1;
        tarvex_result_t result = backend->recv_modification_time(op, &value);
        if (modtime && result == TARVEX_SUCCESS) {
            *modtime = value;
        }
        return result;
    }();
}

// Without an operation this does nothing and reports nothing.
void tarvex_gridftp_server_begin_transfer(tarvex_gfs_operation_t op, int event_mask, void *event_arg) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->begin_transfer(op, event_mask, event_arg);
        }
    }();
}

// On the no-operation path the backend is never reached, so the plug-in's callback is not called
// for this buffer.
tarvex_result_t tarvex_gridftp_server_register_read(tarvex_gfs_operation_t op, tarvex_byte_t *buffer,
                                                    tarvex_size_t length, tarvex_gridftp_server_read_cb_t callback,
                                                    void *user_arg) {
    return [&]() noexcept {
        auto *backend = backend_of(op);
        return backend ? backend->register_read(op, buffer, length, callback, user_arg)
                       : no_operation("tarvex_gridftp_server_register_read");
    }();
}

tarvex_result_t tarvex_gridftp_server_register_write(tarvex_gfs_operation_t op, tarvex_byte_t *buffer,
                                                     tarvex_size_t length, tarvex_off_t offset, int stripe_ndx,
                                                     tarvex_gridftp_server_write_cb_t callback, void *user_arg) {
    return [&]() noexcept {
        auto *backend = backend_of(op);
        return backend ? backend->register_write(op, buffer, length, offset, stripe_ndx, callback, user_arg)
                       : no_operation("tarvex_gridftp_server_register_write");
    }();
}

// Progress from a missing operation is dropped silently; there is no result to report it.
void tarvex_gridftp_server_update_bytes_recvd(tarvex_gfs_operation_t op, tarvex_off_t length) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->update_bytes_recvd(op, length);
        }
    }();
}

void tarvex_gridftp_server_update_range_recvd(tarvex_gfs_operation_t op, tarvex_off_t offset, tarvex_off_t length) {
    [&]() noexcept {
        if (auto *backend = backend_of(op)) {
            backend->update_range_recvd(op, offset, length);
        }
    }();
}

tarvex_result_t tarvex_gridftp_server_add_command(tarvex_gfs_operation_t op, const char *command_name, int cmd_id,
                                                  int min_args, int max_args, const char *help_string,
                                                  tarvex_bool_t has_pathname, int access_type) {
    return [&]() noexcept {
        auto *backend = backend_of(op);
        return backend ? backend->add_command(op, command_name, cmd_id, min_args, max_args, help_string, has_pathname,
                                              access_type)
                       : no_operation("tarvex_gridftp_server_add_command");
    }();
}

// Only TARVEX_GFS_OP_INFO_CMD_ARGS is handled, and it is checked before any va_arg, so no variadic
// argument is read for another parameter.
tarvex_result_t tarvex_gridftp_server_query_op_info(tarvex_gfs_operation_t op, tarvex_gfs_op_info_t op_info,
                                                    tarvex_gfs_op_info_param_t param, ...) {
    if (param != TARVEX_GFS_OP_INFO_CMD_ARGS) {
        return tarvex_error_put(tarvex_error_construct_error(
            &tarvex_i_common_module, nullptr, TARVEX_GFS_ERROR_PARAMETER, "gridftp_server",
            "tarvex_gridftp_server_query_op_info", __LINE__, "Unknown operation information %d", (int)param));
    }
    va_list ap;
    // The C signature ends its named parameters with an enum, which clang warns
    // may be promoted; va_start only needs its place, and the signature is fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
    va_start(ap, param);
#pragma GCC diagnostic pop
    // The two out-pointers are read in this order, so the caller must pass the argv pointer first
    // and the argc pointer second.
    char ***argv = va_arg(ap, char ***);
    int *argc = va_arg(ap, int *);
    // The va_list is closed before the lambda runs, so the lambda works only with the two copied
    // pointers.
    va_end(ap);
    // Both out-parameters are cleared first, so the caller sees null and 0 on every failure.
    return [&]() noexcept {
        if (argv) {
            *argv = nullptr;
        }
        if (argc) {
            *argc = 0;
        }
        auto *backend = backend_of(op);
        if (!backend) {
            return no_operation("tarvex_gridftp_server_query_op_info");
        }
        // This check comes after the operation check, so a missing operation is reported even when
        // the out-parameters are also missing.
        if (!argv || !argc) {
            return parameter_error("tarvex_gridftp_server_query_op_info", "No argument out-parameters");
        }
        // On success argv points into storage owned by the backend; the caller does not free it.
        return backend->command_args(op, op_info, argv, argc);
    }();
}

// Without an operation the interval is 0.
void tarvex_gridftp_server_get_update_interval(tarvex_gfs_operation_t op, int *interval) {
    [&]() noexcept {
        auto *backend = backend_of(op);
        if (interval) {
            *interval = backend ? backend->update_interval(op) : 0;
        }
    }();
}

// Without an out-parameter nothing happens; without an operation or a data_id, null is written, so
// the backend never sees a null data_id.
void tarvex_gridftp_server_get_config_data(tarvex_gfs_operation_t op, const char *data_id, char **config_data) {
    [&]() noexcept {
        if (!config_data) {
            return;
        }
        auto *backend = backend_of(op);
        *config_data = backend && data_id ? backend->config_data(op, data_id) : nullptr;
    }();
}

}  // extern "C"
