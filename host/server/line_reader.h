// The control channel's input: one bounded line reader over the control connection.
#ifndef TARVEX_SERVER_LINE_READER_H
#define TARVEX_SERVER_LINE_READER_H

#include <chrono>
#include <cstddef>
#include <string>

#include "control_connection.h"

namespace tarvex::server {

class LineReader {
public:
    // The longest command line accepted, without its line end.
    static constexpr size_t kMaxLine = 4096;

    enum class Status { Line, TooLong, Closed, TimedOut };

    // `control` is borrowed.
    explicit LineReader(ControlConnection &control) : control_(control) {}

    // Waits until `deadline` for the next line. TooLong is reported once per
    // over-long line, as soon as the cap is passed; its remaining bytes are
    // dropped up to the line end.
    Status read_line(std::string &line, std::chrono::steady_clock::time_point deadline);
    // Takes a line already buffered, without reading; false when there is none.
    bool buffered_line(std::string &line, Status &status);
    // Reads what the connection holds without waiting; false once the peer has closed.
    bool fill();
    // Whether a whole line (or an over-long one) waits in the buffer.
    bool has_line() const;
    // What was read and not yet taken as lines.
    const std::string &unread() const {
        return buffer_;
    }

private:
    bool extract(std::string &line, Status &status);

    ControlConnection &control_;
    std::string buffer_;
    bool discarding_ = false;
    bool too_long_pending_ = false;
    bool closed_ = false;
};

// A command line without Telnet commands (RFC 854 IAC sequences), which some
// clients send before ABOR.
std::string line_reader_strip_telnet(const std::string &line);

}  // namespace tarvex::server

#endif
