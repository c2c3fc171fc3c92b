/* Translation of GS3 failures into server results, and what the plug-in's
 * failures mean to a client. */
#ifndef GRANARY_ERROR_H
#define GRANARY_ERROR_H

#include "gs3.h"
#include "tarvex_common.h"
#include "tarvex_dsi_policy.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NULL gives success; otherwise a new generic error result whose message holds
 * every detail of `Error`. `Error` stays the caller's to free. */
tarvex_result_t error_translate(const gs3_error *Error);

/* The class of a failure the plug-in reported (a tarvex_dsi_failure_class_t):
 * the first error of the chain from Error (borrowed) whose message the plug-in
 * knows decides it. */
int error_classify(const tarvex_object_t *Error);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_ERROR_H */
