/* Translation of GS3 failures into server results. */
#ifndef GRANARY_ERROR_H
#define GRANARY_ERROR_H

#include "gs3.h"
#include "tarvex_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NULL gives success; otherwise a new generic error result whose message holds
 * every detail of `Error`. `Error` stays the caller's to free. */
tarvex_result_t error_translate(const gs3_error *Error);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_ERROR_H */
