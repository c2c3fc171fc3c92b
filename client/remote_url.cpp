#include "remote_url.h"

#include <cctype>

namespace {

constexpr int gsiftp_default_port = 2811;
constexpr int ftp_default_port = 21;

// Maps one hex digit of either case to 0 to 15, and anything else to -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Percent-decodes TEXT; control characters would end up on the control
// connection as command separators, so they are refused.
bool remote_url_decode(const std::string &text, std::string *out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A percent needs two more characters. For "a%4", i is 1 and i + 2 equals the size of
            // 3, so decoding fails.
            if (i + 2 >= text.size()) return false;
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return false;
            // For example "%2F" becomes '/', and "%0A" becomes a newline that the next check
            // refuses.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Checked after decoding, so a raw control character and an encoded one both fail.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        out->push_back(c);
    }
    return true;
}

bool remote_url_parse_port(const std::string &text, int *port) {
    // Allowing at most five digits keeps the value within int before the range check. "8443"
    // passes, while "0" and "70000" fail.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

}  // namespace

bool remote_url_is_remote(const std::string &text) {
    return text.rfind("gsiftp://", 0) == 0 || text.rfind("ftp://", 0) == 0;
}

bool remote_url_parse(const std::string &text, RemoteUrl *url, std::string *error) {
    *url = RemoteUrl{};
    size_t scheme_end = text.find("://");
    // Requiring a known prefix ensures the "://" found is the scheme's own, so scheme_end is 6 or
    // 3.
    if (scheme_end == std::string::npos || !remote_url_is_remote(text)) {
        *error = "not a gsiftp:// or ftp:// URL: " + text;
        return false;
    }
    url->scheme = text.substr(0, scheme_end);
    url->port = url->scheme == "gsiftp" ? gsiftp_default_port : ftp_default_port;
    std::string rest = text.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    // The last @ splits the user from the host, so "a@b@host" leaves "a@b" as the user before
    // decoding.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string user = authority.substr(0, at);
        if (user.find(':') != std::string::npos) {
            *error = "a password in the URL is refused: give it by prompt, netrc or TARVEX_GRIDFTP_PASSWORD";
            return false;
        }
        // An empty user, as in "@host", is refused just like one that fails to decode.
        if (!remote_url_decode(user, &url->user) || url->user.empty()) {
            *error = "bad user name in " + text;
            return false;
        }
        authority = authority.substr(at + 1);
    }
    std::string port_text;
    // In the bracketed form the host lies between [ and ], so "[::1]:2811" gives host "::1" and
    // port text "2811". After the ] only a colon-led port may follow.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            *error = "unclosed [ in " + text;
            return false;
        }
        url->host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                *error = "bad host in " + text;
                return false;
            }
            port_text = after.substr(1);
        }
    } else {
        // Without brackets the first colon splits the host from the port.
        size_t colon = authority.find(':');
        url->host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    if (url->host.empty()) {
        *error = "no host in " + text;
        return false;
    }
    // An empty port text, as in "host:" or with no colon at all, keeps the scheme's default.
    if (!port_text.empty() && !remote_url_parse_port(port_text, &url->port)) {
        *error = "bad port in " + text;
        return false;
    }
    if (!remote_url_decode(path, &url->path)) {
        *error = "bad path in " + text;
        return false;
    }
    return true;
}
