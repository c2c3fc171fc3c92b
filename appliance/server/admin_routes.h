// The admin interface under /_granary/admin/: counters, failure injection and
// settings, for loopback clients that send the admin token.
#ifndef GRANARY_SERVER_ADMIN_ROUTES_H
#define GRANARY_SERVER_ADMIN_ROUTES_H

#include <string>

#include "exchange.h"

namespace granary::server {

// `token` empty: the admin interface is off.
void serve_admin(const Exchange &x, const std::string &token);

}  // namespace granary::server

#endif
