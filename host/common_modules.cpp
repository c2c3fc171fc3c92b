// Module activation with reference counts, and the extension registry.
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "tarvex_common.h"
#include "tarvex_dsi_policy.h"
#include "thread_safety.h"

namespace {

// The version that the common module's descriptor points at.
const tarvex_version_t common_version = {1, 0, 0, 0};

class ModuleTable {
public:
    // Only the first activation runs activation_func. If it fails, the entry that counts_[module]
    // just created is erased, so the count stays 0 and a later call tries again. The reference
    // stays valid across nested activations of other modules, because std::map insertions never
    // move existing elements.
    int activate(tarvex_module_descriptor_t *module) {
        std::lock_guard lock(mutex_);
        int &count = counts_[module];
        if (count == 0 && module->activation_func) {
            int code = module->activation_func();
            if (code != 0) {
                counts_.erase(module);
                return code;
            }
        }
        ++count;
        return 0;
    }

    // Returns -1 for a module that was never activated or is already fully deactivated. The entry
    // is erased before deactivation_func runs.
    int deactivate(tarvex_module_descriptor_t *module) {
        std::lock_guard lock(mutex_);
        auto found = counts_.find(module);
        if (found == counts_.end()) {
            return -1;
        }
        if (--found->second == 0) {
            counts_.erase(found);
            if (module->deactivation_func) {
                module->deactivation_func();
            }
        }
        return 0;
    }

    // Returns 0 both for a module never activated and for one fully deactivated.
    int count(const tarvex_module_descriptor_t *module) {
        std::lock_guard lock(mutex_);
        auto found = counts_.find(module);
        return found == counts_.end() ? 0 : found->second;
    }

private:
    // Guards counts_. Held while an activation or deactivation function runs, so
    // a module is never half activated when a second caller looks; recursive
    // because a module's activation activates the modules it builds on.
    std::recursive_mutex mutex_;
    // Keyed by descriptor address, so two descriptors with the same name are counted separately.
    std::map<const tarvex_module_descriptor_t *, int> counts_;
};

// The function-local static is built on first use, and C++ makes that initialisation thread-safe.
ModuleTable &modules() {
    // Never destroyed: plug-in threads may still deactivate during exit.
    static auto *table = new ModuleTable;
    return *table;
}

// What a registry name maps to: the registering module and its opaque data.
struct RegistryEntry {
    tarvex_module_descriptor_t *module;
    void *data;
};

}  // namespace

struct tarvex_extension_registry_s {
    tarvex::Mutex mutex;
    // std::less<> lets find take a string_view without building a temporary std::string.
    std::map<std::string, RegistryEntry, std::less<>> entries GUARDED_BY(mutex);
};

extern "C" {

tarvex_module_descriptor_t tarvex_i_common_module = {
    "tarvex_common", nullptr, nullptr, nullptr, nullptr, &common_version, nullptr,
};

// Registries keyed by DSI name for storage interfaces and for policies. The DSI loader looks names
// up in both after activating a plug-in's module.
tarvex_extension_registry_t tarvex_i_gfs_dsi_registry;
tarvex_extension_registry_t tarvex_i_gfs_dsi_policy_registry;

// A null module gives -1.
int tarvex_module_activate(tarvex_module_descriptor_t *module) {
    if (!module) {
        return -1;
    }
    try {
        // Inserting into the count map can throw bad_alloc, which is turned into -1 here.
        return modules().activate(module);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int tarvex_module_deactivate(tarvex_module_descriptor_t *module) {
    return module ? modules().deactivate(module) : -1;
}

int tarvex_module_activation_count(const tarvex_module_descriptor_t *module) {
    return module ? modules().count(module) : 0;
}

int tarvex_extension_registry_add(tarvex_extension_registry_t *registry, const char *name,
                                  tarvex_module_descriptor_t *module, void *data) {
    if (!registry || !name) {
        return -1;
    }
    try {
        tarvex::MutexLock lock(registry->mutex);
        // A second add under the same name replaces the earlier entry without reporting it. The
        // registry stores the data pointer but never frees it.
        registry->entries.insert_or_assign(name, RegistryEntry{module, data});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// Returns the removed entry's data so the caller can release it. A missing name also gives null,
// which cannot be told apart from stored null data.
void *tarvex_extension_registry_remove(tarvex_extension_registry_t *registry, const char *name) {
    if (!registry || !name) {
        return nullptr;
    }
    tarvex::MutexLock lock(registry->mutex);
    auto found = registry->entries.find(std::string_view(name));
    if (found == registry->entries.end()) {
        return nullptr;
    }
    void *data = found->second.data;
    registry->entries.erase(found);
    return data;
}

void *tarvex_extension_lookup(tarvex_extension_registry_t *registry, const char *name,
                              tarvex_module_descriptor_t **module_out) {
    // Cleared first, so the module is null on every failing path.
    if (module_out) {
        *module_out = nullptr;
    }
    if (!registry || !name) {
        return nullptr;
    }
    tarvex::MutexLock lock(registry->mutex);
    auto found = registry->entries.find(std::string_view(name));
    if (found == registry->entries.end()) {
        return nullptr;
    }
    if (module_out) {
        *module_out = found->second.module;
    }
    return found->second.data;
}

}  // extern "C"
