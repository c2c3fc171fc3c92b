/*
 * Answers admin requests. serve_admin lets a request through only when the token is set, the peer
 * is on loopback and the token header matches. It then serves the counters on GET and hands every
 * POST to change, which picks the operation by the path's remainder and calls the Appliance.
 */
#include "server/admin_routes.h"

#include "xml.h"

namespace granary::server {

namespace {

constexpr const char *kAdminTokenHeader = "x-granary-admin-token";

// Compares in time that does not depend on where the texts differ.
bool same_secret(const std::string &given, const std::string &secret) {
    // differ starts at 1 when the lengths differ, and the loop runs over the given text only,
    // wrapping the index over secret, so the time depends only on the given length. secret must be
    // non-empty, which serve_admin ensures by returning first on an empty token.
    unsigned char differ = given.size() != secret.size();
    for (size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    return differ == 0;
}

bool loopback(const std::string &address) {
    // Accepts IPv4 loopback addresses starting with 127., the IPv6 loopback, and IPv4 loopback
    // written as an IPv4-mapped IPv6 address.
    return address.compare(0, 4, "127.") == 0 || address == "::1" || address.compare(0, 11, "::ffff:127.") == 0;
}

uint64_t number(const httplib::Request &req, const char *name, uint64_t fallback) {
    uint64_t value = fallback;
    if (auto text = param(req, name)) parse_u64(*text, value);
    return value;
}

std::optional<RequestKind> kind(const httplib::Request &req) {
    const std::string name = param(req, "kind").value_or("");
    for (int i = 0; i < kRequestKinds; ++i)
        if (name == request_kind_name(static_cast<RequestKind>(i))) return static_cast<RequestKind>(i);
    return std::nullopt;
}

// A change by POST; false with the refusal answered.
bool change(const Exchange &x) {
    const httplib::Request &req = x.req;
    const std::string &op = x.route.rest;
    Appliance &a = *x.appliance;
    if (op == "reset_counts") {
        a.reset_request_counts();
    } else if (op == "evict") {
        if (a.evict(param(req, "bucket").value_or(""), param(req, "key").value_or(""))) return true;
        refuse(x.res, 409, "CannotEvict", "No such object, or a ready chunk needs it", req.path);
        return false;
    } else if (op == "fail" || op == "cut") {
        const auto k = kind(req);
        if (!k) {
            refuse(x.res, 400, "InvalidArgument", "Unknown request kind", req.path);
            return false;
        }
        // The count defaults to one request and is narrowed to unsigned.
        const auto count = static_cast<unsigned>(number(req, "count", 1));
        if (op == "cut")
            a.cut_body_next(*k, count);
        else
            a.fail_next(*k, count, static_cast<int>(number(req, "status", 503)),
                        param(req, "code").value_or("ServiceUnavailable"),
                        param(req, "message").value_or("Injected failure"));
    } else if (op == "clear_faults") {
        a.clear_faults();
    } else if (op == "staging_delay") {
        a.set_staging_delay(std::chrono::milliseconds(number(req, "ms", 0)));
    } else if (op == "cache_capacity") {
        a.set_cache_capacity(number(req, "bytes", kUnlimited));
    } else {
        refuse(x.res, 404, "NoSuchResource", "Unknown admin operation", req.path);
        return false;
    }
    return true;
}

}  // namespace

void serve_admin(const Exchange &x, const std::string &token) {
    const httplib::Request &req = x.req;
    discard(x);
    // An empty token answers 404, as if there were no admin interface, before the peer or the
    // header is looked at.
    if (token.empty()) return refuse(x.res, 404, "NoSuchResource", "The admin interface is off", req.path);
    if (!loopback(req.remote_addr))
        return refuse(x.res, 403, "AccessDenied", "The admin interface answers on loopback only", req.path);
    if (!same_secret(req.get_header_value(kAdminTokenHeader), token))
        return refuse(x.res, 403, "AccessDenied", "The admin interface needs its token", req.path);
    if (req.method == "GET" && x.route.rest == "counts") return xml(x.res, counts_xml(*x.appliance));
    if (req.method != "POST") return refuse(x.res, 405, "MethodNotAllowed", "Admin changes are POSTs", req.path);
    // change has already written a refusal when it returns false; success answers 204 with no
    // body.
    if (change(x)) x.res.status = 204;
}

}  // namespace granary::server
