// The appliance's reading of a request's signature (versions 2 and 4). The
// input is the request as the HTTP server hands it over, one part per line:
//   METHOD / raw path / "name=value" query lines / a blank line / "Name: value" headers
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "server/auth.h"

namespace {

constexpr std::time_t kNow = 1797135990;  // when the seeds were recorded, so that their dates pass

std::string lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    granary::server::SignedRequest request;
    request.now = kNow;
    std::string rest;
    std::tie(request.method, rest) = fuzz::split(input, '\n');
    std::tie(request.raw_path, rest) = fuzz::split(rest, '\n');
    bool in_headers = false;
    while (!rest.empty()) {
        std::string line;
        std::tie(line, rest) = fuzz::split(rest, '\n');
        if (line.empty()) {
            in_headers = true;
            continue;
        }
        if (in_headers) {
            auto [name, value] = fuzz::split(line, ':');
            request.headers.emplace(lower(name), value.empty() || value[0] != ' ' ? value : value.substr(1));
        } else {
            request.query.push_back(fuzz::split(line, '='));
        }
    }
    granary::server::Signature signature = granary::server::read_signature(request);
    if (signature.status == 0 && signature.matches) {
        signature.matches("granary-test-secret");
    }
    return 0;
}
