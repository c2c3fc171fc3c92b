// USER, PASS and QUIT: the session's start in the plug-in and its end.
#include "session.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_text.h"
#include "login_guard.h"
#include "paths.h"
#include "reply_codes.h"
#include "tls_resumption.h"
#include "users.h"

namespace tarvex::server {

namespace codes = reply_codes;

namespace {

constexpr int kMaxFailedLogins = 3;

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

void Session::cmd_user(const std::string &argument) {
    if (logged_in_) {
        reply(codes::kBadSequence, "Already logged in.");
        return;
    }
    if (config_.tls == Config::Tls::Required && !control_.is_protected()) {
        reply(codes::kNotLoggedIn, "TLS required: send AUTH TLS first.");
        return;
    }
    user_ = argument;
    if (std::find(certificate_users_.begin(), certificate_users_.end(), user_) != certificate_users_.end()) {
        certificate_login_ = true;
        start_session();
        return;
    }
    reply(codes::kNeedPassword, "Password required for " + user_ + ".");
}

void Session::cmd_pass(const std::string &argument) {
    if (logged_in_ && certificate_login_) {
        // Clients send PASS whatever USER answered; the certificate stands for it.
        reply(codes::kLoggedIn, "User " + user_ + " logged in with a certificate.");
        return;
    }
    if (logged_in_ || user_.empty()) {
        reply(codes::kBadSequence, logged_in_ ? "Already logged in." : "Send USER first.");
        return;
    }
    std::string error;
    // The failure's answer comes a fixed time after the question, not after the
    // hashing: what hashing a name costs does not show through the delay.
    const auto asked = std::chrono::steady_clock::now();
    UsersCheck check = users_check(config_.password_file, user_, argument, error);
    if (check == UsersCheck::FileError) {
        log_.line(error);
    }
    if (check != UsersCheck::Accepted) {
        // Each failure from this address (in this session or before it) doubles the wait.
        login_guard_report(LoginEvent::Failed);
        std::this_thread::sleep_until(
            asked + login_guard_delay(config_.login_failure_delay_ms, login_guard_failures_before() + failed_logins_));
        reply(codes::kNotLoggedIn, "Login incorrect.");
        if (++failed_logins_ >= kMaxFailedLogins) {
            quit_ = true;
        }
        return;
    }
    start_session();
}

void Session::start_session() {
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
        logged_in();
        return;
    }
    Backend op(std::move(settings));
    std::string username = user_;
    tarvex_gfs_session_info_t info{};
    info.username = username.data();
    BackendEvent answer = drive(
        op, [&] { iface_->init_func(op.handle(), &info); }, {}, false);
    if (answer.failure) {
        refuse_session_start(*answer.failure);
        return;
    }
    session_started_ = true;
    session_arg_ = answer.session_arg;
    cwd_ = paths_normalise("/", answer.home_dir);
    logged_in();
}

void Session::logged_in() {
    logged_in_ = true;
    login_guard_report(LoginEvent::LoggedIn);
    // Data connections may now resume sessions of this user's other control connections.
    tls_resumption_logged_in(user_, data_channel_host(peer_));
    reply(codes::kLoggedIn, "User " + user_ + " logged in.");
}

void Session::refuse_session_start(const Failure &failure) {
    const int code = error_reply_code(failure, ErrorContext::SessionStart);
    if (code != codes::kServiceNotAvailable) {
        reply_failure(failure, ErrorContext::SessionStart);
        return;
    }
    // The storage is busy or out of reach: the password was fine, and a 530
    // would make the client give up or blame its credentials. 421 ends the
    // connection, as its meaning requires; the client may come back later.
    log_.line("login of " + user_ + " refused for now: " + failure.lines.front());
    std::vector<std::string> lines{"The storage is busy or cannot be reached; please try again later."};
    lines.insert(lines.end(), failure.lines.begin(), failure.lines.end());
    reply_lines(code, lines);
    quit_ = true;
}

void Session::cmd_quit(const std::string &) {
    reply(codes::kClosingControl, "Goodbye.");
    quit_ = true;
}

}  // namespace tarvex::server
