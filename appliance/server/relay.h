// Hands a request body to its upload on a thread of its own, so that hashing
// and writing one piece overlap with receiving the next.
#ifndef GRANARY_SERVER_RELAY_H
#define GRANARY_SERVER_RELAY_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"

namespace granary::server {

class BodyRelay {
public:
    // Writes the `length` bytes of a body to `upload` in pieces of `piece` bytes;
    // a body of one piece is written at the end without a thread. `upload` must
    // outlive the relay.
    BodyRelay(Upload &upload, size_t piece, uint64_t length);
    ~BodyRelay();  // finishes if finish() was not called
    BodyRelay(const BodyRelay &) = delete;
    BodyRelay &operator=(const BodyRelay &) = delete;

    // Takes bytes of the body; false once a write failed. Waits while two pieces are queued.
    bool take(const char *data, size_t size);
    // Writes what is left and waits for the thread; true when every byte was written.
    bool finish();

private:
    void run();
    bool hand_over();

    Upload &upload_;
    const size_t piece_;
    const bool threaded_;
    std::string filling_;  // only the receiving thread touches it

    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::deque<std::string> full_;
    std::vector<std::string> spare_;
    bool closed_ = false;
    bool failed_ = false;

    std::thread thread_;
};

}  // namespace granary::server

#endif
