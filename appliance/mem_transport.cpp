// Serves the appliances of this process's registry at mem://NAME through
// libgs3's hook. Built as an object library: linking it installs the resolver
// before main() runs.
#include "appliance.h"
#include "gs3_mem.h"

namespace {

const bool installed = [] {
    gs3::set_mem_resolver(
        [](const std::string &name) -> std::shared_ptr<granary::Service> { return granary::find_appliance(name); });
    return true;
}();

}  // namespace
