// The appliance's reading of a request's header block as it arrived, and of
// metadata values in and out of encoded-words. The input is the header block
// itself (request line, header lines, blank line). Every value that leaves must
// be printable US-ASCII and, when it was encoded, decode back to what was stored.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/header_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    for (const auto &[name, value] : granary::server::raw_headers(input)) {
        if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos) std::abort();
        if (value.find_first_of("\r\n") != std::string::npos) std::abort();
        const std::string stored = granary::metadata_value_in(value);
        const std::string sent = granary::metadata_value_out(stored);
        for (const char c : sent)
            if (c < ' ' || c > '~') std::abort();
        if (sent != stored && granary::metadata_value_in(sent) != stored) std::abort();
    }
    return 0;
}
