/*
 * Helpers that an upload and a download entry share: splitting the path into bucket and object
 * names, refusing an operation whose state was not allocated, and pacing the optimal-concurrency
 * query with a counter the caller holds.
 */
#include "transfer.h"

#include <errno.h>

#include "path.h"

bool transfer_split_path(const tarvex_gfs_transfer_info_t *TransferInfo, char **Bucket, char **Object)
{
    *Bucket = nullptr;
    *Object = nullptr;
    path_split(TransferInfo->pathname, Bucket, Object);
    if (*Object != nullptr)
        return true;
    free(*Bucket);
    *Bucket = nullptr;
    return false;
}

void transfer_refuse_unallocated(tarvex_gfs_operation_t Operation, char *Bucket, char *Object)
{
    /* Taken before free, which may change errno. */
    tarvex_result_t result = results_system_error(errno, "malloc");
    free(Bucket);
    free(Object);
    tarvex_gridftp_server_finished_transfer(Operation, result);
}

void transfer_concurrency(tarvex_gfs_operation_t Operation, int *OptConnCnt, int *ConnChkCnt)
{
    // The query runs on a call that finds the counter at 0: with the reset below, that is calls 1,
    // 101, 201 and so on.
    if ((*ConnChkCnt)++ == 0) {
        tarvex_gridftp_server_get_optimal_concurrency(Operation, OptConnCnt);
        if (*OptConnCnt < 1)
            *OptConnCnt = 1;
    }
    if (*ConnChkCnt >= TRANSFER_CONCURRENCY_CHECK_EVERY)
        *ConnChkCnt = 0;
}
