/*
 * Turns one transfer-parameter command into a reply and, when the command is taken, a new
 * TransferParameters value, without changing the current one. transfer_parameters_command finds
 * the verb in a table and calls its parser with a copy of the current value. The parser edits that
 * copy and returns it with the reply code and text, or refuses with no value. Nothing is returned
 * when the verb, or the OPTS or SITE subcommand, is none of these, so the caller can try its other
 * handlers. When a transfer starts, take_upload and take_download use up the one-transfer fields.
 */
#include "transfer_parameters.h"

#include <algorithm>

#include "command_text.h"
#include "listing.h"
#include "mode_e.h"
#include "paths.h"
#include "reply_codes.h"
#include "site_commands.h"

namespace tarvex::server {

namespace codes = reply_codes;

namespace {

// Storage keeps modification times as seconds after the epoch, 0 meaning none.
constexpr time_t kEarliestModificationTime = 1;
// The largest SBUF taken; the system caps buffers lower still.
constexpr tarvex_off_t kMaxBufferSize = 1LL << 30;

using Reply = std::optional<ParameterReply>;

// A reply with no new value: the session keeps its current parameters unchanged.
Reply refuse(int code, std::string text) {
    return ParameterReply{code, std::move(text), std::nullopt};
}

// The edited copy travels in the reply as the value the session is to apply.
Reply take(TransferParameters next, int code, std::string text) {
    return ParameterReply{code, std::move(text), std::move(next)};
}

// TYPE and STRU take one of a few fixed values: each accepted value and its reply.
struct FixedValue {
    const char *verb;
    // Compared against the whole upper-cased argument as one string, so extra spaces inside "L 8"
    // do not match.
    const char *value;  // upper case, as compared
    const char *reply;
    // Empty for STRU, so value_or below leaves next.binary as it was.
    std::optional<bool> binary;  // what TYPE sets
};

const FixedValue kFixedValues[] = {
    {"TYPE", "I", "Type set to I.", true},    {"TYPE", "L 8", "Type set to I.", true},
    {"TYPE", "A", "Type set to A.", false},   {"TYPE", "A N", "Type set to A.", false},
    {"STRU", "F", "Structure set to F.", {}},
};

struct FixedRefusal {
    const char *verb;
    const char *text;
};

const FixedRefusal kFixedRefusals[] = {
    {"TYPE", "Only TYPE A and I are supported."},
    {"STRU", "Only file structure (STRU F) is supported."},
};

Reply fixed_value(TransferParameters next, const std::string &verb, const std::string &argument) {
    const std::string value = command_text_upper(argument);
    for (const FixedValue &fixed : kFixedValues) {
        if (verb == fixed.verb && value == fixed.value) {
            next.binary = fixed.binary.value_or(next.binary);
            return take(std::move(next), codes::kOk, fixed.reply);
        }
    }
    for (const FixedRefusal &refusal : kFixedRefusals) {
        if (verb == refusal.verb) {
            return refuse(codes::kParameterNotImplemented, refusal.text);
        }
    }
    return std::nullopt;
}

Reply type(TransferParameters next, const std::string &argument, const TransferContext &) {
    return fixed_value(std::move(next), "TYPE", argument);
}

Reply stru(TransferParameters next, const std::string &argument, const TransferContext &) {
    return fixed_value(std::move(next), "STRU", argument);
}

// "E" sets blocks and "S" clears it. The reply echoes the upper-cased value, so "mode e" answers
// "Mode set to E."
Reply mode(TransferParameters next, const std::string &argument, const TransferContext &) {
    const std::string value = command_text_upper(argument);
    if (value != "S" && value != "E") {
        return refuse(codes::kParameterNotImplemented,
                      "Only stream mode (MODE S) and extended block mode (MODE E) are supported.");
    }
    next.blocks = value == "E";
    return take(std::move(next), codes::kOk, "Mode set to " + value + ".");
}

// Only the first word is read, so "ALLO 100 R 10" records 100. A size equal to max_upload_size is
// still taken; only a larger one is refused.
Reply allo(TransferParameters next, const std::string &argument, const TransferContext &context) {
    tarvex_off_t size = 0;
    if (!command_text_parse_offset(command_text_first_word(argument), size)) {
        return refuse(codes::kParameterSyntaxError, "ALLO needs a size in bytes.");
    }
    if (size > context.max_upload_size) {
        return refuse(codes::kExceededStorage, "ALLO " + std::to_string(size) + " exceeds the maximum upload size of " +
                                                   std::to_string(context.max_upload_size) + " bytes.");
    }
    next.allocation = size;
    return take(std::move(next), codes::kOk, "ALLO " + std::to_string(size) + " bytes.");
}

// A zero offset is taken even when restart is not offered. The reply is the pending code because
// the offset waits for the STOR or RETR that uses it.
Reply rest(TransferParameters next, const std::string &argument, const TransferContext &context) {
    tarvex_off_t offset = 0;
    if (!command_text_parse_offset(argument, offset)) {
        return refuse(codes::kParameterSyntaxError, "REST needs a byte offset.");
    }
    if (offset != 0 && !context.restart_offered) {
        return refuse(codes::kParameterNotImplemented,
                      "Non-zero offsets are not supported: transfers start at byte 0.");
    }
    next.restart = offset;
    return take(std::move(next), codes::kPendingFurtherInformation,
                "Restarting at " + std::to_string(offset) + ". Send STOR or RETR.");
}

// Whether a stored file of the path may be dated is the session's to check:
// the value only records the time for the path's next upload.
Reply mfmt(TransferParameters next, const std::string &argument, const TransferContext &context) {
    const std::string stamp = command_text_first_word(argument);
    time_t when = 0;
    // The argument must hold more than the stamp and one separator, so a stamp followed by nothing
    // is refused. The path is everything after that separator, spaces included.
    if (argument.size() <= stamp.size() + 1 || !listing_parse_time(stamp, when)) {
        return refuse(codes::kParameterSyntaxError, "MFMT needs a time (YYYYMMDDHHMMSS) and a path.");
    }
    // Times before the earliest storable one are refused, epoch zero and negative times alike.
    if (when < kEarliestModificationTime) {
        return refuse(codes::kParameterSyntaxError, "MFMT takes times from 19700101000001 (UTC) on.");
    }
    // Normalised against cwd so that take_upload can compare it with the path of the upload.
    std::string path = paths_normalise(context.cwd, argument.substr(stamp.size() + 1));
    std::string text = "Modify=" + listing_time(when) + "; " + path;
    next.modification = std::make_pair(std::move(path), when);
    return take(std::move(next), codes::kFileStatus, std::move(text));
}

// Serves both SBUF and SITE BUFSIZE. For SITE with a word count other than two, site() passes "",
// which fails to parse and gets the syntax reply. The cap of 1<<30 keeps the int cast from
// overflowing, and 0 is taken.
Reply buffer_size(TransferParameters next, const std::string &argument, const TransferContext &) {
    tarvex_off_t bytes = 0;
    if (!command_text_parse_offset(argument, bytes) || bytes > kMaxBufferSize) {
        return refuse(codes::kParameterSyntaxError,
                      "SBUF needs a buffer size in bytes, at most " + std::to_string(kMaxBufferSize) + ".");
    }
    next.buffer_size = static_cast<int>(bytes);
    return take(std::move(next), codes::kOk, "SBUF " + std::to_string(bytes) + ".");
}

// words[0] is MARKERS itself, so exactly one value must follow. Zero is taken and switches markers
// off.
Reply markers(TransferParameters next, const std::vector<std::string> &words) {
    tarvex_off_t seconds = 0;
    if (words.size() != 2 || !command_text_parse_offset(words[1], seconds) || seconds > kModeEMaxMarkerInterval) {
        return refuse(codes::kParameterSyntaxError,
                      "Syntax: SITE MARKERS <seconds between performance markers, 0: none>.");
    }
    next.marker_interval = static_cast<int>(seconds);
    return take(std::move(next), codes::kOk, "Performance markers every " + std::to_string(seconds) + " seconds.");
}

// Any other SITE subcommand returns nothing and is left to the session's other SITE handlers.
Reply site(TransferParameters next, const std::string &argument, const TransferContext &context) {
    const std::vector<std::string> words = site_commands_words(argument);
    const std::string name = words.empty() ? "" : command_text_upper(words[0]);
    if (name == "BUFSIZE") {
        return buffer_size(std::move(next), words.size() == 2 ? words[1] : "", context);
    }
    if (name == "MARKERS") {
        return markers(std::move(next), words);
    }
    return std::nullopt;
}

// The option name is compared upper-cased. The value is what follows it and one separator.
// Parallelism is capped at max_data_connections: asking for 8 with a maximum of 4 records 4, and
// the reply shows 4. Options left out of the value keep their current settings.
Reply opts_retr(TransferParameters next, const std::string &argument, const TransferContext &context) {
    const std::string option = command_text_upper(command_text_first_word(argument));
    if (option != "RETR") {
        return std::nullopt;
    }
    const std::string value = argument.size() > option.size() ? argument.substr(option.size() + 1) : "";
    std::optional<ModeERetrOptions> options = mode_e_parse_retr_options(value);
    if (!options) {
        return refuse(codes::kParameterSyntaxError,
                      "Syntax: OPTS RETR Parallelism=<start>,<min>,<max>; and/or Markers=<seconds>;");
    }
    std::string taken;
    if (options->parallelism) {
        next.parallelism = std::min(*options->parallelism, context.max_data_connections);
        taken += "Parallelism=" + std::to_string(next.parallelism) + ";";
    }
    if (options->marker_interval) {
        next.marker_interval = *options->marker_interval;
        taken += "Markers=" + std::to_string(next.marker_interval) + ";";
    }
    return take(std::move(next), codes::kOk, "OPTS RETR " + taken);
}

// Once the control connection is protected, any argument is taken. Setting pbsz is what lets a
// later PROT P through.
Reply pbsz(TransferParameters next, const std::string &argument, const TransferContext &context) {
    if (!context.control_protected) {
        return refuse(codes::kBadSequence, "PBSZ needs AUTH TLS first.");
    }
    next.pbsz = true;
    // TLS frames the data itself: the only buffer size is 0 (RFC 4217).
    return take(std::move(next), codes::kOk, argument == "0" ? "PBSZ=0" : "PBSZ=0 (TLS needs no other)");
}

// PROT C is refused while DCAU A or S is set, because dcau() only sets those with PROT P. PROT P
// needs TLS offered, a protected control connection and PBSZ, in that order of checks. S, E and P
// get the protection-level code when they cannot be taken; unknown letters get the not-implemented
// code.
Reply prot(TransferParameters next, const std::string &argument, const TransferContext &context) {
    const std::string level = command_text_upper(argument);
    if (level == "C") {
        if (next.authentication != DataAuthentication::None) {
            return refuse(codes::kBadSequence, "DCAU A and S need PROT P; send DCAU N first.");
        }
        next.protect_data = false;
        return take(std::move(next), codes::kOk, "Protection level set to C.");
    }
    if (level != "P" || !context.tls_offered) {
        return refuse(level == "S" || level == "E" || level == "P" ? codes::kProtectionLevelNotSupported
                                                                   : codes::kParameterNotImplemented,
                      context.tls_offered ? "Only PROT C and P are supported." : "Only PROT C is supported.");
    }
    if (!context.control_protected || !next.pbsz) {
        return refuse(codes::kBadSequence,
                      context.control_protected ? "Send PBSZ 0 first." : "PROT P needs AUTH TLS first.");
    }
    next.protect_data = true;
    return take(std::move(next), codes::kOk, "Protection level set to P.");
}

// DCAU A authenticates a data connection as the logged-in user's; DCAU S
// names the subject the peer (another server, in a third-party transfer)
// must show.
Reply dcau(TransferParameters next, const std::string &argument, const TransferContext &context) {
    const std::string mode = command_text_upper(command_text_first_word(argument));
    // The subject starts at the third character, so "S /O=x/CN=y" gives "/O=x/CN=y". This assumes
    // a one-letter mode followed by one space.
    const std::string subject = argument.size() > 2 ? argument.substr(2) : "";
    if (mode == "N") {
        next.authentication = DataAuthentication::None;
        return take(std::move(next), codes::kOk, "DCAU N.");
    }
    if ((mode != "A" && mode != "S") || (mode == "S" && subject.empty())) {
        return refuse(codes::kParameterNotImplemented, "Only DCAU N, A and S <subject> are supported.");
    }
    // This check, together with prot()'s check on C, keeps authentication at None whenever
    // protect_data is false.
    if (!next.protect_data) {
        return refuse(codes::kParameterNotImplemented, "DCAU " + mode + " needs TLS data connections (PROT P).");
    }
    if (mode == "S" && !context.ca_configured) {
        return refuse(codes::kParameterNotImplemented,
                      "DCAU S needs a CA file (--tls-ca) to check certificates against.");
    }
    next.authentication = mode == "A" ? DataAuthentication::Self : DataAuthentication::Subject;
    // The subject is cleared for A, so that two A settings compare equal in same_protection.
    next.subject = mode == "S" ? subject : "";
    return take(std::move(next), codes::kOk, "DCAU " + mode + ".");
}

// SSCN ON: this server sends the TLS hello on its data connections, as the
// other end of a third-party transfer is a server too.
Reply sscn(TransferParameters next, const std::string &argument, const TransferContext &) {
    // An empty argument changes nothing and reports the current method.
    const std::string setting = command_text_upper(argument);
    if (setting == "ON" || setting == "OFF") {
        next.tls_client = setting == "ON";
    } else if (!setting.empty()) {
        return refuse(codes::kParameterSyntaxError, "Syntax: SSCN ON|OFF.");
    }
    const bool client = next.tls_client;
    return take(std::move(next), codes::kOk, client ? "SSCN:CLIENT METHOD" : "SSCN:SERVER METHOD");
}

struct Command {
    const char *verb;
    Reply (*parse)(TransferParameters next, const std::string &argument, const TransferContext &context);
};

// Verbs are matched exactly, so the caller must pass them upper case.
const Command kCommands[] = {
    {"TYPE", type}, {"STRU", stru},        {"MODE", mode}, {"ALLO", allo},      {"REST", rest},
    {"MFMT", mfmt}, {"SBUF", buffer_size}, {"SITE", site}, {"OPTS", opts_retr}, {"PBSZ", pbsz},
    {"PROT", prot}, {"DCAU", dcau},        {"SSCN", sscn},
};

}  // namespace

// Compares only what decides a data connection's TLS. pbsz is left out.
bool TransferParameters::same_protection(const TransferParameters &other) const {
    return protect_data == other.protect_data && authentication == other.authentication && subject == other.subject &&
           tls_client == other.tls_client;
}

// std::exchange hands over ALLO and REST and resets them, so they apply to this one upload. MFMT
// is dropped even when it names another path, so an upload clears any pending MFMT.
UploadParameters TransferParameters::take_upload(const std::string &path) {
    UploadParameters upload{std::exchange(allocation, std::nullopt), std::exchange(restart, 0), -1};
    if (modification && modification->first == path) {
        upload.modification_time = modification->second;
    }
    modification.reset();
    return upload;
}

// Unlike take_upload, this keeps a pending MFMT for the upload of its path.
tarvex_off_t TransferParameters::take_download() {
    allocation.reset();
    return std::exchange(restart, 0);
}

std::optional<ParameterReply> transfer_parameters_command(const TransferParameters &current, const std::string &verb,
                                                          const std::string &argument, const TransferContext &context) {
    // parse takes TransferParameters by value, so it works on a copy and `current` is never
    // modified.
    for (const Command &command : kCommands) {
        if (verb == command.verb) {
            return command.parse(current, argument, context);
        }
    }
    return std::nullopt;
}

}  // namespace tarvex::server
