/*
 * The debug trace: one stream, four levels chosen by TARVEX_GRIDFTP_GRANARY_DEBUG
 * at activation, and the line prefixes (thread id, time) the host asks for.
 */
#ifndef GRANARY_TRACE_H
#define GRANARY_TRACE_H

#include <stdarg.h>

#include "tarvex_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trace levels, combinable. */
#define GRIDFTP_GRANARY_TRACE 1u
#define GRIDFTP_GRANARY_INFO 2u
#define GRIDFTP_GRANARY_GS3 4u
#define GRIDFTP_GRANARY_CACHE 8u

/* The process-wide debug handle: filled once at activation, only read afterwards. */
extern tarvex_debug_handle_t tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;

void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_printf(const char *fmt, ...) TARVEX_PRINTF(1, 2);
void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_time_printf(const char *fmt, ...) TARVEX_PRINTF(1, 2);
void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_fwrite(const void *ptr, size_t size, size_t nmemb);

/* Writes one trace line at `level` under the stream lock; use TRACE, which
 * tests the level first so that a level that is off costs one bit test. */
void trace_emit(unsigned int level, const char *fmt, ...) TARVEX_PRINTF(2, 3);

#define TRACE(level, ...)                                                  \
    do {                                                                   \
        if (tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle.levels & (level)) \
            trace_emit((level), __VA_ARGS__);                              \
    } while (0)
#define TRACE_ENTERING() TRACE(GRIDFTP_GRANARY_TRACE, "[%s] Entering\n", __func__)
#define TRACE_EXITING() TRACE(GRIDFTP_GRANARY_TRACE, "[%s] Exiting\n", __func__)

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_TRACE_H */
