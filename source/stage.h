/* SITE STAGE <timeout> <path>: bringing an object from tape into the appliance's cache. */
#ifndef GRANARY_STAGE_H
#define GRANARY_STAGE_H

#include "commands_callback.h"
#include "gs3.h"
#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    STAGE_FILE_RESIDENT = 0,  /* every byte is in the cache */
    STAGE_FILE_TAPE_ONLY = 1, /* on a tape-only class of service */
    STAGE_FILE_ARCHIVED = 2   /* not (yet) wholly in the cache; retrieval goes on */
} stage_file_residency;

/* Replies exactly once through Callback before it returns. */
void stage(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
           commands_callback Callback);
tarvex_result_t stage_get_timeout(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo,
                                  int *Timeout);
/* Watches for up to Timeout seconds how much of the object the appliance has ready. */
tarvex_result_t stage_file(gs3_client *Client, const char *Pathname, int Timeout, stage_file_residency *Residency);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_STAGE_H */
