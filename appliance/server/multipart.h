// S3 multipart uploads over HTTP: create, parts, complete, abort and their
// listings. Parts are streamed to disk like puts; the request bodies that list
// parts are small and bounded.
#ifndef GRANARY_SERVER_MULTIPART_H
#define GRANARY_SERVER_MULTIPART_H

#include "exchange.h"

namespace granary::server {

void create_multipart(const Exchange &x, const Caller &caller);    // POST /B/K?uploads
void upload_part(const Exchange &x, const Caller &caller);         // PUT /B/K?uploadId=U&partNumber=N
void complete_multipart(const Exchange &x, const Caller &caller);  // POST /B/K?uploadId=U
void abort_multipart(const Exchange &x, const Caller &caller);     // DELETE /B/K?uploadId=U
void list_parts(const Exchange &x, const Caller &caller);          // GET /B/K?uploadId=U
void list_uploads(const Exchange &x, const Caller &caller);        // GET /B?uploads

}  // namespace granary::server

#endif
