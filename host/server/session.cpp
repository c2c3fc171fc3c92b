#include "session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "command_watch.h"
#include "login_guard.h"
#include "paths.h"
#include "reply_codes.h"
#include "spool.h"
#include "users.h"

namespace tarvex::server {

namespace {

namespace codes = reply_codes;

// Lines a client may send ahead while a transfer runs before the server stops reading.
constexpr size_t kMaxDeferredLines = 32;
constexpr int kMaxFailedLogins = 3;
// Storage keeps modification times as seconds after the epoch, 0 meaning none.
constexpr time_t kEarliestModificationTime = 1;
// How long an operation may go on once its client has aborted or gone.
constexpr std::chrono::seconds kAbandonAfter{5};
// Reads of a control connection's unread input before the session ends without it.
constexpr int kMaxDrainReads = 16;

struct RangeListDeleter {
    void operator()(tarvex_range_list_t *list) const { tarvex_range_list_destroy(list); }
};
using RangeList = std::unique_ptr<tarvex_range_list_t, RangeListDeleter>;

RangeList one_range(tarvex_off_t offset) {
    tarvex_range_list_t *list = nullptr;
    if (tarvex_range_list_init(&list) != TARVEX_SUCCESS) {
        return RangeList();
    }
    RangeList owned(list);
    tarvex_result_t result = tarvex_range_list_insert(list, offset, -1);
    if (result != TARVEX_SUCCESS) {
        tarvex_error_destroy(tarvex_error_get(result));
        return RangeList();
    }
    return owned;
}

// The plug-in's failure when a newer upload of the same name cancelled this one's job.
bool replaced_by_newer_upload(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text.find("NoSuchJob") != std::string::npos && text.find("canceled") != std::string::npos;
}

std::string upper(std::string text) {
    return site_commands_upper(std::move(text));
}

bool parse_offset(const std::string &text, tarvex_off_t &value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

std::string quote_path(const std::string &path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out;
}

// Standard commands this server knows of and does not offer: a client learns
// that they will not work here (502), not that they were garbled (500).
bool is_unimplemented(const std::string &verb) {
    static const char *const kNames[] = {"ACCT", "APPE", "REIN", "RNFR", "RNTO", "SMNT", "STOU"};
    for (const char *name : kNames) {
        if (verb == name) {
            return true;
        }
    }
    return false;
}

std::string first_word(const std::string &text) {
    return text.substr(0, text.find(' '));
}

std::optional<std::string> read_text_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Session::Session(const Config &config, const tarvex_gfs_storage_iface_t *iface, const ServerLog &log, int control_fd,
                 const sockaddr_storage &local, const sockaddr_storage &peer)
    : config_(config), iface_(iface), log_(log), control_fd_(control_fd), local_(local), peer_(peer),
      reader_(control_fd), writer_(control_fd),
      data_(config, local, peer, [this](const std::string &text) { log_.line(text); }) {
    int on = 1;
    setsockopt(control_fd_, SOL_SOCKET, SO_OOBINLINE, &on, sizeof(on));
    // Replies are small and often come two in a row (150, then 226): without
    // this the second waits for the client's delayed acknowledgement.
    setsockopt(control_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    timeval limit{config_.idle_timeout, 0};
    setsockopt(control_fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

Session::~Session() {
    if (session_started_ && iface_->destroy_func) {
        iface_->destroy_func(session_arg_);
    }
}

const std::vector<Session::CommandEntry> &Session::command_table() {
    static const std::vector<CommandEntry> table = {
        {"USER", &Session::cmd_user, false, true},  {"PASS", &Session::cmd_pass, false, false},
        {"QUIT", &Session::cmd_quit, false, false}, {"SYST", &Session::cmd_syst, false, false},
        {"FEAT", &Session::cmd_feat, false, false}, {"OPTS", &Session::cmd_opts, false, true},
        {"NOOP", &Session::cmd_noop, false, false}, {"HELP", &Session::cmd_help, false, false},
        {"PWD", &Session::cmd_pwd, true, false},    {"CWD", &Session::cmd_cwd, true, true},
        {"CDUP", &Session::cmd_cdup, true, false},  {"TYPE", &Session::cmd_type, true, true},
        {"MODE", &Session::cmd_mode, true, true},   {"STRU", &Session::cmd_stru, true, true},
        {"PASV", &Session::cmd_pasv, true, false},  {"EPSV", &Session::cmd_epsv, true, false},
        {"PORT", &Session::cmd_port, true, true},   {"EPRT", &Session::cmd_eprt, true, true},
        {"LIST", &Session::cmd_list, true, false},  {"NLST", &Session::cmd_nlst, true, false},
        {"MLSD", &Session::cmd_mlsd, true, false},  {"MLST", &Session::cmd_mlst, true, false},
        {"SIZE", &Session::cmd_size, true, true},   {"MDTM", &Session::cmd_mdtm, true, true},
        {"STOR", &Session::cmd_stor, true, true},   {"RETR", &Session::cmd_retr, true, true},
        {"ALLO", &Session::cmd_allo, true, true},   {"REST", &Session::cmd_rest, true, true},
        {"DELE", &Session::cmd_dele, true, true},   {"MKD", &Session::cmd_mkd, true, true},
        {"RMD", &Session::cmd_rmd, true, true},     {"CKSM", &Session::cmd_cksm, true, true},
        {"SITE", &Session::cmd_site, true, true},   {"MFMT", &Session::cmd_mfmt, true, true},
        {"DCAU", &Session::cmd_dcau, true, true},   {"PROT", &Session::cmd_prot, true, true},
        {"PBSZ", &Session::cmd_pbsz, true, true},   {"STAT", &Session::cmd_stat, false, false},
        {"ABOR", &Session::cmd_abor, true, false},  {"XPWD", &Session::cmd_pwd, true, false},
        {"XCWD", &Session::cmd_cwd, true, true},    {"XCUP", &Session::cmd_cdup, true, false},
        {"XMKD", &Session::cmd_mkd, true, true},    {"XRMD", &Session::cmd_rmd, true, true},
    };
    return table;
}

// ---- the control connection ------------------------------------------------

void Session::run() {
    log_.line("connected");
    if (!reply(codes::kServiceReady, "Tarvex GridFTP server ready.")) {
        return;
    }
    const auto login_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config_.login_timeout);
    while (!quit_ && !control_closed_) {
        std::string line;
        LineReader::Status status = LineReader::Status::Line;
        if (!deferred_.empty()) {
            line = std::move(deferred_.front());
            deferred_.pop_front();
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config_.idle_timeout);
            if (!logged_in_) {
                deadline = std::min(deadline, login_deadline);
            }
            status = reader_.read_line(line, deadline);
        }
        switch (status) {
        case LineReader::Status::Closed:
            control_closed_ = true;
            break;
        case LineReader::Status::TimedOut:
            reply(codes::kServiceNotAvailable, logged_in_ ? "Idle time-out: closing the control connection."
                                                          : "Login time-out: closing the control connection.");
            log_.line(logged_in_ ? "idle time-out" : "login time-out");
            quit_ = true;
            break;
        case LineReader::Status::TooLong:
            reply(codes::kSyntaxError, "Command line too long.");
            log_.command(user_, "(over-long line)", writer_.last_code(), writer_.last_text());
            break;
        case LineReader::Status::Line:
            dispatch(line);
            break;
        }
    }
    log_.line(control_closed_ ? "disconnected" : "closed");
}

bool Session::reply(int code, const std::string &text) {
    if (!writer_.reply(code, text)) {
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
    if (coded && coded->code >= 200) {
        reply_lines(coded->code, coded->lines);
        return;
    }
    reply_lines(code, reply_writer_split(*text));
}

void Session::dispatch(const std::string &line) {
    size_t blank = line.find(' ');
    std::string verb = upper(line.substr(0, blank));
    std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    const CommandEntry *entry = nullptr;
    for (const CommandEntry &candidate : command_table()) {
        if (verb == candidate.name) {
            entry = &candidate;
            break;
        }
    }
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
        (this->*entry->handler)(argument);
        if (abort_requested_) {
            abort_requested_ = false;
            reply(codes::kTransferComplete, "ABOR command successful.");
        }
    }
    log_.command(user_, verb == "PASS" ? "PASS ****" : line, writer_.last_code(), writer_.last_text());
}

bool Session::check_control(bool transfer) {
    if (control_closed_) {
        return true;  // already answered (or gone): what else comes is not read, so not answered again
    }
    bool open = reader_.fill();
    std::string line;
    LineReader::Status status;
    // Outside a transfer the lines beyond the cap wait unread, as they would in the socket.
    while ((transfer || deferred_.size() < kMaxDeferredLines) && reader_.buffered_line(line, status)) {
        if (status == LineReader::Status::TooLong) {
            reply(codes::kSyntaxError, "Command line too long.");
            continue;
        }
        std::string verb = upper(first_word(line));
        if (verb == "ABOR") {
            abort_requested_ = true;
        } else if (verb == "STAT" && transfer) {
            reply(codes::kSystemStatus, "A transfer is in progress.");
        } else if (deferred_.size() < kMaxDeferredLines) {
            deferred_.push_back(line);
        } else {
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
    BackendSettings settings;
    settings.block_size = static_cast<tarvex_size_t>(config_.block_size);
    settings.concurrency = config_.concurrency;
    settings.update_interval = config_.update_interval;
    settings.site_commands = &site_;
    settings.config_data = policy_;
    settings.log = [this](const std::string &text) { log_.line(text); };
    return settings;
}

BackendEvent Session::drive(Backend &op, const std::function<void()> &start, const Batch &on_batch, bool transfer) {
    if (control_closed_) {
        start();
    } else {
        const std::string &ahead = reader_.unread();
        const bool aborted = command_watch_has_abor(ahead.data(), ahead.size());
        CommandWatch watch(control_fd_, kAbandonAfter, aborted, [this](CommandWatch::Reason reason) {
            // The session thread is inside the plug-in call and touches none of this.
            abort_requested_ = reason == CommandWatch::Reason::Aborted;
            control_closed_ = !abort_requested_;
            abandon();
        });
        start();
    }
    bool watch = !control_closed_;
    short control_events = POLLIN;
    std::optional<std::chrono::steady_clock::time_point> give_up;
    for (;;) {
        op.clear_wake();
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
                op.wait_callbacks();
                return std::move(*event);
            }
        }
        int wait_ms = -1;
        if (give_up) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                abandon();
            }
            wait_ms = static_cast<int>(left.count());
        }
        // Lines read ahead with the command (an ABOR among them) are taken at once.
        const bool read_ahead = watch && control_events == POLLIN &&
                                (transfer || deferred_.size() < kMaxDeferredLines) && reader_.has_line();
        pollfd fds[2] = {{op.wake_fd(), POLLIN, 0}, {watch ? control_fd_ : -1, control_events, 0}};
        if (poll(fds, 2, read_ahead ? 0 : wait_ms) < 0 && errno != EINTR) {
            watch = false;
        }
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
            give_up = std::chrono::steady_clock::now() + kAbandonAfter;
            op.abort(control_closed_ ? "The control connection closed" : "Transfer aborted by the client");
            if (transfer) {
                data_.shutdown_connection();
            }
        }
    }
}

void Session::abandon() {
    if (abort_requested_ && !control_closed_) {
        reply(codes::kTransferAborted, "Aborted; the storage finishes the command on its own.");
        reply(codes::kTransferComplete, "ABOR command successful; closing the control connection.");
    }
    log_.line(std::string(control_closed_ ? "disconnected" : "aborted") +
              " during a command that did not end in time; the session ends, the storage finishes it on its own");
    // Unread input would make the close a reset, which can discard the replies
    // before the client reads them.
    char unread[4096];
    for (int i = 0; i < kMaxDrainReads && recv(control_fd_, unread, sizeof(unread), MSG_DONTWAIT) > 0; ++i) {
    }
    shutdown(control_fd_, SHUT_WR);
    // The plug-in still runs the operation on its threads and holds this
    // session's objects: ending the process is the only safe way out.
    _exit(0);
}

std::optional<Failure> Session::stat(const std::string &path, bool file_only, const Batch &on_batch) {
    if (!iface_->stat_func) {
        return Failure{{"Not Supported"}, "Not Supported", 0, 0};
    }
    Backend op(base_settings());
    std::string pathname = path;
    tarvex_gfs_stat_info_t info{};
    info.file_only = file_only ? TARVEX_TRUE : TARVEX_FALSE;
    info.pathname = pathname.data();
    BackendEvent answer = drive(op, [&] { iface_->stat_func(op.handle(), &info, session_arg_); }, on_batch, false);
    return answer.failure;
}

std::optional<Failure> Session::stat_one(const std::string &path, ListingEntry &entry) {
    bool found = false;
    std::optional<Failure> failure = stat(path, true, [&](std::vector<ListingEntry> &entries) {
        if (!found) {
            entry = entries.front();
            found = true;
        }
    });
    if (!failure && !found) {
        return Failure{{path + ": No such file or directory"}, "No such file or directory", 0, ENOENT};
    }
    return failure;
}

BackendEvent Session::run_command(tarvex_gfs_command_info_t &info, std::vector<std::string> words) {
    BackendSettings settings = base_settings();
    settings.command_words = std::move(words);
    Backend op(std::move(settings));
    info.op_info = op.op_info();
    return drive(op, [&] { iface_->command_func(op.handle(), &info, session_arg_); }, {}, false);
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
    size_t marker = text.find("%s");
    if (marker != std::string::npos) {
        text.replace(marker, 2, quote_path(path));
    }
    reply_success(code, answer.text, text);
}

// ---- login ---------------------------------------------------------------------

void Session::cmd_user(const std::string &argument) {
    if (logged_in_) {
        reply(codes::kBadSequence, "Already logged in.");
        return;
    }
    user_ = argument;
    reply(codes::kNeedPassword, "Password required for " + user_ + ".");
}

void Session::cmd_pass(const std::string &argument) {
    if (logged_in_ || user_.empty()) {
        reply(codes::kBadSequence, logged_in_ ? "Already logged in." : "Send USER first.");
        return;
    }
    std::string error;
    UsersCheck check = users_check(config_.password_file, user_, argument, error);
    if (check == UsersCheck::FileError) {
        log_.line(error);
    }
    if (check != UsersCheck::Accepted) {
        // Each failure from this address (in this session or before it) doubles the wait.
        login_guard_report(LoginEvent::Failed);
        std::this_thread::sleep_for(
            login_guard_delay(config_.login_failure_delay_ms, login_guard_failures_before() + failed_logins_));
        reply(codes::kNotLoggedIn, "Login incorrect.");
        if (++failed_logins_ >= kMaxFailedLogins) {
            quit_ = true;
        }
        return;
    }
    if (!config_.policy_file.empty()) {
        policy_ = read_text_file(config_.policy_file);
        if (!policy_) {
            log_.line("cannot read the storage policy file " + config_.policy_file);
            reply(codes::kNotLoggedIn, "The storage policy cannot be read.");
            return;
        }
    }
    BackendSettings settings = base_settings();
    if (!iface_->init_func) {
        logged_in_ = true;
        login_guard_report(LoginEvent::LoggedIn);
        reply(codes::kLoggedIn, "User " + user_ + " logged in.");
        return;
    }
    Backend op(std::move(settings));
    std::string username = user_;
    tarvex_gfs_session_info_t info{};
    info.username = username.data();
    BackendEvent answer = drive(op, [&] { iface_->init_func(op.handle(), &info); }, {}, false);
    if (answer.failure) {
        reply_failure(*answer.failure, ErrorContext::SessionStart);
        return;
    }
    session_started_ = true;
    session_arg_ = answer.session_arg;
    cwd_ = paths_normalise("/", answer.home_dir);
    logged_in_ = true;
    login_guard_report(LoginEvent::LoggedIn);
    reply(codes::kLoggedIn, "User " + user_ + " logged in.");
}

void Session::cmd_quit(const std::string &) {
    reply(codes::kClosingControl, "Goodbye.");
    quit_ = true;
}

// ---- information ---------------------------------------------------------------

void Session::cmd_syst(const std::string &) {
    reply(codes::kSystemType, "UNIX Type: L8");
}

void Session::cmd_feat(const std::string &) {
    // MFMT is left out: it only dates the next upload of a path, and clients
    // that see it in FEAT date files after storing them and fail on the refusal.
    std::vector<std::string> lines{"Extensions supported:", "UTF8", "MLST " + listing_facts_feature(facts_),
                                   "SIZE", "MDTM"};
    if (config_.restart) {
        lines.emplace_back("REST STREAM");
    }
    for (const char *feature : {"EPSV", "EPRT", "TVFS", "CKSM MD5", "DCAU", "ALLO", "End"}) {
        lines.emplace_back(feature);
    }
    reply_lines(codes::kSystemStatus, lines);
}

void Session::cmd_opts(const std::string &argument) {
    std::string option = upper(first_word(argument));
    std::string value = argument.size() > option.size() ? argument.substr(option.size() + 1) : "";
    if (option == "UTF8" && (upper(value) == "ON" || upper(value) == "OFF")) {
        reply(codes::kOk, "UTF8 " + upper(value) + ".");
    } else if (option == "MLST") {
        facts_ = listing_parse_facts(value);
        std::string chosen = listing_facts_feature(facts_);
        std::string selected;
        std::istringstream in(chosen);
        for (std::string fact; std::getline(in, fact, ';');) {
            if (!fact.empty() && fact.back() == '*') {
                selected += fact.substr(0, fact.size() - 1) + ";";
            }
        }
        reply(codes::kOk, "MLST OPTS " + selected);
    } else {
        reply(codes::kParameterSyntaxError, "Option not understood.");
    }
}

void Session::cmd_noop(const std::string &) {
    reply(codes::kOk, "NOOP command successful.");
}

void Session::cmd_help(const std::string &argument) {
    if (upper(argument) == "SITE") {
        cmd_site("HELP");
        return;
    }
    std::vector<std::string> lines{"The following commands are recognized:"};
    std::string row;
    for (const CommandEntry &command : command_table()) {
        row += std::string(command.name) + " ";
        if (row.size() > 60) {
            lines.push_back(row);
            row.clear();
        }
    }
    if (!row.empty()) {
        lines.push_back(row);
    }
    lines.push_back("Help OK.");
    reply_lines(codes::kHelp, lines);
}

void Session::cmd_stat(const std::string &argument) {
    if (argument.empty()) {
        reply_lines(codes::kSystemStatus,
                    {"Tarvex GridFTP server status:", "Connected from " + data_channel_host(peer_),
                     logged_in_ ? "Logged in as " + user_ : "Not logged in",
                     std::string("TYPE: ") + (binary_ ? "BINARY" : "ASCII") + ", MODE: Stream, STRU: File",
                     "End of status."});
        return;
    }
    if (!logged_in_) {
        reply(codes::kNotLoggedIn, "Please log in with USER and PASS.");
        return;
    }
    std::vector<std::string> lines{"Status of " + path_of(argument) + ":"};
    time_t now = time(nullptr);
    std::optional<Failure> failure = stat(path_of(argument), false, [&](std::vector<ListingEntry> &entries) {
        for (const ListingEntry &entry : entries) {
            lines.push_back(listing_list_line(entry, now));
        }
    });
    if (failure) {
        reply_failure(*failure, ErrorContext::FileCommand);
        return;
    }
    lines.push_back("End of status.");
    reply_lines(codes::kFileStatus, lines);
}

void Session::cmd_abor(const std::string &) {
    data_.close();
    reply(codes::kNoTransferToAbort, "No transfer to abort.");
}

// ---- the working directory -------------------------------------------------------

void Session::cmd_pwd(const std::string &) {
    reply(codes::kPathCreated, "\"" + quote_path(cwd_) + "\" is the current directory.");
}

void Session::cmd_cwd(const std::string &argument) {
    std::string path = path_of(argument);
    ListingEntry entry;
    if (std::optional<Failure> failure = stat_one(path, entry)) {
        reply_failure(*failure, ErrorContext::FileCommand);
        return;
    }
    if (!entry.is_directory()) {
        reply(codes::kFileUnavailable, path + ": Not a directory.");
        return;
    }
    cwd_ = path;
    reply(codes::kFileActionOk, "Directory changed to " + cwd_ + ".");
}

void Session::cmd_cdup(const std::string &) {
    cmd_cwd("..");
}

// ---- transfer parameters -----------------------------------------------------------

void Session::cmd_type(const std::string &argument) {
    std::string type = upper(argument);
    if (type == "I" || type == "L 8") {
        binary_ = true;
    } else if (type == "A" || type == "A N") {
        binary_ = false;
    } else {
        reply(codes::kParameterNotImplemented, "Only TYPE A and I are supported.");
        return;
    }
    reply(codes::kOk, std::string("Type set to ") + (binary_ ? "I." : "A."));
}

void Session::cmd_mode(const std::string &argument) {
    if (upper(argument) != "S") {
        reply(codes::kParameterNotImplemented, "Only stream mode (MODE S) is supported.");
        return;
    }
    reply(codes::kOk, "Mode set to S.");
}

void Session::cmd_stru(const std::string &argument) {
    if (upper(argument) != "F") {
        reply(codes::kParameterNotImplemented, "Only file structure (STRU F) is supported.");
        return;
    }
    reply(codes::kOk, "Structure set to F.");
}

void Session::cmd_allo(const std::string &argument) {
    tarvex_off_t size = 0;
    if (!parse_offset(first_word(argument), size)) {
        reply(codes::kParameterSyntaxError, "ALLO needs a size in bytes.");
        return;
    }
    if (size > config_.max_upload_size) {
        reply(codes::kExceededStorage, "ALLO " + std::to_string(size) + " exceeds the maximum upload size of " +
                                           std::to_string(config_.max_upload_size) + " bytes.");
        return;
    }
    allo_ = size;
    reply(codes::kOk, "ALLO " + std::to_string(size) + " bytes.");
}

void Session::cmd_rest(const std::string &argument) {
    tarvex_off_t offset = 0;
    if (!parse_offset(argument, offset)) {
        reply(codes::kParameterSyntaxError, "REST needs a byte offset.");
        return;
    }
    if (offset != 0 && !config_.restart) {
        reply(codes::kParameterNotImplemented, "Non-zero offsets are not supported: transfers start at byte 0.");
        return;
    }
    rest_ = offset;
    reply(codes::kPendingFurtherInformation, "Restarting at " + std::to_string(offset) + ". Send STOR or RETR.");
}

// The time is handed to the next upload of the path: a file stored already
// keeps the time it was stored with, so it is refused rather than pretended.
void Session::cmd_mfmt(const std::string &argument) {
    std::string stamp = first_word(argument);
    time_t when = 0;
    if (argument.size() <= stamp.size() + 1 || !listing_parse_time(stamp, when)) {
        reply(codes::kParameterSyntaxError, "MFMT needs a time (YYYYMMDDHHMMSS) and a path.");
        return;
    }
    if (when < kEarliestModificationTime) {
        reply(codes::kParameterSyntaxError, "MFMT takes times from 19700101000001 (UTC) on.");
        return;
    }
    std::string path = path_of(argument.substr(stamp.size() + 1));
    ListingEntry entry;
    if (!stat_one(path, entry)) {
        reply(codes::kFileUnavailable, path + " is stored already: its modification time can only be given "
                                              "before the upload.");
        return;
    }
    mfmt_ = std::make_pair(path, when);
    reply(codes::kFileStatus, "Modify=" + listing_time(when) + "; " + path);
}

void Session::cmd_dcau(const std::string &argument) {
    if (upper(argument) != "N") {
        reply(codes::kParameterNotImplemented, "Only DCAU N is supported.");
        return;
    }
    reply(codes::kOk, "DCAU N.");
}

void Session::cmd_prot(const std::string &argument) {
    if (upper(argument) != "C") {
        reply(codes::kProtectionLevelNotSupported, "Only PROT C is supported.");
        return;
    }
    reply(codes::kOk, "Protection level set to C.");
}

void Session::cmd_pbsz(const std::string &) {
    reply(codes::kOk, "PBSZ=0");
}

// ---- data connections ------------------------------------------------------------------

void Session::cmd_pasv(const std::string &) {
    if (epsv_all_) {
        reply(codes::kBadSequence, "Only EPSV is allowed after EPSV ALL.");
        return;
    }
    std::string host = config_.passive_address.empty() ? data_channel_host(local_) : config_.passive_address;
    sockaddr_in advertised{};
    if (inet_pton(AF_INET, host.c_str(), &advertised.sin_addr) != 1) {
        reply(codes::kNetworkProtocolNotSupported, "PASV works over IPv4 only; use EPSV.");
        return;
    }
    std::string error;
    int port = data_.listen_passive(error);
    if (port < 0) {
        reply(codes::kCannotOpenData, error);
        return;
    }
    for (char &c : host) {
        c = c == '.' ? ',' : c;
    }
    reply(codes::kEnteringPassive, "Entering Passive Mode (" + host + "," + std::to_string(port >> 8) + "," +
                                       std::to_string(port & 0xff) + ").");
}

void Session::cmd_epsv(const std::string &argument) {
    if (upper(argument) == "ALL") {
        epsv_all_ = true;
        reply(codes::kOk, "EPSV ALL accepted.");
        return;
    }
    const int family = local_.ss_family == AF_INET6 && data_channel_host(local_).find(':') != std::string::npos ? 2 : 1;
    if (!argument.empty() && argument != std::to_string(family)) {
        reply(codes::kNetworkProtocolNotSupported, "Network protocol not supported, use (" + std::to_string(family) + ").");
        return;
    }
    std::string error;
    int port = data_.listen_passive(error);
    if (port < 0) {
        reply(codes::kCannotOpenData, error);
        return;
    }
    reply(codes::kEnteringExtendedPassive, "Entering Extended Passive Mode (|||" + std::to_string(port) + "|).");
}

void Session::cmd_port(const std::string &argument) {
    if (epsv_all_) {
        reply(codes::kBadSequence, "Only EPSV is allowed after EPSV ALL.");
        return;
    }
    sockaddr_storage target{};
    if (data_channel_parse_port(argument, target) != TargetParse::Ok) {
        reply(codes::kParameterSyntaxError, "Syntax error in PORT parameters.");
        return;
    }
    std::string refusal = data_channel_check_target(peer_, target);
    if (!refusal.empty()) {
        log_.line("refused PORT " + argument + ": " + refusal);
        reply(codes::kParameterNotImplemented, refusal + ".");
        return;
    }
    data_.set_active(target);
    reply(codes::kOk, "PORT command successful.");
}

void Session::cmd_eprt(const std::string &argument) {
    if (epsv_all_) {
        reply(codes::kBadSequence, "Only EPSV is allowed after EPSV ALL.");
        return;
    }
    sockaddr_storage target{};
    TargetParse parsed = data_channel_parse_eprt(argument, target);
    if (parsed == TargetParse::UnsupportedProtocol) {
        reply(codes::kNetworkProtocolNotSupported, "Network protocol not supported, use (1,2).");
        return;
    }
    if (parsed != TargetParse::Ok) {
        reply(codes::kParameterSyntaxError, "Syntax error in EPRT parameters.");
        return;
    }
    std::string refusal = data_channel_check_target(peer_, target);
    if (!refusal.empty()) {
        log_.line("refused EPRT " + argument + ": " + refusal);
        reply(codes::kParameterNotImplemented, refusal + ".");
        return;
    }
    data_.set_active(target);
    reply(codes::kOk, "EPRT command successful.");
}

// ---- listings --------------------------------------------------------------------------

int Session::open_data(const std::string &preliminary) {
    reply(codes::kOpeningData, preliminary);
    std::string error;
    int fd = data_.open(error);
    if (fd < 0) {
        data_.close();
        reply(codes::kCannotOpenData, error + ".");
    }
    return fd;
}

void Session::listing(const std::string &argument, ListingKind kind) {
    // Clients add ls options ("LIST -la"); the storage has no use for them.
    std::string target = argument;
    while (!target.empty() && target[0] == '-') {
        size_t blank = target.find(' ');
        target = blank == std::string::npos ? "" : target.substr(blank + 1);
    }
    std::string path = path_of(target);
    if (!data_.ready()) {
        reply(codes::kCannotOpenData, "Use PASV, EPSV, PORT or EPRT first.");
        return;
    }
    // The storage is asked first, so that a path it refuses is answered with
    // its failure instead of a 150 that promises a listing.
    std::string error;
    std::optional<SocketStream> stream;
    bool opened = false;
    bool sent = true;
    time_t now = time(nullptr);
    auto open_stream = [&] {
        opened = true;
        int fd = open_data("Opening ASCII mode data connection for the list of " + path + ".");
        if (fd >= 0) {
            stream.emplace(fd, config_.data_timeout);
        }
    };
    std::optional<Failure> failure = stat(path, false, [&](std::vector<ListingEntry> &entries) {
        if (!opened) {
            open_stream();
        }
        std::string text;
        for (const ListingEntry &entry : entries) {
            bool dots = entry.name == "." || entry.name == "..";
            if (kind == ListingKind::List && !dots) {
                text += listing_list_line(entry, now) + "\r\n";
            } else if (kind == ListingKind::Names && !dots) {
                text += entry.name + "\r\n";
            } else if (kind == ListingKind::Facts) {
                text += listing_facts(entry, facts_, entry.name) + "\r\n";
            }
        }
        sent = sent && stream &&
               stream->write(reinterpret_cast<const tarvex_byte_t *>(text.data()), text.size(), error);
    });
    if (!opened && failure) {
        data_.close();
        reply_failure(*failure, ErrorContext::Listing);
        return;
    }
    if (!opened) {
        open_stream();  // an empty listing
    }
    if (!stream) {
        return;  // answered 425
    }
    stream.reset();
    data_.close();
    if (!sent) {
        reply(codes::kTransferAborted, error + ".");
    } else if (failure) {
        reply_failure(*failure, ErrorContext::Listing);
    } else {
        reply(codes::kTransferComplete, "Transfer complete.");
    }
}

void Session::cmd_list(const std::string &argument) {
    listing(argument, ListingKind::List);
}

void Session::cmd_nlst(const std::string &argument) {
    listing(argument, ListingKind::Names);
}

void Session::cmd_mlsd(const std::string &argument) {
    listing(argument, ListingKind::Facts);
}

void Session::cmd_mlst(const std::string &argument) {
    std::string path = path_of(argument);
    ListingEntry entry;
    if (std::optional<Failure> failure = stat_one(path, entry)) {
        reply_failure(*failure, ErrorContext::FileCommand);
        return;
    }
    reply_lines(codes::kFileActionOk, {"Listing " + path, listing_facts(entry, facts_, path), "End"});
}

void Session::cmd_size(const std::string &argument) {
    std::string path = path_of(argument);
    ListingEntry entry;
    if (std::optional<Failure> failure = stat_one(path, entry)) {
        reply_failure(*failure, ErrorContext::FileCommand);
        return;
    }
    if (entry.is_directory()) {
        reply(codes::kFileUnavailable, path + ": not a regular file.");
        return;
    }
    reply(codes::kFileStatus, std::to_string(entry.size));
}

void Session::cmd_mdtm(const std::string &argument) {
    std::string path = path_of(argument);
    ListingEntry entry;
    if (std::optional<Failure> failure = stat_one(path, entry)) {
        reply_failure(*failure, ErrorContext::FileCommand);
        return;
    }
    if (entry.mtime < 0) {
        reply(codes::kFileUnavailable, path + ": modification time unknown.");
        return;
    }
    reply(codes::kFileStatus, listing_time(entry.mtime));
}

// ---- commands --------------------------------------------------------------------------

void Session::cmd_dele(const std::string &argument) {
    file_command(TARVEX_GFS_CMD_DELE, argument, codes::kFileActionOk, "File %s deleted.");
}

void Session::cmd_mkd(const std::string &argument) {
    file_command(TARVEX_GFS_CMD_MKD, argument, codes::kPathCreated, "\"%s\" created.");
}

void Session::cmd_rmd(const std::string &argument) {
    file_command(TARVEX_GFS_CMD_RMD, argument, codes::kFileActionOk, "Directory %s removed.");
}

void Session::cmd_cksm(const std::string &argument) {
    std::vector<std::string> words = site_commands_words(argument);
    tarvex_off_t offset = 0;
    tarvex_off_t length = -1;
    if (words.size() < 4 || !parse_offset(words[1], offset) || (words[2] != "-1" && !parse_offset(words[2], length))) {
        reply(codes::kParameterSyntaxError, "Syntax: CKSM <algorithm> <offset> <length> <path>.");
        return;
    }
    if (!iface_->command_func) {
        reply(codes::kNotImplemented, "The storage does not support this command.");
        return;
    }
    // The path is the rest of the line, blanks and all.
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = argument.find(words[static_cast<size_t>(i)], at) + words[static_cast<size_t>(i)].size();
    }
    std::string path = path_of(argument.substr(argument.find_first_not_of(' ', at)));
    std::string algorithm = upper(words[0]);
    tarvex_gfs_command_info_t info{};
    info.command = TARVEX_GFS_CMD_CKSM;
    info.pathname = path.data();
    info.cksm_alg = algorithm.data();
    info.cksm_offset = offset;
    info.cksm_length = length;
    BackendEvent answer = run_command(info, {});
    if (answer.failure) {
        reply_failure(*answer.failure, ErrorContext::FileCommand);
        return;
    }
    reply_success(codes::kFileStatus, answer.text, "No checksum.");
}

