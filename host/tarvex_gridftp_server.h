/*
 * Tarvex GridFTP server API: what a storage interface (DSI) plug-in receives
 * from the server and the calls through which it answers.
 *
 * Every call taking an operation forwards to the operation's backend (see
 * server_backend.h): the GridFTP server and the test host provide the same
 * calls. The server copies whatever a finishing call is given before the call
 * returns; result handles passed to it are taken over.
 *
 * Promise to the plug-in: read and write callbacks never run on the thread that
 * registered them, and never inside register_read/register_write.
 */
#ifndef TARVEX_GRIDFTP_SERVER_H
#define TARVEX_GRIDFTP_SERVER_H

#include <sys/types.h>
#include <time.h>

#include "tarvex_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarvex_l_gfs_data_operation_s *tarvex_gfs_operation_t;

/* ---- records received --------------------------------------------------- */

typedef struct tarvex_gfs_session_info_s {
    char *username;
    char *password; /* never logged */
    char *subject;
    char *host_id;
    int map_user;
} tarvex_gfs_session_info_t;

typedef struct tarvex_gfs_transfer_info_s {
    char *pathname;
    char *module_name;
    char *module_args;
    tarvex_bool_t truncate;
    tarvex_off_t partial_offset; /* 0 unless a partial transfer */
    tarvex_off_t partial_length; /* -1 unless a partial transfer */
    tarvex_range_list_t *range_list;
    tarvex_off_t alloc_size; /* announced size of an upload, 0 when none */
    int stripe_count;
    int node_count;
    int node_ndx;
} tarvex_gfs_transfer_info_t;

typedef enum {
    TARVEX_GFS_CMD_MKD = 1,
    TARVEX_GFS_CMD_RMD = 2,
    TARVEX_GFS_CMD_DELE = 3,
    TARVEX_GFS_CMD_SITE_AUTHZ_ASSERT = 4,
    TARVEX_GFS_CMD_SITE_RDEL = 5,
    TARVEX_GFS_CMD_RNTO = 6,
    TARVEX_GFS_CMD_RNFR = 7,
    TARVEX_GFS_CMD_CKSM = 8,
    TARVEX_GFS_CMD_SITE_CHMOD = 9,
    TARVEX_GFS_CMD_SITE_DSI = 10,
    TARVEX_GFS_CMD_SITE_SETNETSTACK = 11,
    TARVEX_GFS_CMD_SITE_SETDISKSTACK = 12,
    TARVEX_GFS_CMD_SITE_CLIENTINFO = 13,
    TARVEX_GFS_CMD_DCSC = 14,
    TARVEX_GFS_CMD_SITE_CHGRP = 15,
    TARVEX_GFS_CMD_SITE_UTIME = 16,
    TARVEX_GFS_CMD_SITE_SYMLINKFROM = 17,
    TARVEX_GFS_CMD_SITE_SYMLINK = 18,
    TARVEX_GFS_CMD_HTTP_PUT = 19,
    TARVEX_GFS_CMD_HTTP_GET = 20,
    TARVEX_GFS_CMD_HTTP_CONFIG = 21,
    TARVEX_GFS_CMD_TRNC = 22,
    TARVEX_GFS_CMD_SITE_TASKID = 23,
    TARVEX_GFS_MIN_CUSTOM_CMD = 4096
} tarvex_gfs_command_type_t;

typedef struct tarvex_gfs_op_info_s *tarvex_gfs_op_info_t;

typedef struct tarvex_gfs_command_info_s {
    int command; /* tarvex_gfs_command_type_t or a custom code */
    char *pathname;
    tarvex_off_t cksm_offset;
    tarvex_off_t cksm_length;
    char *cksm_alg;
    char *cksm_response;
    mode_t chmod_mode;
    char *from_pathname;
    time_t utime_time;
    tarvex_gfs_op_info_t op_info; /* for tarvex_gridftp_server_query_op_info */
} tarvex_gfs_command_info_t;

typedef struct tarvex_gfs_stat_info_s {
    tarvex_bool_t file_only;
    tarvex_bool_t internal;
    char *pathname;
    tarvex_bool_t use_symlink_info;
    tarvex_bool_t include_path_stat;
} tarvex_gfs_stat_info_t;

