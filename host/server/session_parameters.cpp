// Settings for the transfers that follow: TYPE, MODE, STRU, and for the next
// one only: ALLO, REST, MFMT. (DCAU, PROT and PBSZ are with AUTH TLS.)
#include "session.h"

#include <optional>

#include "command_text.h"
#include "reply_codes.h"

namespace tarvex::server {

namespace codes = reply_codes;

namespace {

// Storage keeps modification times as seconds after the epoch, 0 meaning none.
constexpr time_t kEarliestModificationTime = 1;

// Commands that take one of a few fixed values: each accepted value and its reply.
struct FixedValue {
    const char *verb;
    const char *value;  // upper case, as compared
    const char *reply;
    std::optional<bool> binary;  // what TYPE sets
};

const FixedValue kFixedValues[] = {
    {"TYPE", "I", "Type set to I.", true},  {"TYPE", "L 8", "Type set to I.", true},
    {"TYPE", "A", "Type set to A.", false}, {"TYPE", "A N", "Type set to A.", false},
    {"MODE", "S", "Mode set to S.", {}},    {"STRU", "F", "Structure set to F.", {}},
};

struct FixedRefusal {
    const char *verb;
    int code;
    const char *text;
};

const FixedRefusal kFixedRefusals[] = {
    {"TYPE", codes::kParameterNotImplemented, "Only TYPE A and I are supported."},
    {"MODE", codes::kParameterNotImplemented,
     "Only stream mode (MODE S) and extended block mode (MODE E) are supported."},
    {"STRU", codes::kParameterNotImplemented, "Only file structure (STRU F) is supported."},
};

}  // namespace

void Session::set_fixed_value(const std::string &verb, const std::string &argument) {
    const std::string value = command_text_upper(argument);
    for (const FixedValue &fixed : kFixedValues) {
        if (verb == fixed.verb && value == fixed.value) {
            binary_ = fixed.binary.value_or(binary_);
            reply(codes::kOk, fixed.reply);
            return;
        }
    }
    for (const FixedRefusal &refusal : kFixedRefusals) {
        if (verb == refusal.verb) {
            reply(refusal.code, refusal.text);
            return;
        }
    }
}

void Session::cmd_type(const std::string &argument) {
    set_fixed_value("TYPE", argument);
}

void Session::cmd_mode(const std::string &argument) {
    const bool blocks = command_text_upper(argument) == "E";
    if (blocks) {
        reply(codes::kOk, "Mode set to E.");
    } else {
        set_fixed_value("MODE", argument);
        if (writer_.last_code() != codes::kOk) {
            return;
        }
    }
    if (blocks != mode_e_) {
        data_.close();  // a data connection serves one mode
    }
    mode_e_ = blocks;
}

void Session::cmd_stru(const std::string &argument) {
    set_fixed_value("STRU", argument);
}

void Session::cmd_allo(const std::string &argument) {
    tarvex_off_t size = 0;
    if (!command_text_parse_offset(command_text_first_word(argument), size)) {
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
    if (!command_text_parse_offset(argument, offset)) {
        reply(codes::kParameterSyntaxError, "REST needs a byte offset.");
        return;
    }
    if (offset != 0 && !restart_offered()) {
        reply(codes::kParameterNotImplemented, "Non-zero offsets are not supported: transfers start at byte 0.");
        return;
    }
    rest_ = offset;
    reply(codes::kPendingFurtherInformation, "Restarting at " + std::to_string(offset) + ". Send STOR or RETR.");
}

// The time is handed to the next upload of the path: a file stored already
// keeps the time it was stored with, so it is refused rather than pretended.
void Session::cmd_mfmt(const std::string &argument) {
    std::string stamp = command_text_first_word(argument);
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
    // An announced size says an upload comes next, one that may replace the
    // stored file; without it, a stored path is one the client just sent.
    ListingEntry entry;
    if (!allo_ && !stat_one(path, entry)) {
        reply(codes::kFileUnavailable, path +
                                           " is stored already: its modification time can only be given "
                                           "before the upload.");
        return;
    }
    mfmt_ = std::make_pair(path, when);
    reply(codes::kFileStatus, "Modify=" + listing_time(when) + "; " + path);
}

}  // namespace tarvex::server
