/*
 * Drives one control connection through a copy. It logs in (with optional AUTH TLS), reads FEAT,
 * sets buffers, then handles uploads, downloads, staging, checksums and folder listings. Each
 * transfer opens data connections, sends its command through start_transfer, moves the data, then
 * takes the final reply through finish_transfer. Block-mode data connections are cached, tagged
 * for sending or receiving, reused by the next transfer in that direction, and closed on any
 * failure. Markers reaching on_mark feed the Progress that progress_ points to during an upload.
 * Most failures fill a Failure with an exit code.
 */
#include "session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "credentials.h"
#include "data_address.h"
#include "interrupt.h"
#include "markers.h"

namespace {

// Caps the wait for the server's reason after a data connection breaks. The shorter of this and
// the user's time-out is used.
constexpr int reason_wait_seconds = 10;
constexpr auto stage_pause = std::chrono::seconds(1);
// A single MLSD reply larger than 256 MiB makes list fail.
constexpr size_t listing_max_bytes = 256u << 20;  // one folder's MLSD

}  // namespace

// "20240102030405" for an MFMT, in UTC.
std::string copy_ftp_time(int64_t seconds) {
    // gmtime_r breaks the time down in UTC, so 0 seconds becomes "19700101000000".
    time_t value = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&value, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &parts);
    return text;
}

int64_t copy_parse_ftp_time(const std::string &text) {
    tm parts{};
    // Only the first 14 characters are parsed, so a suffix as in "20240102030405.123" is ignored.
    // timegm reads the fields as UTC, matching copy_ftp_time. Short or unparsable text gives -1.
    if (text.size() < 14 || !strptime(text.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &parts)) return -1;
    return static_cast<int64_t>(timegm(&parts));
}

// The text after "213 " of a one-line reply.
std::string copy_reply_value(const Reply &reply) {
    const std::string &line = reply.lines.front();
    // Skips the code and the character after it, so "213 1024" gives "1024". A line of four
    // characters or fewer gives an empty string.
    return line.size() > 4 ? line.substr(4) : std::string();
}

// Closes every cached data fd and the download listener, then marks the cache empty so the next
// block transfer opens connections afresh.
void Session::close_cache() {
    for (int fd : cached_) ::close(fd);
    cached_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    cache_ = Cache::none;
}

bool Session::simple(const std::string &line, Reply *reply, Failure *failure) {
    std::string error;
    // Only a broken exchange fails here. A negative reply code still returns true and is left for
    // the caller to judge.
    if (!control_.command(line, reply, &error)) return copy_fail(failure, exit_code::transfer_failed, error);
    return true;
}

// Markers: the ranges the server has stored, shown with -v, and its count of
// bytes, which drives the progress line of uploads.
void Session::on_mark(const Reply &reply) {
    MarkerRanges ranges;
    if (markers_parse_ranges(reply, &ranges) && options_.verbose) {
        uint64_t stored = 0;
        // Ranges count to minus from, so "0-1000,2000-3000" reports 2000 bytes in 2 ranges.
        for (const auto &[from, to] : ranges) stored += to - from;
        std::fprintf(stderr, "the server has stored %llu bytes in %zu ranges\n",
                     static_cast<unsigned long long>(stored), ranges.size());
    }
    uint64_t bytes = 0;
    // From the server's first byte count on, marker_bytes_ stops the upload loops from feeding
    // their own sent counts, so the line follows one source only.
    if (progress_ && markers_parse_bytes(reply, &bytes)) {
        marker_bytes_ = true;
        progress_->update(bytes);
    }
}

