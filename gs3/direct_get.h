// A large get read past libcurl's receive buffer: libcurl makes the
// connection (and its TLS); the request goes out and the answer's head comes
// in here, and the body goes from the socket straight into the memory that the
// sink offers, so that no copy stands between the two.
#ifndef GS3_DIRECT_GET_H
#define GS3_DIRECT_GET_H

#include <string>

#include "exchange.h"

namespace gs3 {

enum class DirectGet {
    Answered,   // x.status and x.headers are the answer's; its body is in the sink, or in x.body if it failed
    Failed,     // no answer: `why` and `failure` tell why
    NotServed,  // nothing reached the sink: the request goes the usual way (a redirect; a body of no stated length)
};

// Whether `x` is a get worth a connection of its own: a long body, a sink
// that offers landing memory, no proxy between.
bool direct_get_suits(const ExchangeSettings &settings, const Exchange &x);

// Sends the get on a connection of its own, which is closed at the end.
DirectGet direct_get(CurlPool &pool, const ExchangeSettings &settings, const granary::Credentials &who, Exchange &x,
                     std::string &why, gs3_error_code &failure);

}  // namespace gs3

#endif
