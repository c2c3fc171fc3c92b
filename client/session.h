// A session with one server: the control connection, its login, and the
// copies to and from this machine; and how a step's failure is told.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "block_mode.h"
#include "control.h"
#include "copy.h"
#include "local_file.h"
#include "progress.h"
#include "remote_url.h"
#include "server_error.h"
#include "tls.h"

struct Failure {
    int code = exit_code::ok;
    std::string message;
    bool transient = false;  // another attempt, on a fresh connection, may succeed
};

// A transfer that failed without a reply from the server broke on the network:
// transient. Local, usage and login failures are not.
inline bool copy_fail(Failure *failure, int code, const std::string &message) {
    failure->code = code;
    failure->message = message;
    failure->transient = code == exit_code::transfer_failed;
    return false;
}

// A failure the server answered, in the user's words (the server's own with
// VERBOSE): transient only when it says so (4xx).
inline bool copy_fail_reply(Failure *failure, int code, const std::string &what, const Reply &reply, bool verbose) {
    copy_fail(failure, code, what + server_error_describe(reply, verbose));
    failure->transient = server_error_transient(reply);
    return false;
}

// The connection to the server was lost or never made.
inline bool copy_fail_lost(Failure *failure, int code, const std::string &message) {
    copy_fail(failure, code, message);
    failure->transient = true;
    return false;
}

inline std::string copy_join(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

inline std::string copy_basename(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "20240102030405" for an MFMT, in UTC.
std::string copy_ftp_time(int64_t seconds);
// The seconds of an MDTM answer; -1 when it is not one.
int64_t copy_parse_ftp_time(const std::string &text);
// The text after "213 " of a one-line reply.
std::string copy_reply_value(const Reply &reply);

enum class Cache { none, sending, receiving };

class Session {
public:
    Session(const CopyOptions &options, const RemoteUrl &url) : options_(options), url_(url) {}
    ~Session() {
        close_cache();
    }

    bool open(Failure *failure);
    bool set_mode(Failure *failure);
    void quit();
    bool remote_type(const std::string &path, std::string *type);
    bool make_folder(const std::string &path, Failure *failure);
    bool list(const std::string &path, std::vector<std::pair<std::string, bool>> *entries, Failure *failure);
    bool upload(const std::string &local, const std::string &remote, Failure *failure);
    bool download(const std::string &remote, const std::string &local, Failure *failure);
    // CKSM MD5 of REMOTE into *MD5 (lower case).
    bool checksum(const std::string &remote, std::string *md5, Failure *failure);
    // One command and its final reply; false only when the connection failed.
    bool simple(const std::string &line, Reply *reply, Failure *failure);

    Control &control() {
        return control_;
    }
    TlsClient &tls() {
        return tls_;
    }
    bool block_mode() const {
        return block_mode_;
    }
    bool has_spas() const {
        return has_spas_;
    }
    // Whether FEAT named NAME (its first word, case aside).
    bool has_feature(const std::string &name) const;
    bool stage(const std::string &remote, Failure *failure);
    const RemoteUrl &url() const {
        return url_;
    }

private:
    bool refused(Failure *failure, int code, const std::string &what, const Reply &reply) {
        return copy_fail_reply(failure, code, what, reply, options_.verbose);
    }
    bool set_buffers(Failure *failure);
    bool open_passive(size_t count, std::vector<int> *fds, Failure *failure);
    bool start_tls(Failure *failure);
    // The fd a transfer reads and writes for data connection FD: FD itself,
    // or with TLS the local end of its relay. -1 after a failure.
    int protect(int fd, Failure *failure);
    bool start_transfer(const std::string &line, Failure *failure);
    bool finish_transfer(BlockTransfer *transfer, Failure *failure);
    bool upload_stream(LocalSource *source, const std::string &remote, Progress *progress, Failure *failure);
    bool upload_blocks(LocalSource *source, const std::string &remote, Progress *progress, Failure *failure);
    bool download_stream(const std::string &remote, int64_t size, LocalSink *sink, Progress *progress,
                         Failure *failure);
    bool download_blocks(const std::string &remote, int64_t size, LocalSink *sink, Progress *progress,
                         Failure *failure);
    void server_reason(Failure *failure);
    bool verify(const std::string &remote, const std::string &md5, Failure *failure);
    void on_mark(const Reply &reply);
    void close_cache();

    const CopyOptions &options_;
    const RemoteUrl &url_;
    TlsClient tls_;  // before control_: its relays end after the connections they carry
    Control control_;
    bool block_mode_ = false;
    bool has_spas_ = false;
    std::vector<std::string> features_;  // FEAT's lines, upper case
    Cache cache_ = Cache::none;
    std::vector<int> cached_;  // data connections kept between transfers in block mode
    int listener_ = -1;
    Progress *progress_ = nullptr;  // of the transfer running, fed by performance markers
    bool marker_bytes_ = false;     // a performance marker has come for this transfer
};

// One step of a run: a file to copy, or a folder to make.
struct Job {
    std::string from;
    std::string to;
    bool folder;
};

// Everything below the remote folder REMOTE, listed through SESSION, as jobs
// towards TARGET: folders before what they hold.
bool copy_walk_remote(Session *session, const std::string &remote, const std::string &target, std::vector<Job> *jobs,
                      Failure *failure);
