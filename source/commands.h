/* The server's commands: registration of SITE STAGE and dispatch by code. */
#ifndef GRANARY_COMMANDS_H
#define GRANARY_COMMANDS_H

#include "commands_callback.h"
#include "gs3.h"
#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SITE_STAGE_COMMAND_ID TARVEX_GFS_MIN_CUSTOM_CMD

/* Registers SITE STAGE for the session. */
tarvex_result_t commands_init(tarvex_gfs_operation_t Operation);
/* Every command is answered exactly once through Callback. */
void commands_run(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
                  commands_callback Callback);
void commands_mkdir(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
                    commands_callback Callback);
/* A bucket or folder goes with everything in it. */
void commands_rmdir(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
                    commands_callback Callback);
void commands_unlink(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
                     commands_callback Callback);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_COMMANDS_H */
