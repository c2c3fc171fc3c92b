/*
 * Holds an upload in an unnamed temporary file until it is complete, so it can later be read back
 * with a known size. create opens the file; receive copies a stream connection into it through a 1
 * MiB chunk, or receive_blocks copies offset-tagged blocks into it. Each write first passes fits,
 * which checks the size cap and the free disk space and empties the file when a bound is passed.
 * read then replays the bytes from the start up to size_.
 */
#include "spool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "metrics.h"

namespace tarvex::server {

namespace {

constexpr size_t kChunk = 1024 * 1024;

}  // namespace

Spool::~Spool() {
    if (fd_ >= 0) {
        close(fd_);
    }
    // Removes this spool's size_ from the spool metric that append adds to.
    metrics_count_spool(-size_);
}

bool Spool::create(const std::string &directory, std::string &error) {
    // O_TMPFILE gives a file with no name in the directory, readable only by this user (0600).
    fd_ = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        // Some file systems have no unnamed files: make one and unlink it at once.
        std::string name = directory + "/upload-XXXXXX";
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) {
            // The open descriptor keeps the unlinked file alive until it is closed.
            unlink(name.c_str());
        }
    }
    if (fd_ < 0) {
        error = "Cannot make a spool file in " + directory + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Spool::fits(tarvex_off_t end, size_t length, std::string &error) {
    // The size cap is checked first. The disk check runs only for a nonzero length, and is skipped
    // if fstatvfs fails.
    if (end > max_size_) {
        error = "The upload exceeds the maximum upload size of " + std::to_string(max_size_) + " bytes";
    } else if (struct statvfs disk{}; length > 0 && fstatvfs(fd_, &disk) == 0 &&
                                      static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize <
                                          static_cast<unsigned long long>(keep_free_) + length) {
        error = "The upload does not fit in the server's spool space";
    } else {
        return true;
    }
    over_limit_ = true;
    // Gives the space back now, not when the session lets go of the spool.
    int ignored = ftruncate(fd_, 0);
    (void)ignored;
    size_ = 0;
    return false;
}

bool Spool::append(const char *bytes, size_t length, std::string &error) {
    if (!fits(size_ + static_cast<tarvex_off_t>(length), length, error)) {
        return false;
    }
    // pwrite continues from the current end until every byte is written. EINTR retries; a
    // zero-byte write counts as a failure.
    for (size_t written = 0; written < length;) {
        ssize_t w = pwrite(fd_, bytes + written, length - written, size_ + static_cast<tarvex_off_t>(written));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            error = std::string("Cannot write the spool file: ") + std::strerror(errno);
            return false;
        }
        written += static_cast<size_t>(w);
    }
    size_ += static_cast<tarvex_off_t>(length);
    metrics_count_spool(static_cast<long long>(length));
    return true;
}

