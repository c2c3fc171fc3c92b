/*
 * The results every module hands the server: generic errors with a fixed
 * message, system errors of an error number, wrapped errors around a cause, and
 * the bookkeeping of failures a transfer records.
 */
#ifndef GRANARY_RESULTS_H
#define GRANARY_RESULTS_H

#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A generic error result (type 6) with a fixed message, made in Source's Func. */
tarvex_result_t results_generic_error(const char *Source, const char *Func, int Line, const char *Message);
/* The system error of Errno for the call Call: "System error in <Call>: <description>". */
tarvex_result_t results_system_error(int Errno, const char *Call);
/* A wrapped error (type 4), "<Description> failed.", that takes Cause over as
 * its cause (a success gives none). */
tarvex_result_t results_wrapped_error(const char *Source, const char *Func, int Line, tarvex_result_t Cause,
                                      const char *Description);
/* Destroys the error behind Result; success is ignored. */
void results_discard(tarvex_result_t Result);
/* Keeps the first failure in *Slot and destroys any later one. */
void results_keep_first_failure(tarvex_result_t *Slot, tarvex_result_t Result);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_RESULTS_H */
