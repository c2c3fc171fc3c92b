/*
 * The reply function every command handler is given. It has a header of its
 * own so that the handlers (cksm, stage) need not include the dispatcher that
 * includes them.
 */
#ifndef GRANARY_COMMANDS_CALLBACK_H
#define GRANARY_COMMANDS_CALLBACK_H

#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* `Text` may be NULL. */
typedef void (*commands_callback)(tarvex_gfs_operation_t Operation, tarvex_result_t Result, const char *Text);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_COMMANDS_CALLBACK_H */
