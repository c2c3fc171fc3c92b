// S3 version 2 request signatures, as the appliance checks them.
#ifndef GS3_SIGNING_H
#define GS3_SIGNING_H

#include <ctime>
#include <map>
#include <string>

#include "internal.h"

namespace gs3 {

// What a signature covers.
struct SignedRequest {
    std::string method;
    std::string content_type;
    std::string date;                                // as in the Date header
    std::map<std::string, std::string> amz_headers;  // names lower case, values joined with ","
    std::string resource;                            // the endpoint's base path and the target's path, percent-encoded
    const Target *target = nullptr;                  // its signed query parameters count too
};

// The value of the Authorization header: "AWS <access id>:<signature>".
std::string signing_authorization(const std::string &access_id, const std::string &secret_key,
                                  const SignedRequest &request);
// `when` as an HTTP date: "Sat, 12 Dec 2026 15:24:06 GMT".
std::string signing_date(std::time_t when);

}  // namespace gs3

#endif
