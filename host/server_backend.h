// The server side of one operation. The C calls of tarvex_gridftp_server.h
// forward to the backend that the operation was made with; the GridFTP server
// and the test host each implement this interface.
//
// Every method may be called from any thread. Implementations must never run a
// read or write callback on the calling thread from inside register_read or
// register_write. A finishing call takes over the result handle it is given.
#ifndef TARVEX_SERVER_BACKEND_H
#define TARVEX_SERVER_BACKEND_H

#include "tarvex_gridftp_server.h"

namespace tarvex {

class OperationBackend {
public:
    virtual ~OperationBackend() = default;

    virtual void finished_session_start(tarvex_gfs_operation_t op, tarvex_result_t result, void *session_arg,
                                        const char *username, const char *home_dir) = 0;
    virtual void finished_transfer(tarvex_gfs_operation_t op, tarvex_result_t result) = 0;
    virtual void finished_stat(tarvex_gfs_operation_t op, tarvex_result_t result, const tarvex_gfs_stat_t *stats,
                               int count, bool final) = 0;
    virtual void intermediate_command(tarvex_gfs_operation_t op, tarvex_result_t result, const char *text) = 0;
    virtual void finished_command(tarvex_gfs_operation_t op, tarvex_result_t result, const char *text) = 0;

    virtual tarvex_size_t block_size(tarvex_gfs_operation_t op) = 0;
    virtual int optimal_concurrency(tarvex_gfs_operation_t op) = 0;
    virtual void read_range(tarvex_gfs_operation_t op, tarvex_off_t *offset, tarvex_off_t *length) = 0;
    virtual tarvex_result_t recv_modification_time(tarvex_gfs_operation_t op, time_t *modtime) = 0;
    virtual void begin_transfer(tarvex_gfs_operation_t op, int event_mask, void *event_arg) = 0;
    virtual tarvex_result_t register_read(tarvex_gfs_operation_t op, tarvex_byte_t *buffer, tarvex_size_t length,
                                          tarvex_gridftp_server_read_cb_t callback, void *user_arg) = 0;
    virtual tarvex_result_t register_write(tarvex_gfs_operation_t op, tarvex_byte_t *buffer, tarvex_size_t length,
                                           tarvex_off_t offset, int stripe_ndx,
                                           tarvex_gridftp_server_write_cb_t callback, void *user_arg) = 0;
    virtual void update_bytes_recvd(tarvex_gfs_operation_t op, tarvex_off_t length) = 0;
    virtual void update_range_recvd(tarvex_gfs_operation_t op, tarvex_off_t offset, tarvex_off_t length) = 0;

    virtual tarvex_result_t add_command(tarvex_gfs_operation_t op, const char *command_name, int cmd_id, int min_args,
                                        int max_args, const char *help_string, tarvex_bool_t has_pathname,
                                        int access_type) = 0;
    // The words stay owned by the backend until the operation is finished.
    virtual tarvex_result_t command_args(tarvex_gfs_operation_t op, tarvex_gfs_op_info_t op_info, char ***argv,
                                         int *argc) = 0;
    virtual int update_interval(tarvex_gfs_operation_t op) = 0;
    // Returns a malloc'd copy, or nullptr when the server has no such data.
    virtual char *config_data(tarvex_gfs_operation_t op, const char *data_id) = 0;
};

}  // namespace tarvex

// An operation handle: the backend that answers for it. The backend (and so the
// handle) must outlive every call the plug-in makes with the handle.
struct tarvex_l_gfs_data_operation_s {
    tarvex::OperationBackend *backend;
};

#endif  // TARVEX_SERVER_BACKEND_H
