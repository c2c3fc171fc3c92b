// Loading a storage interface plug-in by its DSI name.
#include <dlfcn.h>

#include <cerrno>

#include <new>
#include <string>

#include "tarvex_dsi_loader.h"

// A loaded plug-in: the dlopen handle, the module descriptor found in it, and the storage
// interface and policy registered under its DSI name. The policy may be null.
struct tarvex_dsi_plugin_s {
    void *library;
    tarvex_module_descriptor_t *module;
    tarvex_gfs_storage_iface_t *iface;
    const tarvex_dsi_policy_t *policy;
};

namespace {

// format must take two %s, one for a and one for b. b defaults to an empty string.
tarvex_result_t load_error(const char *format, const std::string &a, const std::string &b = {}) {
    return tarvex_error_put(tarvex_error_construct_error(&tarvex_i_common_module, nullptr, TARVEX_GFS_ERROR_GENERIC,
                                                         "dsi_loader", "tarvex_dsi_plugin_load", __LINE__, format,
                                                         a.c_str(), b.c_str()));
}

// dlerror can return null when no error is pending.
std::string last_dl_error() {
    const char *text = dlerror();
    return text ? text : "unknown reason";
}

// A directory "/opt/lib" and the name "file" give "/opt/lib/libtarvex_gridftp_server_file.so".
std::string library_path(const char *directory, const std::string &name) {
    return std::string(directory) + "/libtarvex_gridftp_server_" + name + ".so";
}

// Steps: open the library, find its module descriptor, activate the module, then look up the
// interface and policy by DSI name. Each failure undoes the earlier steps in reverse order.
tarvex_result_t load(const char *directory, const char *dsi_name, tarvex_dsi_plugin_t **plugin_out) {
    const std::string name = dsi_name;
    const std::string path = library_path(directory, name);
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here instead of at first
    // call. RTLD_LOCAL keeps the plug-in's symbols out of the global namespace.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        return load_error("DSI library %s cannot be loaded: %s", path, last_dl_error());
    }
    const std::string symbol = "tarvex_gridftp_server_" + name + "_module";
    auto *module = static_cast<tarvex_module_descriptor_t *>(dlsym(library, symbol.c_str()));
    if (!module) {
        dlclose(library);
        return load_error("DSI library %s exports no module descriptor %s", path, symbol);
    }
    // Activation comes before the lookups, because the registries are only searched after the
    // module's activation has run. The code is passed as a string to fit the two-%s format.
    int code = tarvex_module_activate(module);
    if (code != 0) {
        dlclose(library);
        return load_error("Module %s failed to activate with code %s", symbol, std::to_string(code));
    }
    // The interface is required. A missing policy is allowed and stays null.
    auto *iface = static_cast<tarvex_gfs_storage_iface_t *>(
        tarvex_extension_lookup(&tarvex_i_gfs_dsi_registry, dsi_name, nullptr));
    auto *policy = static_cast<const tarvex_dsi_policy_t *>(
        tarvex_extension_lookup(&tarvex_i_gfs_dsi_policy_registry, dsi_name, nullptr));
    // A null plugin means either no interface was registered or allocation failed, and the return
    // below tells these apart by iface.
    auto *plugin = iface ? new (std::nothrow) tarvex_dsi_plugin_t{library, module, iface, policy} : nullptr;
    if (!plugin) {
        // Deactivation runs before dlclose, because the module's deactivation code lives in the
        // library.
        tarvex_module_deactivate(module);
        dlclose(library);
        return iface ? tarvex_error_put(
                           tarvex_i_gfs_error_system(&tarvex_i_common_module, ENOMEM, "System error in %s", "malloc"))
                     : load_error("Module %s registered no DSI under the name %s", symbol, name);
    }
    *plugin_out = plugin;
    return TARVEX_SUCCESS;
}

}  // namespace

extern "C" {

tarvex_result_t tarvex_dsi_plugin_load(const char *directory, const char *dsi_name, tarvex_dsi_plugin_t **plugin_out) {
    // Cleared first, so the out-parameter is null on every failing path.
    if (plugin_out) {
        *plugin_out = nullptr;
    }
    if (!directory || !dsi_name || !plugin_out) {
        return tarvex_error_put(tarvex_error_construct_error(
            &tarvex_i_common_module, nullptr, TARVEX_GFS_ERROR_PARAMETER, "dsi_loader", "tarvex_dsi_plugin_load",
            __LINE__, "%s", "No directory, DSI name or plug-in out-parameter"));
    }
    try {
        // Building the path and symbol strings can throw bad_alloc, which is reported as ENOMEM.
        return load(directory, dsi_name, plugin_out);
    } catch (const std::bad_alloc &) {
        return tarvex_error_put(
            tarvex_i_gfs_error_system(&tarvex_i_common_module, ENOMEM, "System error in %s", "malloc"));
    }
}

// Only opens the library, without activating it. Reports failure as -1, with no error object.
int tarvex_dsi_plugin_preload(const char *directory, const char *dsi_name) {
    if (!directory || !dsi_name) {
        return -1;
    }
    try {
        // Never closed: the mapping is what the children inherit.
        return dlopen(library_path(directory, dsi_name).c_str(), RTLD_NOW | RTLD_LOCAL) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

tarvex_gfs_storage_iface_t *tarvex_dsi_plugin_iface(const tarvex_dsi_plugin_t *plugin) {
    return plugin ? plugin->iface : nullptr;
}

const tarvex_dsi_policy_t *tarvex_dsi_plugin_policy(const tarvex_dsi_plugin_t *plugin) {
    return plugin ? plugin->policy : nullptr;
}

tarvex_module_descriptor_t *tarvex_dsi_plugin_module(const tarvex_dsi_plugin_t *plugin) {
    return plugin ? plugin->module : nullptr;
}

// Deactivates before closing the library, since the deactivation code lives in it. The plugin
// pointer is invalid afterwards.
void tarvex_dsi_plugin_unload(tarvex_dsi_plugin_t *plugin) {
    if (!plugin) {
        return;
    }
    tarvex_module_deactivate(plugin->module);
    dlclose(plugin->library);
    delete plugin;
}

}  // extern "C"
