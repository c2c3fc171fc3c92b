// Reading the appliance's XML answers into the shared values, within named
// limits on sizes and counts.
#ifndef GS3_ANSWERS_H
#define GS3_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"

namespace gs3 {

inline constexpr size_t kMaxAnswerBytes = 64u << 20;  // an XML answer
inline constexpr size_t kMaxErrorBytes = 1u << 20;    // an error body

// Each reads the document in `body`, whose root element must be `root`, into
// `out`; an empty result means success, otherwise it says what was wrong.
std::string answers_read(const std::string &body, const char *root, granary::ServiceListing &out);
std::string answers_read(const std::string &body, const char *root, granary::BucketListing &out);
std::string answers_read(const std::string &body, const char *root, granary::JobInfo &out);
std::string answers_read(const std::string &body, const char *root, std::vector<granary::JobInfo> &out);

// The fields of an S3 <Error> body; nullopt when the body is not one, or one
// of its fields breaks a limit.
struct ErrorBody {
    std::string code;
    std::string message;
    std::string resource;
    std::string request_id;
};
std::optional<ErrorBody> answers_read_error(const std::string &body);

// A decimal number that fills all of `text`.
std::optional<uint64_t> answers_number(const std::string &text);

// The XML body of a bulk job request: its objects with their sizes (a put) or
// byte ranges (a get).
std::string answers_job_request(const std::vector<granary::JobObject> &objects, bool get);

}  // namespace gs3

#endif
