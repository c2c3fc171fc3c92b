// A DSI plug-in reduced to what the loader looks at. PLUGIN_NAME names its
// descriptor and registry entry; ACTIVATION_CODE makes activation fail;
// NO_REGISTRATION activates without registering a table.
#include "tarvex_gridftp_server.h"

#ifndef ACTIVATION_CODE
// When the build leaves it undefined, activate goes on to the common module and to registration;
// any non-zero value is returned from activate as it is.
#define ACTIVATION_CODE 0
#endif

#define HOST_TEST_TEXT(x) #x
// The two-step macro expands PLUGIN_NAME before # turns it into a string literal, so the registry
// key is the plug-in's name and not the text "PLUGIN_NAME".
#define HOST_TEST_NAME(x) HOST_TEST_TEXT(x)
#define HOST_TEST_JOIN(a, b, c) a##b##c
// Going through HOST_TEST_JOIN lets the name expand before ## pastes it between the prefix and
// "_module".
#define HOST_TEST_DESCRIPTOR(name) HOST_TEST_JOIN(tarvex_gridftp_server_, name, _module)

extern "C" TARVEX_EXPORT tarvex_module_descriptor_t HOST_TEST_DESCRIPTOR(PLUGIN_NAME);

namespace {

const tarvex_version_t version = {2, 3, 1700000000, 1};

#ifndef NO_REGISTRATION
// Only the flags are set; every operation slot is null.
tarvex_gfs_storage_iface_t iface = {
    TARVEX_GFS_DSI_DESCRIPTOR_SENDER | TARVEX_GFS_DSI_DESCRIPTOR_BLOCKING,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
#endif

int activate() {
    if (ACTIVATION_CODE != 0) {
        return ACTIVATION_CODE;
    }
    int code = tarvex_module_activate(&tarvex_i_common_module);
    if (code != 0) {
        return code;
    }
#ifndef NO_REGISTRATION
    tarvex_extension_registry_add(&tarvex_i_gfs_dsi_registry, HOST_TEST_NAME(PLUGIN_NAME),
                                  &HOST_TEST_DESCRIPTOR(PLUGIN_NAME), &iface);
#endif
    return 0;
}

// The registry entry is removed even when NO_REGISTRATION added none.
int deactivate() {
    tarvex_extension_registry_remove(&tarvex_i_gfs_dsi_registry, HOST_TEST_NAME(PLUGIN_NAME));
    return tarvex_module_deactivate(&tarvex_i_common_module);
}

}  // namespace

tarvex_module_descriptor_t HOST_TEST_DESCRIPTOR(PLUGIN_NAME) = {
    "tarvex_gridftp_server_" HOST_TEST_NAME(PLUGIN_NAME), activate, deactivate, nullptr, nullptr, &version, nullptr,
};
