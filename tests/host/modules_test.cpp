// Module reference counts, the extension registry and the plug-in loader.
#include <gtest/gtest.h>

#include <string>

#include "tarvex_dsi_loader.h"

namespace {

// These counters are shared by every Modules test, so SetUp resets them.
int activations = 0;
int deactivations = 0;
// The value count_activation returns. A non-zero value makes the activation fail with that code.
int activation_code = 0;

int count_activation() {
    ++activations;
    return activation_code;
}

int count_deactivation() {
    ++deactivations;
    return 0;
}

// Builds on the common module, as a plug-in does.
int activate_with_common() {
    // Activates the common module from inside its own activation, the way a plug-in's activation
    // does. This checks that nested activation works and is counted.
    ++activations;
    return tarvex_module_activate(&tarvex_i_common_module);
}

int deactivate_with_common() {
    ++deactivations;
    return tarvex_module_deactivate(&tarvex_i_common_module);
}

class Modules : public ::testing::Test {
protected:
    void SetUp() override {
        activations = 0;
        deactivations = 0;
        activation_code = 0;
    }
    // Seven fields: the name, the activate and deactivate callbacks, and four unused ones.
    tarvex_module_descriptor_t module_ = {"counted", count_activation, count_deactivation, nullptr, nullptr,
                                          nullptr,   nullptr};
};

TEST_F(Modules, ActivationRunsOnceAndDeactivationWithTheLastRelease) {
    EXPECT_EQ(tarvex_module_activation_count(&module_), 0);
    // Activation is reference counted. The callback runs only on the first activate, while the
    // count becomes 2.
    EXPECT_EQ(tarvex_module_activate(&module_), 0);
    EXPECT_EQ(tarvex_module_activate(&module_), 0);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(tarvex_module_activation_count(&module_), 2);

    // The first release only lowers the count. The callback runs on the release that brings the
    // count back to 0.
    EXPECT_EQ(tarvex_module_deactivate(&module_), 0);
    EXPECT_EQ(deactivations, 0);
    EXPECT_EQ(tarvex_module_deactivate(&module_), 0);
    EXPECT_EQ(deactivations, 1);
    EXPECT_EQ(tarvex_module_activation_count(&module_), 0);
    EXPECT_EQ(tarvex_module_deactivate(&module_), -1) << "an inactive module cannot be deactivated";
    EXPECT_EQ(deactivations, 1);
}

TEST_F(Modules, FailedActivationLeavesTheModuleInactive) {
    activation_code = 5;
    // The callback's code is passed back, and the count stays 0. So the next activate runs the
    // callback again.
    EXPECT_EQ(tarvex_module_activate(&module_), 5);
    EXPECT_EQ(tarvex_module_activation_count(&module_), 0);
    activation_code = 0;
    EXPECT_EQ(tarvex_module_activate(&module_), 0);
    EXPECT_EQ(activations, 2) << "the next activation tries again";
    EXPECT_EQ(tarvex_module_deactivate(&module_), 0);
}

TEST_F(Modules, ActivationMayActivateTheModulesItBuildsOn) {
    tarvex_module_descriptor_t dependent = {
        "dependent", activate_with_common, deactivate_with_common, nullptr, nullptr, nullptr, nullptr};
    // Other tests in the process may hold the common module, so its count is compared with this
    // starting value.
    int common_before = tarvex_module_activation_count(&tarvex_i_common_module);
    ASSERT_EQ(tarvex_module_activate(&dependent), 0);
    EXPECT_EQ(tarvex_module_activation_count(&tarvex_i_common_module), common_before + 1);
    ASSERT_EQ(tarvex_module_deactivate(&dependent), 0);
    EXPECT_EQ(tarvex_module_activation_count(&tarvex_i_common_module), common_before);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(deactivations, 1);
}

TEST(Registry, AddLookUpReplaceAndRemoveByName) {
    tarvex_module_descriptor_t module = {"m", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    int first = 1;
    int second = 2;
    // The registry is shared with the plug-in loader. The entry is removed before the test ends,
    // so loader tests do not see it.
    tarvex_extension_registry_t *registry = &tarvex_i_gfs_dsi_registry;

    ASSERT_EQ(tarvex_extension_registry_add(registry, "regtest", &module, &first), 0);
    tarvex_module_descriptor_t *found_module = nullptr;
    EXPECT_EQ(tarvex_extension_lookup(registry, "regtest", &found_module), &first);
    EXPECT_EQ(found_module, &module);
    EXPECT_EQ(tarvex_extension_lookup(registry, "regtes", nullptr), nullptr) << "names match whole";

    // Adding a name that is already present replaces both the data and the module, here with a
    // null module.
    ASSERT_EQ(tarvex_extension_registry_add(registry, "regtest", nullptr, &second), 0);
    EXPECT_EQ(tarvex_extension_lookup(registry, "regtest", &found_module), &second);
    EXPECT_EQ(found_module, nullptr);

    EXPECT_EQ(tarvex_extension_registry_remove(registry, "regtest"), &second);
    // found_module is set non-null first, to prove that a failed lookup writes null through it.
    found_module = &module;
    EXPECT_EQ(tarvex_extension_lookup(registry, "regtest", &found_module), nullptr);
    EXPECT_EQ(found_module, nullptr);
    EXPECT_EQ(tarvex_extension_registry_remove(registry, "regtest"), nullptr);

    // A null registry or a null name is rejected with -1.
    EXPECT_EQ(tarvex_extension_registry_add(nullptr, "x", nullptr, &first), -1);
    EXPECT_EQ(tarvex_extension_registry_add(registry, nullptr, nullptr, &first), -1);
}

std::string load_failure(const char *directory, const char *name) {
    // A non-null sentinel proves that a failed load writes null to the plug-in pointer.
    tarvex_dsi_plugin_t *plugin = reinterpret_cast<tarvex_dsi_plugin_t *>(1);
    tarvex_result_t result = tarvex_dsi_plugin_load(directory, name, &plugin);
    EXPECT_EQ(plugin, nullptr);
    // Taking the error out of the table keeps the outstanding count level, which
    // EachFailureSaysWhy checks at its end.
    tarvex_object_t *error = tarvex_error_get(result);
    std::string message = error ? tarvex_error_get_message(error) : "(loaded)";
    tarvex_error_destroy(error);
    return message;
}

TEST(Loader, LoadsActivatesFindsTheTableAndUnloads) {
    int common_before = tarvex_module_activation_count(&tarvex_i_common_module);
    tarvex_dsi_plugin_t *plugin = nullptr;
    // A name maps to lib<module>.so in the directory, with the module named
    // tarvex_gridftp_server_<name>, as the failure messages below show.
    ASSERT_EQ(tarvex_dsi_plugin_load(HOST_TEST_PLUGIN_DIR, "hosttest", &plugin), TARVEX_SUCCESS);
    ASSERT_NE(plugin, nullptr);

    tarvex_module_descriptor_t *module = tarvex_dsi_plugin_module(plugin);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->module_name, "tarvex_gridftp_server_hosttest");
    EXPECT_EQ(module->version->minor, 3);
    // Loading activates the plug-in's module once. That activation in turn holds the common module
    // once more.
    EXPECT_EQ(tarvex_module_activation_count(module), 1);
    EXPECT_EQ(tarvex_module_activation_count(&tarvex_i_common_module), common_before + 1);

    tarvex_gfs_storage_iface_t *iface = tarvex_dsi_plugin_iface(plugin);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->descriptor, TARVEX_GFS_DSI_DESCRIPTOR_SENDER | TARVEX_GFS_DSI_DESCRIPTOR_BLOCKING);
    // The plug-in registers its storage interface under the short name, and lookup by that name
    // returns it.
    EXPECT_EQ(tarvex_extension_lookup(&tarvex_i_gfs_dsi_registry, "hosttest", nullptr), iface);