typedef struct tarvex_gfs_stat_s {
    int mode;
    int nlink;
    char *name;
    char *symlink_target;
    uid_t uid;
    gid_t gid;
    tarvex_off_t size;
    time_t atime;
    time_t ctime;
    time_t mtime;
    int dev;
    unsigned int ino;
    int link_mode;
    int error;
} tarvex_gfs_stat_t;

/* ---- the storage interface table -------------------------------------- */

enum {
    TARVEX_GFS_DSI_DESCRIPTOR_SENDER = 1,
    TARVEX_GFS_DSI_DESCRIPTOR_BLOCKING = 2,
    TARVEX_GFS_DSI_DESCRIPTOR_HAS_REALPATH = 4,
    TARVEX_GFS_DSI_DESCRIPTOR_REQUIRES_ORDERED_DATA = 8
};

typedef void (*tarvex_gfs_storage_init_t)(tarvex_gfs_operation_t op, tarvex_gfs_session_info_t *session_info);
typedef void (*tarvex_gfs_storage_destroy_t)(void *user_arg);
typedef void (*tarvex_gfs_storage_transfer_t)(tarvex_gfs_operation_t op, tarvex_gfs_transfer_info_t *transfer_info,
                                              void *user_arg);
typedef void (*tarvex_gfs_storage_trev_t)(void *event_info, void *user_arg);
typedef void (*tarvex_gfs_storage_data_t)(tarvex_gfs_operation_t op, void *data_info, void *user_arg);
typedef void (*tarvex_gfs_storage_data_destroy_t)(void *data_arg, void *user_arg);
typedef void (*tarvex_gfs_storage_command_t)(tarvex_gfs_operation_t op, tarvex_gfs_command_info_t *command_info,
                                             void *user_arg);
typedef void (*tarvex_gfs_storage_stat_t)(tarvex_gfs_operation_t op, tarvex_gfs_stat_info_t *stat_info, void *user_arg);
typedef void (*tarvex_gfs_storage_set_cred_t)(tarvex_gfs_operation_t op, void *cred, void *user_arg);
typedef void (*tarvex_gfs_storage_buffer_send_t)(tarvex_gfs_operation_t op, void *buffer, void *user_arg);
typedef tarvex_result_t (*tarvex_gfs_storage_realpath_t)(const char *in_path, char **out_realpath, void *user_arg);

typedef struct tarvex_gfs_storage_iface_s {
    int descriptor;
    tarvex_gfs_storage_init_t init_func;
    tarvex_gfs_storage_destroy_t destroy_func;
    tarvex_gfs_storage_transfer_t list_func;
    tarvex_gfs_storage_transfer_t send_func;
    tarvex_gfs_storage_transfer_t recv_func;
    tarvex_gfs_storage_trev_t trev_func;
    tarvex_gfs_storage_data_t active_func;
    tarvex_gfs_storage_data_t passive_func;
    tarvex_gfs_storage_data_destroy_t data_destroy_func;
    tarvex_gfs_storage_command_t command_func;
    tarvex_gfs_storage_stat_t stat_func;
    tarvex_gfs_storage_set_cred_t set_cred_func;
    tarvex_gfs_storage_buffer_send_t buffer_send_func;
    tarvex_gfs_storage_realpath_t realpath_func;
} tarvex_gfs_storage_iface_t;

/* ---- finishing calls ---------------------------------------------------- */

/* `session_arg` becomes the session handle passed back with every later call. */
TARVEX_EXPORT void tarvex_gridftp_server_finished_session_start(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                                void *session_arg, const char *username,
                                                                const char *home_dir);
TARVEX_EXPORT void tarvex_gridftp_server_finished_transfer(tarvex_gfs_operation_t op, tarvex_result_t result);
TARVEX_EXPORT void tarvex_gridftp_server_finished_stat_partial(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                               tarvex_gfs_stat_t *stat_array, int stat_count);
TARVEX_EXPORT void tarvex_gridftp_server_finished_stat(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                       tarvex_gfs_stat_t *stat_array, int stat_count);
TARVEX_EXPORT void tarvex_gridftp_server_intermediate_command(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                              const char *command_data);
TARVEX_EXPORT void tarvex_gridftp_server_finished_command(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                          const char *command_response);

