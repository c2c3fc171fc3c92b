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
    if (control_.is_protected() || logged_in_) {
        // A login in clear has shown its password already; TLS comes first.
        reply(codes::kBadSequence, control_.is_protected() ? "The control connection is already protected."
                                                           : "AUTH TLS must come before the login.");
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
    std::unique_ptr<TlsStream> stream =
        network < 0 ? nullptr
                    : TlsStream::accept(*tls_, network, TlsKind::Control, TlsExpect{TlsResumption::Any, {}, false},
                                        config_.login_timeout, config_.idle_timeout, error);
    if (!stream) {
        log_.line("control connection: " + error);
        control_closed_ = true;  // what it carries now is neither clear text nor TLS
        return;
    }
    // Everything that reads or writes the control connection goes through
    // control_; what polls it still polls control_fd_, the same socket.
    control_.protect(std::move(stream));
    // A new security exchange starts the login over.
    user_.clear();
    map_certificate(control_.peer());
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
    if (!control_.is_protected()) {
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
        if (dcau_ != Dcau::None) {
            reply(codes::kBadSequence, "DCAU A and S need PROT P; send DCAU N first.");
            return;
        }
        protect_data_ = false;
        apply_data_protection();
        reply(codes::kOk, "Protection level set to C.");
        return;
    }
    if (level != "P" || config_.tls == Config::Tls::Off) {
        reply(level == "S" || level == "E" || level == "P" ? codes::kProtectionLevelNotSupported
                                                           : codes::kParameterNotImplemented,
              config_.tls == Config::Tls::Off ? "Only PROT C is supported." : "Only PROT C and P are supported.");
        return;
    }
    if (!control_.is_protected() || !pbsz_) {
        reply(codes::kBadSequence, control_.is_protected() ? "Send PBSZ 0 first." : "PROT P needs AUTH TLS first.");
        return;
    }
    protect_data_ = true;
    apply_data_protection();
    reply(codes::kOk, "Protection level set to P.");
}

void Session::apply_data_protection() {
    if (!protect_data_) {
        data_.set_tls(nullptr, {});
        return;
    }
    TlsExpect expect;
    // A TLS client has no session of this server's to resume.
    expect.resumption = config_.tls_data_resumption && !sscn_client_ ? TlsResumption::Required : TlsResumption::Any;
    expect.client = sscn_client_;
    if (dcau_ == Dcau::Subject) {
        expect.subject = dcau_subject_;
    } else if (dcau_ == Dcau::Self && certificate_login_) {
        expect.subject = control_.peer().subject;
    }
    data_.set_tls(tls_.get(), expect);
}

// DCAU A authenticates a data connection as the logged-in user's: by the
// subject of the certificate the user logged in with, else by resuming the
// control connection's TLS session. DCAU S names the subject the peer (another
// server, in a third-party transfer) must show.
void Session::cmd_dcau(const std::string &argument) {
    const std::string mode = command_text_upper(command_text_first_word(argument));
    const std::string subject = argument.size() > 2 ? argument.substr(2) : "";
    if (mode == "N") {
        dcau_ = Dcau::None;
        apply_data_protection();
        reply(codes::kOk, "DCAU N.");
        return;
    }
    if ((mode != "A" && mode != "S") || (mode == "S" && subject.empty())) {
        reply(codes::kParameterNotImplemented, "Only DCAU N, A and S <subject> are supported.");
        return;
    }
    if (!protect_data_) {
        reply(codes::kParameterNotImplemented, "DCAU " + mode + " needs TLS data connections (PROT P).");
        return;
    }
    if (mode == "S" && config_.tls_ca.empty()) {
        reply(codes::kParameterNotImplemented, "DCAU S needs a CA file (--tls-ca) to check certificates against.");
        return;
    }
    dcau_ = mode == "A" ? Dcau::Self : Dcau::Subject;
    dcau_subject_ = mode == "S" ? subject : "";
    apply_data_protection();
    reply(codes::kOk, "DCAU " + mode + ".");
}

// SSCN ON: this server sends the TLS hello on its data connections, as the
// other end of a third-party transfer is a server too.
void Session::cmd_sscn(const std::string &argument) {
    const std::string setting = command_text_upper(argument);
    if (setting == "ON" || setting == "OFF") {
        sscn_client_ = setting == "ON";
        apply_data_protection();
    } else if (!setting.empty()) {
        reply(codes::kParameterSyntaxError, "Syntax: SSCN ON|OFF.");
        return;
    }
    reply(codes::kOk, sscn_client_ ? "SSCN:CLIENT METHOD" : "SSCN:SERVER METHOD");
}

}  // namespace tarvex::server
