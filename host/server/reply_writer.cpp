/*
 * Turns reply texts into FTP reply lines and back. escape() keeps each text on one line, and
 * format() adds the code and the multi-line framing. split() and parse_coded() take a plug-in's
 * own reply text apart so that format() can rebuild it. ReplyWriter sends through the control
 * connection and remembers the last reply for the log.
 */
#include "reply_writer.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>

namespace tarvex::server {

std::string reply_writer_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if ((c >= 0 && c < 0x20 && c != '\t') || c == 0x7f) {
            // Other control characters would reach the client's terminal as they are.
            static const char kDigits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            out += "\\x";
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string reply_writer_format(int code, const std::vector<std::string> &lines) {
    const std::string number = std::to_string(code);
    if (lines.size() <= 1) {
        return number + " " + reply_writer_escape(lines.empty() ? "" : lines[0]) + "\r\n";
    }
    // Code 211 with {"a", "b", "c"} gives "211-a", " b" and "211 c", each ended by CRLF. An empty
    // vector gives "211 ".
    std::string out = number + "-" + reply_writer_escape(lines.front()) + "\r\n";
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        out += " " + reply_writer_escape(lines[i]) + "\r\n";
    }
    out += number + " " + reply_writer_escape(lines.back()) + "\r\n";
    return out;
}

std::vector<std::string> reply_writer_split(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The loop ends when start reaches the end, so "a\nb\n" gives {"a", "b"} and an empty text
    // gives no lines. Empty lines in the middle stay.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

std::optional<CodedText> reply_writer_parse_coded(std::string_view text) {
    auto digit = [&](size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
    // digit() checks the length itself, and size is tested before text[3] is read, so a text
    // shorter than four characters fails safely.
    if (!digit(0) || !digit(1) || !digit(2) || text.size() < 4 || (text[3] != ' ' && text[3] != '-') || text[0] < '1' ||
        text[0] > '5') {
        return std::nullopt;
    }
    CodedText coded;
    coded.code = std::stoi(std::string(text.substr(0, 3)));
    const std::string prefix(text.substr(0, 3));
    for (std::string line : reply_writer_split(text)) {
        // Continuation and final lines repeat the code; the writer adds it back.
        if (line.size() >= 4 && line.compare(0, 3, prefix) == 0 && (line[3] == ' ' || line[3] == '-')) {
            line.erase(0, 4);
        } else if (!line.empty() && line[0] == ' ') {
            line.erase(0, 1);
        }
        coded.lines.push_back(line);
    }
    return coded;
}

bool ReplyWriter::reply(int code, std::string_view text) {
    return reply_lines(code, {std::string(text)});
}

bool ReplyWriter::reply_lines(int code, const std::vector<std::string> &lines) {
    last_code_ = code;
    // The code and text are recorded before sending, so they describe this reply even when the
    // send fails.
    last_text_ = lines.empty() ? "" : lines.back();
    return control_.send(reply_writer_format(code, lines));
}

}  // namespace tarvex::server
