/*
 * Turns each plug-in answer into a BackendEvent, queued under one mutex, and signals an eventfd,
 * so the session thread can poll the descriptor, clear it and take events until the final one;
 * answers after the final one are logged and dropped. Reads and writes that the plug-in registers
 * are counted in pending_ and posted to a CallbackRunner. Each task moves one block through the
 * DataStream and then calls the plug-in back, so wait_callbacks() and the destructor's drain keep
 * the object alive until every callback has returned. backend_take copies a plug-in error into a
 * Failure and destroys it, and abort() makes later blocks fail and releases a paced stat batch.
 */
#include "backend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <cstring>

#include "reply_writer.h"

namespace tarvex::server {

namespace {

// The error carries no module and is attributed to "backend"; the message goes through "%s", so a
// percent sign in a client's path is printed as it is.
tarvex_result_t backend_error(int type, const char *function, const std::string &message) {
    return tarvex_error_put(
        tarvex_error_construct_error(nullptr, nullptr, type, "backend", function, __LINE__, "%s", message.c_str()));
}

// Made without C++ allocations, so that it can report their failure.
tarvex_result_t out_of_resources(const char *function) {
    // The message is formatted only from the function name, with no std::string involved.
    return tarvex_error_put(tarvex_i_gfs_error_system(nullptr, ENOMEM, "System error in %s", function));
}

using FriendlyText = std::unique_ptr<char, decltype(&free)>;

// The text is released with free when the holder goes; a null error gives an empty holder.
FriendlyText friendly_text(tarvex_object_t *error) {
    return FriendlyText(error ? tarvex_error_print_friendly(error) : nullptr, &free);
}

}  // namespace

std::vector<std::string> backend_error_lines(tarvex_object_t *error) {
    // The runtime's text joins one line per error of the chain with "\n". A
    // line may itself hold a line break taken from a client's path or an
    // appliance's message, so each error's line is cut out of the whole by
    // the length of its causes' text, never split at line breaks.
    std::vector<std::string> lines;
    for (tarvex_object_t *link = error; link; link = tarvex_error_get_cause(link)) {
        FriendlyText whole = friendly_text(link);
        // A link without friendly text ends the list, and the causes behind it are not visited.
        if (!whole) {
            break;
        }
        std::string line = whole.get();
        if (FriendlyText rest = friendly_text(tarvex_error_get_cause(link))) {
            // The +1 counts the "\n" that joins this error's line to its causes' text. Example:
            // whole "open failed\nno such file" (24 chars), rest "no such file" (12), so
            // rest_length is 13 and the line is cut to its first 11 chars, "open failed".
            const size_t rest_length = strlen(rest.get()) + 1;
            // If the causes' text is as long as the whole or longer, the line becomes empty
            // instead of the size wrapping below zero.
            line.resize(line.size() >= rest_length ? line.size() - rest_length : 0);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<Failure> backend_take(tarvex_result_t result, const tarvex_dsi_policy_t *policy) {
    if (result == TARVEX_SUCCESS) {
        return std::nullopt;
    }
    Failure failure;
    tarvex_object_t *error = tarvex_error_get(result);
    // A failed result without an error object keeps an empty Failure, which ends up with the
    // single line "Unknown error".
    if (error) {
        failure.lines = backend_error_lines(error);
        const char *message = tarvex_error_get_message(error);
        failure.message = message ? message : "";
        // Zero counts as not found, so walking from the outermost error inward, the first non-zero
        // FTP code and the first non-zero errno win.
        for (tarvex_object_t *cause = error; cause; cause = tarvex_error_get_cause(cause)) {
            failure.ftp_code = failure.ftp_code ? failure.ftp_code : tarvex_error_get_ftp_response_code(cause);
            failure.system_errno = failure.system_errno ? failure.system_errno : tarvex_error_get_system_errno(cause);
        }
        // Without a policy or a classify function, failure_class stays TARVEX_DSI_FAILURE_UNKNOWN.
        if (policy && policy->classify) {
            failure.failure_class = policy->classify(error);
        }
        // Destroyed only after everything is copied into owned strings, so the Failure outlives
        // the error object.
        tarvex_error_destroy(error);
    }
    // A reply always has at least one line to send.
    if (failure.lines.empty()) {
        failure.lines.push_back(failure.message.empty() ? "Unknown error" : failure.message);
    }
    return failure;
}

// The initializers read settings_, not the moved-from parameter; they may, because settings_ is
// declared first. eventfd may fail and leave -1, which the destructor checks.
Backend::Backend(BackendSettings settings)
    : settings_(std::move(settings)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      arg_words_(settings_.command_words),
      next_read_offset_(settings_.first_offset),
      next_write_offset_(settings_.first_offset),
      runner_(settings_.runner ? *settings_.runner : own_runner_) {
    // The pointers point into arg_words_, which changes nowhere after this loop, so they stay
    // valid for the object's life. The trailing null terminates argv the way main's is.
    for (std::string &word : arg_words_) {
        arg_pointers_.push_back(word.data());
    }
    arg_pointers_.push_back(nullptr);
}

Backend::~Backend() {
    // A borrowed runner outlives this operation: its tasks must be over first.
    runner_.drain();
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
}

// Reading an eventfd returns its counter and resets it to zero; being non-blocking, an empty
// descriptor fails at once instead of waiting, and that failure is ignored.
void Backend::clear_wake() {
    uint64_t count = 0;
    ssize_t ignored = read(wake_fd_, &count, sizeof(count));
    (void)ignored;
}

// Notifying taken_ releases a stat batch that finished_stat is holding back while the queue is
// non-empty.
std::optional<BackendEvent> Backend::next_event() {
    tarvex::MutexLock lock(mutex_);
    if (events_.empty()) {
        return std::nullopt;
    }
    BackendEvent event = std::move(events_.front());
    events_.pop_front();
    taken_.notify_all();
    return event;
}

void Backend::pace_stat_batches(bool on) {
    tarvex::MutexLock lock(mutex_);
    paced_ = on;
}

void Backend::wake_locked() {
    // Under the mutex: once the session has taken the final event it may
    // destroy this operation, wake descriptor and all.
    uint64_t one = 1;
    // Writes add to the eventfd counter, so several events before one read leave a single readable
    // state; the taker must call next_event() until it gives nothing.
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
}

// final_ latches on the first final answer; from then on every push, final or not, is logged and
// dropped, so at most one final event is queued.
void Backend::push(BackendEvent event, bool final) {
    tarvex::MutexLock lock(mutex_);
    if (final_) {
        if (settings_.log) {
            settings_.log("the plug-in answered an operation again after its final answer; ignored");
        }
        return;
    }
    final_ = final;
    events_.push_back(std::move(event));
    wake_locked();
}

// The first reason wins; later calls only wake a paced stat batch again.
void Backend::abort(const std::string &reason) {
    tarvex::MutexLock lock(mutex_);
    if (abort_reason_.empty()) {
        abort_reason_ = reason;
    }
    taken_.notify_all();
}

// callback_done() signals idle_ each time pending_ drops.
void Backend::wait_callbacks() {
    tarvex::MutexUniqueLock lock(mutex_);
    while (pending_ != 0) {
        idle_.wait(lock.native());
    }
}

tarvex_off_t Backend::bytes() const {
    tarvex::MutexLock lock(mutex_);
    return bytes_;
}

bool Backend::stream_failed() const {
    tarvex::MutexLock lock(mutex_);
    return stream_failed_;
}

void Backend::finished_session_start(tarvex_gfs_operation_t, tarvex_result_t result, void *session_arg, const char *,
                                     const char *home_dir) {
    BackendEvent event;
    event.failure = backend_take(result, settings_.policy);
    event.session_arg = session_arg;
    // The username is not used; a missing home directory becomes "/".
    event.home_dir = home_dir ? home_dir : "/";
    push(std::move(event), true);
}

void Backend::finished_transfer(tarvex_gfs_operation_t, tarvex_result_t result) {
    BackendEvent event;
    event.failure = backend_take(result, settings_.policy);
    push(std::move(event), true);
}

void Backend::finished_stat(tarvex_gfs_operation_t, tarvex_result_t result, const tarvex_gfs_stat_t *stats, int count,
                            bool final) {
    BackendEvent event;
    event.kind = final ? BackendEvent::Kind::Final : BackendEvent::Kind::StatBatch;
    event.failure = backend_take(result, settings_.policy);
    // A null array or a count of zero or less gives no entries and no reservation.
    event.entries.reserve(stats && count > 0 ? static_cast<size_t>(count) : 0);
    for (int i = 0; stats && i < count; ++i) {
        event.entries.push_back(listing_copy(stats[i]));
    }
    // The entries are copied before the wait, and a final answer never waits. Example with pacing
    // on: batch 1 is queued, so batch 2 waits here until the session takes batch 1 or the
    // operation is aborted.
    if (!final) {
        tarvex::MutexUniqueLock lock(mutex_);
        // The condition is checked again after every wakeup, spurious ones included.
        while (paced_ && !events_.empty() && abort_reason_.empty()) {
            taken_.wait(lock.native());
        }
    }
    push(std::move(event), final);
}

void Backend::intermediate_command(tarvex_gfs_operation_t, tarvex_result_t result, const char *text) {
    BackendEvent event;
    event.kind = BackendEvent::Kind::Intermediate;
    event.failure = backend_take(result, settings_.policy);
    if (text) {
        event.text = text;
    }
    push(std::move(event), false);
}

void Backend::finished_command(tarvex_gfs_operation_t, tarvex_result_t result, const char *text) {
    BackendEvent event;
    event.failure = backend_take(result, settings_.policy);
    if (text) {
        event.text = text;
    }
    push(std::move(event), true);
}

tarvex_size_t Backend::block_size(tarvex_gfs_operation_t) {
    return settings_.block_size;
}

int Backend::optimal_concurrency(tarvex_gfs_operation_t) {
    return settings_.concurrency;
}

void Backend::read_range(tarvex_gfs_operation_t, tarvex_off_t *offset, tarvex_off_t *length) {
    *offset = settings_.read_offset;
    *length = settings_.read_length;
}

tarvex_result_t Backend::recv_modification_time(tarvex_gfs_operation_t, time_t *modtime) {
    *modtime = settings_.modification_time;
    return TARVEX_SUCCESS;
}

// Nothing is done with the event mask; no transfer events are produced.
void Backend::begin_transfer(tarvex_gfs_operation_t, int, void *) {}

// The data stream is checked first, so an operation without one reports that even after its final
// answer.
std::string Backend::refusal_locked() const {
    if (!settings_.stream) {
        return "The operation moves no data";
    }
    if (final_) {
        return "The operation has already been answered";
    }
    return "";
}

tarvex_result_t Backend::register_read(tarvex_gfs_operation_t, tarvex_byte_t *buffer, tarvex_size_t length,
                                       tarvex_gridftp_server_read_cb_t callback, void *user_arg) {
    {
        tarvex::MutexLock lock(mutex_);
        std::string refusal = refusal_locked();
        if (!refusal.empty() || !callback) {
            return backend_error(TARVEX_GFS_ERROR_PARAMETER, "register_read",
                                 refusal.empty() ? "No callback" : refusal);
        }
        // pending_ rises under the lock before the task is posted, so wait_callbacks() cannot
        // return while this read is still to run.
        ++pending_;
    }
    if (!runner_.post([=, this] { run_read(buffer, length, callback, user_arg); })) {
        callback_done();
        // When posting fails the count is taken back and the plug-in's callback is never called;
        // the error result is the only answer.
        return out_of_resources("register_read");
    }
    return TARVEX_SUCCESS;
}

tarvex_result_t Backend::register_write(tarvex_gfs_operation_t, tarvex_byte_t *buffer, tarvex_size_t length,
                                        tarvex_off_t offset, int, tarvex_gridftp_server_write_cb_t callback,
                                        void *user_arg) {
    {
        tarvex::MutexLock lock(mutex_);
        std::string refusal = refusal_locked();
        if (!refusal.empty() || !callback) {
            return backend_error(TARVEX_GFS_ERROR_PARAMETER, "register_write",
                                 refusal.empty() ? "No callback" : refusal);
        }
        ++pending_;
    }
    if (!runner_.post([=, this] { run_write(buffer, length, offset, callback, user_arg); })) {
        callback_done();
        return out_of_resources("register_write");
    }
    return TARVEX_SUCCESS;
}

void Backend::callback_done() {
    tarvex::MutexLock lock(mutex_);
    --pending_;
    idle_.notify_all();
}

tarvex_result_t Backend::read_block(tarvex_byte_t *buffer, tarvex_size_t length, size_t &nbytes, tarvex_off_t &offset,
                                    bool &eof) {
    std::string error;
    {
        tarvex::MutexLock lock(mutex_);
        error = abort_reason_;
    }
    // An abort reason skips the stream. read_at runs outside the lock, so a slow data connection
    // does not hold up events; a failure without a message gets a generic one.
    if (error.empty() && !settings_.stream->read_at(buffer, length, nbytes, offset, eof, error) && error.empty()) {
        error = "The data cannot be read";
    }
    tarvex::MutexLock lock(mutex_);
    // A failure counts against the data connection only while no abort is set: an aborted block
    // fails by design.
    stream_failed_ = stream_failed_ || (!error.empty() && abort_reason_.empty());
    return error.empty() ? TARVEX_SUCCESS : backend_error(TARVEX_GFS_ERROR_DATA, "read", error);
}

void Backend::run_read(tarvex_byte_t *buffer, tarvex_size_t length, tarvex_gridftp_server_read_cb_t callback,
                       void *user_arg) {
    size_t nbytes = 0;
    bool eof = false;
    // -1 means the stream named no offset, and run_read then uses the running one.
    tarvex_off_t offset = -1;
    tarvex_result_t result = TARVEX_SUCCESS;
    try {
        result = read_block(buffer, length, nbytes, offset, eof);
    } catch (const std::exception &) {
        result = out_of_resources("read");
    }
    {
        tarvex::MutexLock lock(mutex_);
        // Example: first_offset 100 and a read of 50 bytes without an offset give offset 100, and
        // the next read starts at 150.
        if (offset < 0) {
            offset = next_read_offset_;
        }
        next_read_offset_ = offset + static_cast<tarvex_off_t>(nbytes);
        bytes_ += static_cast<tarvex_off_t>(nbytes);
    }
    callback(&handle_, result, buffer, nbytes, offset, eof ? TARVEX_TRUE : TARVEX_FALSE, user_arg);
    // pending_ drops only after the callback has returned, so wait_callbacks() also covers the
    // plug-in's own callback code.
    callback_done();
}

tarvex_result_t Backend::write_block(tarvex_byte_t *buffer, tarvex_size_t length, tarvex_off_t offset) {
    std::string error;
    {
        tarvex::MutexLock lock(mutex_);
        error = abort_reason_;
        // Stream mode carries no offsets: the bytes must come in file order.
        if (error.empty() && !settings_.stream->carries_offsets() && offset != next_write_offset_) {
            error = "Data out of order for stream mode (offset " + std::to_string(offset) + ", expected " +
                    std::to_string(next_write_offset_) + ")";
        }
    }
    // The stream is written outside the lock, as in read_block.
    bool written = error.empty() && settings_.stream->write_at(buffer, length, offset, error);
    tarvex::MutexLock lock(mutex_);
    if (written) {
        next_write_offset_ += static_cast<tarvex_off_t>(length);
        bytes_ += static_cast<tarvex_off_t>(length);
        progress_.bytes += static_cast<tarvex_off_t>(length);
        return TARVEX_SUCCESS;
    }
    // A failed write is charged to the data connection only when the stream itself reports a
    // failure and no abort is set.
    stream_failed_ = stream_failed_ || (abort_reason_.empty() && settings_.stream->failure() != DataFailure::None);
    return backend_error(TARVEX_GFS_ERROR_DATA, "write", error);
}

void Backend::run_write(tarvex_byte_t *buffer, tarvex_size_t length, tarvex_off_t offset,
                        tarvex_gridftp_server_write_cb_t callback, void *user_arg) {
    tarvex_result_t result = TARVEX_SUCCESS;
    try {
        result = write_block(buffer, length, offset);
    } catch (const std::exception &) {
        result = out_of_resources("write");
    }
    // A failed write reports 0 bytes to the plug-in.
    callback(&handle_, result, buffer, result == TARVEX_SUCCESS ? length : 0, user_arg);
    callback_done();
}

void Backend::update_bytes_recvd(tarvex_gfs_operation_t, tarvex_off_t length) {
    tarvex::MutexLock lock(mutex_);
    progress_.bytes += length;
}

void Backend::update_range_recvd(tarvex_gfs_operation_t, tarvex_off_t offset, tarvex_off_t length) {
    tarvex::MutexLock lock(mutex_);
    // Ranges after the final answer are dropped, so the session sees none it would no longer send.
    if (final_) {
        return;
    }
    progress_.new_ranges.emplace_back(offset, length);
    wake_locked();  // restart markers go out as the ranges come
}

BackendProgress Backend::take_progress() {
    tarvex::MutexLock lock(mutex_);
    BackendProgress progress;
    progress.bytes = progress_.bytes;
    // The byte count is a running total and is copied; the ranges are moved out by the swap, so
    // each is handed over once.
    progress.new_ranges.swap(progress_.new_ranges);
    return progress;
}

tarvex_result_t Backend::add_command(tarvex_gfs_operation_t, const char *command_name, int cmd_id, int min_args,
                                     int max_args, const char *help_string, tarvex_bool_t has_pathname, int) {
    SiteCommand command;
    command.name_words = site_commands_words(command_name ? command_name : "");
    command.id = cmd_id;
    command.min_args = min_args;
    command.max_args = max_args;
    command.help = help_string ? help_string : "";
    command.has_pathname = has_pathname != 0;
    // The command is refused without a registry, with an id below the custom minimum, with a
    // negative minimum, with a maximum below the minimum, or when the registry does not accept it.
    // The access type is not used.
    if (!settings_.site_commands || cmd_id < TARVEX_GFS_MIN_CUSTOM_CMD || min_args < 0 || max_args < min_args ||
        !settings_.site_commands->add(std::move(command))) {
        return backend_error(TARVEX_GFS_ERROR_PARAMETER, "add_command",
                             std::string("The command '") + (command_name ? command_name : "") +
                                 "' cannot be added: it must be a SITE command with a custom code");
    }
    return TARVEX_SUCCESS;
}

tarvex_result_t Backend::command_args(tarvex_gfs_operation_t, tarvex_gfs_op_info_t op_info, char ***argv, int *argc) {
    // The op_info must be this operation's own handle.
    if (op_info != this->op_info()) {
        return backend_error(TARVEX_GFS_ERROR_PARAMETER, "query_op_info", "The op_info belongs to another operation");
    }
    *argv = const_cast<char **>(arg_pointers_.data());
    *argc = static_cast<int>(arg_words_.size());
    return TARVEX_SUCCESS;
}

int Backend::update_interval(tarvex_gfs_operation_t) {
    return settings_.update_interval;
}

char *Backend::config_data(tarvex_gfs_operation_t, const char *data_id) {
    // Only the id "config" is answered, and only when the settings carry config data; the strdup
    // copy is the caller's to free.
    if (std::strcmp(data_id, "config") != 0 || !settings_.config_data) {
        return nullptr;
    }
    return strdup(settings_.config_data->c_str());
}

}  // namespace tarvex::server
