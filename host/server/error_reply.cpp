#include "error_reply.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "reply_codes.h"

namespace tarvex::server {

namespace {

namespace codes = reply_codes;

// How a storage's failure text names the appliance's answer, when it had one.
constexpr std::string_view kApplianceCodeLabel = "Response->Error Code: ";
constexpr std::string_view kHttpCodeLabel = "Response->HTTP Code: ";

bool mentions(const Failure &failure, std::string_view text) {
    for (const std::string &line : failure.lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The word after `label` in the first line that has it; empty when none has.
std::string word_after(const Failure &failure, std::string_view label) {
    for (const std::string &line : failure.lines) {
        size_t at = line.find(label);
        if (at == std::string::npos) {
            continue;
        }
        at += label.size();
        return line.substr(at, line.find(' ', at) - at);
    }
    return "";
}

int code_for_errno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case EACCES:
    case EPERM:
    case ENOTEMPTY: return codes::kFileUnavailable;
    case ENOSPC: return codes::kInsufficientStorage;
    case EDQUOT:
    case EFBIG: return codes::kExceededStorage;
    default: return 0;
    }
}

// The appliance's refusals by meaning: what no retry can change is permanent,
// what the appliance may do differently next time is transient. 0: the
// failure names no appliance answer, or one without a fixed meaning here.
int code_for_appliance(const Failure &failure) {
    const std::string code = word_after(failure, kApplianceCodeLabel);
    const int http = std::atoi(word_after(failure, kHttpCodeLabel).c_str());
    if (code == "NoSuchBucket" || code == "NoSuchKey" || code == "AccessDenied" || code == "InvalidAccessKeyId" ||
        code == "SignatureDoesNotMatch" || code == "ObjectAlreadyExists" || code == "BucketAlreadyExists" ||
        code == "BucketNotEmpty") {
        return codes::kFileUnavailable;
    }
    if (code == "InvalidBucketName" || code == "KeyTooLongError") {
        return codes::kFileNameNotAllowed;
    }
    // InvalidArgument is the appliance's answer to a refused key as well as to a malformed job.
    if (code == "InvalidArgument" &&
        (mentions(failure, "The object key is") || mentions(failure, "must not be empty"))) {
        return codes::kFileNameNotAllowed;
    }
    if (code == "RequestTimeout" || code == "SlowDown" || code == "ServiceUnavailable" || code == "InternalError" ||
        http >= 500) {
        return codes::kLocalError;
    }
    return 0;
}

// A request that never got the appliance's answer (refused connection, broken
// exchange, time-out) may well succeed when tried again.
bool appliance_unreached(const Failure &failure) {
    return mentions(failure, "Code: GS3_ERROR_REQUEST_FAILED") || mentions(failure, "Code: GS3_ERROR_CURL_HANDLE");
}

bool names_appliance_answer(const Failure &failure) {
    const std::string code = word_after(failure, kApplianceCodeLabel);
    return !code.empty() && code != "Empty";
}

// The storage's own words for a missing or wrong-kind path.
bool says_missing(const Failure &failure) {
    return mentions(failure, "No such file or directory") || mentions(failure, "does not exist") ||
           mentions(failure, "Not a directory") || mentions(failure, "Is a directory");
}

}  // namespace

int error_reply_code(const Failure &failure, ErrorContext context) {
    if (failure.ftp_code >= 400 && failure.ftp_code <= 599) {
        return failure.ftp_code;
    }
    if (context == ErrorContext::SessionStart) {
        return codes::kNotLoggedIn;
    }
    if (int code = code_for_errno(failure.system_errno)) {
        return code;
    }
    if (int code = code_for_appliance(failure)) {
        return code;
    }
    if (appliance_unreached(failure) || mentions(failure, "Chunk not ready before timeout")) {
        return codes::kLocalError;
    }
    if (!names_appliance_answer(failure) && says_missing(failure)) {
        return codes::kFileUnavailable;
    }
    if (mentions(failure, "Not Supported")) {
        return codes::kParameterNotImplemented;
    }
    return context == ErrorContext::FileCommand ? codes::kFileUnavailable : codes::kLocalError;
}

}  // namespace tarvex::server