void Session::cmd_site(const std::string &argument) {
    std::vector<std::string> words = site_commands_words(argument);
    if (words.empty()) {
        reply(codes::kParameterSyntaxError, "SITE needs a command.");
        return;
    }
    if (upper(words[0]) == "HELP") {
        std::vector<std::string> lines{"The following SITE commands are recognized:", "HELP"};
        for (const SiteCommand &command : site_.all()) {
            lines.push_back(command.help.empty() ? command.name_words[1] : command.help);
        }
        lines.push_back("Help OK.");
        reply_lines(codes::kHelp, lines);
        return;
    }
    std::optional<SiteCall> call = site_.match("SITE " + argument);
    if (!call) {
        reply(codes::kNotImplemented, "SITE " + upper(words[0]) + " is not implemented.");
        return;
    }
    const auto count = static_cast<int>(call->words.size());
    if (count < call->command.min_args || count > call->command.max_args) {
        reply(codes::kParameterSyntaxError, "Syntax: " + call->command.help);
        return;
    }
    if (!iface_->command_func) {
        reply(codes::kNotImplemented, "The storage does not support this command.");
        return;
    }
    std::string path;
    if (call->command.has_pathname && count > static_cast<int>(call->command.name_words.size())) {
        path = path_of(call->words.back());
        call->words.back() = path;
    }
    tarvex_gfs_command_info_t info{};
    info.command = call->command.id;
    info.pathname = path.empty() ? nullptr : path.data();
    BackendEvent answer = run_command(info, call->words);
    if (answer.failure) {
        reply_failure(*answer.failure, ErrorContext::FileCommand);
        return;
    }
    reply_success(codes::kFileActionOk, answer.text, "SITE command successful.");
}

