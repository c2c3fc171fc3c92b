// The reply for a failure that the plug-in reported.
#ifndef TARVEX_SERVER_ERROR_REPLY_H
#define TARVEX_SERVER_ERROR_REPLY_H

#include "backend.h"

namespace tarvex::server {

// What the failed operation was; it decides the code when the failure itself
// does not.
enum class ErrorContext { SessionStart, Transfer, FileCommand, Listing };

// The code for `failure`: its own FTP reply code if it carries one; else the
// one its system error implies; else, for an appliance's answer named in the
// text ("Response->Error Code: C Response->HTTP Code: N"), 550 for what no retry
// changes (no such bucket or key, access denied, already exists), 553 for names
// the appliance refuses, 451 for time-outs and 5xx; 451 when the appliance's
// answer never came (unreachable, broken off); else 550 for a missing path
// in the storage's words; else the context's: 530 session start, 451 transfer
// and listing, 550 file command.
int error_reply_code(const Failure &failure, ErrorContext context);

}  // namespace tarvex::server

#endif
