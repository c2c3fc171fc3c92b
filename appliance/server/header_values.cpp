/*
 * Reads header values straight from the header block a request arrived with. raw_headers walks the
 * lines after the request line up to the first empty one and keeps each value as sent, with its
 * edges trimmed. restore_raw_headers then lays those values over the library's parsed copy.
 */
#include "server/header_values.h"

namespace granary::server {

namespace {

using metadata_words::blank;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

httplib::Headers raw_headers(std::string_view block) {
    httplib::Headers headers;
    size_t at = block.find('\n');  // past the request line
    while (at != std::string_view::npos && at + 1 < block.size()) {
        const size_t start = at + 1;
        at = block.find('\n', start);
        std::string_view line = block.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of the block
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) continue;
        // This check runs after the line's final CR was dropped, so only a CR inside the line, or
        // a NUL, drops the line; the two-argument view is needed because a plain literal would end
        // at its NUL.
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) continue;
        headers.emplace(std::string(name), std::string(trimmed(line.substr(colon + 1))));
    }
    return headers;
}

void restore_raw_headers(httplib::Request &req, const httplib::Headers &raw) {
    httplib::Headers restored = raw;
    // A library header whose name raw cannot find stays; for a name raw has, every library value
    // is dropped in favour of raw's.
    for (const auto &[name, value] : req.headers)
        if (raw.find(name) == raw.end()) restored.emplace(name, value);
    req.headers = std::move(restored);
}

bool header_value_safe(std::string_view value) {
    for (const char byte : value) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < ' ' || c == 0x7f) return false;
    }
    return true;
}

}  // namespace granary::server
