/*
 * Runs one client's control connection. run() reads command lines, dispatch() finds each verb in
 * the command table, and handlers answer through reply() and the shared ReplyWriter. A command
 * that calls the storage plug-in goes through a Backend and drive(). drive() starts the call with
 * the command watch armed, then polls the operation's wake descriptor and the control socket,
 * turning plug-in events into replies and markers. Lines that arrive during an operation are
 * queued in deferred_, and run() takes them before reading again. An ABOR or a closed connection
 * aborts the operation, and if it does not end within kAbandonAfter, abandon() ends the process.
 */
#include "session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "command_text.h"
#include "command_watch.h"
#include "metrics.h"
#include "paths.h"
#include "reply_codes.h"

namespace tarvex::server {

namespace codes = reply_codes;

namespace {

// Lines a client may send ahead while a transfer runs before the server stops reading.
constexpr size_t kMaxDeferredLines = 32;
// How long an operation may go on once its client has aborted or gone.
constexpr std::chrono::seconds kAbandonAfter{5};
// Reads of a control connection's unread input before the session ends without it.
constexpr int kMaxDrainReads = 16;

// Standard commands this server knows of and does not offer: a client learns
// that they will not work here (502), not that they were garbled (500).
bool is_unimplemented(const std::string &verb) {
    // dispatch() checks this list only for verbs missing from the command table.
    static const char *const kNames[] = {"ACCT", "APPE", "REIN", "RNFR", "RNTO", "SMNT", "STOU"};
    for (const char *name : kNames) {
        if (verb == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

Session::Session(const Config &config, const tarvex_gfs_storage_iface_t *iface, const ServerLog &log, int control_fd,
                 const sockaddr_storage &local, const sockaddr_storage &peer, const tarvex_dsi_policy_t *plugin_policy)
    : config_(config),
      iface_(iface),
      plugin_policy_(plugin_policy),
      log_(log),
      control_fd_(control_fd),
      local_(local),
      peer_(peer),
      control_(control_fd, config.idle_timeout),
      reader_(control_),
      writer_(control_),
      data_(config, local, peer, [this](const std::string &text) { log_.line(text); }),
      watch_(kAbandonAfter, [this](CommandWatch::Reason reason) {
          // The session thread is inside the plug-in call and touches none of this.
          abort_requested_ = reason == CommandWatch::Reason::Aborted;
          // Any reason other than Aborted is treated as the connection having closed. abandon()
          // never returns.
          control_closed_ = !abort_requested_;
          abandon();
      }) {
    parameters_.marker_interval = config.update_interval;
    int on = 1;
    // Out-of-band bytes, which clients may send with ABOR, arrive in line with the commands
    // instead of being held apart by the socket.
    setsockopt(control_fd_, SOL_SOCKET, SO_OOBINLINE, &on, sizeof(on));
    // Replies are small and often come two in a row (150, then 226): without
    // this the second waits for the client's delayed acknowledgement.
    setsockopt(control_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

Session::~Session() {
    // destroy_func runs only when session_started_ is set, with the session_arg_ that the session
    // kept.
    if (session_started_ && iface_->destroy_func) {
        iface_->destroy_func(session_arg_);
    }
    control_.close_writing();
}

const std::vector<Session::CommandEntry> &Session::command_table() {
    // Each entry is a verb, its handler, whether it needs a login and whether it needs an
    // argument, as dispatch() reads them. A null handler sends the verb to set_parameter().
    // Entries whose third field is false, such as USER, STAT, AUTH, PBSZ, PROT and CCC, work
    // before login.
    static const std::vector<CommandEntry> table = {
        {"USER", &Session::cmd_user, false, true},
        {"PASS", &Session::cmd_pass, false, false},
        {"QUIT", &Session::cmd_quit, false, false},
        {"SYST", &Session::cmd_syst, false, false},
        {"FEAT", &Session::cmd_feat, false, false},
        {"OPTS", &Session::cmd_opts, false, true},
        {"NOOP", &Session::cmd_noop, false, false},
        {"HELP", &Session::cmd_help, false, false},
        {"PWD", &Session::cmd_pwd, true, false},
        {"CWD", &Session::cmd_cwd, true, true},
        {"CDUP", &Session::cmd_cdup, true, false},
        {"TYPE", nullptr, true, true},
        {"MODE", nullptr, true, true},
        {"STRU", nullptr, true, true},
        {"PASV", &Session::cmd_pasv, true, false},
        {"EPSV", &Session::cmd_epsv, true, false},
        {"PORT", &Session::cmd_port, true, true},
        {"EPRT", &Session::cmd_eprt, true, true},
        {"LIST", &Session::cmd_list, true, false},
        {"NLST", &Session::cmd_nlst, true, false},
        {"MLSD", &Session::cmd_mlsd, true, false},
        {"MLST", &Session::cmd_mlst, true, false},
        {"SIZE", &Session::cmd_size, true, true},
        {"MDTM", &Session::cmd_mdtm, true, true},
        {"STOR", &Session::cmd_stor, true, true},
        {"RETR", &Session::cmd_retr, true, true},
        {"ALLO", nullptr, true, true},
        {"REST", nullptr, true, true},
        {"DELE", &Session::cmd_dele, true, true},
        {"MKD", &Session::cmd_mkd, true, true},
        {"RMD", &Session::cmd_rmd, true, true},
        {"CKSM", &Session::cmd_cksm, true, true},
        {"SITE", &Session::cmd_site, true, true},
        {"MFMT", &Session::cmd_mfmt, true, true},
        {"DCAU", nullptr, true, true},
        {"PROT", nullptr, false, true},
        {"PBSZ", nullptr, false, true},
        {"STAT", &Session::cmd_stat, false, false},
        {"ABOR", &Session::cmd_abor, true, false},
        {"XPWD", &Session::cmd_pwd, true, false},
        {"XCWD", &Session::cmd_cwd, true, true},
        {"XCUP", &Session::cmd_cdup, true, false},
        {"XMKD", &Session::cmd_mkd, true, true},
        {"XRMD", &Session::cmd_rmd, true, true},
        {"AUTH", &Session::cmd_auth, false, true},
        {"CCC", &Session::cmd_ccc, false, false},
        {"SBUF", nullptr, true, true},
        {"SPAS", &Session::cmd_spas, true, false},
        {"SPOR", &Session::cmd_spor, true, true},
        {"SSCN", nullptr, true, false},
    };
    return table;
}

// ---- the control connection ------------------------------------------------

void Session::run() {
    log_.line("connected");
    if (!reply(codes::kServiceReady, "Tarvex GridFTP server ready.")) {
        return;
    }
    // The login deadline is fixed at connection time and caps every read until login, however many
    // commands come before it.
    const auto login_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config_.login_timeout);
    while (!quit_ && !control_closed_) {
        std::string line;
        LineReader::Status status = LineReader::Status::Line;
        // Lines queued during an operation run first, with no wait and no time-out.
        if (!deferred_.empty()) {
            line = std::move(deferred_.front());
            deferred_.pop_front();
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config_.idle_timeout);
            if (!logged_in_) {
                deadline = std::min(deadline, login_deadline);
            }
            // Accepts a data connection that arrives before its command, but only until a command
            // line comes in.
            take_early_data_connection(deadline);
            status = reader_.read_line(line, deadline);
        }
        switch (status) {
        case LineReader::Status::Closed: control_closed_ = true; break;
        case LineReader::Status::TimedOut:
            reply(codes::kServiceNotAvailable, logged_in_ ? "Idle time-out: closing the control connection."
                                                          : "Login time-out: closing the control connection.");
            log_.line(logged_in_ ? "idle time-out" : "login time-out");
            quit_ = true;
            break;
        case LineReader::Status::TooLong:
            reply(codes::kSyntaxError, "Command line too long.");
            // An over-long line never reaches dispatch(), so it is logged and counted here.
            log_.command(user_, "(over-long line)", writer_.last_code(), writer_.last_text());
            metrics_count_reply(writer_.last_code());
            break;
        case LineReader::Status::Line: dispatch(line); break;
        }
    }
    log_.line(control_closed_ ? "disconnected" : "closed");
}

void Session::take_early_data_connection(std::chrono::steady_clock::time_point deadline) {
    // Runs only while parameters_.blocks is unset, an early watch descriptor exists and no whole
    // line is already buffered; a buffered line must be dispatched rather than waited on.
    while (!parameters_.blocks && data_.early_watch_fd() >= 0 && !reader_.has_line()) {
        pollfd fds[2] = {{data_.early_watch_fd(), POLLIN, 0}, {control_fd_, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline that has already passed gives a timeout of 0, so poll() only checks without
        // waiting.
        const int ready = poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        if (!fds[0].revents) {
            return;  // a command: read_line takes it
        }
        data_.take_early_connection();
    }
}

bool Session::reply(int code, const std::string &text) {
    if (!writer_.reply(code, text)) {
        // A failed send marks the connection closed, which ends run()'s loop and stops any further
        // replies.
        control_closed_ = true;
        return false;
    }
    return true;
}

void Session::reply_lines(int code, const std::vector<std::string> &lines) {
    if (!writer_.reply_lines(code, lines)) {
        control_closed_ = true;
    }
}

void Session::reply_failure(const Failure &failure, ErrorContext context) {
    reply_lines(error_reply_code(failure, context), failure.lines);
}

void Session::reply_success(int code, const std::optional<std::string> &text, const std::string &fallback) {
    if (!text || text->empty()) {
        reply(code, fallback);
        return;
    }
    std::optional<CodedText> coded = reply_writer_parse_coded(*text);
    // A text such as "250 Stage of file /a succeeded." keeps its own code, 250. A coded text below
    // 200 is not taken as coded: its code stays inside the text, which goes out under `code`.
    if (coded && coded->code >= 200) {
        reply_lines(coded->code, coded->lines);
        return;
    }
    // "Done\nAll fine" with code 250 goes out as "250-Done" and "250 All fine".
    reply_lines(code, reply_writer_split(*text));
}

void Session::dispatch(const std::string &line) {
    size_t blank = line.find(' ');
    std::string verb = command_text_upper(line.substr(0, blank));
    // Only the first blank separates verb and argument. The argument keeps any further blanks and
    // its case, so "stor my file" gives verb STOR and argument "my file".
    std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    const CommandEntry *entry = nullptr;
    for (const CommandEntry &candidate : command_table()) {
        if (verb == candidate.name) {
            entry = &candidate;
            break;
        }
    }
    // The checks run in this order, so a NUL wins over an unknown verb, and a missing login wins
    // over a missing argument.
    if (line.find('\0') != std::string::npos) {
        // The storage takes paths as C strings: a NUL would cut one short unseen.
        reply(codes::kParameterSyntaxError, "Command lines must not contain NUL bytes.");
    } else if (!entry && is_unimplemented(verb)) {
        reply(codes::kNotImplemented, verb + " is not implemented.");
    } else if (!entry) {
        reply(codes::kSyntaxError, "Command not understood.");
    } else if (entry->needs_login && !logged_in_) {
        reply(codes::kNotLoggedIn, "Please log in with USER and PASS.");
    } else if (entry->needs_argument && argument.empty()) {
        reply(codes::kParameterSyntaxError, verb + " needs an argument.");
    } else {
        if (entry->handler) {
            (this->*entry->handler)(argument);
        } else {
            set_parameter(verb, argument);
        }
        // An ABOR seen during the handler's operation is answered here, after the handler's own
        // reply.
        if (abort_requested_) {
            abort_requested_ = false;
            reply(codes::kTransferComplete, "ABOR command successful.");
        }
    }
    // The password is never logged. The code and text logged are those of the writer's last reply.
    log_.command(user_, verb == "PASS" ? "PASS ****" : line, writer_.last_code(), writer_.last_text());
    metrics_count_reply(writer_.last_code());
}

bool Session::check_control(bool transfer) {
    if (control_closed_) {
        return true;  // already answered (or gone): what else comes is not read, so not answered again
    }
    // fill() takes what the socket holds now. A false result means the client closed, which is
    // recorded only after the buffered lines are handled.
    bool open = reader_.fill();
    std::string line;
    LineReader::Status status;
    // Outside a transfer the lines beyond the cap wait unread, as they would in the socket.
    while ((transfer || deferred_.size() < kMaxDeferredLines) && reader_.buffered_line(line, status)) {
        if (status == LineReader::Status::TooLong) {
            reply(codes::kSyntaxError, "Command line too long.");
            continue;
        }
        std::string verb = command_text_upper(command_text_first_word(line));
        if (verb == "ABOR") {
            // ABOR is never queued. It only sets the flag that makes this call return true, which
            // stops the operation in drive().
            abort_requested_ = true;
        } else if (verb == "STAT" && transfer) {
            // STAT during a transfer is answered at once instead of waiting in the queue.
            reply(codes::kSystemStatus, "A transfer is in progress.");
        } else if (deferred_.size() < kMaxDeferredLines) {
            deferred_.push_back(line);
        } else {
            // During a transfer, a line arriving when 32 are already queued closes the connection.
            // Outside a transfer, the loop condition stops before the cap is reached.
            reply(codes::kServiceNotAvailable, "Too many commands sent ahead; closing the control connection.");
            control_closed_ = true;
            break;
        }
    }
    control_closed_ = control_closed_ || !open;
    return abort_requested_ || control_closed_;
}

// ---- operations --------------------------------------------------------------

BackendSettings Session::base_settings() {
    // Every operation gets the same configured limits, the plug-in's policy, the site commands and
    // runner, and a log callback that writes through this session's log.
    BackendSettings settings;
    settings.block_size = static_cast<tarvex_size_t>(config_.block_size);
    settings.concurrency = config_.concurrency;
    settings.update_interval = config_.update_interval;
    settings.policy = plugin_policy_;
    settings.site_commands = &site_;
    settings.runner = &runner_;
    settings.config_data = policy_;
    settings.log = [this](const std::string &text) { log_.line(text); };
    return settings;
}

bool Session::restart_offered() const {
    // Restarts are offered unless the configuration turns them off or the plug-in refuses both
    // offsets and restarts. Refusing only one of the two still leaves them offered.
    constexpr int kBoth = TARVEX_DSI_REFUSES_OFFSETS | TARVEX_DSI_REFUSES_RESTARTS;
    return config_.restart && (!plugin_policy_ || (plugin_policy_->refuses & kBoth) != kBoth);
}

BackendEvent Session::drive(Backend &op, const std::function<void()> &start, const Batch &on_batch, bool transfer) {
    if (control_closed_) {
        // With the connection gone, there is nothing to watch while start() runs.
        start();
    } else {
        const std::string &ahead = reader_.unread();
        // The watch runs while start() calls into the plug-in, which may not return for a long
        // time. Whether an ABOR is already among the bytes read ahead is passed in.
        watch_.arm(control_, command_watch_has_abor(ahead.data(), ahead.size()));
        start();
        watch_.disarm();
    }
    bool watch = !control_closed_;
    short control_events = POLLIN;
    std::optional<std::chrono::steady_clock::time_point> give_up;
    const bool markers = transfer && parameters_.blocks;
    auto next_performance = std::chrono::steady_clock::now() + std::chrono::seconds(parameters_.marker_interval);
    for (;;) {
        op.clear_wake();
        if (markers && !control_closed_) {
            send_markers(op, next_performance);
        }
        while (std::optional<BackendEvent> event = op.next_event()) {
            if (event->kind == BackendEvent::Kind::Intermediate) {
                if (event->failure) {
                    log_.line("intermediate failure: " + event->failure->lines.front());
                }
                if (event->text && !control_closed_) {
                    reply_lines(codes::kCommandProgress, reply_writer_split(*event->text));
                }
                continue;
            }
            if (on_batch && !event->entries.empty()) {
                on_batch(event->entries);
            }
            if (event->kind == BackendEvent::Kind::Final) {
                // The final event is returned only after op.wait_callbacks() returns.
                op.wait_callbacks();
                if (markers && !control_closed_) {
                    send_markers(op, next_performance);  // ranges reported just before the end
                }
                return std::move(*event);
            }
        }
        int wait_ms = -1;
        if (give_up) {
            // ceil keeps a fraction of a millisecond from becoming a zero timeout: 0.4 ms left
            // waits 1 ms instead of spinning.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // abandon() ends the process, so the give-up deadline is never waited past.
                abandon();
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (markers && parameters_.marker_interval > 0) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(next_performance - std::chrono::steady_clock::now());
            // The wait is the nearer of the two deadlines: 3000 ms to give up and 800 ms to the
            // next marker gives a wait of 800 ms.
            wait_ms = wait_ms < 0 ? static_cast<int>(std::max<long long>(left.count(), 0))
                                  : std::min(wait_ms, static_cast<int>(std::max<long long>(left.count(), 0)));
        }
        // Lines read ahead with the command (an ABOR among them) are taken at
        // once, as are bytes that TLS or the command watch took in already.
        const bool read_ahead = watch && control_events == POLLIN &&
                                (transfer || deferred_.size() < kMaxDeferredLines) &&
                                (reader_.has_line() || control_.holds_received());
        pollfd fds[2] = {{op.wake_fd(), POLLIN, 0}, {watch ? control_fd_ : -1, control_events, 0}};
        // A poll error other than EINTR stops watching the control connection for the rest of the
        // operation.
        if (poll(fds, 2, read_ahead ? 0 : wait_ms) < 0 && errno != EINTR) {
            watch = false;
        }
        // With only POLLRDHUP asked for, any event on the socket means the client hung up or the
        // socket failed.
        if (watch && fds[1].revents && control_events == POLLRDHUP) {
            control_closed_ = true;
        }
        const bool stop = watch && (fds[1].revents || read_ahead) && check_control(transfer);
        if (watch && !stop && deferred_.size() >= kMaxDeferredLines) {
            control_events = POLLRDHUP;  // only a closed connection matters now
        }
        if (stop) {
            // A plug-in command cannot be interrupted (a stage may poll for hours), so
            // a client that aborts or leaves waits a short while at most.
            watch = false;
            // The give-up deadline is set on the first stop only. Watching ends at that point, so
            // no later stop can move it.
            give_up = std::chrono::steady_clock::now() + kAbandonAfter;
            op.abort(control_closed_ ? "The control connection closed" : "Transfer aborted by the client");
            if (transfer) {
                data_.shutdown_connection();
            }
        }
    }
}

void Session::send_markers(Backend &op, std::chrono::steady_clock::time_point &next_performance) {
    BackendProgress progress = op.take_progress();
    if (!progress.new_ranges.empty()) {
        std::string text;
        for (const auto &[offset, length] : progress.new_ranges) {
            // Each new range is written as start-end with an exclusive end, so offset 0 and length
            // 100 give "0-100". Ranges are joined by commas.
            text += (text.empty() ? "" : ",") + std::to_string(offset) + "-" + std::to_string(offset + length);
        }
        reply(codes::kRestartMarker, "Range Marker " + text);
    }
    const auto now = std::chrono::steady_clock::now();
    // A marker interval of 0 or less turns performance markers off, but range markers still go
    // out.
    if (parameters_.marker_interval <= 0 || now < next_performance) {
        return;
    }
    next_performance = now + std::chrono::seconds(parameters_.marker_interval);
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The timestamp is in seconds with one decimal: 5678 ms since the epoch gives "5.6".
    reply_lines(codes::kPerformanceMarker,
                {"Perf Marker", "Timestamp: " + std::to_string(wall / 1000) + "." + std::to_string(wall % 1000 / 100),
                 "Stripe Index: 0", "Stripe Bytes Transferred: " + std::to_string(progress.bytes),
                 "Total Stripe Count: 1", "End."});
}

void Session::abandon() {
    // The 426 and 226 pair goes only to a client that aborted and is still connected.
    if (abort_requested_ && !control_closed_) {
        reply(codes::kTransferAborted, "Aborted; the storage finishes the command on its own.");
        reply(codes::kTransferComplete, "ABOR command successful; closing the control connection.");
    }
    log_.line(std::string(control_closed_ ? "disconnected" : "aborted") +
              " during a command that did not end in time; the session ends, the storage finishes it on its own");
    // Unread input would make the close a reset, which can discard the replies
    // before the client reads them.
    char unread[4096];
    // At most 16 reads of 4096 bytes, so a client that keeps sending cannot hold back the exit.
    for (int i = 0; i < kMaxDrainReads && control_.receive(unread, sizeof(unread)) > 0; ++i) {
    }
    control_.close_writing();
    // The plug-in still runs the operation on its threads and holds this
    // session's objects: ending the process is the only safe way out.
    _exit(0);
}

std::optional<Failure> Session::stat(const std::string &path, bool file_only, const Batch &on_batch) {
    // Without stat_func, the result is a Not Supported failure rather than a missing entry.
    if (!iface_->stat_func) {
        return Failure{{"Not Supported"}, "Not Supported", 0, 0};
    }
    Backend op(base_settings());
    // info needs a writable pathname, so the path is copied. The copy lives until drive() returns,
    // and drive() runs the whole call.
    std::string pathname = path;
    tarvex_gfs_stat_info_t info{};
    info.file_only = file_only ? TARVEX_TRUE : TARVEX_FALSE;
    info.pathname = pathname.data();
    BackendEvent answer = drive(
        op, [&] { iface_->stat_func(op.handle(), &info, session_arg_); }, on_batch, false);
    return answer.failure;
}

std::optional<Failure> Session::stat_one(const std::string &path, ListingEntry &entry) {
    bool found = false;
    // Only the first entry of the first batch is kept, and later batches are ignored. drive()
    // passes only non-empty batches, so front() always has an entry.
    std::optional<Failure> failure = stat(path, true, [&](std::vector<ListingEntry> &entries) {
        if (!found) {
            entry = entries.front();
            found = true;
        }
    });
    if (!failure && !found) {
        // A stat that reports success but gives no entry becomes an ENOENT failure.
        return Failure{{path + ": No such file or directory"}, "No such file or directory", 0, ENOENT};
    }
    return failure;
}

std::optional<ListingEntry> Session::stat_for_command(const std::string &path, Need need) {
    ListingEntry entry;
    // Every failure is answered here, so nullopt tells the caller the reply is already sent.
    if (std::optional<Failure> failure = stat_one(path, entry)) {
        reply_failure(*failure, ErrorContext::FileCommand);
        return std::nullopt;
    }
    if (need == Need::RegularFile && entry.is_directory()) {
        reply(codes::kFileUnavailable, path + ": not a regular file.");
        return std::nullopt;
    }
    if (need == Need::Directory && !entry.is_directory()) {
        reply(codes::kFileUnavailable, path + ": Not a directory.");
        return std::nullopt;
    }
    return entry;
}

bool Session::data_ready_or_refuse() {
    // Checked before any transfer: first that a data address was given, then, when TLS is
    // required, that PROT P was sent.
    if (!data_.ready()) {
        reply(codes::kCannotOpenData, "Use PASV, EPSV, PORT or EPRT first.");
        return false;
    }
    if (config_.tls == Config::Tls::Required && !parameters_.protect_data) {
        reply(codes::kDataProtectionRequired, "Data protection required: send PBSZ 0 and PROT P first.");
        return false;
    }
    return true;
}

BackendEvent Session::run_command(tarvex_gfs_command_info_t &info, std::vector<std::string> words) {
    BackendSettings settings = base_settings();
    settings.command_words = std::move(words);
    Backend op(std::move(settings));
    // The command's op_info comes from this Backend, which lives until drive() returns.
    info.op_info = op.op_info();
    return drive(
        op, [&] { iface_->command_func(op.handle(), &info, session_arg_); }, {}, false);
}

std::string Session::path_of(const std::string &argument) const {
    return paths_normalise(cwd_, argument);
}

void Session::file_command(int command, const std::string &argument, int code, const std::string &done) {
    if (!iface_->command_func) {
        reply(codes::kNotImplemented, "The storage does not support this command.");
        return;
    }
    std::string path = path_of(argument);
    tarvex_gfs_command_info_t info{};
    info.command = command;
    info.pathname = path.data();
    BackendEvent answer = run_command(info, {});
    if (answer.failure) {
        reply_failure(*answer.failure, ErrorContext::FileCommand);
        return;
    }
    std::string text = done;
    // Only the first "%s" is replaced with the quoted path. "%s created." for /a/b gives the
    // quoted /a/b followed by " created.".
    size_t marker = text.find("%s");
    if (marker != std::string::npos) {
        text.replace(marker, 2, command_text_quote_path(path));
    }
    // The plug-in's own text, if it has one, takes the place of `done`.
    reply_success(code, answer.text, text);
}

}  // namespace tarvex::server
