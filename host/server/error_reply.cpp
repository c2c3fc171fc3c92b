#include "error_reply.h"

#include <cerrno>

#include "reply_codes.h"

namespace tarvex::server {

namespace {

namespace codes = reply_codes;

bool mentions(const Failure &failure, const char *text) {
    for (const std::string &line : failure.lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int code_for_errno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case EACCES:
    case EPERM:
    case ENOTEMPTY:
        return codes::kFileUnavailable;
    case ENOSPC:
        return codes::kInsufficientStorage;
    case EDQUOT:
    case EFBIG:
        return codes::kExceededStorage;
    default:
        return 0;
    }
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
    if (mentions(failure, "No such file or directory")) {
        return codes::kFileUnavailable;
    }
    if (mentions(failure, "Not Supported")) {
        return codes::kParameterNotImplemented;
    }
    return context == ErrorContext::FileCommand ? codes::kFileUnavailable : codes::kLocalError;
}

}  // namespace tarvex::server
