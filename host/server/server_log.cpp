/*
 * Formats and writes the server log and the xferlog. Each line is built whole in memory, ended
 * with a newline and passed to a single write(). The log goes to standard error unless open()
 * names a file; the xferlog is written only when open() opened one. Text from the client goes
 * through server_log_printable(), and xferlog fields also through no_blanks(), before being
 * written.
 */
#include "server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarvex::server {

namespace {

void write_line(int fd, std::string text) {
    text.push_back('\n');
    // One write keeps the line whole; a short write on a full disk is dropped.
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

std::string utc_now() {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);
    strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return stamp;
}

// xferlog fields are separated by spaces, so blanks inside a field become "_" and an empty field
// becomes "-".
std::string no_blanks(const std::string &text) {
    std::string out = server_log_printable(text);
    for (char &c : out) {
        if (c == ' ' || c == '\t') {
            c = '_';
        }
    }
    return out.empty() ? "-" : out;
}

}  // namespace

std::string server_log_printable(const std::string &text) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Unlike reply_writer_escape(), this escapes tab too: byte 9 becomes \x09.
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string server_log_xferlog_line(const XferRecord &record) {
    char when[64];
    struct tm parts {};
    localtime_r(&record.finished, &parts);
    strftime(when, sizeof(when), "%a %b %e %H:%M:%S %Y", &parts);
    // llround turns the duration into whole seconds, so 2.5 becomes 3. The remaining fields are
    // fixed values placed in xferlog(5)'s column order.
    return std::string(when) + " " + std::to_string(static_cast<long long>(std::llround(record.seconds))) + " " +
           no_blanks(record.remote_host) + " " + std::to_string(record.bytes) + " " + no_blanks(record.path) + " " +
           (record.binary ? "b" : "a") + " _ " + (record.incoming ? "i" : "o") + " r " + no_blanks(record.user) +
           " ftp 0 * " + (record.complete ? "c" : "i");
}

bool ServerLog::open(const std::string &log_path, const std::string &xferlog_path, std::string &error) {
    if (!log_path.empty()) {
        int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            error = "cannot open log " + log_path + ": " + std::strerror(errno);
            return false;
        }
        log_fd_ = fd;
        // own_log_ makes the destructor close only a file that open() opened, never descriptor 2.
        own_log_ = true;
    }
    if (!xferlog_path.empty()) {
        xferlog_fd_ = ::open(xferlog_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (xferlog_fd_ < 0) {
            error = "cannot open xferlog " + xferlog_path + ": " + std::strerror(errno);
            // If this fails after the log file opened, the log descriptor stays owned and the
            // destructor still closes it. xferlog_fd_ is negative, so the destructor skips it.
            return false;
        }
    }
    return true;
}

ServerLog::~ServerLog() {
    if (own_log_) {
        close(log_fd_);
    }
    if (xferlog_fd_ >= 0) {
        close(xferlog_fd_);
    }
}

void ServerLog::line(const std::string &text) const {
    write_line(log_fd_, utc_now() + " [" + std::to_string(getpid()) + "] " + context_ + (context_.empty() ? "" : " ") +
                            server_log_printable(text));
}

void ServerLog::command(const std::string &user, const std::string &command, int code, const std::string &text) const {
    // user and command are not escaped here, because line() escapes the whole text.
    line("user=" + (user.empty() ? std::string("-") : user) + " \"" + command + "\" " + std::to_string(code) + " " +
         text);
}

void ServerLog::transfer(const XferRecord &record) const {
    if (xferlog_fd_ >= 0) {
        write_line(xferlog_fd_, server_log_xferlog_line(record));
    }
}

}  // namespace tarvex::server
