// The control connection's bytes: the client's socket, in clear or, after
// AUTH TLS, TLS on that same socket (no relay, no thread of its own). The
// session's thread reads commands and writes replies through it; the command
// watch looks through it for an ABOR while a plug-in call holds that thread.
#ifndef TARVEX_SERVER_CONTROL_CONNECTION_H
#define TARVEX_SERVER_CONTROL_CONNECTION_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "thread_safety.h"
#include "tls.h"

namespace tarvex::server {

class ControlConnection {
public:
    static constexpr ssize_t kNothingYet = DataStream::kNothingYet;

    // `fd` is borrowed (the session's). A write waits at most `write_timeout_seconds` for room.
    ControlConnection(int fd, int write_timeout_seconds) : fd_(fd), write_timeout_ms_(write_timeout_seconds * 1000) {}
    ControlConnection(const ControlConnection &) = delete;
    ControlConnection &operator=(const ControlConnection &) = delete;

    int fd() const {
        return fd_;
    }
    // TLS from now on: `stream` (taken, its handshake done) runs on a copy of fd().
    void protect(std::unique_ptr<TlsStream> stream);
    bool is_protected() const;
    TlsPeer peer() const;

    // What the client sent, without waiting: the count (> 0), 0 at its end,
    // kNothingYet, or -1 when the connection broke.
    ssize_t receive(char *buffer, size_t length);
    // Whether bytes wait that a poll of fd() would not show: taken in by
    // look_ahead(), or a TLS record read ahead.
    bool holds_received() const;
    // Sends all of `bytes`, waiting for room; false once the client cannot be written to.
    bool send(const std::string &bytes);
    // The first bytes the client sent and nobody has received yet, as far as
    // they are here now (at most `limit`). In clear they stay in the socket;
    // with TLS they are taken in (decrypted) and kept for receive().
    std::string look_ahead(size_t limit);
    // Ends TLS with its close_notify, and the socket's writing side.
    void close_writing();

private:
    const int fd_;
    const int write_timeout_ms_;
    // Guards tls_ and taken_: the session's thread and the command watch's
    // both use the one SSL object, one step at a time; no wait is made
    // holding it (waits are polls of fd() outside it).
    mutable tarvex::Mutex mutex_;
    std::unique_ptr<TlsStream> tls_ GUARDED_BY(mutex_);
    std::string taken_ GUARDED_BY(mutex_);  // decrypted by look_ahead(), not yet received
};

}  // namespace tarvex::server

#endif
