/*
 * Parses the two marker replies a server sends during a transfer. A 111 restart marker becomes a
 * list of from-to byte ranges, and a 112 performance marker becomes a byte count. Both parsers
 * share one digit-only number reader, which moves the caller's text pointer past the digits it
 * consumed.
 */
#include "markers.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// A digit must come first, so the leading blanks and signs that strtoull would accept are refused.
// A value too large for 64 bits sets errno and fails.
bool markers_number(const char **text, uint64_t *value) {
    if (**text < '0' || **text > '9') return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtoull(*text, &end, 10);
    if (errno != 0) return false;
    *text = end;
    return true;
}

}  // namespace

bool markers_parse_ranges(const Reply &reply, MarkerRanges *ranges) {
    // Cleared first so no earlier call's ranges survive. A malformed range later in the text
    // returns false but leaves the ranges parsed before it.
    ranges->clear();
    static const std::string prefix = "111 Range Marker ";
    if (reply.code != reply_code::restart_marker || reply.lines.front().rfind(prefix, 0) != 0) return false;
    const char *text = reply.lines.front().c_str() + prefix.size();
    while (true) {
        uint64_t from = 0;
        uint64_t to = 0;
        // Each range is digits, a dash, then digits, with to not below from. For example "0-1000"
        // yields (0, 1000), while "5-3" fails.
        if (!markers_number(&text, &from) || *text++ != '-' || !markers_number(&text, &to) || to < from) return false;
        ranges->emplace_back(from, to);
        while (*text == ' ') ++text;
        // After a range the text must either end (trailing blanks allowed) or continue with a
        // comma. So "0-10, 20-30" gives two ranges and "0-10;20-30" fails.
        if (*text == '\0') return true;
        if (*text++ != ',') return false;
        while (*text == ' ') ++text;
    }
}

bool markers_parse_bytes(const Reply &reply, uint64_t *bytes) {
    static const std::string key = "Stripe Bytes Transferred:";
    if (reply.code != reply_code::perf_marker) return false;
    for (const std::string &line : reply.lines) {
        // The key may sit anywhere in any line. The first line holding it decides the result, and
        // a non-number after it returns false without looking further.
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const char *text = line.c_str() + at + key.size();
        while (*text == ' ') ++text;
        return markers_number(&text, bytes);
    }
    return false;
}
