#include "dsi.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "access_id.h"
#include "commands.h"
#include "config.h"
#include "retr.h"
#include "stor.h"
#include "tgs3.h"
#include "version.h"

/* Session handle: the session's gs3_client, whose creds it was made with. */

/* The one symbol the library exports: the host finds the module by it. */
extern "C" {
TARVEX_EXPORT tarvex_module_descriptor_t tarvex_gridftp_server_granary_module = {
    "tarvex_gridftp_server_granary",
    activate,
    deactivate,
    nullptr,
    nullptr,
    &version,
    nullptr,
};
}

tarvex_gfs_storage_iface_t granary_dsi_iface = {
    TARVEX_GFS_DSI_DESCRIPTOR_SENDER | TARVEX_GFS_DSI_DESCRIPTOR_BLOCKING |
        TARVEX_GFS_DSI_DESCRIPTOR_REQUIRES_ORDERED_DATA,
    dsi_init,
    dsi_destroy,
    nullptr, /* list_func */
    dsi_send,
    dsi_recv,
    nullptr, /* trev_func */
    nullptr, /* active_func */
    nullptr, /* passive_func */
    nullptr, /* data_destroy_func */
    dsi_command,
    dsi_stat,
    nullptr, /* set_cred_func */
    nullptr, /* buffer_send_func */
    nullptr, /* realpath_func */
};

tarvex_debug_handle_t tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;

/* ---- trace ------------------------------------------------------------- */

enum { DSI_TRACE_FORMAT_MAX = 4096 };

static unsigned long dsi_thread_id(void)
{
    return (unsigned long)tarvex_thread_self();
}

/* The prefix is joined to the format, not to the formatted text, so the caller's
 * directives are filled in one final print. */
static void dsi_vprintf(const char *fmt, va_list ap)
{
    tarvex_debug_handle_t *handle = &tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;
    if (handle->file == nullptr)
        return;
    if (!handle->thread_ids) {
        vfprintf(handle->file, fmt, ap);
        return;
    }
    char format[DSI_TRACE_FORMAT_MAX];
    snprintf(format, sizeof(format), "%lu::%s", dsi_thread_id(), fmt);
    vfprintf(handle->file, format, ap);
}

static void dsi_vtime_printf(const char *fmt, va_list ap)
{
    tarvex_debug_handle_t *handle = &tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;
    if (handle->file == nullptr)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    unsigned long seconds = (unsigned long)now.tv_sec;
    unsigned long nanoseconds = (unsigned long)now.tv_usec * 1000;
    char format[DSI_TRACE_FORMAT_MAX];
    if (handle->thread_ids)
        snprintf(format, sizeof(format), "%lu:%lu.%.9lu::%s", dsi_thread_id(), seconds, nanoseconds, fmt);
    else
        snprintf(format, sizeof(format), "%lu.%.9lu::%s", seconds, nanoseconds, fmt);
    vfprintf(handle->file, format, ap);
}

void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dsi_vprintf(fmt, ap);
    va_end(ap);
}

void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_time_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dsi_vtime_printf(fmt, ap);
    va_end(ap);
}

void tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_fwrite(const void *ptr, size_t size, size_t nmemb)
{
    FILE *file = tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle.file;
    if (file != nullptr)
        fwrite(ptr, size, nmemb, file);
}

void dsi_trace_emit(unsigned int level, const char *fmt, ...)
{
    tarvex_debug_handle_t *handle = &tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle;
    if (!(handle->levels & level) || handle->file == nullptr)
        return;
    flockfile(handle->file);
    if (handle->levels & level) {
        va_list ap;
        va_start(ap, fmt);
        if (handle->timestamp_levels & level)
            dsi_vtime_printf(fmt, ap);
        else
            dsi_vprintf(fmt, ap);
        va_end(ap);
    }
    funlockfile(handle->file);
}

void dsi_debug(const char *message, void * /*user_data*/)
{
    DSI_TRACE(GRIDFTP_GRANARY_GS3, "[GS3] %s\n", message);
}

/* ---- results ------------------------------------------------------------ */

tarvex_result_t dsi_generic_error(const char *Source, const char *Func, int Line, const char *Message)
{
    return tarvex_error_put(
        tarvex_error_construct_error(nullptr, nullptr, TARVEX_GFS_ERROR_GENERIC, Source, Func, Line, "%s", Message));
}

tarvex_result_t dsi_system_error(int Errno, const char *Call)
{
    return tarvex_error_put(tarvex_i_gfs_error_system(nullptr, Errno, "System error%s%s", " in ", Call));
}

void dsi_discard_result(tarvex_result_t Result)
{
    if (Result != TARVEX_SUCCESS)
        tarvex_error_destroy(tarvex_error_get(Result));
}

void dsi_keep_first_failure(tarvex_result_t *Slot, tarvex_result_t Result)
{
    if (*Slot == TARVEX_SUCCESS)
        *Slot = Result;
    else
        dsi_discard_result(Result);
}

/* ---- polling ------------------------------------------------------------ */

static std::atomic<unsigned int> dsi_poll_interval_ms{DSI_POLL_SECONDS * 1000};

void dsi_poll_sleep(void)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(dsi_poll_interval_ms.load()));
}

void dsi_set_poll_interval_ms(unsigned int Milliseconds)
{
    dsi_poll_interval_ms.store(Milliseconds);
}

int dsi_poll_continue(dsi_poll_t *Poll, int Progress)
{
    if (Progress) {
        Poll->retries_since_progress = 0;
        return 1;
    }
    if (Poll->retries_since_progress == DSI_POLL_MAX_RETRIES)
        return 0;
    dsi_poll_sleep();
    Poll->retries_since_progress++;
    return 1;
}

