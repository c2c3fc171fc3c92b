// The appliance's XML bodies, S3's where S3 has one.
#ifndef GRANARY_SERVER_XML_H
#define GRANARY_SERVER_XML_H

#include <string>
#include <vector>

#include "appliance.h"

namespace granary::server {

std::string error_xml(const Refusal &refusal);
std::string service_xml(const ServiceListing &listing);
std::string bucket_xml(const BucketListing &listing);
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
