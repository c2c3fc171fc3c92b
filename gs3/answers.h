// Reading the appliance's XML answers into the shared values, within named
// limits on sizes and counts.
#ifndef GS3_ANSWERS_H
#define GS3_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gs3.h"
#include "protocol.h"

namespace gs3 {

inline constexpr size_t kMaxAnswerBytes = 64u << 20;  // an XML answer
inline constexpr size_t kMaxErrorBytes = 1u << 20;    // an error body
inline constexpr size_t kMaxEntries = 1000000;        // elements of one list
inline constexpr size_t kMaxTextBytes = 64u << 10;    // one text or attribute

// Each reads the document in `body`, whose root element must be `root`, into
// `out`; an empty result means success, otherwise it says what was wrong.
std::string answers_read(const std::string &body, const char *root, granary::ServiceListing &out);
std::string answers_read(const std::string &body, const char *root, granary::BucketListing &out);
std::string answers_read(const std::string &body, const char *root, granary::JobInfo &out);
std::string answers_read(const std::string &body, const char *root, std::vector<granary::JobInfo> &out);

// A ListBucketResult document read in one pass over its text into the response
// records, without a tree and without the shared values in between: a large
// listing is mostly such pages. Null when the document holds anything this pass
// leaves to answers_read (comments, CDATA, character references, another
// encoding), or breaks one of answers_read's rules; answers_read then reads it,
// and says what is wrong. Throws std::bad_alloc.
gs3_list_bucket_result_response *answers_scan_listing(const std::string &body);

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
