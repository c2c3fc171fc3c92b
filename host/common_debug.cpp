// Debug handle initialisation from an environment variable; the grammar is
// documented with tarvex_debug_init in tarvex_common.h.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex_common.h"

namespace {

constexpr std::string_view kBlanks = " \t";

// Returns a view into `text` with leading and trailing blanks removed, so " warn\t" gives "warn";
// empty or all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// The sizes are compared first, so strncasecmp never reads past the shorter view and neither view
// needs a terminating NUL.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Every separator starts a new piece and empty pieces are kept, so "a||b" gives "a", "", "b".
// Empty text gives one empty piece, so the result is never empty, and parse relies on that when it
// reads fields[0].
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// Reads decimal, or hexadecimal after "0x"/"0X", and the digits must fill the whole text. "0x"
// alone fails the size check and stays decimal, so from_chars stops at 'x' and the end check
// rejects it. A value that does not fit in unsigned gives an error and nullopt.
std::optional<unsigned> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The bit of the level called `name` in the blank-separated `level_names`, bit 1 first.
std::optional<unsigned> level_bit(std::string_view name, const char *level_names) {
    // The bit starts at 1 and doubles for each name passed. After as many names as unsigned has
    // bits, the shift reaches 0 and ends the loop, so later names can never match.
    unsigned bit = 1;
    std::string_view names = level_names ? level_names : "";
    while (bit != 0) {
        // Skips the blanks before the next name. The min turns npos into the full size, so only
        // blanks left gives an empty view.
        names = names.substr(std::min(names.size(), names.find_first_not_of(kBlanks)));
        if (names.empty()) {
            return std::nullopt;
        }
        // The end of the current name, or the end of the list when no blank follows.
        size_t end = std::min(names.size(), names.find_first_of(kBlanks));
        if (equal_ignoring_case(names.substr(0, end), name)) {
            return bit;
        }
        names.remove_prefix(end);
        bit <<= 1;
    }
    return std::nullopt;
}

// LEVELS: empty for none, else numbers, names or ALL joined by "|".
std::optional<unsigned> parse_levels(std::string_view text, const char *level_names) {
    // A blank LEVELS field means no levels, not an error.
    if (trim(text).empty()) {
        return 0u;
    }
    unsigned levels = 0;
    // Each token adds its bits. With level names "error warn info", "0x3|info" gives 3 | 4 = 7. An
    // empty token, as in "1||2", leaves value unset and rejects the whole field. ALL sets every
    // bit.
    for (std::string_view token : split(text, '|')) {
        token = trim(token);
        std::optional<unsigned> value;
        if (equal_ignoring_case(token, "ALL")) {
            value = UINT_MAX;
        } else if (!token.empty() && token[0] >= '0' && token[0] <= '9') {
            value = parse_number(token);
        } else if (!token.empty()) {
            value = level_bit(token, level_names);
        }
        if (!value) {
            return std::nullopt;
        }
        levels |= *value;
    }
    return levels;
}

// An empty field or "0" turns thread ids off. "1" or "threads" in any case turns them on. Anything
// else rejects the setting.
std::optional<int> parse_flags(std::string_view text) {
    text = trim(text);
    if (text.empty() || text == "0") {
        return 0;
    }
    if (text == "1" || equal_ignoring_case(text, "threads")) {
        return 1;
    }
    return std::nullopt;
}

struct Parsed {
    unsigned levels = 0;
    std::string file;
    int thread_ids = 0;
    unsigned timestamp_levels = 0;
};

// The value holds up to four comma fields: LEVELS, FILE, FLAGS, TIMESTAMP_LEVELS, for example
// "warn,/tmp/d.log,threads,ALL". Missing trailing fields count as empty, and a fifth field rejects
// the setting.
std::optional<Parsed> parse(std::string_view value, const char *level_names) {
    std::vector<std::string_view> fields = split(value, ',');
    if (fields.size() > 4) {
        return std::nullopt;
    }
    Parsed parsed;
    // All three fields are parsed before any is checked, and one bad field rejects the whole
    // setting.
    std::optional<unsigned> levels = parse_levels(fields[0], level_names);
    std::optional<int> flags = parse_flags(fields.size() > 2 ? fields[2] : "");
    std::optional<unsigned> timestamp_levels = parse_levels(fields.size() > 3 ? fields[3] : "", level_names);
    if (!levels || !flags || !timestamp_levels) {
        return std::nullopt;
    }
    parsed.levels = *levels;
    // The file field is not trimmed, so blanks around it stay part of the path.
    parsed.file = fields.size() > 1 ? std::string(fields[1]) : std::string();
    parsed.thread_ids = *flags;
    parsed.timestamp_levels = *timestamp_levels;
    return parsed;
}

// Opens the output, falling back to standard error so a typo in the path still
// leaves the operator a trace to read.
void open_output(const std::string &path, tarvex_debug_handle_t *handle) {
    // Standard error is set first, so every early return leaves a usable stream. using_file stays
    // 0, so destroy never closes stderr.
    handle->file = stderr;
    if (path.empty()) {
        return;
    }
    // Append mode keeps the output of earlier runs in the file.
    FILE *file = fopen(path.c_str(), "a");
    if (!file) {
        fprintf(stderr, "Debug output %s cannot be opened (%s); writing to standard error\n", path.c_str(),
                strerror(errno));
        return;
    }
    // Line buffered, so every finished line is in the file at once.
    setvbuf(file, nullptr, _IOLBF, 0);
    handle->file = file;
    handle->using_file = 1;
}

}  // namespace

extern "C" {

// The handle is zeroed first, so an unset variable or zero levels returns 0 with debug output off.
// Only a null handle, an unreadable setting or running out of memory gives -1.
int tarvex_debug_init(const char *env_name, const char *level_names, tarvex_debug_handle_t *handle) {
    if (!handle) {
        return -1;
    }
    *handle = tarvex_debug_handle_t{};
    const char *value = env_name ? getenv(env_name) : nullptr;
    if (!value) {
        return 0;
    }
    try {
        std::optional<Parsed> parsed = parse(value, level_names);
        if (!parsed) {
            fprintf(stderr, "Debug setting %s=\"%s\" cannot be read; debug output is off\n", env_name, value);
            return -1;
        }
        // No output is opened when no level is enabled, even if a file was named.
        if (parsed->levels == 0) {
            return 0;
        }
        open_output(parsed->file, handle);
        handle->levels = parsed->levels;
        handle->timestamp_levels = parsed->timestamp_levels;
        handle->thread_ids = parsed->thread_ids;
        return 0;
    } catch (const std::bad_alloc &) {
        *handle = tarvex_debug_handle_t{};
        // bad_alloc can only come from parse, because open_output has not run by then, so the
        // zeroed handle holds no open file.
        return -1;
    }
}

// Closes only a file this code opened. Because the handle is zeroed afterwards, a second destroy
// closes nothing.
void tarvex_debug_destroy(tarvex_debug_handle_t *handle) {
    if (!handle) {
        return;
    }
    if (handle->using_file && handle->file) {
        fclose(handle->file);
    }
    *handle = tarvex_debug_handle_t{};
}

}  // extern "C"
