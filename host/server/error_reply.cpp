/*
 * Maps a plug-in Failure to an FTP reply code by trying its sources in a fixed order: a 4xx or 5xx
 * code the failure already carries, the session-start rule, the system errno, the plug-in's
 * failure class, and last the operation's context. Each helper returns 0 for "no answer", which
 * hands the choice to the next step.
 */
#include "error_reply.h"

#include <cerrno>

#include "reply_codes.h"

namespace tarvex::server {

namespace {

namespace codes = reply_codes;

int code_for_errno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case EACCES:
    case EPERM:
    // Missing, wrong-kind, existing, forbidden and non-empty targets all share the one "file
    // unavailable" code.
    case ENOTEMPTY: return codes::kFileUnavailable;
    case ENOSPC: return codes::kInsufficientStorage;
    case EDQUOT:
    case EFBIG: return codes::kExceededStorage;
    default: return 0;
    }
}

// 0: the plug-in gave no class (or one this server does not know).
int code_for_class(int failure_class) {
    switch (failure_class) {
    case TARVEX_DSI_FAILURE_PERMANENT: return codes::kFileUnavailable;
    case TARVEX_DSI_FAILURE_NAME: return codes::kFileNameNotAllowed;
    case TARVEX_DSI_FAILURE_TRANSIENT:
    case TARVEX_DSI_FAILURE_SUPERSEDED: return codes::kLocalError;
    case TARVEX_DSI_FAILURE_UNSUPPORTED: return codes::kParameterNotImplemented;
    default: return 0;
    }
}

}  // namespace

int error_reply_code(const Failure &failure, ErrorContext context) {
    // Only a code from 400 to 599 is taken as is; a 226 or a 0 falls through to the rules below.
    if (failure.ftp_code >= 400 && failure.ftp_code <= 599) {
        return failure.ftp_code;
    }
    // At session start neither errno nor class is consulted further: only transient against
    // anything else decides.
    if (context == ErrorContext::SessionStart) {
        return failure.failure_class == TARVEX_DSI_FAILURE_TRANSIENT ? codes::kServiceNotAvailable
                                                                     : codes::kNotLoggedIn;
    }
    if (int code = code_for_errno(failure.system_errno)) {
        return code;
    }
    if (int code = code_for_class(failure.failure_class)) {
        return code;
    }
    return context == ErrorContext::FileCommand ? codes::kFileUnavailable : codes::kLocalError;
}

}  // namespace tarvex::server
