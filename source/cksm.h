/* CKSM: the MD5 of a whole object. */
#ifndef GRANARY_CKSM_H
#define GRANARY_CKSM_H

#include "commands_callback.h"
#include "gs3.h"
#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answers from the object's entity tag when that is an MD5 digest; otherwise
 * reads the object back on a worker thread, which replies. */
void cksm(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
          commands_callback Callback);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_CKSM_H */
