/*
 * Builds the error results the plug-in returns and helps release or keep them. Each builder
 * constructs an error object and registers it with tarvex_error_put to obtain a result handle.
 */
#include "results.h"

tarvex_result_t results_generic_error(const char *Source, const char *Func, int Line, const char *Message)
{
    return tarvex_error_put(
        tarvex_error_construct_error(nullptr, nullptr, TARVEX_GFS_ERROR_GENERIC, Source, Func, Line, "%s", Message));
}

tarvex_result_t results_system_error(int Errno, const char *Call)
{
    return tarvex_error_put(tarvex_i_gfs_error_system(nullptr, Errno, "System error%s%s", " in ", Call));
}

tarvex_result_t results_wrapped_error(const char *Source, const char *Func, int Line, tarvex_result_t Cause,
                                      const char *Description)
{
    // A success has no error object behind it, so the wrapped error then gets no cause.
    tarvex_object_t *cause = Cause == TARVEX_SUCCESS ? nullptr : tarvex_error_get(Cause);
    return tarvex_error_put(tarvex_error_construct_error(nullptr, cause, TARVEX_GFS_ERROR_WRAPPED, Source, Func, Line,
                                                         "%s failed.", Description));
}

void results_discard(tarvex_result_t Result)
{
    if (Result != TARVEX_SUCCESS)
        tarvex_error_destroy(tarvex_error_get(Result));
}

// With the slot at success, F1 is stored. A later F2 is destroyed and the slot keeps F1. A later
// success is simply ignored by results_discard.
void results_keep_first_failure(tarvex_result_t *Slot, tarvex_result_t Result)
{
    if (*Slot == TARVEX_SUCCESS)
        *Slot = Result;
    else
        results_discard(Result);
}
