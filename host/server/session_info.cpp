// Commands about the server and the session: SYST, FEAT, OPTS, NOOP, HELP, STAT, ABOR.
#include "session.h"

#include <algorithm>
#include <sstream>

#include "command_text.h"
#include "reply_codes.h"

namespace tarvex::server {

namespace codes = reply_codes;

// The argument is ignored, so every session gets the same fixed system type.
void Session::cmd_syst(const std::string &) {
    reply(codes::kSystemType, "UNIX Type: L8");
}

// The list goes out as one multi-line reply whose first and last lines frame the features; the
// MLST line is built from facts_, so it changes after OPTS MLST.
void Session::cmd_feat(const std::string &) {
    // MFMT is left out: it only dates the next upload of a path, and clients
    // that see it in FEAT date files after storing them and fail on the refusal.
    std::vector<std::string> lines{"Extensions supported:", "UTF8", "MLST " + listing_facts_feature(facts_), "SIZE",
                                   "MDTM"};
    // REST STREAM is listed only when restart_offered() holds, the same test that
    // transfer_context() passes on to the parameter commands.
    if (restart_offered()) {
        lines.emplace_back("REST STREAM");
    }
    // These features are listed whatever the configuration.
    for (const char *feature : {"EPSV", "EPRT", "TVFS", "CKSM MD5", "ALLO", "PARALLEL", "SBUF", "SPAS", "SPOR"}) {
        lines.emplace_back(feature);
    }
    // DCAU A needs TLS data connections, so without TLS there is nothing to offer.
    if (config_.tls != Config::Tls::Off) {
        for (const char *feature : {"AUTH TLS", "PBSZ", "PROT", "DCAU", "SSCN"}) {
            lines.emplace_back(feature);
        }
    }
    lines.emplace_back("End");
    reply_lines(codes::kSystemStatus, lines);
}

// The option is the first word, upper-cased; the value is everything after it and the one
// separating character.
void Session::cmd_opts(const std::string &argument) {
    std::string option = command_text_upper(command_text_first_word(argument));
    // For "MLST type;size;" the option "MLST" has four characters, so the value is substr(5),
    // "type;size;"; a bare "UTF8" leaves the value empty.
    std::string value = argument.size() > option.size() ? argument.substr(option.size() + 1) : "";
    // UTF8 is accepted only with ON or OFF, and the reply merely echoes it: no session state
    // changes here.
    if (option == "UTF8" && (command_text_upper(value) == "ON" || command_text_upper(value) == "OFF")) {
        reply(codes::kOk, "UTF8 " + command_text_upper(value) + ".");
    } else if (option == "MLST") {
        // The parsed set replaces facts_ entirely, so facts left out of the value are no longer
        // selected.
        facts_ = listing_parse_facts(value);
        std::string chosen = listing_facts_feature(facts_);
        std::string selected;
        std::istringstream in(chosen);
        // The feature string marks selected facts with a trailing '*'; only those are kept, with
        // the star removed, so "type*;size;modify*;" gives "type;modify;".
        for (std::string fact; std::getline(in, fact, ';');) {
            if (!fact.empty() && fact.back() == '*') {
                selected += fact.substr(0, fact.size() - 1) + ";";
            }
        }
        reply(codes::kOk, "MLST OPTS " + selected);
    } else if (set_parameter("OPTS", argument)) {
        return;
    } else {
        reply(codes::kParameterSyntaxError, "Option not understood.");
    }
}

void Session::cmd_noop(const std::string &) {
    reply(codes::kOk, "NOOP command successful.");
}

void Session::cmd_help(const std::string &argument) {
    if (command_text_upper(argument) == "SITE") {
        cmd_site("HELP");
        return;
    }
    std::vector<std::string> lines{"The following commands are recognized:"};
    std::string row;
    // Names are joined with spaces, and a row is pushed once it passes 60 characters, so a row can
    // exceed 60 by up to one name.
    for (const CommandEntry &command : command_table()) {
        row += std::string(command.name) + " ";
        if (row.size() > 60) {
            lines.push_back(row);
            row.clear();
        }
    }
    // The last, shorter row would otherwise be lost.
    if (!row.empty()) {
        lines.push_back(row);
    }
    lines.push_back("Help OK.");
    reply_lines(codes::kHelp, lines);
}

void Session::cmd_stat(const std::string &argument) {
    // With no argument STAT reports the session itself, and this works before login.
    if (argument.empty()) {
        reply_lines(codes::kSystemStatus,
                    {"Tarvex GridFTP server status:", "Connected from " + data_channel_host(peer_),
                     logged_in_ ? "Logged in as " + user_ : "Not logged in",
                     std::string("TYPE: ") + (parameters_.binary ? "BINARY" : "ASCII") +
                         ", MODE: " + (parameters_.blocks ? "Extended Block" : "Stream") + ", STRU: File",
                     "End of status."});
        return;
    }
    if (!logged_in_) {
        reply(codes::kNotLoggedIn, "Please log in with USER and PASS.");
        return;
    }
    std::vector<std::string> lines{"Status of " + path_of(argument) + ":"};
    // The time is taken once, so every listed line is formatted against the same moment.
    time_t now = time(nullptr);
    std::optional<Failure> failure = stat(path_of(argument), false, [&](std::vector<ListingEntry> &entries) {
        for (const ListingEntry &entry : entries) {
            lines.push_back(listing_list_line(entry, now));
        }
    });
    // On failure the header line already gathered is dropped and only the failure reply is sent.
    if (failure) {
        reply_failure(*failure, ErrorContext::FileCommand);
        return;
    }
    lines.push_back("End of status.");
    reply_lines(codes::kFileStatus, lines);
}

void Session::cmd_abor(const std::string &) {
    // Any open data connection is closed; this handler always answers that there was no transfer.
    close_data();
    reply(codes::kNoTransferToAbort, "No transfer to abort.");
}

}  // namespace tarvex::server
