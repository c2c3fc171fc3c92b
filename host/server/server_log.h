// The server log (one line per command outcome and per event) and the
// xferlog(5) file (one line per transfer). Each line is one write() to a file
// opened for appending, so the lines of concurrent session processes do not mix.
#ifndef TARVEX_SERVER_SERVER_LOG_H
#define TARVEX_SERVER_SERVER_LOG_H

#include <ctime>
#include <string>

#include "tarvex_common.h"

namespace tarvex::server {

struct XferRecord {
    time_t finished = 0;
    double seconds = 0;
    std::string remote_host;
    tarvex_off_t bytes = 0;
    std::string path;
    bool binary = true;
    bool incoming = true;
    std::string user;
    bool complete = true;
};

class ServerLog {
public:
    // Empty `log_path`: standard error. Empty `xferlog_path`: no xferlog.
    bool open(const std::string &log_path, const std::string &xferlog_path, std::string &error);
    ~ServerLog();

    // The prefix of this process's lines ("client 127.0.0.1:4711").
    void set_context(const std::string &context) {
        context_ = context;
    }
    void line(const std::string &text) const;
    void command(const std::string &user, const std::string &command, int code, const std::string &text) const;
    void transfer(const XferRecord &record) const;

private:
    int log_fd_ = 2;
    int xferlog_fd_ = -1;
    bool own_log_ = false;
    std::string context_;
};

// Control characters shown as "\xNN", so a client cannot forge log lines.
std::string server_log_printable(const std::string &text);
// The xferlog(5) line of one transfer, without its line end.
std::string server_log_xferlog_line(const XferRecord &record);

}  // namespace tarvex::server

#endif
