// Object bodies over HTTP: heads, and the bytes streamed from disk to the
// client (gets) and from the client to disk (puts), in bounded pieces.
#ifndef GRANARY_SERVER_BODIES_H
#define GRANARY_SERVER_BODIES_H

#include "exchange.h"

namespace granary::server {

void head_object(const Exchange &x, const Caller &caller);
void get_object(const Exchange &x, const Caller &caller);
void put_object(const Exchange &x, const Caller &caller);

// The x-amz-meta-* headers of a request, names in lower case; with
// `standard_headers`, also the ones S3 keeps with an object (Content-Type,
// Cache-Control, Expires, ...), under names no x-amz-meta- header can make.
Metadata request_metadata(const httplib::Request &req, bool standard_headers);
// How a put and a part end: the refusal that kept `begun` from beginning, or the
// body stored and 200 with its ETag (`with_etag`).
void store_and_answer(const Exchange &x, const Caller &caller, Outcome<std::unique_ptr<Upload>> &begun, bool with_etag);

}  // namespace granary::server

#endif
