#include "server/exchange.h"

#include <cctype>
#include <charconv>

#include "xml.h"

namespace granary::server {

namespace {

// Header values cannot hold line breaks or NUL, whatever a key held.
std::string header_safe(std::string text) {
    for (char &c : text)
        if (c == '\r' || c == '\n' || c == '\0') c = '?';
    return text;
}

}  // namespace

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> param(const httplib::Request &req, const char *name) {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

bool parse_u64(const std::string &text, uint64_t &out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

void refuse(httplib::Response &res, const Refusal &refusal) {
    res.status = refusal.status;
    // HEAD answers carry no body: the refusal travels in headers as well.
    res.set_header("x-amz-request-id", std::to_string(refusal.request_id));
    res.set_header("x-granary-error-code", header_safe(refusal.code));
    res.set_header("x-granary-error-message", header_safe(refusal.message));
    res.set_header("x-granary-error-resource", header_safe(refusal.resource));
    res.set_content(error_xml(refusal), "application/xml");
}

void refuse(httplib::Response &res, int status, const std::string &code, const std::string &message,
            const std::string &resource) {
    refuse(res, Refusal{status, code, message, resource, 0});
}

void break_off(httplib::Response &res) {
    res.status = 200;
    res.set_header("Connection", "close");
    res.set_content_provider(1, "application/octet-stream", [](size_t, size_t, httplib::DataSink &) { return false; });
}

void xml(httplib::Response &res, const std::string &body, int status) {
    res.status = status;
    res.set_content(body, "application/xml");
}

std::string drain(const httplib::Request &req, const httplib::ContentReader *body, size_t limit, bool &complete) {
    std::string data;
    complete = true;
    // A request without a length or chunks has no body: reading one would wait for the client to hang up.
    const bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    const std::string length = req.get_header_value("Content-Length");
    if (!body || (!chunked && (length.empty() || length == "0"))) return data;
    const bool read = (*body)([&](const char *bytes, size_t size) {
        if (data.size() + size > limit) {
            complete = false;
            data.clear();
            limit = 0;
            return true;  // keep reading, so that the connection stays usable
        }
        data.append(bytes, size);
        return true;
    });
    if (!read) complete = false;
    return data;
}

void discard(const Exchange &x) {
    bool complete = false;
    drain(x.req, x.body, 0, complete);
}

}  // namespace granary::server