bool Session::open(Failure *failure) {
    std::string error;
    control_.set_verbose(options_.verbose);
    control_.on_mark = [this](const Reply &reply) { on_mark(reply); };
    if (!control_.open(url_.host, url_.port, options_.timeout, &error)) {
        return copy_fail_lost(failure, exit_code::login_failed, error);
    }
    // TLS is set up before USER so the login travels over the protected connection.
    if (options_.tls.enabled && !start_tls(failure)) return false;
    // The password is looked for only when the server asks for one: a client
    // certificate may log the user in at USER.
    std::string user;
    if (!credentials_user(url_.user, url_.host, options_.netrc, &user, &error)) {
        return copy_fail(failure, exit_code::login_failed, error);
    }
    Reply reply;
    if (!control_.command("USER " + user, &reply, &error))
        return copy_fail_lost(failure, exit_code::login_failed, error);
    // Only a need-password reply leads to PASS. Any other reply to USER goes straight to the
    // logged-in check.
    if (reply.code == reply_code::need_password) {
        Credentials credentials;
        if (!credentials_find(user, url_.host, options_.netrc, &credentials, &error)) {
            return copy_fail(failure, exit_code::login_failed, error);
        }
        if (!control_.command("PASS " + credentials.password, &reply, &error)) {
            return copy_fail_lost(failure, exit_code::login_failed, error);
        }
    }
    if (reply.code != reply_code::logged_in) {
        return refused(failure, exit_code::login_failed, "login refused: ", reply);
    }
    if (options_.tls.enabled) {
        // PBSZ 0 and then PROT P, in that order, each must be answered ok before data connections
        // are used under TLS.
        for (const char *line : {"PBSZ 0", "PROT P"}) {
            if (!simple(line, &reply, failure)) return false;
            if (reply.code != reply_code::ok) {
                return refused(failure, exit_code::login_failed, std::string(line) + " refused: ", reply);
            }
        }
    }
    if (!simple("TYPE I", &reply, failure)) return false;
    if (!simple("FEAT", &reply, failure)) return false;
    for (const std::string &line : reply.lines) {
        // FEAT lists features on lines that begin with a blank. The first word is kept,
        // upper-cased, so " spas" and " SPAS x" both give "SPAS". With no second blank, find
        // returns npos and substr runs to the end of the line.
        if (line.empty() || line[0] != ' ') continue;
        std::string feature = line.substr(1, line.find(' ', 1) - 1);
        for (char &c : feature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        features_.push_back(feature);
    }
    // Only remembered here. open_passive uses SPAS only in block mode over IPv4.
    has_spas_ = has_feature("SPAS");
    return set_buffers(failure);
}

// The server's side of --tcp-buffer: SBUF, or the older SITE BUFSIZE. A server
// with neither still serves the copy, with buffers of its own choosing.
bool Session::set_buffers(Failure *failure) {
    // Zero or less means no buffer size was asked for, so no command is sent.
    if (options_.tcp_buffer <= 0) return true;
    const std::string bytes = std::to_string(options_.tcp_buffer);
    Reply reply;
    if (!simple("SBUF " + bytes, &reply, failure)) return false;
    if (reply.code == reply_code::ok) return true;
    if (!simple("SITE BUFSIZE " + bytes, &reply, failure)) return false;
    if (reply.code == reply_code::ok) return true;
    // Both commands were refused. The copy still goes on, and the warning quotes the SITE BUFSIZE
    // reply.
    std::fprintf(stderr, "warning: the server does not set its TCP buffers (%s); only ours are %s bytes\n",
                 reply.text().c_str(), bytes.c_str());
    return true;
}

bool Session::has_feature(const std::string &name) const {
    return std::find(features_.begin(), features_.end(), name) != features_.end();
}

bool Session::set_mode(Failure *failure) {
    // Stream mode needs no command. A server refusing MODE E fails the copy only when streams or a
    // mode were given explicitly; otherwise the copy falls back to stream mode with a warning.
    if (options_.mode == 'S') return true;
    Reply reply;
    if (!simple("MODE E", &reply, failure)) return false;
    if (reply.code == reply_code::ok) {
        block_mode_ = true;
        return true;
    }
    if (options_.streams_given || options_.mode_given) {
        return copy_fail(failure, exit_code::no_block_mode,
                         "the server does not offer parallel streams (MODE E): " + reply.text());
    }
    std::fprintf(stderr, "warning: the server does not offer MODE E (%s); using stream mode\n", reply.text().c_str());
    return true;
}

void Session::quit() {
    Reply reply;
    std::string error;
    // The result is ignored: the session ends either way.
    control_.command("QUIT", &reply, &error);
}

bool Session::remote_type(const std::string &path, std::string *type) {
    type->clear();
    Reply reply;
    std::string error;
    // A broken exchange or a reply other than file-action-ok leaves the type unknown and returns
    // false.
    if (!control_.command("MLST " + path, &reply, &error) || reply.code != reply_code::file_action_ok) return false;
    for (const std::string &line : reply.lines) {
        size_t at = line.find("type=");
        if (at == std::string::npos) continue;
        size_t end = line.find(';', at);
        *type = line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
        for (char &c : *type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return true;
    }
    return false;
}

bool Session::make_folder(const std::string &path, Failure *failure) {
    Reply reply;
    if (!simple("MKD " + path, &reply, failure)) return false;
    if (reply.code == reply_code::path_created) return true;
    std::string type;
    // A refused MKD still succeeds when the path already is a folder. Otherwise the MKD reply, not
    // the MLST one, is reported.
    if (remote_type(path, &type) && type == "dir") return true;
    return refused(failure, exit_code::transfer_failed, "MKD " + path + ": ", reply);
}

bool Session::open_passive(size_t count, std::vector<int> *fds, Failure *failure) {
    bool v6 = control_.peer().ss_family == AF_INET6;
    // SPAS, like PASV, names IPv4 addresses only.
    const char *verb = v6 ? "EPSV" : has_spas_ && block_mode_ ? "SPAS" : "PASV";
    Reply reply;
    if (!simple(verb, &reply, failure)) return false;
    std::vector<sockaddr_storage> addresses;
    if ((reply.code != reply_code::passive && reply.code != reply_code::extended_passive) ||
        !data_address_parse_passive(reply.lines, control_.peer(), &addresses)) {
        return refused(failure, exit_code::transfer_failed, std::string(verb) + " refused: ", reply);
    }
    for (size_t i = 0; i < count; ++i) {
        std::string error;
        // Connections are spread over the advertised addresses in turn, so 4 streams over 2
        // addresses use addresses 0, 1, 0, 1.
        const sockaddr_storage &advertised = addresses[i % addresses.size()];
        sockaddr_storage address =
            options_.passive_host_from_reply ? advertised : data_address_on_host(advertised, control_.peer());
        int fd = control_connect_address(address, options_.timeout, &error);
        if (fd < 0) {
            // On a connect failure every connection opened so far is closed and fds is emptied, so
            // the caller holds nothing after a false return.
            for (int open_fd : *fds) ::close(open_fd);
            fds->clear();
            return copy_fail(failure, exit_code::transfer_failed, "data connection: " + error);
        }
        data_address_set_buffers(fd, options_.tcp_buffer);
        fds->push_back(fd);
    }
    return true;
}

// AUTH TLS: the control connection goes on through a TLS relay, on the same fd.
bool Session::start_tls(Failure *failure) {
    std::string error;
    Reply reply;
    if (!tls_.init(options_.tls, url_.host, &error)) return copy_fail(failure, exit_code::usage, error);
    if (!control_.command("AUTH TLS", &reply, &error)) return copy_fail(failure, exit_code::login_failed, error);
    if (reply.code != reply_code::tls_ready) {
        return copy_fail(failure, exit_code::login_failed, "AUTH TLS refused: " + reply.text());
    }
    // The relay gets a duplicate of the socket. Its local end is then put over the original fd
    // number, so control_ keeps the same fd but now talks through TLS.
    int network = ::dup(control_.fd());
    int local = network < 0 ? -1 : tls_.control(network, options_.timeout, &error);
    if (local < 0) return copy_fail(failure, exit_code::login_failed, "TLS with " + url_.host + ": " + error);
    ::dup2(local, control_.fd());
    ::close(local);
    return true;
}

int Session::protect(int fd, Failure *failure) {
    // Without TLS the fd is returned unchanged. With TLS the caller must use the returned fd,
    // which is negative on failure.
    if (!options_.tls.enabled) return fd;
    std::string error;
    int local = tls_.data(fd, options_.timeout, &error);
    if (local < 0) copy_fail(failure, exit_code::transfer_failed, "data connection: " + error);
    return local;
}

// After a data connection broke: the server's own answer says more than the
// socket's error, if it comes soon.
void Session::server_reason(Failure *failure) {
    pollfd entry{control_.fd(), POLLIN, 0};
    // With a 60-second time-out each poll waits 10 s; with a 5-second one it waits 5 s.
    int wait_ms = std::min(options_.timeout, reason_wait_seconds) * 1000;
    // At most eight attempts are made, and already buffered input is taken without polling.
    // Partial reads and 1xx replies are skipped. The first final reply, if negative, goes to
    // refused with the failure's existing exit code; a positive one changes nothing.
    for (int round = 0; round < 8 && (control_.buffered() || ::poll(&entry, 1, wait_ms) > 0); ++round) {
        Reply reply;
        std::string error;
        bool got = false;
        if (!control_.poll_reply(&reply, &got, &error)) return;
        if (!got) continue;
        if (reply.code < 200) continue;
        if (!reply.positive()) refused(failure, failure->code, "", reply);
        return;
    }
}

// Sends a transfer command and waits for the server's go-ahead (1xx).
bool Session::start_transfer(const std::string &line, Failure *failure) {
    std::string error;
    if (!control_.send(line, &error)) return copy_fail(failure, exit_code::transfer_failed, error);
    while (true) {
        Reply reply;
        if (!control_.read(&reply, &error)) return copy_fail(failure, exit_code::transfer_failed, error);
        // Markers may arrive before the go-ahead and are passed on. Any other 1xx is the go-ahead,
        // and a final reply at this point means the transfer was refused.
        if (reply.code == reply_code::restart_marker || reply.code == reply_code::perf_marker) {
            on_mark(reply);
            continue;
        }
        if (reply.code < 200) return true;
        return refused(failure, exit_code::transfer_failed, "", reply);
    }
}

bool Session::finish_transfer(BlockTransfer *transfer, Failure *failure) {
    std::string error;
    // have_final may already be set by the block-mode code. Otherwise replies are read here,
    // markers are passed on, and the first reply of 200 or above is taken as final.
    while (!transfer->have_final) {
        Reply reply;
        if (!control_.read(&reply, &error)) return copy_fail(failure, exit_code::transfer_failed, error);
        if (reply.code < 200) {
            on_mark(reply);
            continue;
        }
        transfer->have_final = true;
        transfer->final = reply;
    }
    // Both closing-data and file-action-ok count as success.
    if (transfer->final.code != reply_code::closing_data && transfer->final.code != reply_code::file_action_ok) {
        return refused(failure, exit_code::transfer_failed, "", transfer->final);
    }
    return true;
}

bool Session::upload_stream(LocalSource *source, const std::string &remote, Progress *progress, Failure *failure) {
    std::vector<int> fds;
    if (!open_passive(1, &fds, failure)) return false;
    int fd = fds[0];
    bool ok = start_transfer("STOR " + remote, failure);
    // protect runs only after the server accepted STOR, so the data connection's TLS handshake
    // starts once the server is ready for it.
    if (ok) ok = (fd = protect(fd, failure)) >= 0;
    std::vector<uint8_t> buffer(options_.block_size);
    uint64_t sent = 0;
    std::string error;
    while (ok) {
        size_t got = 0;
        if (!source->read(buffer.data(), buffer.size(), &got, &error)) {
            ok = copy_fail(failure, exit_code::local_failed, error);
            break;
        }
        if (got == 0) break;
        // Repeats until the whole chunk is sent. An interrupted send is retried, while a failed or
        // zero-byte send ends the transfer.
        for (size_t done = 0; ok && done < got;) {
            ssize_t n = ::send(fd, buffer.data() + done, got - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = copy_fail(failure, exit_code::transfer_failed,
                               std::string("data connection: ") + std::strerror(errno));
            if (n > 0) done += static_cast<size_t>(n);
        }
        sent += got;
        // Counts the bytes handed to the socket, and is ignored once server markers drive the
        // line.
        if (!marker_bytes_) progress->update(sent);
    }
    ::close(fd);
    // The data fd is already closed. Only a data-connection failure asks the server for its
    // reason; a local read failure keeps its own message.
    if (!ok && failure->code == exit_code::transfer_failed) server_reason(failure);
    if (!ok) return false;
    BlockTransfer transfer;
    // In stream mode the final reply follows the closed data connection, so finish_transfer reads
    // it from scratch.
    return finish_transfer(&transfer, failure);
}

bool Session::upload_blocks(LocalSource *source, const std::string &remote, Progress *progress, Failure *failure) {
    // Cached connections are reused only when they were opened for sending and
    // block_mode_connections_idle accepts them. Otherwise one new connection per stream is opened.
    const bool fresh = cache_ != Cache::sending || !block_mode_connections_idle(cached_);
    if (fresh) {
        close_cache();
        if (!open_passive(static_cast<size_t>(options_.streams), &cached_, failure)) return false;
        cache_ = Cache::sending;
    }
    // A refused STOR drops the cache, so the next transfer does not reuse these connections.
    if (!start_transfer("STOR " + remote, failure)) {
        close_cache();
        return false;
    }
    // Only fresh connections are protected, since reused ones already carry TLS. A failed one is
    // removed before close_cache so that close_cache does not close it.
    for (size_t i = 0; fresh && i < cached_.size(); ++i) {
        int fd = protect(cached_[i], failure);
        if (fd < 0) {
            cached_.erase(cached_.begin() + static_cast<std::ptrdiff_t>(i));
            close_cache();
            return false;
        }
        cached_[i] = fd;
    }
    BlockTransfer transfer;
    transfer.control = &control_;
    transfer.timeout_seconds = options_.timeout;
    transfer.on_mark = [this](const Reply &reply) { on_mark(reply); };
    transfer.on_progress = [this, progress](uint64_t bytes) {
        if (!marker_bytes_) progress->update(bytes);
    };
    std::string error;
    auto read = [source](uint8_t *buffer, size_t capacity, size_t *got, std::string *read_error) {
        return source->read(buffer, capacity, got, read_error);
    };
    if (!block_mode_send(cached_, options_.block_size, read, &transfer, &error)) {
        close_cache();
        // reader_failed separates a local read failure from a network one to pick the exit code.
        // The server is asked for a reason only if no final reply has arrived yet.
        copy_fail(failure, transfer.reader_failed ? exit_code::local_failed : exit_code::transfer_failed, error);
        if (!transfer.reader_failed && !transfer.have_final) server_reason(failure);
        return false;
    }
    if (!finish_transfer(&transfer, failure)) {
        close_cache();
        return false;
    }
    return true;
}

bool Session::upload(const std::string &local, const std::string &remote, Failure *failure) {
    LocalSource source;
    std::string error;
    if (!source.open(local, &error)) return copy_fail(failure, exit_code::local_failed, error);
    InterruptScope interrupted("upload of " + local + " to " + remote, "");
    Reply reply;
    // ALLO is sent only for a known size, and its refusal stops the upload. MFMT sets the remote
    // time before the data moves, and its refusal is only reported when verbose.
    if (source.size() >= 0) {
        if (!simple("ALLO " + std::to_string(source.size()), &reply, failure)) return false;
        if (!reply.positive()) return refused(failure, exit_code::transfer_failed, "ALLO: ", reply);
    }
    if (source.mtime() >= 0) {
        if (!simple("MFMT " + copy_ftp_time(source.mtime()) + " " + remote, &reply, failure)) return false;
        if (!reply.positive() && options_.verbose) {
            std::fprintf(stderr, "%s keeps the time of the upload: %s\n", remote.c_str(), reply.text().c_str());
        }
    }
    Progress progress(remote, source.size(), options_.terminal, options_.verbose);
    // progress_ lets on_mark reach this Progress during the transfer. It is cleared before the
    // local Progress goes out of scope.
    progress_ = &progress;
    marker_bytes_ = false;
    bool ok = block_mode_ ? upload_blocks(&source, remote, &progress, failure)
                          : upload_stream(&source, remote, &progress, failure);
    progress_ = nullptr;
    if (!ok) return false;
    // The final line shows the full local size, or 0 when the size is unknown.
    progress.update(source.size() >= 0 ? static_cast<uint64_t>(source.size()) : 0);
    progress.finish();
    // Compares the local MD5 from the source with the server's CKSM.
    return !options_.verify || verify(remote, source.md5(), failure);
}

bool Session::download_stream(const std::string &remote, int64_t size, LocalSink *sink, Progress *progress,
                              Failure *failure) {
    std::vector<int> fds;
    if (!open_passive(1, &fds, failure)) return false;
    int fd = fds[0];
    bool ok = start_transfer("RETR " + remote, failure);
    if (ok) ok = (fd = protect(fd, failure)) >= 0;
    std::vector<uint8_t> buffer(options_.block_size);
    uint64_t received = 0;
    std::string error;
    while (ok) {
        pollfd entry{fd, POLLIN, 0};
        // A poll result of 0 means the time-out passed with no data. Any other result falls
        // through to recv.
        if (::poll(&entry, 1, options_.timeout * 1000) == 0) {
            ok = copy_fail(failure, exit_code::transfer_failed,
                           "no data for " + std::to_string(options_.timeout) + " seconds");
            break;
        }
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            ok =
                copy_fail(failure, exit_code::transfer_failed, std::string("data connection: ") + std::strerror(errno));
        // Zero bytes means the server closed the connection, which is how stream mode ends.
        if (n <= 0) break;
        if (!sink->write_at(received, buffer.data(), static_cast<size_t>(n), &error)) {
            ok = copy_fail(failure, exit_code::local_failed, error);
            break;
        }
        received += static_cast<uint64_t>(n);
        progress->update(received);
    }
    ::close(fd);
    if (!ok) return false;
    BlockTransfer transfer;
    if (!finish_transfer(&transfer, failure)) return false;
    // With a known SIZE, a received count that differs fails the copy even after a successful
    // final reply.
    if (size >= 0 && received != static_cast<uint64_t>(size)) {
        return copy_fail(failure, exit_code::transfer_failed,
                         "received " + std::to_string(received) + " of " + std::to_string(size) + " bytes");
    }
    return true;
}

bool Session::download_blocks(const std::string &remote, int64_t size, LocalSink *sink, Progress *progress,
                              Failure *failure) {
    Reply reply;
    // The listener, OPTS and PORT are set up only when the cache is not already receiving. A
    // following download reuses them and sends only RETR.
    if (cache_ != Cache::receiving) {
        close_cache();
        std::string error;
        sockaddr_storage bound{};
        listener_ = data_address_listen(control_.local(), &bound, &error);
        if (listener_ < 0) return copy_fail(failure, exit_code::transfer_failed, error);
        data_address_set_buffers(listener_, options_.tcp_buffer);
        int n = options_.streams;
        std::string parallelism =
            "OPTS RETR Parallelism=" + std::to_string(n) + "," + std::to_string(n) + "," + std::to_string(n) + ";";
        if (!simple(parallelism, &reply, failure)) return false;
        if (!reply.positive() && n > 1 && options_.verbose) {
            std::fprintf(stderr, "the server refused %d streams: %s\n", n, reply.text().c_str());
        }
        if (!simple(data_address_port_command(bound), &reply, failure)) return false;
        // A refused PORT drops the new listener so the next download sets one up again.
        if (reply.code != reply_code::ok) {
            close_cache();
            return refused(failure, exit_code::transfer_failed, "PORT refused: ", reply);
        }
        cache_ = Cache::receiving;
    }
    if (!start_transfer("RETR " + remote, failure)) {
        close_cache();
        return false;
    }
    BlockTransfer transfer;
    transfer.control = &control_;
    transfer.timeout_seconds = options_.timeout;
    transfer.on_mark = [this](const Reply &mark) { on_mark(mark); };
    transfer.on_progress = [progress](uint64_t bytes) { progress->update(bytes); };
    if (options_.tls.enabled) {
        // Connections are accepted during the transfer, so TLS is handed over as a callback rather
        // than applied here.
        transfer.protect = [this](int fd, std::string *error) { return tls_.data(fd, options_.timeout, error); };
    }
    bool write_failed = false;
    // write_failed records whether the sink failed, as opposed to the network, which picks the
    // exit code.
    auto write = [sink, &write_failed](uint64_t offset, const uint8_t *data, size_t count, std::string *error) {
        write_failed = !sink->write_at(offset, data, count, error);
        return !write_failed;
    };
    std::string error;
    // Behind a load balancer the node connects from its own address, which
    // this client never saw: any host may connect then, as the user asked.
    const sockaddr_storage expected = options_.passive_host_from_reply ? sockaddr_storage{} : control_.peer();
    if (!block_mode_receive(&cached_, listener_, expected, size, write, &transfer, options_.verbose, &error)) {
        close_cache();
        return copy_fail(failure, write_failed ? exit_code::local_failed : exit_code::transfer_failed, error);
    }
    if (!finish_transfer(&transfer, failure)) {
        close_cache();
        return false;
    }
    return true;
}

// Asks the server to bring the file into its cache, again while it answers
// "being retrieved", until the time-out.
bool Session::stage(const std::string &remote, Failure *failure) {
    // The deadline is fixed once. Each request tells the server the seconds still left, clamped at
    // 0, so a stage time-out of 0 still asks once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.stage_timeout);
    while (true) {
        auto left =
            std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
        Reply reply;
        if (!simple("SITE STAGE " + std::to_string(std::max<long long>(left, 0)) + " " + remote, &reply, failure)) {
            return false;
        }
        // Only file-action-ok ends staging. A stage-pending reply repeats after a pause until the
        // deadline, which fails with not_staged; any other reply is a refusal.
        if (reply.code == reply_code::file_action_ok) return true;
        if (reply.code != reply_code::stage_pending) {
            return refused(failure, exit_code::transfer_failed, "SITE STAGE " + remote + ": ", reply);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return copy_fail(failure, exit_code::not_staged, reply.text());
        }
        std::this_thread::sleep_for(stage_pause);  // a server that answers at once is not asked in a busy loop
    }
}

bool Session::checksum(const std::string &remote, std::string *md5, Failure *failure) {
    Reply reply;
    // Offset 0 and length -1 ask for the MD5 of the whole file.
    if (!simple("CKSM MD5 0 -1 " + remote, &reply, failure)) return false;
    if (reply.code != reply_code::file_status) {
        return refused(failure, exit_code::transfer_failed, "CKSM " + remote + ": ", reply);
    }
    *md5 = copy_reply_value(reply);
    // Lower-cased before verify compares it with the local digest.
    for (char &c : *md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return true;
}

bool Session::verify(const std::string &remote, const std::string &md5, Failure *failure) {
    std::string theirs;
    if (!checksum(remote, &theirs, failure)) return false;
    if (theirs != md5) {
        return copy_fail(failure, exit_code::verify_failed,
                         "checksum mismatch for " + remote + ": server " + theirs + ", local " + md5);
    }
    // The success note appears only on a terminal or in verbose mode.
    if (options_.verbose || options_.terminal) {
        std::fprintf(stderr, "%s: MD5 %s verified\n", remote.c_str(), md5.c_str());
    }
    return true;
}

bool Session::download(const std::string &remote, const std::string &local, Failure *failure) {
    // A negative stage time-out skips staging.
    if (options_.stage_timeout >= 0 && !stage(remote, failure)) return false;
    Reply reply;
    if (!simple("SIZE " + remote, &reply, failure)) return false;
    int64_t size =
        reply.code == reply_code::file_status ? std::strtoll(copy_reply_value(reply).c_str(), nullptr, 10) : -1;
    int64_t mtime = -1;
    // No MDTM is sent for "-", whose time stays -1.
    if (local != "-") {
        if (!simple("MDTM " + remote, &reply, failure)) return false;
        if (reply.code == reply_code::file_status) mtime = copy_parse_ftp_time(copy_reply_value(reply));
    }
    LocalSink sink;
    std::string error;
    if (!sink.open(local, &error)) return copy_fail(failure, exit_code::local_failed, error);
    InterruptScope interrupted("download of " + remote + " to " + local, sink.partial());
    Progress progress(remote, size, options_.terminal, options_.verbose);
    bool ok = block_mode_ ? download_blocks(remote, size, &sink, &progress, failure)
                          : download_stream(remote, size, &sink, &progress, failure);
    if (!ok) return false;
    progress.finish();
    // Verified before it takes DEST's place: a file that differs is not left there.
    if (options_.verify) {
        std::string md5 = sink.md5(&error);
        if (md5.empty()) return copy_fail(failure, exit_code::local_failed, error);
        if (!verify(remote, md5, failure)) return false;
    }
    // commit takes the modification time, or -1 when it is unknown.
    if (!sink.commit(mtime, &error)) return copy_fail(failure, exit_code::local_failed, error);
    return true;
}

// MLSD of a folder, in stream mode: (name, is_folder) for files and folders.
bool Session::list(const std::string &path, std::vector<std::pair<std::string, bool>> *entries, Failure *failure) {
    entries->clear();
    std::vector<int> fds;
    if (!open_passive(1, &fds, failure)) return false;
    int fd = fds[0];
    std::string text;
    bool ok = start_transfer("MLSD " + path, failure);
    if (ok) ok = (fd = protect(fd, failure)) >= 0;
    char buffer[65536];
    ssize_t n = 0;
    // Reads until the server closes the data connection, failing once the text passes
    // listing_max_bytes.
    while (ok && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > listing_max_bytes) {
            ok = copy_fail(failure, exit_code::transfer_failed, "the listing of " + path + " is too long");
        }
    }
    // Only a recv error counts as a failure here; a read of 0 is the normal end.
    if (ok && n < 0) {
        ok = copy_fail(failure, exit_code::transfer_failed, "listing " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
    // The data fd is closed before the final reply is read.
    BlockTransfer transfer;
    if (!ok || !finish_transfer(&transfer, failure)) return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // Lines may end in CRLF or LF. Each holds facts, a blank, then the name, so
        // "Type=DIR;size=0; sub" gives ("sub", true).
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string facts = line.substr(0, space);
        for (char &c : facts) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string name = line.substr(space + 1);
        // Empty names, ".", ".." and names containing a slash are skipped, so the walk stays
        // inside the listed folder.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
        // The semicolon after the value keeps "type=dir;" from matching "type=cdir;" or
        // "type=pdir;". Entries of any other type are left out.
        if (facts.find("type=file;") != std::string::npos) entries->emplace_back(name, false);
        if (facts.find("type=dir;") != std::string::npos) entries->emplace_back(name, true);
    }
    return true;
}

bool copy_walk_remote(Session *session, const std::string &remote, const std::string &local, std::vector<Job> *jobs,
                      Failure *failure) {
    // Depth-first: each folder's job is pushed before the jobs for its contents. The first failure
    // stops the walk, and the jobs pushed so far stay in the list.
    jobs->push_back(Job{remote, local, true});
    std::vector<std::pair<std::string, bool>> entries;
    if (!session->list(remote, &entries, failure)) return false;
    for (const auto &[name, folder] : entries) {
        if (folder) {
            if (!copy_walk_remote(session, copy_join(remote, name), copy_join(local, name), jobs, failure))
                return false;
        } else {
            jobs->push_back(Job{copy_join(remote, name), copy_join(local, name), false});
        }
    }
    return true;
}
