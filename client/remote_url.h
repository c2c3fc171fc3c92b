// Remote locations on the command line: gsiftp://[user@]host[:port]/path and ftp://...
#pragma once
#include <string>

struct RemoteUrl {
    std::string scheme;  // "gsiftp" or "ftp"
    std::string user;    // empty when the URL names none
    std::string host;    // without the brackets of an IPv6 address
    int port = 0;
    std::string path;  // absolute, percent-decoded
};

// True when TEXT looks like a URL of a scheme this client speaks.
bool remote_url_is_remote(const std::string &text);
// Parses TEXT into *URL; false with *ERROR set when it is malformed.
bool remote_url_parse(const std::string &text, RemoteUrl *url, std::string *error);
