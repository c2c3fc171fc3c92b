/*
 * Relays an upload body to Upload::write in pieces of a fixed size. A body no longer than one
 * piece is buffered whole and written by finish on the caller's thread. A longer body starts a
 * writer thread running run(), which drains full_ while take() fills pieces and hand_over() queues
 * them, blocking while kQueuedPieces are waiting. Written buffers come back through spare_, and a
 * write failure sets failed_, which take and hand_over then report.
 */
#include "server/relay.h"

#include <algorithm>

namespace granary::server {

namespace {

constexpr size_t kQueuedPieces = 2;  // memory held per upload: this many pieces, plus one filling

}  // namespace

BodyRelay::BodyRelay(Upload &upload, size_t piece, uint64_t length)
    : upload_(upload), piece_(std::max<size_t>(piece, 1)), threaded_(length > piece_) {
    filling_.reserve(threaded_ ? piece_ : length);
    if (threaded_) thread_ = std::thread([this] { run(); });
}

BodyRelay::~BodyRelay() { finish(); }

bool BodyRelay::take(const char *data, size_t size) {
    if (!threaded_) {
        // The caller never passes more than the body's length, which fits one piece.
        filling_.append(data, size);
        return true;
    }
    while (size > 0) {
        const size_t n = std::min(size, piece_ - filling_.size());
        filling_.append(data, n);
        data += n;
        size -= n;
        if (filling_.size() == piece_ && !hand_over()) return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure in the writer thread surfaces here even when this call queued nothing.
    return !failed_;
}

bool BodyRelay::hand_over() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || full_.size() < kQueuedPieces; });
    if (failed_) return false;
    full_.push_back(std::move(filling_));
    if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    } else {
        filling_ = std::string();
        filling_.reserve(piece_);
    }
    filling_.clear();
    changed_.notify_all();
    return true;
}

bool BodyRelay::finish() {
    if (!threaded_) {
        if (!closed_) failed_ = !upload_.write(filling_.data(), filling_.size());
        closed_ = true;
        return !failed_;
    }
    // A second call, such as the destructor's after an explicit finish, returns the recorded
    // result.
    if (!thread_.joinable()) return !failed_;
    if (!filling_.empty()) hand_over();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
    return !failed_;
}

void BodyRelay::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closed_ || !full_.empty(); });
        // This is reached only once closed with nothing queued, so every piece handed over before
        // finish is written or drained first.
        if (full_.empty()) return;
        std::string piece = std::move(full_.front());
        full_.pop_front();
        const bool skip = failed_;  // after a failure the rest is only drained
        lock.unlock();
        const bool written = !skip && upload_.write(piece.data(), piece.size());
        lock.lock();
        if (!written) failed_ = true;
        piece.clear();
        spare_.push_back(std::move(piece));
        changed_.notify_all();
    }
}

}  // namespace granary::server
