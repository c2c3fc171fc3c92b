/*
 * Resolves a client's path argument against the working directory by splitting both into
 * components and rebuilding an absolute path from what is left. The components are views into the
 * two inputs, which live until the result is built.
 */
#include "paths.h"

#include <vector>

namespace tarvex::server {

namespace {

void walk(std::string_view path, std::vector<std::string_view> &parts) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // With cwd "/a/b" and argument "../c", b is popped and c pushed, giving "/a/c". A ".."
        // with nothing left to pop does nothing, so "/a/../.." gives "/".
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
}

}  // namespace

std::string paths_normalise(std::string_view cwd, std::string_view argument) {
    std::vector<std::string_view> parts;
    // An argument that does not start with "/", including an empty one, starts from cwd's
    // components.
    if (argument.empty() || argument.front() != '/') {
        walk(cwd, parts);
    }
    walk(argument, parts);
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

std::string paths_basename(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tarvex::server
