// A large put sent past libcurl's upload buffer: the request goes out and the
// answer comes in on a connection of its own (direct_connection.h), and the
// body goes to the socket straight from the memory that the source offers, so
// that no copy stands between the two.
#ifndef GS3_DIRECT_PUT_H
#define GS3_DIRECT_PUT_H

#include <string>

#include "exchange.h"

namespace gs3 {

// Whether `x` is a put worth a connection of its own: a long body, a source
// that offers its memory, no proxy between, metadata without line breaks.
bool direct_put_suits(const ExchangeSettings &settings, const Exchange &x);

// Sends the put on a connection of its own, which is closed at the end. True
// when the appliance answered (x.status, x.headers, x.body); false with `why`
// and `failure` when no answer came or the body failed on the way. Once it is
// called, the body is spent either way: it never hands back to the usual path.
bool direct_put(CurlPool &pool, const ExchangeSettings &settings, const granary::Credentials &who, Exchange &x,
                std::string &why, gs3_error_code &failure);

}  // namespace gs3

#endif
