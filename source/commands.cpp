/*
 * Dispatches server commands by code and implements the namespace ones. commands_run sends MKD,
 * RMD and DELE through commands_on_path, which splits the path into bucket and object, runs one
 * action and replies with its result. It hands CKSM and SITE STAGE to cksm and stage, which reply
 * on their own. Any other code gets a "Not Supported" error. commands_init registers the custom
 * SITE STAGE command that commands_run routes to stage.
 */
#include "commands.h"

#include <errno.h>
#include <stdlib.h>

#include "cksm.h"
#include "path.h"
#include "results.h"
#include "stage.h"
#include "tgs3.h"

tarvex_result_t commands_init(tarvex_gfs_operation_t Operation)
{
    tarvex_result_t result =
        tarvex_gridftp_server_add_command(Operation, "SITE STAGE", SITE_STAGE_COMMAND_ID, 4, 4,
                                          "SITE STAGE <sp> timeout <sp> path", TARVEX_TRUE, GFS_ACL_ACTION_READ);
    if (result == TARVEX_SUCCESS)
        return TARVEX_SUCCESS;
    // The registration failure is wrapped with the name of the command that could not be added.
    return results_wrapped_error("commands", "commands_init", __LINE__, result,
                                 "Failed to add custom 'SITE STAGE' command");
}

/* What a namespace command does with the bucket and object of its path. */
typedef tarvex_result_t (*commands_path_action)(gs3_client *Client, const char *Bucket, const char *Object);

/* Splits the path, runs Action and replies with its result, without a text. */
static void commands_on_path(tarvex_gfs_operation_t Operation, const tarvex_gfs_command_info_t *CommandInfo,
                             gs3_client *Client, commands_callback Callback, commands_path_action Action)
{
    char *bucket = nullptr;
    char *object = nullptr;
    path_split(CommandInfo->pathname, &bucket, &object);
    // The action runs before the reply, and bucket and object stay allocated until the callback
    // has returned; either may be NULL for the root or a bucket path.
    Callback(Operation, Action(Client, bucket, object), nullptr);
    free(bucket);
    free(object);
}

/* A bucket, or one empty folder object "object/" (no parents). */
static tarvex_result_t commands_make(gs3_client *Client, const char *Bucket, const char *Object)
{
    // A NULL bucket means the root, which already exists, hence EEXIST.
    if (Bucket == nullptr)
        return results_system_error(EEXIST, "mkdir()");
    if (Object == nullptr)
        return tgs3_put_bucket(Client, Bucket);
    // A folder is an empty object whose name ends in a slash, so an object path "a/b" becomes
    // "a/b/"; its parents are not created.
    char *folder = tarvex_common_create_string("%s/", Object);
    if (folder == nullptr)
        return results_system_error(errno, "malloc");
    tarvex_result_t result = tgs3_put_object_for_job(Client, Bucket, folder, nullptr, 0, 0, nullptr, nullptr, nullptr);
    free(folder);
    return result;
}

static tarvex_result_t commands_remove_directory(gs3_client *Client, const char *Bucket, const char *Object)
{
    // The root cannot be removed, so rmdir on it fails with EPERM.
    if (Bucket == nullptr)
        return results_system_error(EPERM, "rmdir()");
    if (Object != nullptr)
        return tgs3_delete_folder(Client, Bucket, Object);
    return tgs3_delete_bucket(Client, Bucket);
}

static tarvex_result_t commands_remove_file(gs3_client *Client, const char *Bucket, const char *Object)
{
    // Both the root and a bare bucket are directories, so deleting them as a file fails with
    // EISDIR.
    if (Bucket == nullptr || Object == nullptr)
        return results_system_error(EISDIR, "unlink()");
    return tgs3_delete_object(Client, Bucket, Object);
}

void commands_mkdir(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
                    commands_callback Callback)
{
    commands_on_path(Operation, CommandInfo, Client, Callback, commands_make);
}

void commands_rmdir(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
                    commands_callback Callback)
{
    commands_on_path(Operation, CommandInfo, Client, Callback, commands_remove_directory);
}

void commands_unlink(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
                     commands_callback Callback)
{
    commands_on_path(Operation, CommandInfo, Client, Callback, commands_remove_file);
}

void commands_run(tarvex_gfs_operation_t Operation, tarvex_gfs_command_info_t *CommandInfo, gs3_client *Client,
                  commands_callback Callback)
{
    switch (CommandInfo->command) {
    case TARVEX_GFS_CMD_MKD: commands_mkdir(Operation, CommandInfo, Client, Callback); return;
    case TARVEX_GFS_CMD_RMD: commands_rmdir(Operation, CommandInfo, Client, Callback); return;
    case TARVEX_GFS_CMD_DELE: commands_unlink(Operation, CommandInfo, Client, Callback); return;
    case TARVEX_GFS_CMD_CKSM: cksm(Operation, CommandInfo, Client, Callback); return;
    case SITE_STAGE_COMMAND_ID: stage(Operation, CommandInfo, Client, Callback); return;
    // Unknown codes still get exactly one reply, an error with no text.
    default: Callback(Operation, results_generic_error("commands", "commands_run", __LINE__, "Not Supported"), nullptr);
    }
}
