/*
 * The plug-in's front door: the module descriptor, the storage interface table,
 * session start and end, dispatch of the server's calls, and the debug trace.
 */
#ifndef GRANARY_DSI_H
#define GRANARY_DSI_H

#include "gs3.h"
#include "tarvex_gridftp_server.h"
#include "trace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pause between two polls of the appliance that brought nothing (5 seconds).
 * dsi_set_poll_interval_ms is a seam for tests only. */
#define DSI_POLL_SECONDS 5
#define DSI_POLL_MAX_RETRIES 5
void dsi_poll_sleep(void);
void dsi_set_poll_interval_ms(unsigned int Milliseconds);

/* The appliance is polled for ready chunks until a job is worked off; a pass that
 * brought nothing is followed by a pause, and the sixth fruitless pass in a row
 * gives up. */
typedef struct dsi_poll_s {
    int retries_since_progress;
} dsi_poll_t;
/* After a pass: returns 1 to go on (at once after progress, else after a pause),
 * 0 when it is time to give up. */
int dsi_poll_continue(dsi_poll_t *Poll, int Progress);

/* Starts a detached worker thread; returns 0 or the failing call's error number. */
int dsi_start_detached_thread(void *(*Function)(void *), void *Arg);
/* Workers started and not yet ended: lets tests wait for the last one. */
int dsi_worker_count(void);

/* The GS3 library's log hook; `user_data` is ignored. */
void dsi_debug(const char *message, void *user_data);

int activate(void);
int deactivate(void);

void dsi_init(tarvex_gfs_operation_t Operation, tarvex_gfs_session_info_t *SessionInfo);
void dsi_destroy(void *Arg);
void dsi_send(tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo, void *UserArg);
void dsi_recv(tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo, void *UserArg);
void dsi_command(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, void *UserArg);
void dsi_stat(tarvex_gfs_operation_t Operation, tarvex_gfs_stat_info_t *StatInfo, void *Arg);

int dsi_partial_transfer(const tarvex_gfs_transfer_info_t *TransferInfo);
int dsi_restart_transfer(const tarvex_gfs_transfer_info_t *TransferInfo);

/* The interface table registered under "granary". */
extern tarvex_gfs_storage_iface_t granary_dsi_iface;

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_DSI_H */
