// The transfer parameters' commands: parsed into a new value
// (transfer_parameters.h), which the data channel then follows.
#include "session.h"

#include <utility>

#include "reply_codes.h"

namespace tarvex::server {

namespace codes = reply_codes;

TransferContext Session::transfer_context() const {
    TransferContext context;
    context.cwd = cwd_;
    context.max_upload_size = config_.max_upload_size;
    context.max_data_connections = config_.max_data_connections;
    context.restart_offered = restart_offered();
    context.tls_offered = config_.tls != Config::Tls::Off;
    context.control_protected = control_.is_protected();
    context.ca_configured = !config_.tls_ca.empty();
    return context;
}

bool Session::set_parameter(const std::string &verb, const std::string &argument) {
    std::optional<ParameterReply> answer = transfer_parameters_command(parameters_, verb, argument, transfer_context());
    if (!answer) {
        return false;
    }
    if (answer->next) {
        change_parameters(std::move(*answer->next));
    }
    reply(answer->code, answer->text);
    return true;
}

void Session::change_parameters(TransferParameters next) {
    const TransferParameters previous = std::exchange(parameters_, std::move(next));
    if (previous.blocks != parameters_.blocks) {
        data_.close();  // a data connection serves one mode
    }
    if (previous.buffer_size != parameters_.buffer_size) {
        data_.set_buffer_size(parameters_.buffer_size);
    }
    if (!previous.same_protection(parameters_)) {
        apply_data_protection();
    }
}

// The time is handed to the next upload of the path: a file stored already
// keeps the time it was stored with, so it is refused rather than pretended.
void Session::cmd_mfmt(const std::string &argument) {
    std::optional<ParameterReply> answer =
        transfer_parameters_command(parameters_, "MFMT", argument, transfer_context());
    if (answer->next) {
        const std::string &path = answer->next->modification->first;
        // An announced size says an upload comes next, one that may replace the
        // stored file; without it, a stored path is one the client just sent.
        ListingEntry entry;
        if (!parameters_.allocation && !stat_one(path, entry)) {
            reply(codes::kFileUnavailable, path +
                                               " is stored already: its modification time can only be given "
                                               "before the upload.");
            return;
        }
        change_parameters(std::move(*answer->next));
    }
    reply(answer->code, answer->text);
}

}  // namespace tarvex::server
