// The appliance's XML bodies, S3's where S3 has one.
#ifndef GRANARY_SERVER_XML_H
#define GRANARY_SERVER_XML_H

#include <optional>
#include <string>
#include <vector>

#include "appliance.h"

namespace granary::server {

std::string error_xml(const Refusal &refusal);
std::string service_xml(const ServiceListing &listing);
// How a bucket listing is written: S3's version 1 (ListObjects) or 2 (ListObjectsV2).
struct ListingForm {
    bool v2 = false;
    bool url_encoded = false;  // encoding-type=url: names percent-encoded
    bool fetch_owner = false;  // version 2 lists owners only when asked
    std::optional<std::string> continuation_token;
    std::optional<std::string> start_after;
    std::optional<std::string> next_continuation_token;
};
std::string bucket_xml(const BucketListing &listing, const ListingForm &form = {});
std::string location_xml();
std::string job_xml(const JobInfo &job);
std::string active_jobs_xml(const std::vector<JobInfo> &jobs);
std::string counts_xml(const Appliance &appliance);

// The objects of a bulk job request; false when the body is not such a list.
bool parse_job_objects(const std::string &body, bool get, std::vector<JobObject> &objects, std::string &why);

const char *job_type_name(JobType type);
const char *job_status_name(JobStatus status);
const char *chunk_order_name(ChunkOrder order);

}  // namespace granary::server

#endif
