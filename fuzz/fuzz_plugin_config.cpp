// The plug-in's configuration: the config file ("EndPoint" and "AccessIDFile"
// lines), the collection storage policy (JSON) and the endpoint it normalises.
// The first byte picks the parser.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"
#include "fuzz_input.h"
#include "fuzz_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static fuzz::ScratchFile file;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // The parsers fill a zeroed record, as config_init hands them one.
    config_t *config = static_cast<config_t *>(calloc(1, sizeof(config_t)));
    if (config == nullptr) {
        return 0;
    }
    switch (data[0] % 3) {
    case 0: {
        const std::string &path = file.hold(text);
        if (!path.empty()) {
            fuzz::drop(config_parse_file(config, path.c_str()));
        }
        break;
    }
    case 1: fuzz::drop(config_parse_json(text.c_str(), config)); break;
    default: free(config_normalize_endpoint(text.c_str())); break;
    }
    if (config->EndPoint) {
        free(config_normalize_endpoint(config->EndPoint));
    }
    config_destroy(config);
    return 0;
}
