/* Progress reports of an upload to the server. */
#ifndef GRANARY_MARKERS_H
#define GRANARY_MARKERS_H

#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Performance markers: bytes handed on to the appliance. */
void markers_update_perf_markers(tarvex_gfs_operation_t Operation, tarvex_off_t Offset, tarvex_off_t Length);
/* Restart markers: a range the appliance has accepted. */
void markers_update_restart_markers(tarvex_gfs_operation_t Operation, tarvex_off_t Offset, tarvex_off_t Length);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_MARKERS_H */
