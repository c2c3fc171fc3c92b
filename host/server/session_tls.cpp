// AUTH TLS and CCC: the encrypted control connection (RFC 4217), and the
// protection of data connections that PBSZ, PROT, DCAU and SSCN set.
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

void Session::apply_data_protection() {
    if (!parameters_.protect_data) {
        data_.set_tls(nullptr, {});
        return;
    }
    TlsExpect expect;
    // A TLS client has no session of this server's to resume.
    expect.resumption =
        config_.tls_data_resumption && !parameters_.tls_client ? TlsResumption::Required : TlsResumption::Any;
    expect.client = parameters_.tls_client;
    if (parameters_.authentication == DataAuthentication::Subject) {
        expect.subject = parameters_.subject;
    } else if (parameters_.authentication == DataAuthentication::Self && certificate_login_) {
        expect.subject = control_.peer().subject;
    }
    data_.set_tls(tls_.get(), expect);
}

}  // namespace tarvex::server