// ---- transfers ---------------------------------------------------------------------------

void Session::xferlog(const std::string &path, bool incoming, tarvex_off_t bytes,
                      std::chrono::steady_clock::time_point started, bool complete) {
    XferRecord record;
    record.finished = time(nullptr);
    record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    record.remote_host = data_channel_host(peer_);
    record.bytes = bytes;
    record.path = path;
    record.binary = binary_;
    record.incoming = incoming;
    record.user = user_;
    record.complete = complete;
    log_.transfer(record);
}

void Session::reply_after_abort(const std::string &path, bool incoming, tarvex_off_t bytes,
                                std::chrono::steady_clock::time_point started, int code, const std::string &text) {
    xferlog(path, incoming, bytes, started, false);
    if (abort_requested_) {
        abort_requested_ = false;
        reply(codes::kTransferAborted, "Transfer aborted.");
        reply(codes::kTransferComplete, "ABOR command successful.");
    } else if (!control_closed_) {
        reply(code, text);
    }
}

void Session::finish_transfer(const BackendEvent &answer, const Backend &op, const std::string &path, bool incoming,
                              std::chrono::steady_clock::time_point started) {
    const bool complete = !answer.failure && !abort_requested_ && !control_closed_;
    if (!complete) {
        if (answer.failure) {
            log_.line("transfer of " + path + " failed: " + answer.failure->lines.front());
        }
        if (abort_requested_ || control_closed_ || !answer.failure) {
            data_.close();
            reply_after_abort(path, incoming, op.bytes(), started, codes::kTransferAborted, "Transfer aborted.");
            return;
        }
        xferlog(path, incoming, op.bytes(), started, false);
        std::vector<std::string> lines = answer.failure->lines;
        if (incoming && replaced_by_newer_upload(lines)) {
            lines.insert(lines.begin(), "A newer upload of " + path + " replaced this one.");
        }
        // The reason goes out before the data connection closes: a client still
        // sending would otherwise see only the broken connection.
        reply_lines(op.stream_failed() ? codes::kTransferAborted : error_reply_code(*answer.failure, ErrorContext::Transfer),
                    lines);
        data_.close();
        return;
    }
    data_.close();
    xferlog(path, incoming, op.bytes(), started, true);
    reply(codes::kTransferComplete, "Transfer complete.");
}

