// The data-connection commands: PASV, EPSV, PORT, EPRT, and opening the
// connection for a transfer or a listing.
#include "session.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "command_text.h"
#include "reply_codes.h"

namespace tarvex::server {

namespace codes = reply_codes;

// Answers the client itself when EPSV ALL was accepted, so a caller that gets true only returns;
// PASV and SPAS reach this check through listen_ipv4().
bool Session::refused_after_epsv_all() {
    if (epsv_all_) {
        reply(codes::kBadSequence, "Only EPSV is allowed after EPSV ALL.");
    }
    return epsv_all_;
}

// An empty address means listen_ipv4() has already answered with the refusal or the failure.
void Session::cmd_pasv(const std::string &) {
    std::string address = listen_ipv4();
    if (!address.empty()) {
        reply(codes::kEnteringPassive, "Entering Passive Mode (" + address + ").");
    }
}

// One line per stripe; this server is one stripe.
void Session::cmd_spas(const std::string &) {
    std::string address = listen_ipv4();
    if (!address.empty()) {
        reply_lines(codes::kEnteringExtendedPassive, {"Entering Striped Passive Mode", address, "End"});
    }
}

std::string Session::listen_ipv4() {
    if (refused_after_epsv_all()) {
        return "";
    }
    // The advertised host is the configured passive address, or else the control connection's
    // local address as data_channel_host() renders it; it must read as dotted IPv4, so an IPv6
    // local address with no configured address is refused and the client is pointed to EPSV.
    std::string host = config_.passive_address.empty() ? data_channel_host(local_) : config_.passive_address;
    sockaddr_in advertised{};
    if (inet_pton(AF_INET, host.c_str(), &advertised.sin_addr) != 1) {
        reply(codes::kNetworkProtocolNotSupported, "PASV and SPAS work over IPv4 only; use EPSV.");
        return "";
    }
    std::string error;
    // A negative port means no listener; `error` then holds the text that goes out with the
    // cannot-open-data code.
    int port = data_.listen_passive(error);
    if (port < 0) {
        reply(codes::kCannotOpenData, error);
        return "";
    }
    for (char &c : host) {
        c = c == '.' ? ',' : c;
    }
    return host + "," + std::to_string(port >> 8) + "," + std::to_string(port & 0xff);
}

void Session::cmd_epsv(const std::string &argument) {
    // ALL only sets the flag, with no listener opened; from then on PASV, SPAS, PORT and EPRT are
    // refused.
    if (command_text_upper(argument) == "ALL") {
        epsv_all_ = true;
        reply(codes::kOk, "EPSV ALL accepted.");
        return;
    }
    // Family 2 only when the local socket is IPv6 and its rendered host holds a colon; an IPv6
    // socket whose host renders without one is family 1. An empty argument takes either, and
    // naming the other family is answered with the one this server offers.
    const int family = local_.ss_family == AF_INET6 && data_channel_host(local_).find(':') != std::string::npos ? 2 : 1;
    if (!argument.empty() && argument != std::to_string(family)) {
        reply(codes::kNetworkProtocolNotSupported,
              "Network protocol not supported, use (" + std::to_string(family) + ").");
        return;
    }
    std::string error;
    int port = data_.listen_passive(error);
    if (port < 0) {
        reply(codes::kCannotOpenData, error);
        return;
    }
    // Only the port is sent, in the |||port| form; the client reaches it at the control
    // connection's host.
    reply(codes::kEnteringExtendedPassive, "Entering Extended Passive Mode (|||" + std::to_string(port) + "|).");
}

void Session::cmd_port(const std::string &argument) {
    if (refused_after_epsv_all()) {
        return;
    }
    sockaddr_storage target{};
    // Every parse result other than Ok gets the syntax error here; unlike EPRT, there is no
    // separate answer for an unsupported protocol.
    if (data_channel_parse_port(argument, target) != TargetParse::Ok) {
        reply(codes::kParameterSyntaxError, "Syntax error in PORT parameters.");
        return;
    }
    std::string refusal;
    // The channel may refuse the target with a reason, which becomes the reply text.
    if (!data_.set_active(target, refusal)) {
        reply(codes::kParameterNotImplemented, refusal + ".");
        return;
    }
    reply(codes::kOk, "PORT command successful.");
}

void Session::cmd_spor(const std::string &argument) {
    // A stripe is one address word, so SPOR with more or fewer words is refused; one word goes
    // through cmd_port(), including its EPSV ALL check.
    if (site_commands_words(argument).size() != 1) {
        reply(codes::kParameterNotImplemented, "One address only: this server is one stripe.");
        return;
    }
    cmd_port(argument);
}

void Session::cmd_eprt(const std::string &argument) {
    if (refused_after_epsv_all()) {
        return;
    }
    sockaddr_storage target{};
    TargetParse parsed = data_channel_parse_eprt(argument, target);
    // This result is tested before the generic failure so that the client learns which families (1
    // and 2) are accepted.
    if (parsed == TargetParse::UnsupportedProtocol) {
        reply(codes::kNetworkProtocolNotSupported, "Network protocol not supported, use (1,2).");
        return;
    }
    if (parsed != TargetParse::Ok) {
        reply(codes::kParameterSyntaxError, "Syntax error in EPRT parameters.");
        return;
    }
    std::string refusal;
    if (!data_.set_active(target, refusal)) {
        reply(codes::kParameterNotImplemented, refusal + ".");
        return;
    }
    reply(codes::kOk, "EPRT command successful.");
}

std::unique_ptr<NetStream> Session::open_data(const std::string &preliminary) {
    // The preliminary reply goes out before the connection is made, so on failure the client sees
    // it followed by the refusal.
    reply(codes::kOpeningData, preliminary);
    std::string error;
    std::unique_ptr<NetStream> stream = data_.open(error);
    // On failure the channel is closed, dropping whatever PASV or PORT had set up, and null is
    // returned with the reply already sent, so the caller must not answer again.
    if (!stream) {
        data_.close();
        reply(codes::kCannotOpenData, error + ".");
    }
    return stream;
}

void Session::close_data() {
    // The transfer's own connection goes first, then everything else the channel holds.
    data_connection_.reset();
    data_.close();
}

}  // namespace tarvex::server
