// The server's counters for monitoring. Sessions are processes of their own,
// so the counters live in one anonymous shared memory segment that the
// listener maps before it forks anything: every session adds to the same
// fixed set of atomic counters and the metrics endpoint reads them. Nothing in
// the segment is a pointer or needs a lock; a counter only grows, a gauge is
// added to and taken from. Without metrics_open every hook does nothing.
#ifndef TARVEX_SERVER_METRICS_H
#define TARVEX_SERVER_METRICS_H

#include <string>

namespace tarvex::server {

struct XferRecord;

// Maps the segment; call once in the listener, before the first fork.
bool metrics_open(std::string &error);
bool metrics_enabled();

// The listener's view: the sessions running now, and each login's outcome.
void metrics_set_sessions(long long open);
void metrics_count_session();
void metrics_count_login(bool succeeded);

// A session's events, one call at the place where each happens.
void metrics_count_reply(int code);
void metrics_count_transfer(const XferRecord &record);
void metrics_count_spool(long long delta_bytes);
// One request to the appliance; `kind` is libgs3's name for it.
void metrics_count_appliance_request(const char *kind, double seconds, bool failed);
// Makes libgs3, once the plug-in has loaded it in this session, report its
// requests to metrics_count_appliance_request. Nothing when it is not loaded.
void metrics_observe_appliance_requests();

// Every counter in Prometheus's text exposition format.
std::string metrics_render();

}  // namespace tarvex::server

#endif
