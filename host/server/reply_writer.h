// The control channel's output: every reply goes through one writer, which
// keeps CR and LF inside texts from breaking the reply framing.
#ifndef TARVEX_SERVER_REPLY_WRITER_H
#define TARVEX_SERVER_REPLY_WRITER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_connection.h"

namespace tarvex::server {

// A reply that a plug-in wrote out whole ("250 Stage of file /a succeeded.\r\n").
struct CodedText {
    int code = 0;
    std::vector<std::string> lines;
};

class ReplyWriter {
public:
    // `control` is borrowed.
    explicit ReplyWriter(ControlConnection &control) : control_(control) {}

    // One reply of one or more lines; false once the client cannot be written to.
    bool reply(int code, std::string_view text);
    bool reply_lines(int code, const std::vector<std::string> &lines);
    // The last reply sent, for the log.
    int last_code() const {
        return last_code_;
    }
    const std::string &last_text() const {
        return last_text_;
    }

private:
    ControlConnection &control_;
    int last_code_ = 0;
    std::string last_text_;
};

// "\r" and "\n" inside a text become the two characters "\r" and "\n"; other
// control characters but tab become "\xNN".
std::string reply_writer_escape(std::string_view text);
// The wire form: "code text" for one line; for more, "code-first", the middle
// lines indented by one space (so none can pass for a final line), "code last".
std::string reply_writer_format(int code, const std::vector<std::string> &lines);
// Splits a text at its line ends ("\n", "\r\n"), dropping a final empty line.
std::vector<std::string> reply_writer_split(std::string_view text);
// Recognises a text that already carries its reply code on the first line.
std::optional<CodedText> reply_writer_parse_coded(std::string_view text);

}  // namespace tarvex::server

#endif
