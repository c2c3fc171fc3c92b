/*
 * Writes trace output to the file in one global debug handle and does nothing while that file is
 * unset. trace_emit filters each record by the handle's level mask, locks the file, and picks the
 * plain or timestamped formatter by the timestamp mask. Both formatters can put the calling
 * thread's id in front. The varargs entry points forward to those formatters, and the raw write
 * passes bytes straight to the file.
 */
#include "trace.h"

#include <stdio.h>
#include <sys/time.h>

tarvex_debug_handle_t tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;

enum { TRACE_FORMAT_MAX = 4096 };

static unsigned long trace_thread_id(void)
{
    return (unsigned long)tarvex_thread_self();
}

/* The prefix is joined to the format, not to the formatted text, so the caller's
 * directives are filled in one final print. */
static void trace_vprintf(const char *fmt, va_list ap)
{
    tarvex_debug_handle_t *handle = &tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;
    if (handle->file == nullptr)
        return;
    if (!handle->thread_ids) {
        vfprintf(handle->file, fmt, ap);
        return;
    }
    char format[TRACE_FORMAT_MAX];
    // The joined format is cut at 4096 bytes, so a longer caller format loses its tail.
    snprintf(format, sizeof(format), "%lu::%s", trace_thread_id(), fmt);
    vfprintf(handle->file, format, ap);
}

static void trace_vtime_printf(const char *fmt, va_list ap)
{
    tarvex_debug_handle_t *handle = &tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;
    if (handle->file == nullptr)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    unsigned long seconds = (unsigned long)now.tv_sec;
    // Microseconds times 1000, printed as nine padded digits: 123456 µs becomes .123456000.
    unsigned long nanoseconds = (unsigned long)now.tv_usec * 1000;
    char format[TRACE_FORMAT_MAX];
    if (handle->thread_ids)
        snprintf(format, sizeof(format), "%lu:%lu.%.9lu::%s", trace_thread_id(), seconds, nanoseconds, fmt);
    else
        snprintf(format, sizeof(format), "%lu.%.9lu::%s", seconds, nanoseconds, fmt);
    vfprintf(handle->file, format, ap);
}

void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    trace_vprintf(fmt, ap);
    va_end(ap);
}

void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_time_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    trace_vtime_printf(fmt, ap);
    va_end(ap);
}

void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_fwrite(const void *ptr, size_t size, size_t nmemb)
{
    FILE *file = tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle.file;
    if (file != nullptr)
        fwrite(ptr, size, nmemb, file);
}

void trace_emit(unsigned int level, const char *fmt, ...)
{
    tarvex_debug_handle_t *handle = &tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;
    // A level passes only if it shares a bit with the mask, so level 4 against a mask of 3 prints
    // nothing.
    if (!(handle->levels & level) || handle->file == nullptr)
        return;
    // The stream lock is held for the whole record.
    flockfile(handle->file);
    if (handle->levels & level) {
        va_list ap;
        va_start(ap, fmt);
        if (handle->timestamp_levels & level)
            trace_vtime_printf(fmt, ap);
        else
            trace_vprintf(fmt, ap);
        va_end(ap);
    }
    funlockfile(handle->file);
}
