/*
 * Small text helpers shared by command handlers: upper-casing by the site-command rules, cutting
 * off the first word, strict decimal offsets, and doubling quotes for a quoted reply.
 */
#include "command_text.h"

#include <utility>

#include "site_commands.h"

namespace tarvex::server {

namespace {

// Eighteen digits stay below 10^18, under the largest signed 64-bit value, so std::stoll cannot
// throw out_of_range.
constexpr size_t kMaxOffsetDigits = 18;

}  // namespace

std::string command_text_upper(std::string text) {
    return site_commands_upper(std::move(text));
}

std::string command_text_first_word(const std::string &text) {
    // With no blank, find gives npos and substr returns the whole text.
    return text.substr(0, text.find(' '));
}

bool command_text_parse_offset(const std::string &text, tarvex_off_t &value) {
    if (text.empty() || text.size() > kMaxOffsetDigits || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

std::string command_text_quote_path(const std::string &path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out;
}

}  // namespace tarvex::server
