// The real plug-in library, loaded the way a server loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "appliance.h"
#include "tarvex_dsi_loader.h"
#include "test_host.h"

using tarvex::test::Outcome;

namespace
{

// Sets an environment variable for one scope, or unsets it when the value is null, and unsets it
// on leaving the scope. Any earlier value is not restored. Only the name pointer is kept, so the
// name must outlive the object; string literals do.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        unsetenv(name_);
    }

private:
    const char *name_;
};

// Loads the plug-in from GRANARY_PLUGIN_DIR under the name "granary". A failed load records a
// non-fatal expectation and returns whatever pointer the loader left, so callers check it with
// ASSERT_NE.
tarvex_dsi_plugin_t *load()
{
    tarvex_dsi_plugin_t *plugin = nullptr;
    Outcome outcome = Outcome::take(tarvex_dsi_plugin_load(GRANARY_PLUGIN_DIR, "granary", &plugin));
    EXPECT_TRUE(outcome.ok) << outcome.describe();
    return plugin;
}

}  // namespace

TEST(Loader, ActivatesRegistersAndServesASession)
{
    // With the variable unset the descriptor reads 11. The next test sets it to an empty string
    // and reads 3, so the variable counts as soon as it exists.
    ScopedEnv ordered("GRANARY_DSI_NO_ORDERED", nullptr);
    tarvex_dsi_plugin_t *plugin = load();
    ASSERT_NE(plugin, nullptr);
    tarvex_gfs_storage_iface_t *iface = tarvex_dsi_plugin_iface(plugin);
    EXPECT_EQ(iface->descriptor, 11);
    // Loading registers the interface under "granary". The checks after unloading show that both
    // this and the policy registration are gone again.
    EXPECT_EQ(tarvex_extension_lookup(&tarvex_i_gfs_dsi_registry, "granary", nullptr), iface);
    // Whole objects only, and failures it classifies itself: the server needs no flag for either.
    const tarvex_dsi_policy_t *policy = tarvex_dsi_plugin_policy(plugin);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->refuses, TARVEX_DSI_REFUSES_OFFSETS | TARVEX_DSI_REFUSES_RESTARTS);
    EXPECT_NE(policy->classify, nullptr);

    const tarvex_module_descriptor_t *module = tarvex_dsi_plugin_module(plugin);
    EXPECT_STREQ(module->module_name, "tarvex_gridftp_server_granary");
    EXPECT_EQ(module->version->major, 1);
    EXPECT_EQ(module->version->minor, 14);
    EXPECT_EQ(module->version->timestamp, 1747663850ul);
    EXPECT_EQ(module->version->branch_id, 99999);
    EXPECT_EQ(module->atexit_func, nullptr);
    EXPECT_EQ(module->friendly_error_func, nullptr);
    EXPECT_EQ(iface->list_func, nullptr);
    EXPECT_EQ(iface->realpath_func, nullptr);

    {
        // The appliance, the access-id file and the session all live in this block, so the session
        // ends and the file is removed before the plug-in is unloaded.
        granary::ScopedAppliance appliance("loader-test");
        appliance->add_user("alice", "AKALICE", "alice-secret");
        std::string ids = ::testing::TempDir() + "loader-ids";
        // The storage policy is JSON naming the in-memory endpoint and the access-id file. Each
        // line of that file holds the user name, the access id and the key.
        std::string storage_policy = "{\"s3_endpoint\": \"mem://loader-test\", \"gr_access_id_file\": \"" + ids + "\"}";
        std::ofstream(ids) << "alice AKALICE alice-secret\n";
        tarvex::test::TestHost host(iface);
        tarvex::test::SessionResult session = host.start_session("alice", storage_policy);
        EXPECT_TRUE(session.outcome.ok) << session.outcome.describe();
        host.end_session(session.session);
        std::remove(ids.c_str());
    }

    tarvex_dsi_plugin_unload(plugin);
    EXPECT_EQ(tarvex_extension_lookup(&tarvex_i_gfs_dsi_registry, "granary", nullptr), nullptr);
    EXPECT_EQ(tarvex_extension_lookup(&tarvex_i_gfs_dsi_policy_registry, "granary", nullptr), nullptr);
}

TEST(Loader, NoOrderedClearsTheOrderedFlagWhateverItsValue)
{
    ScopedEnv ordered("GRANARY_DSI_NO_ORDERED", "");
    tarvex_dsi_plugin_t *plugin = load();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(tarvex_dsi_plugin_iface(plugin)->descriptor, 3);
    tarvex_dsi_plugin_unload(plugin);
}

TEST(Loader, ExportsOnlyItsModuleDescriptor)
{
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so dlsym on this handle
    // finds only what the library itself exports.
    void *library = dlopen(GRANARY_PLUGIN_DIR "/libtarvex_gridftp_server_granary.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "tarvex_gridftp_server_granary_module"), nullptr);
    // Internal functions and data the plug-in uses must not resolve; only the module descriptor
    // symbol may.
    for (const char *hidden : {"activate", "dsi_init", "granary_dsi_iface", "stor", "tgs3_get_bucket",
                               "tarvex_i_TARVEX_GRIDFTP_GRANARY_debug_handle"})
        EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;
    dlclose(library);
}
