// The appliance's reading of a bulk job request's body (the objects of a put
// or get job). The first byte picks the job's direction.
#include <cstdint>
#include <string>
#include <vector>

#include "server/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<granary::JobObject> objects;
    std::string why;
    const bool parsed = granary::server::parse_job_objects(body, (data[0] & 1) != 0, objects, why);
    if (!parsed && why.empty()) {
        __builtin_trap();  // a refusal says why
    }
    return 0;
}