void Session::cmd_stor(const std::string &argument) {
    std::string path = path_of(argument);
    std::optional<tarvex_off_t> announced = std::exchange(allo_, std::nullopt);
    tarvex_off_t offset = std::exchange(rest_, 0);
    time_t modification_time = -1;
    if (mfmt_ && mfmt_->first == path) {
        modification_time = mfmt_->second;
    }
    mfmt_.reset();
    if (!iface_->recv_func) {
        reply(codes::kNotImplemented, "The storage does not accept uploads.");
        return;
    }
    if (!data_.ready()) {
        reply(codes::kCannotOpenData, "Use PASV, EPSV, PORT or EPRT first.");
        return;
    }
    RangeList ranges = one_range(offset);
    if (!ranges) {
        reply(codes::kLocalError, "Out of memory.");
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    int fd = open_data("Opening BINARY mode data connection for " + path + ".");
    if (fd < 0) {
        return;
    }
    SocketStream socket(fd, config_.data_timeout);
    std::string error;
    std::unique_ptr<Spool> spool;
    DataStream *stream = &socket;
    tarvex_off_t alloc_size = announced.value_or(0);
    if (!announced && config_.spool) {
        spool = std::make_unique<Spool>();
        Spool::Outcome outcome = spool->create(config_.spool_dir, error)
                                     ? spool->receive(fd, control_fd_, [this] { return check_control(); },
                                                      config_.data_timeout, error)
                                     : Spool::Outcome::FileFailed;
        data_.close();
        // A client that went away (or aborted) as its data ended learns nothing of
        // the upload's fate, so the file is not stored.
        if (outcome == Spool::Outcome::Complete && check_control()) {
            outcome = Spool::Outcome::Interrupted;
            error = "The client left before the upload was stored";
        }
        if (outcome != Spool::Outcome::Complete) {
            log_.line("upload of " + path + " not spooled: " + error);
            reply_after_abort(path, true, spool->size(), started,
                              outcome == Spool::Outcome::FileFailed ? codes::kLocalError : codes::kTransferAborted,
                              error + ".");
            return;
        }
        alloc_size = spool->size();
        stream = spool.get();
    }
    std::string pathname = path;
    tarvex_gfs_transfer_info_t info{};
    info.pathname = pathname.data();
    info.truncate = offset == 0 ? TARVEX_TRUE : TARVEX_FALSE;
    info.partial_offset = 0;
    info.partial_length = -1;
    info.range_list = ranges.get();
    info.alloc_size = alloc_size;
    info.stripe_count = 1;
    info.node_count = 1;
    BackendSettings settings = base_settings();
    settings.stream = stream;
    settings.first_offset = offset;
    settings.modification_time = modification_time;
    Backend op(std::move(settings));
    BackendEvent answer = drive(op, [&] { iface_->recv_func(op.handle(), &info, session_arg_); }, {}, !spool);
    finish_transfer(answer, op, path, true, started);
}

void Session::cmd_retr(const std::string &argument) {
    std::string path = path_of(argument);
    tarvex_off_t offset = std::exchange(rest_, 0);
    if (!iface_->send_func) {
        reply(codes::kNotImplemented, "The storage does not offer downloads.");
        return;
    }
    ListingEntry entry;
    if (std::optional<Failure> failure = stat_one(path, entry)) {
        reply_failure(*failure, ErrorContext::FileCommand);
        return;
    }
    if (entry.is_directory()) {
        reply(codes::kFileUnavailable, path + ": not a regular file.");
        return;
    }
    if (!data_.ready()) {
        reply(codes::kCannotOpenData, "Use PASV, EPSV, PORT or EPRT first.");
        return;
    }
    RangeList ranges = one_range(offset);
    if (!ranges) {
        reply(codes::kLocalError, "Out of memory.");
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    int fd = open_data("Opening BINARY mode data connection for " + path + " (" + std::to_string(entry.size) +
                       " bytes).");
    if (fd < 0) {
        return;
    }
    SocketStream socket(fd, config_.data_timeout);
    std::string pathname = path;
    tarvex_gfs_transfer_info_t info{};
    info.pathname = pathname.data();
    info.partial_offset = 0;
    info.partial_length = -1;
    info.range_list = ranges.get();
    info.stripe_count = 1;
    info.node_count = 1;
    BackendSettings settings = base_settings();
    settings.stream = &socket;
    settings.first_offset = offset;
    settings.read_offset = offset;
    Backend op(std::move(settings));
    BackendEvent answer = drive(op, [&] { iface_->send_func(op.handle(), &info, session_arg_); }, {}, true);
    finish_transfer(answer, op, path, false, started);
}

}  // namespace tarvex::server
