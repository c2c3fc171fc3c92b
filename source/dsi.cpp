/*
 * Connects the plug-in to the server. Activation registers the storage interface table and a
 * failure policy under "granary". Each session start builds a GS3 client from the configuration
 * and the user's access ID, checks it with a service listing, and hands the client to the server
 * as the session handle. Later sends, receives and commands get that handle back as UserArg and
 * pass it to retr, stor and commands_run, and dsi_destroy frees it with its creds. Sends refuse
 * any partial or restarted range before retr is reached.
 */
#include "dsi.h"

#include <errno.h>
#include <stdlib.h>

#include "access_id.h"
#include "commands.h"
#include "config.h"
#include "error.h"
#include "results.h"
#include "retr.h"
#include "stat.h"
#include "stor.h"
#include "tgs3.h"
#include "trace.h"
#include "version.h"
#include "worker.h"

/* The one symbol the library exports: the host finds the module by it. */
extern "C" {
TARVEX_EXPORT tarvex_module_descriptor_t tarvex_gridftp_server_granary_module = {
    "tarvex_gridftp_server_granary", activate, deactivate, nullptr, nullptr, &version, nullptr,
};
}

// The flags mark the plug-in as a blocking sender that needs ordered data. The table is not const
// because activate may clear the ordered-data flag before it is registered. The null slots are
// functions the plug-in does not provide.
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

/* What the server is to know of this plug-in without knowing its words: it
 * moves whole objects only, and its failures are classified beside its texts. */
static tarvex_dsi_policy_t granary_dsi_policy = {
    TARVEX_DSI_REFUSES_OFFSETS | TARVEX_DSI_REFUSES_RESTARTS,
    error_classify,
};

// Registered as the client's log hook only when the GS3 trace level is enabled (see dsi_init), so
// each library message lands in the trace under that level.
void dsi_debug(const char *message, void * /*user_data*/)
{
    TRACE(GRIDFTP_GRANARY_GS3, "[GS3] %s\n", message);
}

/* ---- module ------------------------------------------------------------- */

int activate(void)
{
    // The common module must be active first. If it fails, its code is returned unchanged and
    // nothing is registered.
    int rc = tarvex_module_activate(&tarvex_i_common_module);
    if (rc != 0)
        return rc;
    // Only the variable's presence counts, not its value. The flag is changed before registration,
    // so the table the server receives already carries the change.
    if (getenv("GRANARY_DSI_NO_ORDERED") != nullptr)
        granary_dsi_iface.descriptor &= ~TARVEX_GFS_DSI_DESCRIPTOR_REQUIRES_ORDERED_DATA;
    tarvex_extension_registry_add(&tarvex_i_gfs_dsi_registry, "granary", &tarvex_gridftp_server_granary_module,
                                  &granary_dsi_iface);
    tarvex_extension_registry_add(&tarvex_i_gfs_dsi_policy_registry, "granary", &tarvex_gridftp_server_granary_module,
                                  &granary_dsi_policy);
    // The debug handle's levels are set here, and dsi_init later reads them to decide whether to
    // register GS3 logging.
    tarvex_debug_init("TARVEX_GRIDFTP_GRANARY_DEBUG", "TRACE INFO GS3", &tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle);
    return 0;
}

int deactivate(void)
{
    // Removes the registrations in the reverse order of activate, then stops idle workers.
    tarvex_extension_registry_remove(&tarvex_i_gfs_dsi_policy_registry, "granary");
    tarvex_extension_registry_remove(&tarvex_i_gfs_dsi_registry, "granary");
    worker_stop_idle();
    return 0;
}

/* ---- session ------------------------------------------------------------- */

static tarvex_result_t dsi_probe(gs3_client *Client)
{
    gs3_list_all_my_buckets_result_response *response = nullptr;
    // The listing is thrown away. Only whether a request through this endpoint with these creds
    // succeeds matters, so a bad endpoint or key fails the session start instead of the first
    // transfer.
    tarvex_result_t result = tgs3_get_service(Client, &response);
    gs3_list_all_my_buckets_result_response_free(response);
    return result;
}

// Each step runs only while every earlier one succeeded, so result holds the first failure and the
// later steps are skipped.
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
            result = results_system_error(errno, "malloc");
    }
    if (result == TARVEX_SUCCESS) {
        client = gs3_create_client(config->EndPoint, creds);
        if (client == nullptr)
            result = results_system_error(errno, "malloc");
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

    // The session start is reported once with the final result, success or not. On success the
    // client becomes the handle that dsi_destroy and the dispatch functions receive.
    tarvex_gridftp_server_finished_session_start(Operation, result, client, nullptr, "/");

    // The configuration and both key strings are freed on every path. Creds and client survive
    // only on success, as the session handle.
    config_destroy(config);
    free(access_id);
    free(secret_key);
    if (result != TARVEX_SUCCESS) {
        gs3_creds_free(creds);
        gs3_client_free(client);
    }
}

/* The session handle is the session's gs3_client. The client does not free the
 * creds it was made with, so the session frees them first. */
void dsi_destroy(void *Arg)
{
    /* No thread is left waiting for a worker when the session's process exits. */
    worker_stop_idle();
    // Arg is the client handed over at session start.
    gs3_client *client = static_cast<gs3_client *>(Arg);
    if (client == nullptr)
        return;
    // The client does not free the creds it holds, so they are freed through client->creds before
    // the client itself goes.
    gs3_creds_free(client->creds);
    gs3_client_free(client);
}

/* ---- dispatch ------------------------------------------------------------ */

int dsi_partial_transfer(const tarvex_gfs_transfer_info_t *TransferInfo)
{
    // A whole-object transfer has offset 0 and length -1. Anything else counts as partial: offset
    // 0 with length 100 returns 1.
    return TransferInfo->partial_offset != 0 || TransferInfo->partial_length != -1;
}

int dsi_restart_transfer(const tarvex_gfs_transfer_info_t *TransferInfo)
{
    // Only a single range (0, -1) means a fresh whole transfer. Zero ranges, several ranges, or a
    // range that cannot be read all count as a restart, so the send is refused.
    if (tarvex_range_list_size(TransferInfo->range_list) != 1)
        return 1;
    tarvex_off_t offset = 0;
    tarvex_off_t length = 0;
    tarvex_result_t result = tarvex_range_list_at(TransferInfo->range_list, 0, &offset, &length);
    if (result != TARVEX_SUCCESS) {
        results_discard(result);
        return 1;
    }
    return !(offset == 0 && length == -1);
}

void dsi_send(tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo, void *UserArg)
{
    // The refusal text matches an entry of error.cpp's fixed-message table, so error_classify
    // reports this failure as unsupported.
    if (dsi_partial_transfer(TransferInfo) || dsi_restart_transfer(TransferInfo)) {
        tarvex_gridftp_server_finished_transfer(
            Operation, results_generic_error("dsi", "dsi_send", __LINE__, "Non-zero offsets are not supported"));
        return;
    }
    retr(static_cast<gs3_client *>(UserArg), Operation, TransferInfo);
}

void dsi_recv(tarvex_gfs_operation_t Operation, tarvex_gfs_transfer_info_t *TransferInfo, void *UserArg)
{
    // Receives get no offset check here; stor is handed every upload as it comes.
    stor(static_cast<gs3_client *>(UserArg), Operation, TransferInfo);
}

void dsi_command(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, void *UserArg)
{
    // The server's finished_command is passed in so that commands_run reports each command's
    // completion itself.
    commands_run(Operation, CommandInfo, static_cast<gs3_client *>(UserArg), tarvex_gridftp_server_finished_command);
}
