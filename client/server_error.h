// The server's refusals in words a user knows. The granary storage passes the
// appliance's error on in one long line of internals; the user first needs to
// know what failed (no such bucket, access denied, try again later).
#pragma once
#include <string>

#include "control.h"

// Whether REPLY says "try again": a 4xx reply.
bool server_error_transient(const Reply &reply);
// REPLY as a user reads it: for a storage error its cause in words, with the
// whole text only when VERBOSE; any other reply as the server worded it.
std::string server_error_describe(const Reply &reply, bool verbose);
