// The debug trace's setting: "LEVELS[,FILE[,FLAGS[,TSLEVELS]]]" from the
// environment. Written files go to the scratch file only: a FILE part is
// replaced by it, so the fuzzer never writes elsewhere.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "tarvex_common.h"

namespace {

constexpr const char *kVariable = "GRANARY_FUZZ_DEBUG";
constexpr const char *kLevelNames = "ERROR WARN INFO TRACE DUMP";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::ScratchFile file;
    std::string value(reinterpret_cast<const char *>(data), size);
    if (value.find('\0') != std::string::npos) {
        return 0;  // an environment value ends at the first NUL
    }
    size_t comma = value.find(',');
    if (comma != std::string::npos) {
        size_t end = value.find(',', comma + 1);
        const std::string rest = end == std::string::npos ? "" : value.substr(end);
        value = value.substr(0, comma + 1) + file.hold("") + rest;
    }
    setenv(kVariable, value.c_str(), 1);
    tarvex_debug_handle_t handle{};
    tarvex_debug_init(kVariable, kLevelNames, &handle);
    tarvex_debug_destroy(&handle);
    return 0;
}
