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
// The owner's full control, the only grant the appliance knows.
std::string acl_xml(const Owner &owner);
// Versioning never enabled.
std::string versioning_xml();
std::string job_xml(const JobInfo &job);
std::string active_jobs_xml(const std::vector<JobInfo> &jobs);
std::string counts_xml(const Appliance &appliance);

std::string initiate_multipart_xml(const MultipartInfo &upload);
std::string complete_multipart_xml(const std::string &location, const std::string &bucket, const std::string &key,
                                   const std::string &etag);
std::string parts_xml(const PartListing &page);
std::string uploads_xml(const std::string &bucket, const UploadQuery &query, const UploadListing &page);

// One key's outcome in a multi-object delete: no code when it was deleted.
struct DeleteOutcome {
    std::string key;
    std::string code;
    std::string message;
};
std::string delete_result_xml(const std::vector<DeleteOutcome> &outcomes, bool quiet);

// S3 accepts at most this many keys in one multi-object delete.
inline constexpr size_t kMaxDeleteKeys = 1000;

// The parts of a CompleteMultipartUpload body, in the order given (ETags without
// quotes); false with `why` when the body is not such a list.
bool parse_completed_parts(const std::string &body, std::vector<CompletedPart> &parts, std::string &why);
// The keys of a multi-object delete body and its Quiet flag; false with `why`.
bool parse_delete_keys(const std::string &body, std::vector<std::string> &keys, bool &quiet, std::string &why);

// The objects of a bulk job request; false when the body is not such a list.
bool parse_job_objects(const std::string &body, bool get, std::vector<JobObject> &objects, std::string &why);

const char *job_type_name(JobType type);
const char *job_status_name(JobStatus status);
const char *chunk_order_name(ChunkOrder order);

}  // namespace granary::server

#endif