/* ---- transfer calls ------------------------------------------------------ */

typedef void (*tarvex_gridftp_server_read_cb_t)(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                tarvex_byte_t *buffer, tarvex_size_t nbytes, tarvex_off_t offset,
                                                tarvex_bool_t eof, void *user_arg);
typedef void (*tarvex_gridftp_server_write_cb_t)(tarvex_gfs_operation_t op, tarvex_result_t result,
                                                 tarvex_byte_t *buffer, tarvex_size_t nbytes, void *user_arg);

TARVEX_EXPORT void tarvex_gridftp_server_get_block_size(tarvex_gfs_operation_t op, tarvex_size_t *block_size);
TARVEX_EXPORT void tarvex_gridftp_server_get_optimal_concurrency(tarvex_gfs_operation_t op, int *count);
/* Length -1 means to the end of the file. */
TARVEX_EXPORT void tarvex_gridftp_server_get_read_range(tarvex_gfs_operation_t op, tarvex_off_t *offset,
                                                        tarvex_off_t *length);
/* *modtime is -1 when the client gave none. */
TARVEX_EXPORT tarvex_result_t tarvex_gridftp_server_get_recv_modification_time(tarvex_gfs_operation_t op,
                                                                               time_t *modtime);
TARVEX_EXPORT void tarvex_gridftp_server_begin_transfer(tarvex_gfs_operation_t op, int event_mask, void *event_arg);
/* The buffer is lent to the server until the callback runs. */
TARVEX_EXPORT tarvex_result_t tarvex_gridftp_server_register_read(tarvex_gfs_operation_t op, tarvex_byte_t *buffer,
                                                                  tarvex_size_t length,
                                                                  tarvex_gridftp_server_read_cb_t callback,
                                                                  void *user_arg);
/* The buffer is lent to the server until the callback runs. */
TARVEX_EXPORT tarvex_result_t tarvex_gridftp_server_register_write(tarvex_gfs_operation_t op, tarvex_byte_t *buffer,
                                                                   tarvex_size_t length, tarvex_off_t offset,
                                                                   int stripe_ndx,
                                                                   tarvex_gridftp_server_write_cb_t callback,
                                                                   void *user_arg);
TARVEX_EXPORT void tarvex_gridftp_server_update_bytes_recvd(tarvex_gfs_operation_t op, tarvex_off_t length);
TARVEX_EXPORT void tarvex_gridftp_server_update_range_recvd(tarvex_gfs_operation_t op, tarvex_off_t offset,
                                                            tarvex_off_t length);

/* ---- command and query calls -------------------------------------------- */

enum { GFS_ACL_ACTION_READ = 5 };

typedef enum { TARVEX_GFS_OP_INFO_CMD_ARGS = 1 } tarvex_gfs_op_info_param_t;

/* Registers a SITE command for the session. `command_name` is the full name
 * ("SITE STAGE"); the argument counts include the name's words. */
TARVEX_EXPORT tarvex_result_t tarvex_gridftp_server_add_command(tarvex_gfs_operation_t op, const char *command_name,
                                                                int cmd_id, int min_args, int max_args,
                                                                const char *help_string, tarvex_bool_t has_pathname,
                                                                int access_type);
/* TARVEX_GFS_OP_INFO_CMD_ARGS takes (char ***argv, int *argc): the command's words,
 * the command name's words first, lent until the operation is finished. */
TARVEX_EXPORT tarvex_result_t tarvex_gridftp_server_query_op_info(tarvex_gfs_operation_t op,
                                                                  tarvex_gfs_op_info_t op_info,
                                                                  tarvex_gfs_op_info_param_t param, ...);
/* Seconds between progress replies; 0 means none. */
TARVEX_EXPORT void tarvex_gridftp_server_get_update_interval(tarvex_gfs_operation_t op, int *interval);
/* *config_data is a malloc'd copy the caller frees, or NULL when there is none. */
TARVEX_EXPORT void tarvex_gridftp_server_get_config_data(tarvex_gfs_operation_t op, const char *data_id,
                                                         char **config_data);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_GRIDFTP_SERVER_H */
