/*
 * Loading a storage interface plug-in by its DSI name: opens
 * <directory>/libtarvex_gridftp_server_<name>.so, finds its exported module
 * descriptor tarvex_gridftp_server_<name>_module, activates it, and looks its
 * interface table up in the DSI registry under <name>, and its optional policy
 * in the policy registry under the same name.
 */
#ifndef TARVEX_DSI_LOADER_H
#define TARVEX_DSI_LOADER_H

#include "tarvex_dsi_policy.h"
#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarvex_dsi_plugin_s tarvex_dsi_plugin_t;

/* On success *plugin_out is a loaded, activated plug-in the caller unloads with
 * tarvex_dsi_plugin_unload; on failure it is NULL and the result says why. */
TARVEX_EXPORT tarvex_result_t tarvex_dsi_plugin_load(const char *directory, const char *dsi_name,
                                                     tarvex_dsi_plugin_t **plugin_out);
/* Maps <directory>/libtarvex_gridftp_server_<name>.so and the libraries it
 * needs into the process for good, without activating the module or calling
 * any of its functions (only the libraries' own initialisers run). A process
 * that forks a child per session does this once, so that each child's
 * tarvex_dsi_plugin_load finds everything already in place. Returns 0, or -1
 * when the library cannot be mapped (tarvex_dsi_plugin_load then says why). */
TARVEX_EXPORT int tarvex_dsi_plugin_preload(const char *directory, const char *dsi_name);
/* The plug-in's interface table, borrowed for as long as the plug-in is loaded. */
TARVEX_EXPORT tarvex_gfs_storage_iface_t *tarvex_dsi_plugin_iface(const tarvex_dsi_plugin_t *plugin);
/* The plug-in's policy (tarvex_dsi_policy.h), borrowed for as long as the plug-in is
 * loaded; NULL when it registered none. */
TARVEX_EXPORT const tarvex_dsi_policy_t *tarvex_dsi_plugin_policy(const tarvex_dsi_plugin_t *plugin);
TARVEX_EXPORT tarvex_module_descriptor_t *tarvex_dsi_plugin_module(const tarvex_dsi_plugin_t *plugin);
/* Deactivates the module, closes the library and frees the handle; NULL is ignored. */
TARVEX_EXPORT void tarvex_dsi_plugin_unload(tarvex_dsi_plugin_t *plugin);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_DSI_LOADER_H */
