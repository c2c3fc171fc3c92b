// The metrics endpoint: a process of its own, forked by the listener before
// any session, that answers GET /metrics with metrics_render() over plain
// HTTP/1.0, one short connection at a time. Kept out of the listener's loop so
// that a slow scraper never delays an accept.
#ifndef TARVEX_SERVER_METRICS_ENDPOINT_H
#define TARVEX_SERVER_METRICS_ENDPOINT_H

#include <sys/types.h>

#include <string>

namespace tarvex::server {

// "ADDRESS:PORT", "[IPV6]:PORT" or "PORT" (then on loopback). Port 0 lets the
// system choose; `bound_port` tells which.
bool metrics_endpoint_address(const std::string &text, std::string &host, int &port, std::string &error);

// Binds the address, then forks the serving process; its pid, or -1 with `error`.
pid_t metrics_endpoint_start(const std::string &host, int port, int &bound_port, std::string &error);

// Ends the serving process and waits for it.
void metrics_endpoint_stop(pid_t pid);

}  // namespace tarvex::server

#endif
