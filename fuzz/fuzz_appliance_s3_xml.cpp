// The appliance's reading of the S3 request bodies that list things: the parts
// of a CompleteMultipartUpload and the keys of a multi-object delete. The first
// byte picks the body's kind.
#include <cstdint>
#include <string>
#include <vector>

#include "server/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string why;
    if ((data[0] & 1) != 0) {
        std::vector<granary::CompletedPart> parts;
        const bool parsed = granary::server::parse_completed_parts(body, parts, why);
        if (!parsed && why.empty()) {
            __builtin_trap();  // a refusal says why
        }
        for (const granary::CompletedPart &part : parts) {
            if (part.number > granary::kMaxPartNumber) {
                __builtin_trap();  // numbers beyond S3's range never reach the appliance
            }
        }
        if (parts.size() > granary::kMaxPartNumber) {
            __builtin_trap();
        }
        return 0;
    }
    std::vector<std::string> keys;
    bool quiet = false;
    const bool parsed = granary::server::parse_delete_keys(body, keys, quiet, why);
    if ((!parsed && why.empty()) || (parsed && keys.empty()) || keys.size() > granary::server::kMaxDeleteKeys) {
        __builtin_trap();
    }
    return 0;
}
