// Which handler serves a request: the path names a resource, a table names the
// handler for each resource and method. Requests other than the admin
// interface's are signed, and the signature is read before any handler runs.
#ifndef GRANARY_SERVER_ROUTES_H
#define GRANARY_SERVER_ROUTES_H

#include <httplib.h>

#include <memory>
#include <string>

#include "appliance.h"

namespace granary::server {

// `body` null: the library hands this method no body. `admin_token` empty: the admin interface is off.
void serve(const std::shared_ptr<Appliance> &appliance, const std::string &admin_token, const httplib::Request &req,
           httplib::Response &res, const httplib::ContentReader *body);

}  // namespace granary::server

#endif
