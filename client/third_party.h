// Third-party copies: a file or folder copied from one server to another. The
// client logs in to both, makes the receiver passive and the sender active,
// and drives the transfer over the two control connections; the file's bytes
// go from server to server, never through the client.
#pragma once
#include "copy.h"
#include "remote_url.h"

// Copies SOURCE's path on its server to DESTINATION's on another; returns an
// exit code.
int third_party_run(const CopyOptions &options, const RemoteUrl &source, const RemoteUrl &destination);
