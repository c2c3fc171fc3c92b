// The FTP control connection: command lines as the line reader cuts them, and
// the arguments the server parses (PORT/EPRT targets, MFMT times, OPTS MLST
// facts, paths against a working directory, SITE words, ABOR spotting, the
// transfer parameters' commands one after another).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "command_text.h"
#include "command_watch.h"
#include "control_connection.h"
#include "data_channel.h"
#include "line_reader.h"
#include "listing.h"
#include "paths.h"
#include "site_commands.h"
#include "transfer_parameters.h"

using namespace tarvex::server;

namespace {

// More than the socket buffer would block the writer: the reader runs on the same thread.
constexpr size_t kMaxInput = 64 * 1024;

// Absolute, without empty, "." or ".." components, and no trailing "/" but the root's.
bool normalised(const std::string &path) {
    if (path == "/") {
        return true;
    }
    if (path.empty() || path[0] != '/' || path.back() == '/') {
        return false;
    }
    for (size_t start = 1; start <= path.size();) {
        size_t end = std::min(path.find('/', start), path.size());
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// A command taken gives a new value within the bounds; a refused one none.
void set_parameter(TransferParameters &parameters, const std::string &verb, const std::string &argument) {
    TransferContext context;
    context.cwd = "/dir";
    context.max_upload_size = 1000;
    context.max_data_connections = 4;
    context.tls_offered = true;
    context.control_protected = true;
    const std::optional<ParameterReply> answer = transfer_parameters_command(parameters, verb, argument, context);
    if (!answer) {
        return;
    }
    if (answer->next.has_value() != (answer->code < 400) || answer->text.empty()) {
        __builtin_trap();
    }
    if (answer->next) {
        parameters = *answer->next;
    }
    if (parameters.parallelism < 1 || parameters.parallelism > context.max_data_connections ||
        parameters.marker_interval < 0 || parameters.buffer_size < 0 || parameters.allocation.value_or(0) < 0 ||
        parameters.allocation.value_or(0) > context.max_upload_size || parameters.restart != 0 ||
        (parameters.modification && !normalised(parameters.modification->first))) {
        __builtin_trap();
    }
}

void parse_arguments(const std::string &line, TransferParameters &parameters) {
    const size_t blank = line.find(' ');
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    set_parameter(parameters, command_text_upper(line.substr(0, blank)), argument);
    sockaddr_storage target{};
    data_channel_parse_port(argument, target);
    data_channel_parse_eprt(argument, target);
    time_t when = 0;
    if (listing_parse_time(argument.substr(0, argument.find(' ')), when)) {
        listing_time(when);
    }
    listing_facts_feature(listing_parse_facts(argument));
    const std::string cwd = paths_normalise("/", argument.substr(0, argument.find(' ')));
    if (!normalised(paths_normalise(cwd, argument))) {
        __builtin_trap();
    }
    site_commands_words(line);
    command_watch_has_abor(line.data(), line.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return 0;
    }
    int buffer = static_cast<int>(2 * kMaxInput);
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    ssize_t written = write(ends[1], data, size);
    close(ends[1]);
    if (written == static_cast<ssize_t>(size)) {
        ControlConnection control(ends[0], 5);  // borrows the socket: closed below
        LineReader reader(control);
        std::string line;
        TransferParameters parameters;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            LineReader::Status status = reader.read_line(line, deadline);
            if (status == LineReader::Status::Closed || status == LineReader::Status::TimedOut) {
                break;
            }
            if (status == LineReader::Status::Line) {
                if (line.size() > LineReader::kMaxLine) {
                    __builtin_trap();  // past the cap
                }
                parse_arguments(line, parameters);
            }
        }
    }
    close(ends[0]);
    return 0;
}
