/*
 * Splits the control connection's byte stream into command lines of at most kMaxLine characters.
 * read_line waits on poll() until a deadline, and fill() drains the connection into buffer_
 * without blocking. extract() is where lines are cut: it drops the CR of a CRLF and strips Telnet
 * IAC sequences. For a line over the cap it reports TooLong once, then sets discarding_ to drop
 * bytes up to the next newline. fill() sets closed_ when receive returns neither data nor
 * kNothingYet; read_line still hands out buffered lines before it reports Closed.
 */
#include "line_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tarvex::server {

namespace {

// Telnet's IAC byte and its commands: bytes from 240 up that follow IAC are commands, and 251 to
// 254 (WILL, WONT, DO, DONT) take one option byte more.
constexpr unsigned char kIac = 255;
constexpr unsigned char kFirstCommand = 240;
constexpr unsigned char kWill = 251;
constexpr unsigned char kDont = 254;
constexpr size_t kReadChunk = 4096;
// What fill() takes from the socket ahead of the lines extracted.
constexpr size_t kMaxBuffered = LineReader::kMaxLine * 4;

}  // namespace

std::string line_reader_strip_telnet(const std::string &line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c != kIac) {
            out.push_back(line[i]);
            continue;
        }
        // A trailing IAC with no byte after it is dropped.
        if (i + 1 >= line.size()) {
            break;
        }
        auto command = static_cast<unsigned char>(line[i + 1]);
        if (command < kFirstCommand) {
            continue;  // a lone IAC, as when the urgent byte after it was taken out of band
        }
        ++i;
        // For example, IAC IAC yields one 255 byte, and IAC DO 1 (255 253 1) yields nothing.
        if (command == kIac) {
            out.push_back(static_cast<char>(kIac));
        } else if (command >= kWill && command <= kDont) {
            ++i;  // option negotiation carries one more byte
        }
    }
    return out;
}

bool LineReader::extract(std::string &line, Status &status) {
    if (too_long_pending_) {
        too_long_pending_ = false;
        status = Status::TooLong;
        return true;
    }
    size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
        // Without a newline, more than kMaxLine + 1 bytes is already too long. With 4098 bytes
        // buffered, TooLong is reported now, and bytes are then discarded until the next '\n'.
        if (!discarding_ && buffer_.size() > kMaxLine + 1) {
            // The cap counts the text, so a "\r" may still follow it.
            discarding_ = true;
            buffer_.clear();
            status = Status::TooLong;
            return true;
        }
        // While discarding, bytes without a newline are thrown away as they arrive, so the buffer
        // stays small.
        if (discarding_) {
            buffer_.clear();
        }
        return false;
    }
    // The newline that ends an over-long line: the bytes through it are dropped and reading goes
    // on with what follows, without a second report.
    if (discarding_) {
        discarding_ = false;
        buffer_.erase(0, end + 1);
        return extract(line, status);
    }
    line.assign(buffer_, 0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // A complete line that arrived with its newline can still be too long, for example 4097
    // characters and then LF; its bytes are already erased.
    if (line.size() > kMaxLine) {
        status = Status::TooLong;
        return true;
    }
    line = line_reader_strip_telnet(line);
    status = Status::Line;
    return true;
}

bool LineReader::has_line() const {
    return too_long_pending_ || buffer_.find('\n') != std::string::npos;
}

bool LineReader::buffered_line(std::string &line, Status &status) {
    return extract(line, status);
}

bool LineReader::fill() {
    char chunk[kReadChunk];
    while (!closed_) {
        // The cap is checked before each receive, so buffer_ can pass 16384 bytes (4 × kMaxLine)
        // by at most one 4096-byte chunk.
        if (buffer_.size() > kMaxBuffered) {
            return true;  // enough to work on; the rest waits in the socket
        }
        const ssize_t n = control_.receive(chunk, sizeof(chunk));
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // kNothingYet means no data for now; any other non-positive result ends the connection for
        // good.
        if (n == ControlConnection::kNothingYet) {
            return true;
        }
        closed_ = true;
    }
    return false;
}

LineReader::Status LineReader::read_line(std::string &line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        Status status;
        if (extract(line, status)) {
            return status;
        }
        if (closed_) {
            return Status::Closed;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Status::TimedOut;
        }
        // Bytes taken in already (by TLS, or by the command watch) are not seen by poll.
        pollfd pfd{control_.fd(), POLLIN, 0};
        // A connection that already holds received bytes counts as ready without polling. Each
        // poll waits at most 60 s, so the deadline is checked again.
        int ready = control_.holds_received()
                        ? 1
                        : poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60 * 1000)));
        // On EINTR the loop goes round and checks the deadline again; any other poll error ends
        // the read as Closed.
        if (ready < 0 && errno != EINTR) {
            return Status::Closed;
        }
        // Once the peer has closed, a line that came with the last bytes is still returned before
        // Closed.
        if (ready > 0 && !fill()) {
            Status last;
            if (extract(line, last)) {
                return last;
            }
            return Status::Closed;
        }
    }
}

}  // namespace tarvex::server
