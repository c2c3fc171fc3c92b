// The access ID file: "user access-id secret-key" lines, looked up for the
// user named before the input's first newline.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access_id.h"
#include "fuzz_input.h"
#include "fuzz_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::ScratchFile file;
    auto [user, text] = fuzz::split(std::string_view(reinterpret_cast<const char *>(data), size), '\n');
    const std::string &path = file.hold(text);
    if (path.empty()) {
        return 0;
    }
    char *access_id = nullptr;
    char *secret_key = nullptr;
    fuzz::drop(access_id_lookup(path.c_str(), user.c_str(), &access_id, &secret_key));
    if ((access_id == nullptr) != (secret_key == nullptr)) {
        __builtin_trap();  // both keys or neither
    }
    free(access_id);
    free(secret_key);
    return 0;
}