static std::atomic<int> dsi_live_workers{0};

typedef struct dsi_worker_s {
    void *(*Function)(void *);
    void *Arg;
} dsi_worker_t;

static void *dsi_worker_main(void *Worker)
{
    dsi_worker_t worker = *static_cast<dsi_worker_t *>(Worker);
    free(Worker);
    worker.Function(worker.Arg);
    dsi_live_workers.fetch_sub(1);
    return nullptr;
}

int dsi_start_detached_thread(void *(*Function)(void *), void *Arg)
{
    dsi_worker_t *worker = static_cast<dsi_worker_t *>(malloc(sizeof(dsi_worker_t)));
    if (worker == nullptr)
        return ENOMEM;
    *worker = dsi_worker_t{Function, Arg};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        free(worker);
        return rc;
    }
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    dsi_live_workers.fetch_add(1);
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(&thread, &attr, dsi_worker_main, worker);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        dsi_live_workers.fetch_sub(1);
        free(worker);
    }
    return rc;
}

int dsi_worker_count(void)
{
    return dsi_live_workers.load();
}

/* ---- module ------------------------------------------------------------- */

int activate(void)
{
    int rc = tarvex_module_activate(&tarvex_i_common_module);
    if (rc != 0)
        return rc;
    if (getenv("GRANARY_DSI_NO_ORDERED") != nullptr)
        granary_dsi_iface.descriptor &= ~TARVEX_GFS_DSI_DESCRIPTOR_REQUIRES_ORDERED_DATA;
    tarvex_extension_registry_add(&tarvex_i_gfs_dsi_registry, "granary",
                                  &tarvex_gridftp_server_granary_module, &granary_dsi_iface);
    tarvex_debug_init("TARVEX_GRIDFTP_GRANARY_DEBUG", "TRACE INFO GS3",
                      &tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle);
    return 0;
}

int deactivate(void)
{
    tarvex_extension_registry_remove(&tarvex_i_gfs_dsi_registry, "granary");
    return 0;
}

/* ---- session ------------------------------------------------------------- */

static tarvex_result_t dsi_probe(gs3_client *Client)
{
    gs3_list_all_my_buckets_result_response *response = nullptr;
    tarvex_result_t result = tgs3_get_service(Client, &response);
    gs3_list_all_my_buckets_result_response_free(response);
    return result;
}

void dsi_init(tarvex_gfs_operation_t Operation, tarvex_gfs_session_info_t *SessionInfo)
{
    config_t *config = nullptr;
    char *access_id = nullptr;
    char *secret_key = nullptr;
    gs3_creds *creds = nullptr;
    gs3_client *client = nullptr;

    tarvex_result_t result = config_init(Operation, &config);
    if (result == TARVEX_SUCCESS)
        result = access_id_lookup(config->AccessIDFile, SessionInfo->username, &access_id, &secret_key);
    if (result == TARVEX_SUCCESS) {
        creds = gs3_create_creds(access_id, secret_key);
        if (creds == nullptr)
            result = dsi_system_error(errno, "malloc");
    }
    if (result == TARVEX_SUCCESS) {
        client = gs3_create_client(config->EndPoint, creds);
        if (client == nullptr)
            result = dsi_system_error(errno, "malloc");
        else
            gs3_client_set_timeouts(client, config->StallTimeout, config->RequestTimeout);
    }
    if (result == TARVEX_SUCCESS) {
        if (tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle.levels & GRIDFTP_GRANARY_GS3)
            gs3_client_register_logging(client, GS3_TRACE, dsi_debug, nullptr);
        result = dsi_probe(client);
    }
    if (result == TARVEX_SUCCESS)
        result = commands_init(Operation);

    tarvex_gridftp_server_finished_session_start(Operation, result, client, nullptr, "/");

    config_destroy(config);
    free(access_id);
    free(secret_key);
    if (result != TARVEX_SUCCESS) {
        gs3_creds_free(creds);
        gs3_client_free(client);
    }
}

void dsi_destroy(void *Arg)
{
    gs3_client *client = static_cast<gs3_client *>(Arg);
    if (client == nullptr)
        return;
    gs3_creds_free(client->creds);
    gs3_client_free(client);
}

/* ---- dispatch ------------------------------------------------------------ */

int dsi_partial_transfer(const tarvex_gfs_transfer_info_t *TransferInfo)
{
    return TransferInfo->partial_offset != 0 || TransferInfo->partial_length != -1;
}

int dsi_restart_transfer(const tarvex_gfs_transfer_info_t *TransferInfo)
{
    if (tarvex_range_list_size(TransferInfo->range_list) != 1)
        return 1;
    tarvex_off_t offset = 0;
    tarvex_off_t length = 0;
    tarvex_result_t result = tarvex_range_list_at(TransferInfo->range_list, 0, &offset, &length);
    if (result != TARVEX_SUCCESS) {
        dsi_discard_result(result);
        return 1;
    }
    return !(offset == 0 && length == -1);
}

void dsi_send(tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo, void *UserArg)
{
    if (dsi_partial_transfer(TransferInfo) || dsi_restart_transfer(TransferInfo)) {
        tarvex_gridftp_server_finished_transfer(
            Operation, dsi_generic_error("dsi", "dsi_send", __LINE__, "Non-zero offsets are not supported"));
        return;
    }
    retr(static_cast<gs3_client *>(UserArg), Operation, TransferInfo);
}

void dsi_recv(tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo, void *UserArg)
{
    stor(static_cast<gs3_client *>(UserArg), Operation, TransferInfo);
}

void dsi_command(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, void *UserArg)
{
    commands_run(Operation, CommandInfo, static_cast<gs3_client *>(UserArg), tarvex_gridftp_server_finished_command);
}
