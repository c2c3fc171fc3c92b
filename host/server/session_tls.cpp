// AUTH TLS, CCC, PBSZ, PROT and DCAU: the encrypted control connection
// (RFC 4217) and the protection of data connections.
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "command_text.h"
#include "reply_codes.h"

namespace tarvex::server {

namespace codes = reply_codes;

namespace {

bool is_tls_mechanism(const std::string &mechanism) {
    return mechanism == "TLS" || mechanism == "SSL" || mechanism == "TLS-C";
}

}  // namespace

void Session::cmd_auth(const std::string &argument) {
    if (config_.tls == Config::Tls::Off) {
        reply(codes::kNotImplemented, "TLS is not offered here.");
        return;
    }
    if (!is_tls_mechanism(command_text_upper(argument))) {
        reply(codes::kParameterNotImplemented, "Only AUTH TLS is supported.");
        return;
    }
    if (control_tls_ || logged_in_) {
        // A login in clear has shown its password already; TLS comes first.
        reply(codes::kBadSequence,
              control_tls_ ? "The control connection is already protected." : "AUTH TLS must come before the login.");
        return;
    }
    if (!reader_.unread().empty()) {
        // Clear text sent before the 234 could be taken for commands of the
        // protected connection: nothing may ride in with the handshake.
        reply(codes::kBadSequence, "Commands sent after AUTH TLS before its reply; closing the connection.");
        quit_ = true;
        return;
    }
    if (!tls_) {
        std::string error;
        tls_ = TlsServer::create(config_, error);
        if (!tls_) {
            log_.line("TLS is not available: " + error);
            reply(codes::kSecurityUnavailable, "TLS is not available on this server.");
            return;
        }
    }
    if (reply(codes::kSecurityExchangeOk, "AUTH TLS successful.")) {
        start_control_tls();
    }
}

void Session::start_control_tls() {
    std::string error;
    int network = dup(control_fd_);
    std::unique_ptr<TlsRelay> relay =
        network < 0 ? nullptr
                    : TlsRelay::accept(*tls_, network, {config_.login_timeout, config_.idle_timeout},
                                       TlsRelay::Kind::Control, TlsRelay::Resumption::Any, error);
    if (!relay) {
        log_.line("control connection: " + error);
        control_closed_ = true;  // what it carries now is neither clear text nor TLS
        return;
    }
    // The session's own fd now leads to the relay, so that everything that
    // reads or writes the control connection (or waits on it) goes through TLS.
    int session_end = relay->take_session_fd();
    dup2(session_end, control_fd_);
    close(session_end);
    timeval limit{config_.idle_timeout, 0};
    setsockopt(control_fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    control_tls_ = std::move(relay);
    // A new security exchange starts the login over.
    user_.clear();
    map_certificate(control_tls_->peer());
}

void Session::map_certificate(const TlsPeer &peer) {
    certificate_users_.clear();
    if (!peer.certificate) {
        return;
    }
    if (!peer.trusted) {
        log_.line("client certificate " + peer.subject + " not trusted: " + peer.verify_error);
        return;
    }
    if (config_.subject_map.empty()) {
        return;
    }
    std::ifstream in(config_.subject_map);
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<SubjectMapping> mappings;
    std::string error;
    if (!in || !tls_parse_subject_map(text.str(), mappings, error)) {
        log_.line("cannot use the subject map " + config_.subject_map + (error.empty() ? "" : ": " + error));
        return;
    }
    certificate_users_ = tls_subject_users(mappings, peer.subject);
    log_.line("client certificate " + peer.subject + (certificate_users_.empty() ? " is not mapped" : " trusted"));
}

void Session::cmd_ccc(const std::string &) {
    reply(codes::kPolicyDenied, "CCC is refused: the control connection stays protected.");
}

void Session::cmd_pbsz(const std::string &argument) {
    if (!control_tls_) {
        reply(codes::kBadSequence, "PBSZ needs AUTH TLS first.");
        return;
    }
    pbsz_ = true;
    // TLS frames the data itself: the only buffer size is 0 (RFC 4217).
    reply(codes::kOk, argument == "0" ? "PBSZ=0" : "PBSZ=0 (TLS needs no other)");
}

void Session::cmd_prot(const std::string &argument) {
    const std::string level = command_text_upper(argument);
    if (level == "C") {
        if (dcau_) {
            reply(codes::kBadSequence, "DCAU A needs PROT P; send DCAU N first.");
            return;
        }
        protect_data_ = false;
        data_.set_tls(nullptr, TlsRelay::Resumption::Any);
        reply(codes::kOk, "Protection level set to C.");
        return;
    }
    if (level != "P" || config_.tls == Config::Tls::Off) {
        reply(level == "S" || level == "E" || level == "P" ? codes::kProtectionLevelNotSupported
                                                           : codes::kParameterNotImplemented,
              config_.tls == Config::Tls::Off ? "Only PROT C is supported." : "Only PROT C and P are supported.");
        return;
    }
    if (!control_tls_ || !pbsz_) {
        reply(codes::kBadSequence, control_tls_ ? "Send PBSZ 0 first." : "PROT P needs AUTH TLS first.");
        return;
    }
    protect_data_ = true;
    data_.set_tls(tls_.get(), config_.tls_data_resumption ? TlsRelay::Resumption::Required : TlsRelay::Resumption::Any);
    reply(codes::kOk, "Protection level set to P.");
}

// DCAU A authenticates data connections with the control connection's
// certificates: that is what TLS data connections resuming its session do.
void Session::cmd_dcau(const std::string &argument) {
    const std::string mode = command_text_upper(command_text_first_word(argument));
    if (mode == "N") {
        dcau_ = false;
        reply(codes::kOk, "DCAU N.");
    } else if (mode == "A" && protect_data_) {
        dcau_ = true;
        reply(codes::kOk, "DCAU A.");
    } else {
        reply(codes::kParameterNotImplemented,
              mode == "A" ? "DCAU A needs TLS data connections (PROT P)." : "Only DCAU N and A are supported.");
    }
}

}  // namespace tarvex::server
