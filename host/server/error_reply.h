// The reply for a failure that the plug-in reported.
#ifndef TARVEX_SERVER_ERROR_REPLY_H
#define TARVEX_SERVER_ERROR_REPLY_H

#include "backend.h"

namespace tarvex::server {

// What the failed operation was; it decides the code when the failure itself
// does not.
enum class ErrorContext { SessionStart, Transfer, FileCommand, Listing };

// The code for `failure`: its own FTP reply code if it carries one, else one
// that its system error or its text implies ("No such file or directory" is
// 550), else the context's: 530 session start, 451 transfer and listing, 550
// file command.
int error_reply_code(const Failure &failure, ErrorContext context);

}  // namespace tarvex::server

#endif
