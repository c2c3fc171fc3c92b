// The reply for a failure that the plug-in reported.
#ifndef TARVEX_SERVER_ERROR_REPLY_H
#define TARVEX_SERVER_ERROR_REPLY_H

#include "backend.h"

namespace tarvex::server {

// What the failed operation was; it decides the code when the failure itself
// does not.
enum class ErrorContext { SessionStart, Transfer, FileCommand, Listing };

// The code for `failure`: its own FTP reply code if it carries one; at session
// start 421 for what the plug-in calls transient (the client may log in again
// later) and else 530; the one its system error implies; then by the class
// the plug-in gave it: 550 permanent, 553 a refused name, 451 transient or
// replaced by a newer upload, 504 unsupported; else the context's: 451
// transfer and listing, 550 file command.
int error_reply_code(const Failure &failure, ErrorContext context);

}  // namespace tarvex::server

#endif
