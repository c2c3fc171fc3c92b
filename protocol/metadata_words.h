// User metadata values as they travel in HTTP headers, the way S3 has them: a
// value that is not printable US-ASCII leaves as one RFC 2047 encoded-word, and
// encoded-words are decoded on the way in. The appliance and libgs3 both use
// it, so a value reads the same over HTTP as in-process.
#ifndef GRANARY_METADATA_WORDS_H
#define GRANARY_METADATA_WORDS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace granary {

namespace metadata_words {

inline bool blank(char c) {
    return c == ' ' || c == '\t';
}

inline constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t follow = 0;
        uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xc2 && lead <= 0xdf) {
            follow = 1;
            point = lead & 0x1fu;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            follow = 2;
            point = lead & 0x0fu;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            follow = 3;
            point = lead & 0x07u;
        } else {
            return false;
        }
        if (i + follow >= text.size()) return false;
        for (size_t k = 1; k <= follow; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            point = (point << 6) | (c & 0x3fu);
        }
        // Overlong forms, surrogates and points beyond Unicode.
        if ((follow == 2 && point < 0x800) || (follow == 3 && point < 0x10000) ||
            (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff)
            return false;
        i += follow + 1;
    }
    return true;
}

inline std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            out.push_back(byte);
            continue;
        }
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
    return out;
}

inline int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

inline std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int digit = base64_digit(c);
        if (digit < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xffu));
        }
    }
    return out;
}

inline std::string base64_encode(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64[(n >> shift) & 63]);
    }
    const size_t left = bytes.size() - i;
    if (left > 0) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(kBase64[(n >> 18) & 63]);
        out.push_back(kBase64[(n >> 12) & 63]);
        out.push_back(left == 2 ? kBase64[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

inline std::optional<std::string> q_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c > ' ' && c < 0x7f) {
            out.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The encoded-word at the start of `text` in UTF-8, and its length in `used`;
// nothing when it is not one, or its charset is not one the appliance reads.
inline std::optional<std::string> encoded_word(std::string_view text, size_t &used) {
    if (text.substr(0, 2) != "=?") return std::nullopt;
    const size_t charset_end = text.find('?', 2);
    if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() || text[charset_end + 2] != '?')
        return std::nullopt;
    const size_t end = text.find("?=", charset_end + 3);
    if (end == std::string_view::npos) return std::nullopt;
    std::string charset = ascii_lower(text.substr(2, charset_end - 2));
    charset = charset.substr(0, charset.find('*'));  // RFC 2231's language suffix
    const char encoding = text[charset_end + 1];
    const std::string_view payload = text.substr(charset_end + 3, end - charset_end - 3);
    std::optional<std::string> bytes;
    if (encoding == 'B' || encoding == 'b')
        bytes = base64_decode(payload);
    else if (encoding == 'Q' || encoding == 'q')
        bytes = q_decode(payload);
    if (!bytes) return std::nullopt;
    used = end + 2;
    if (charset == "utf-8" || charset == "utf8") return valid_utf8(*bytes) ? bytes : std::nullopt;
    if (charset == "us-ascii") {
        for (const char c : *bytes)
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        return bytes;
    }
    if (charset == "iso-8859-1" || charset == "latin1") return latin1_to_utf8(*bytes);
    return std::nullopt;
}

// Decodes every encoded-word of `text`; the white space between two adjacent
// words goes, as RFC 2047 says, and anything that is not a word stays as it is.
inline std::string decode_words(std::string_view text) {
    std::string out;
    std::string space;  // white space after the last word or character, not yet copied
    bool after_word = false;
    size_t i = 0;
    while (i < text.size()) {
        size_t used = 0;
        if (std::optional<std::string> word = encoded_word(text.substr(i), used)) {
            if (!after_word) out += space;
            space.clear();
            out += *word;
            after_word = true;
            i += used;
            continue;
        }
        if (blank(text[i])) {
            space.push_back(text[i++]);
            continue;
        }
        out += space;
        space.clear();
        out.push_back(text[i++]);
        after_word = false;
    }
    return out + space;
}

}  // namespace metadata_words

// A metadata value as it is stored: UTF-8, its encoded-words (UTF-8, US-ASCII
// or ISO-8859-1; B or Q) decoded. Bytes that are not UTF-8 are read as
// ISO-8859-1, the charset HTTP/1.1 gave header values.
inline std::string metadata_value_in(const std::string &value) {
    return metadata_words::decode_words(metadata_words::valid_utf8(value) ? value
                                                                          : metadata_words::latin1_to_utf8(value));
}

// A stored value as it may leave in a header: unchanged when it is printable
// US-ASCII, else one "=?UTF-8?B?...?=" encoded-word. Never a control character.
inline std::string metadata_value_out(const std::string &value) {
    bool plain = true;
    for (const char byte : value) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < ' ' || c > '~') plain = false;
    }
    if (plain) return value;
    return "=?UTF-8?B?" +
           metadata_words::base64_encode(metadata_words::valid_utf8(value) ? value
                                                                           : metadata_words::latin1_to_utf8(value)) +
           "?=";
}

}  // namespace granary

#endif
