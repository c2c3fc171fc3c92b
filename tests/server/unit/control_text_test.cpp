// The control connection's framing: replies that no text can break, command
// lines read within their limit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "line_reader.h"
#include "reply_writer.h"

namespace tarvex::server {
namespace {

// Each case pairs a reply text with what reply_writer_escape must make of it: CR, LF, other
// control bytes and DEL become visible escapes, while tab and the bytes of a UTF-8 sequence pass
// unchanged, so no text can end a reply line early.
TEST(Replies, ControlCharactersCannotEndALine) {
    struct {
        std::string text;
        std::string escaped;
    } const cases[] = {
        {"plain text", "plain text"},   {"a\r\n226 forged", "a\\r\\n226 forged"},
        {"bell\a", "bell\\x07"},        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\tkept", "tab\tkept"},     {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    // The NUL case is built with an explicit length of 5, since a string literal alone would stop
    // at the NUL byte and the byte would never be tested.
    for (const auto &c : cases) {
        EXPECT_EQ(reply_writer_escape(c.text), c.escaped);
    }
}

// A single line gets "code text", and no lines still give one line of the code and a space. In a
// longer reply the first line takes "code-", each middle line is led by a space so "250 End"
// cannot be read as the final line, a bare LF inside a line is escaped, and only the last line
// carries "code " again.
TEST(Replies, MultiLineMiddleLinesCannotPassForTheFinalLine) {
    EXPECT_EQ(reply_writer_format(250, {"one"}), "250 one\r\n");
    EXPECT_EQ(reply_writer_format(250, {}), "250 \r\n");
    EXPECT_EQ(reply_writer_format(211, {"Features:", "250 End", "x\ny", "End"}),
              "211-Features:\r\n 250 End\r\n x\\ny\r\n211 End\r\n");
}

TEST(Replies, PluginTextWithItsOwnCode) {
    // A plug-in's text that starts with its own code is split into that code and its lines, with
    // the line end dropped; text with no leading code gives no value.
    std::optional<CodedText> coded = reply_writer_parse_coded("250 Stage of /a succeeded.\r\n");
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->code, 250);
    EXPECT_EQ(coded->lines, std::vector<std::string>{"Stage of /a succeeded."});
    EXPECT_FALSE(reply_writer_parse_coded("no code here"));
    // Splitting accepts CRLF and bare LF alike, keeps an empty line between two line ends, and
    // adds no empty element after the final line end.
    EXPECT_EQ(reply_writer_split("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
}

// A line reader over one end of a socket pair whose other end has sent `input` and closed.
class Lines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    void TearDown() override {
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Writes everything in one call, then closes the writing end so the reader meets end of stream
    // after the last byte; the descriptor is set to -1 so TearDown does not close it a second
    // time.
    void send_and_close(const std::string &input) {
        ASSERT_EQ(write(fds_[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(fds_[1]);
        fds_[1] = -1;
    }
    // Every status read until the connection's end, lines as their text.
    std::vector<std::string> read_all() {
        ControlConnection control(fds_[0], 30);
        LineReader reader(control);
        std::vector<std::string> out;
        // Reads until Closed or TimedOut. A TooLong status is recorded as a marker in place of the
        // text, so the tests can see where an over-long line was and that reading went on after
        // it.
        for (;;) {
            std::string line;
            auto status = reader.read_line(line, std::chrono::steady_clock::now() + std::chrono::seconds(30));
            if (status == LineReader::Status::Closed || status == LineReader::Status::TimedOut) {
                return out;
            }
            out.push_back(status == LineReader::Status::TooLong ? "<too long>" : line);
        }
    }
    int fds_[2] = {-1, -1};
};

// A line of exactly kMaxLine bytes passes. One byte more yields a single TooLong, as does a line
// five times the limit, and the line after each is read normally. A bare LF ends a line just as
// CRLF does.
TEST_F(Lines, LimitAndLineEnds) {
    const std::string at_cap(LineReader::kMaxLine, 'a');
    const std::string over_cap(LineReader::kMaxLine + 1, 'b');
    const std::string far_over(LineReader::kMaxLine * 5, 'c');
    send_and_close("NOOP\r\nPWD\n" + at_cap + "\r\n" + over_cap + "\r\nSYST\r\n" + far_over + "\nQUIT\r\n");
    EXPECT_EQ(read_all(),
              (std::vector<std::string>{"NOOP", "PWD", at_cap, "<too long>", "SYST", "<too long>", "QUIT"}));
}

// Bytes left without a line end when the peer closes are dropped, so the half-sent DELE never
// comes back as a command.
TEST_F(Lines, UnfinishedLastLineIsNotACommand) {
    send_and_close("NOOP\r\nDELE /a");
    EXPECT_EQ(read_all(), std::vector<std::string>{"NOOP"});
}

TEST_F(Lines, SilentClientTimesOut) {
    ControlConnection control(fds_[0], 30);
    LineReader reader(control);
    std::string line;
    // The deadline is the present moment and nothing was sent, with the writing end still open, so
    // read_line must give TimedOut rather than wait.
    EXPECT_EQ(reader.read_line(line, std::chrono::steady_clock::now()), LineReader::Status::TimedOut);
}

// Per these cases, IAC and the byte after it are removed, a three-byte sequence carrying an option
// byte is removed whole, a doubled IAC leaves one 0xff byte, and a lone IAC at the end is dropped.
TEST(TelnetSequences, DroppedBeforeTheCommand) {
    const std::string iac = "\xff";
    EXPECT_EQ(line_reader_strip_telnet(iac + "\xf4" + iac + "\xf2" + "ABOR"), "ABOR");
    EXPECT_EQ(line_reader_strip_telnet(iac + "\xfb\x01" + "NOOP"), "NOOP");
    EXPECT_EQ(line_reader_strip_telnet("a" + iac + iac + "b"), "a" + iac + "b");
    EXPECT_EQ(line_reader_strip_telnet("ABOR" + iac), "ABOR");
}

}  // namespace
}  // namespace tarvex::server
