// One request in the appliance's hands, and the ways its handlers read it and
// answer it. Shared by the routes, the admin routes and the object bodies.
#ifndef GRANARY_SERVER_EXCHANGE_H
#define GRANARY_SERVER_EXCHANGE_H

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "appliance.h"
#include "auth.h"

namespace granary::server {

enum class Resource { Service, Bucket, Object, JobBucket, Folder, ReadyChunks, ActiveJobs, Job, Admin, Unknown };

struct Route {
    Resource resource = Resource::Unknown;
    std::string bucket;
    std::string key;
    std::string rest;  // job id, admin operation
};

// The request, its answer and what serves it; borrowed for one request.
struct Exchange {
    const httplib::Request &req;
    httplib::Response &res;
    const httplib::ContentReader *body;  // null: the library hands this method no body
    const std::shared_ptr<Appliance> &appliance;
    const Route &route;
};

// Who sent a signed request.
struct Caller {
    Credentials who;
    Signature signature;
};

std::string lower(std::string text);
std::optional<std::string> param(const httplib::Request &req, const char *name);
bool parse_u64(const std::string &text, uint64_t &out);

void refuse(httplib::Response &res, const Refusal &refusal);
void refuse(httplib::Response &res, int status, const std::string &code, const std::string &message,
            const std::string &resource);
// Closes the connection without an answer: the exchange broke off.
void break_off(httplib::Response &res);
void xml(httplib::Response &res, const std::string &body, int status = 200);

// Answers a refused or broken outcome; false when there is a value to answer with.
template <class T>
bool failed(httplib::Response &res, const Outcome<T> &outcome) {
    if (outcome.refusal) {
        refuse(res, *outcome.refusal);
        return true;
    }
    if (outcome.broken) {
        break_off(res);
        return true;
    }
    return false;
}

// Reads a request body up to `limit` bytes; `complete` tells whether it all fit.
std::string drain(const httplib::Request &req, const httplib::ContentReader *body, size_t limit, bool &complete);
// Reads and drops a body that will not be used, so that the connection stays usable.
void discard(const Exchange &x);

}  // namespace granary::server

#endif
