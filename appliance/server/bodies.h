// Object bodies over HTTP: heads, and the bytes streamed from disk to the
// client (gets) and from the client to disk (puts), in bounded pieces.
#ifndef GRANARY_SERVER_BODIES_H
#define GRANARY_SERVER_BODIES_H

#include "exchange.h"

namespace granary::server {

void head_object(const Exchange &x, const Caller &caller);
void get_object(const Exchange &x, const Caller &caller);
void put_object(const Exchange &x, const Caller &caller);

}  // namespace granary::server

#endif
