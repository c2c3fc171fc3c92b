/*
 * The plug-in's front door: the module descriptor, the storage interface table,
 * session start and end, and dispatch of the server's calls.
 */
#ifndef GRANARY_DSI_H
#define GRANARY_DSI_H

#include "gs3.h"
#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The GS3 library's log hook; `user_data` is ignored. */
void dsi_debug(const char *message, void *user_data);

int activate(void);
int deactivate(void);

void dsi_init(tarvex_gfs_operation_t Operation, tarvex_gfs_session_info_t *SessionInfo);
void dsi_destroy(void *Arg);
void dsi_send(tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo, void *UserArg);
void dsi_recv(tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo, void *UserArg);
void dsi_command(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, void *UserArg);

int dsi_partial_transfer(const tarvex_gfs_transfer_info_t *TransferInfo);
int dsi_restart_transfer(const tarvex_gfs_transfer_info_t *TransferInfo);

/* The interface table registered under "granary". */
extern tarvex_gfs_storage_iface_t granary_dsi_iface;

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_DSI_H */
