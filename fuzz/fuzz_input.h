// Helpers shared by the fuzz targets: the input cut into fields, and a
// private file for parsers that take a path.
#ifndef GRANARY_FUZZ_INPUT_H
#define GRANARY_FUZZ_INPUT_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// The input split at its first `separator`: what comes before and after.
inline std::pair<std::string, std::string> split(std::string_view input, char separator) {
    size_t at = input.find(separator);
    if (at == std::string_view::npos) {
        return {std::string(input), std::string()};
    }
    return {std::string(input.substr(0, at)), std::string(input.substr(at + 1))};
}

// A file of this process that holds the bytes given last; removed at exit.
class ScratchFile {
public:
    ScratchFile() {
        char name[] = "/tmp/granary-fuzz-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            path_ = name;
        }
    }
    ~ScratchFile() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    // The file's path once it holds `bytes`; empty when it cannot be written.
    const std::string &hold(std::string_view bytes) {
        FILE *out = path_.empty() ? nullptr : std::fopen(path_.c_str(), "wb");
        if (!out) {
            static const std::string none;
            return none;
        }
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        return path_;
    }

private:
    std::string path_;
};

}  // namespace fuzz

#endif