    tarvex_dsi_plugin_unload(plugin);
    EXPECT_EQ(tarvex_extension_lookup(&tarvex_i_gfs_dsi_registry, "hosttest", nullptr), nullptr)
        << "unloading deactivates, which removes the entry";
    EXPECT_EQ(tarvex_module_activation_count(&tarvex_i_common_module), common_before);
    // Unloading null is accepted and does nothing visible.
    tarvex_dsi_plugin_unload(nullptr);
}

TEST(Loader, EachFailureSaysWhy) {
    size_t results_before = tarvex_error_outstanding_results();
    int common_before = tarvex_module_activation_count(&tarvex_i_common_module);
    std::string dir = HOST_TEST_PLUGIN_DIR;

    // Each load fails at a different stage: a missing library, no exported descriptor, an
    // activation code of 7, no registry entry after activation, and no directory. Each message
    // names what went wrong.
    std::string missing = load_failure(HOST_TEST_PLUGIN_DIR, "absent");
    EXPECT_NE(missing.find(dir + "/libtarvex_gridftp_server_absent.so"), std::string::npos) << missing;
    EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;

    std::string symbol = load_failure(HOST_TEST_PLUGIN_DIR, "nodescriptor");
    EXPECT_NE(symbol.find("exports no module descriptor tarvex_gridftp_server_nodescriptor_module"), std::string::npos)
        << symbol;

    std::string failing = load_failure(HOST_TEST_PLUGIN_DIR, "failing");
    EXPECT_NE(failing.find("failed to activate with code 7"), std::string::npos) << failing;

    std::string unregistered = load_failure(HOST_TEST_PLUGIN_DIR, "unregistered");
    EXPECT_NE(unregistered.find("registered no DSI under the name unregistered"), std::string::npos) << unregistered;

    EXPECT_NE(load_failure(nullptr, "hosttest").find("No directory"), std::string::npos);
    // Every failure's result was taken, and every activation that succeeded was undone, so both
    // counts return to their starting values.
    EXPECT_EQ(tarvex_error_outstanding_results(), results_before);
    EXPECT_EQ(tarvex_module_activation_count(&tarvex_i_common_module), common_before)
        << "a module that activated but registered nothing is deactivated again";
}

}  // namespace