Spool::Outcome Spool::receive(NetStream &source, int control_fd, const std::function<bool()> &on_control,
                              int timeout_seconds, std::string &error) {
    // The chunk is filled from as many receives as it takes and written in one
    // go: the socket hands over a few dozen KiB at a time, the file takes more.
    std::vector<char> chunk(kChunk);
    // Bytes held in the chunk and not yet written to the file.
    size_t filled = 0;
    // Separates a passed bound (TooLarge) from a write failure, using the flag fits sets.
    auto failed_append = [this] { return over_limit_ ? Outcome::TooLarge : Outcome::FileFailed; };
    const auto limit = std::chrono::seconds(timeout_seconds);
    // The deadline moves forward on each receive, so the timeout measures silence rather than
    // total time.
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool watch_control = true;
    for (;;) {
        // A descriptor of -1 makes poll ignore the control entry.
        pollfd fds[2] = {{source.fd(), POLLIN, 0}, {watch_control ? control_fd : -1, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = data_failure_text(DataFailure::TimedOut);
            return Outcome::ConnectionFailed;
        }
        // Bytes TLS took off the socket already are not seen by poll.
        const bool received = source.holds_received();
        // Uses a zero timeout when TLS already holds bytes, so they are drained without waiting.
        int ready = poll(fds, 2, received ? 0 : static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            error = data_failure_text(DataFailure::Broken, std::strerror(errno));
            return Outcome::ConnectionFailed;
        }
        // A poll timeout or EINTR with nothing buffered loops back to the deadline check.
        if (ready <= 0 && !received) {
            continue;
        }
        if (ready > 0 && fds[1].revents) {
            watch_control = false;  // on_control reads what is there; it re-arms below
            if (on_control()) {
                error = "Transfer aborted";
                return Outcome::Interrupted;
            }
            watch_control = true;
        }
        if (!received && !(ready > 0 && fds[0].revents)) {
            continue;
        }
        // Receives until the connection has nothing more now or the chunk is
        // full; the control connection is looked at again after each full chunk.
        for (;;) {
            const ssize_t n = source.take_available(reinterpret_cast<tarvex_byte_t *>(chunk.data()) + filled,
                                                    chunk.size() - filled, error);
            if (n == 0) {
                // At end of stream, whatever is left in the chunk is flushed, even zero bytes.
                return append(chunk.data(), filled, error) ? Outcome::Complete : failed_append();
            }
            if (n == DataStream::kNothingYet) {
                break;
            }
            if (n < 0) {
                return Outcome::ConnectionFailed;
            }
            filled += static_cast<size_t>(n);
            deadline = std::chrono::steady_clock::now() + limit;
            // A full chunk is written, and the loop returns to poll so that the control connection
            // is checked between chunks.
            if (filled == chunk.size()) {
                if (!append(chunk.data(), filled, error)) {
                    return failed_append();
                }
                filled = 0;
                break;
            }
        }
    }
}

bool Spool::receive_blocks(DataStream &source, tarvex_off_t base, std::string &error) {
    std::vector<tarvex_byte_t> chunk(kChunk);
    for (;;) {
        size_t nbytes = 0;
        tarvex_off_t offset = -1;
        bool eof = false;
        if (!source.read_at(chunk.data(), chunk.size(), nbytes, offset, eof, error)) {
            return false;
        }
        // Block offsets count from base. With base 1000, a 500-byte block at offset 1500 lands at
        // file bytes 500 to 999.
        const tarvex_off_t at = offset - base;
        if (!fits(at + static_cast<tarvex_off_t>(nbytes), nbytes, error)) {
            return false;
        }
        for (size_t written = 0; written < nbytes;) {
            ssize_t w = pwrite(fd_, chunk.data() + written, nbytes - written, at + static_cast<tarvex_off_t>(written));
            if (w < 0 && errno != EINTR) {
                error = std::string("Cannot write the spool file: ") + strerror(errno);
                return false;
            }
            // An interrupted write adds nothing, and the loop tries again.
            written += w > 0 ? static_cast<size_t>(w) : 0;
        }
        // Blocks may arrive in any order, so size_ tracks the furthest end written rather than a
        // running sum.
        size_ = std::max(size_, at + static_cast<tarvex_off_t>(nbytes));
        if (eof) {
            return true;
        }
    }
}

bool Spool::read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) {
    nbytes = 0;
    // Reads continue from read_offset_ and stop at size_, even when the buffer has room left.
    while (nbytes < length && read_offset_ < size_) {
        ssize_t n = pread(fd_, buffer + nbytes, length - nbytes, read_offset_);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A zero read before size_ means the file holds less than was recorded.
            error = std::string("Cannot read the spool file: ") + (n < 0 ? std::strerror(errno) : "it is short");
            return false;
        }
        nbytes += static_cast<size_t>(n);
        read_offset_ += n;
    }
    eof = read_offset_ >= size_;
    return true;
}

// A spool only supplies data, so writing through the DataStream interface always fails.
bool Spool::write(const tarvex_byte_t *, size_t, std::string &error) {
    error = "A spooled upload cannot be written to";
    return false;
}

}  // namespace tarvex::server
