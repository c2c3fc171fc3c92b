/*
 * Forwards upload progress to the server: performance markers report only the byte count, and
 * restart markers report the accepted range.
 */
#include "markers.h"

void markers_update_perf_markers(tarvex_gfs_operation_t Operation, tarvex_off_t /*Offset*/, tarvex_off_t Length)
{
    tarvex_gridftp_server_update_bytes_recvd(Operation, Length);
}

void markers_update_restart_markers(tarvex_gfs_operation_t Operation, tarvex_off_t Offset, tarvex_off_t Length)
{
    tarvex_gridftp_server_update_range_recvd(Operation, Offset, Length);
}
