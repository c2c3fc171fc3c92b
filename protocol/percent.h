// Percent-encoding as S3 and its signatures want it: every byte but the
// unreserved ones (A-Z, a-z, 0-9, "-", "_", ".", "~") becomes %XX with upper-case
// digits. Independent of the locale, so that both sides of a signature agree.
#ifndef GRANARY_PROTOCOL_PERCENT_H
#define GRANARY_PROTOCOL_PERCENT_H

#include <string>

namespace granary {

// `keep_slash` leaves "/" as it is, for paths.
inline std::string percent_encode(const std::string &text, bool keep_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

}  // namespace granary

#endif
