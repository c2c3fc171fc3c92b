// STOR and RETR: one file through the plug-in, the reply and the xferlog line.
#include "session.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "command_text.h"
#include "metrics.h"
#include "mode_e_receive.h"
#include "mode_e_send.h"
#include "reply_codes.h"
#include "spool.h"

namespace tarvex::server {

namespace codes = reply_codes;

namespace {

// Lets RangeList release a list from tarvex_range_list_init through tarvex_range_list_destroy when
// it goes out of scope.
struct RangeListDeleter {
    void operator()(tarvex_range_list_t *list) const {
        tarvex_range_list_destroy(list);
    }
};
using RangeList = std::unique_ptr<tarvex_range_list_t, RangeListDeleter>;

// Builds a list holding one range from offset to the end (length -1); an empty RangeList means
// failure, which callers report as out of memory.
RangeList one_range(tarvex_off_t offset) {
    tarvex_range_list_t *list = nullptr;
    if (tarvex_range_list_init(&list) != TARVEX_SUCCESS) {
        return RangeList();
    }
    // The list is owned before the insert, so a failed insert still destroys it on return.
    RangeList owned(list);
    tarvex_result_t result = tarvex_range_list_insert(list, offset, -1);
    if (result != TARVEX_SUCCESS) {
        // The error object carried by the failed result is fetched and destroyed, so it does not
        // leak.
        tarvex_error_destroy(tarvex_error_get(result));
        return RangeList();
    }
    return owned;
}

}  // namespace

// Writes one transfer record to the transfer log and the metrics; the duration comes from the
// steady clock since started, the finish time from the wall clock.
void Session::xferlog(const std::string &path, bool incoming, tarvex_off_t bytes,
                      std::chrono::steady_clock::time_point started, bool complete) {
    XferRecord record;
    record.finished = time(nullptr);
    record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    record.remote_host = data_channel_host(peer_);
    record.bytes = bytes;
    record.path = path;
    record.binary = parameters_.binary;
    record.incoming = incoming;
    record.user = user_;
    record.complete = complete;
    log_.transfer(record);
    metrics_count_transfer(record);
}

void Session::reply_after_abort(const std::string &path, bool incoming, tarvex_off_t bytes,
                                std::chrono::steady_clock::time_point started, int code, const std::string &text) {
    // Every path through here logs the transfer as incomplete.
    xferlog(path, incoming, bytes, started, false);
    // A pending ABOR gets two replies, first for the aborted transfer and then for ABOR itself,
    // and the flag is cleared so the next transfer does not see it; with the control connection
    // closed no reply is attempted.
    if (abort_requested_) {
        abort_requested_ = false;
        reply(codes::kTransferAborted, "Transfer aborted.");
        reply(codes::kTransferComplete, "ABOR command successful.");
    } else if (!control_closed_) {
        reply(code, text);
    }
}

// Sorts the outcome into four cases in a fixed order: complete, refused by the data side, ended by
// an abort or a closed control connection, or failed in the storage.
void Session::finish_transfer(const BackendEvent &answer, const Backend &op, const std::string &path, bool incoming,
                              std::chrono::steady_clock::time_point started, const std::string &data_refusal) {
    // A transfer counts as complete only when all four conditions hold.
    const bool complete = !answer.failure && data_refusal.empty() && !abort_requested_ && !control_closed_;
    if (!complete) {
        if (answer.failure) {
            log_.line("transfer of " + path + " failed: " + answer.failure->lines.front());
        }
        // A data refusal is reported only when neither an abort nor a closed control connection
        // took precedence.
        if (!data_refusal.empty() && !abort_requested_ && !control_closed_) {
            // The sender broke the framing or lost a connection: its own mistake, said plainly.
            log_.line("transfer of " + path + " refused: " + data_refusal);
            xferlog(path, incoming, op.bytes(), started, false);
            reply(codes::kLocalError, data_refusal + ".");
            close_data();
            return;
        }
        // Here an abort or a closed control connection explains the end, and the reply goes
        // through reply_after_abort.
        if (abort_requested_ || control_closed_ || !answer.failure) {
            close_data();
            reply_after_abort(path, incoming, op.bytes(), started, codes::kTransferAborted, "Transfer aborted.");
            return;
        }
        xferlog(path, incoming, op.bytes(), started, false);
        // The storage failure's own lines form the reply; when the data stream itself failed the
        // code is transfer-aborted, otherwise the failure is mapped to a code for the transfer
        // context.
        std::vector<std::string> lines = answer.failure->lines;
        // An upload superseded by a newer one of the same path gets an explanatory first line.
        if (incoming && answer.failure->failure_class == TARVEX_DSI_FAILURE_SUPERSEDED) {
            lines.insert(lines.begin(), "A newer upload of " + path + " replaced this one.");
        }
        // The reason goes out before the data connection closes: a client still
        // sending would otherwise see only the broken connection.
        reply_lines(
            op.stream_failed() ? codes::kTransferAborted : error_reply_code(*answer.failure, ErrorContext::Transfer),
            lines);
        close_data();
        return;
    }
    // In stream mode the data connection is closed after every transfer; extended block
    // connections are left open.
    if (!parameters_.blocks) {
        close_data();
    }
    xferlog(path, incoming, op.bytes(), started, true);
    reply(codes::kTransferComplete, "Transfer complete.");
}

void Session::cmd_stor(const std::string &argument) {
    std::string path = path_of(argument);
    // announced is empty when no size was given before the STOR; offset zero makes hand_upload
    // truncate the file.
    const auto [announced, offset, modification_time] = parameters_.take_upload(path);
    if (!iface_->recv_func) {
        reply(codes::kNotImplemented, "The storage does not accept uploads.");
        return;
    }
    // data_ready_or_refuse sends its own reply when it returns false.
    if (!data_ready_or_refuse()) {
        return;
    }
    RangeList ranges = one_range(offset);
    if (!ranges) {
        reply(codes::kLocalError, "Out of memory.");
        return;
    }
    // Timing starts before the data connection opens, so the logged seconds include the wait for
    // it.
    const auto started = std::chrono::steady_clock::now();
    if (parameters_.blocks) {
        store_blocks(path, announced, offset, modification_time, ranges.get(), started);
        return;
    }
    // Only an upload with no announced size is spooled, and only when the spool is configured; the
    // storage then receives the spooled size as alloc_size.
    const bool spooled = !announced && config_.spool;
    data_connection_ = open_data("Opening BINARY mode data connection for " + path + ".");
    if (!data_connection_) {
        return;
    }
    std::string error;
    std::unique_ptr<Spool> spool;
    DataStream *stream = data_connection_.get();
    // Without an announced size or a spool, the storage is told an allocation size of zero.
    tarvex_off_t alloc_size = announced.value_or(0);
    if (spooled) {
        spool = std::make_unique<Spool>(config_.max_upload_size, config_.spool_keep_free);
        // When the spool file cannot be created, nothing is received and the outcome is
        // FileFailed.
        Spool::Outcome outcome =
            spool->create(config_.spool_dir, error)
                ? spool->receive(
                      *data_connection_, control_fd_, [this] { return check_control(); }, config_.data_timeout, error)
                : Spool::Outcome::FileFailed;
        // An upload over the limit is refused while the data connection is still open.
        if (outcome == Spool::Outcome::TooLarge) {
            refuse_spooled_upload(path, *spool, started, error);
            return;
        }
        // The data connection is closed before the storage sees the spooled file.
        close_data();
        // A client that went away (or aborted) as its data ended learns nothing of
        // the upload's fate, so the file is not stored.
        if (outcome == Spool::Outcome::Complete && check_control()) {
            outcome = Spool::Outcome::Interrupted;
            error = "The client left before the upload was stored";
        }
        // Any other incomplete outcome ends the command: a spool file failure is a local error,
        // everything else an aborted transfer.
        if (outcome != Spool::Outcome::Complete) {
            log_.line("upload of " + path + " not spooled: " + error);
            reply_after_abort(path, true, spool->size(), started,
                              outcome == Spool::Outcome::FileFailed ? codes::kLocalError : codes::kTransferAborted,
                              error + ".");
            return;
        }
        // From here on the spool replaces the data connection as the stream the storage reads, and
        // its size becomes the allocation size.
        alloc_size = spool->size();
        stream = spool.get();
    }
    const Upload upload{path, stream, alloc_size, offset, modification_time, ranges.get()};
    // transfer is false for a spooled upload, whose data connection is already closed.
    hand_upload(upload, !spool, [&](const BackendEvent &answer, const Backend &op) {
        finish_transfer(answer, op, path, true, started);
    });
}

void Session::refuse_spooled_upload(const std::string &path, const Spool &spool,
                                    std::chrono::steady_clock::time_point started, const std::string &error) {
    // Answered before the data connection closes, so that a client still
    // sending learns why rather than seeing only the broken connection.
    log_.line("upload of " + path + " refused: " + error);
    // Shared by the stream and extended block paths whenever the spool passes its limit.
    xferlog(path, true, spool.size(), started, false);
    reply(codes::kExceededStorage, error + ".");
    close_data();
}

void Session::hand_upload(const Upload &upload, bool transfer,
                          const std::function<void(const BackendEvent &, const Backend &)> &finish) {
    // info.pathname needs a char pointer into a string that outlives drive, so the path is copied
    // into a local.
    std::string pathname = upload.path;
    tarvex_gfs_transfer_info_t info{};
    info.pathname = pathname.data();
    // Only an upload from offset zero truncates; a restart offset keeps the content already
    // stored.
    info.truncate = upload.offset == 0 ? TARVEX_TRUE : TARVEX_FALSE;
    // No partial window is set; the restart offset reaches the storage through the range list and
    // first_offset.
    info.partial_offset = 0;
    info.partial_length = -1;
    info.range_list = upload.ranges;
    info.alloc_size = upload.alloc_size;
    info.stripe_count = 1;
    info.node_count = 1;
    BackendSettings settings = base_settings();
    settings.stream = upload.stream;
    settings.first_offset = upload.offset;
    settings.modification_time = upload.modification_time;
    Backend op(std::move(settings));
    BackendEvent answer = drive(
        op, [&] { iface_->recv_func(op.handle(), &info, session_arg_); }, {}, transfer);
    finish(answer, op);
}

void Session::store_blocks(const std::string &path, std::optional<tarvex_off_t> announced, tarvex_off_t offset,
                           time_t modification_time, tarvex_range_list_t *ranges,
                           std::chrono::steady_clock::time_point started) {
    // The sender opens the connections in extended block mode: an upload's is the client.
    if (data_.active() || (data_.listener() < 0 && !data_.has_block_connections())) {
        // For example, after PORT (active) or with no listener and no block connections left from
        // an earlier transfer, the upload is refused and any data state is closed.
        close_data();
        reply(codes::kCannotOpenData, "Extended block mode uploads need PASV or EPSV first.");
        return;
    }
    // The preliminary reply goes out before any block is received.
    reply(codes::kOpeningData, "Opening BINARY mode data connection for " + path + " in extended block mode.");
    ModeEReceiveSettings receive;
    if (announced) {
        receive.size = static_cast<uint64_t>(*announced);
    }
    receive.first_offset = static_cast<uint64_t>(offset);
    // Ordered delivery is asked for only when the storage's descriptor requires it.
    receive.ordered = (iface_->descriptor & TARVEX_GFS_DSI_DESCRIPTOR_REQUIRES_ORDERED_DATA) != 0;
    // One slot fewer than the configured concurrency, never below zero: a concurrency of 4 gives 3
    // slots ahead, 0 gives 0.
    receive.ahead_slots = std::max(config_.concurrency - 1, 0);
    receive.max_connections = config_.max_data_connections;
    receive.timeout_seconds = config_.data_timeout;
    // Without ALLO the upload waits in the spool for its size, as in stream mode.
    std::unique_ptr<Spool> spool;
    // When spooling, the spool takes each block as it comes, so order is not required and the
    // number of blocks ahead is unlimited.
    if (!announced && config_.spool) {
        receive.ordered = false;
        receive.ahead_slots = std::numeric_limits<int>::max();
        spool = std::make_unique<Spool>(config_.max_upload_size, config_.spool_keep_free);
    }
    ModeEReceiver receiver(data_, receive);
    DataStream *stream = &receiver;
    tarvex_off_t alloc_size = announced.value_or(0);
    if (spool) {
        std::string error;
        const bool spooled = spool->create(config_.spool_dir, error) && spool->receive_blocks(receiver, offset, error);
        // The receiver is finished before either check, whether or not spooling succeeded.
        receiver.finish(spooled);
        // The size limit is checked first, so an oversized upload is refused as such even though
        // the spooling also reports failure.
        if (spool->over_limit()) {
            refuse_spooled_upload(path, *spool, started, error);
            return;
        }
        // Any other spool failure is a local error, logged as an incomplete transfer.
        if (!spooled) {
            close_data();
            log_.line("upload of " + path + " not spooled: " + error);
            xferlog(path, true, spool->size(), started, false);
            reply(codes::kLocalError, error + ".");
            return;
        }
        alloc_size = spool->size();
        stream = spool.get();
    }
    const Upload upload{path, stream, alloc_size, offset, modification_time, ranges};
    hand_upload(upload, true, [&](const BackendEvent &answer, const Backend &op) {
        // Without a spool the receiver is still open while the storage reads it, and it is
        // finished only once the storage has answered.
        if (!spool) {
            receiver.finish(!answer.failure && receiver.refusal().empty());
        }
        // The receiver's refusal, such as broken framing, reaches finish_transfer as the data
        // refusal.
        finish_transfer(answer, op, path, true, started, receiver.refusal());
    });
}

void Session::cmd_retr(const std::string &argument) {
    std::string path = path_of(argument);
    // The restart offset given by an earlier command applies to this download.
    const tarvex_off_t offset = parameters_.take_download();
    if (!iface_->send_func) {
        reply(codes::kNotImplemented, "The storage does not offer downloads.");
        return;
    }
    std::optional<ListingEntry> entry = stat_for_command(path, Need::RegularFile);
    // An empty stat result or an unready data channel ends the command with no further reply here.
    if (!entry || !data_ready_or_refuse()) {
        return;
    }
    RangeList ranges = one_range(offset);
    if (!ranges) {
        reply(codes::kLocalError, "Out of memory.");
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string opening =
        "Opening BINARY mode data connection for " + path + " (" + std::to_string(entry->size) + " bytes).";
    std::optional<ModeESender> blocks;
    DataStream *stream = nullptr;
    if (parameters_.blocks) {
        // The sender opens the connections in extended block mode: a download's is the server.
        if (!data_.active()) {
            close_data();
            reply(codes::kCannotOpenData, "Extended block mode downloads need PORT or EPRT first.");
            return;
        }
        reply(codes::kOpeningData, opening);
        std::string error;
        blocks.emplace(data_, config_.data_timeout);
        // Opens as many connections as the parallelism parameter asks for; a failure is reported
        // with the sender's error.
        if (!blocks->open(parameters_.parallelism, error)) {
            close_data();
            reply(codes::kCannotOpenData, error + ".");
            return;
        }
        stream = &*blocks;
    } else {
        data_connection_ = open_data(opening);
        if (!data_connection_) {
            return;
        }
        stream = data_connection_.get();
    }
    std::string pathname = path;
    tarvex_gfs_transfer_info_t info{};
    // As in hand_upload, a local copy gives info.pathname a pointer that lasts through drive.
    info.pathname = pathname.data();
    info.partial_offset = 0;
    info.partial_length = -1;
    info.range_list = ranges.get();
    info.stripe_count = 1;
    info.node_count = 1;
    BackendSettings settings = base_settings();
    settings.stream = stream;
    settings.first_offset = offset;
    settings.read_offset = offset;
    // The size is known from the stat above: a storage that would stat the file
    // again for it (another round trip to the appliance) takes it from here.
    settings.read_length = std::max<tarvex_off_t>(entry->size - offset, 0);
    if (blocks) {
        // One block in flight per connection at least.
        settings.concurrency = std::max(settings.concurrency, static_cast<int>(blocks->connections()));
    }
    Backend op(std::move(settings));
    BackendEvent answer = drive(
        op, [&] { iface_->send_func(op.handle(), &info, session_arg_); }, {}, true);
    std::string refusal;
    if (blocks) {
        // The sender is asked to end normally only when the storage succeeded and no abort or
        // closed control connection interrupted it.
        const bool sent = blocks->finish(!answer.failure && !abort_requested_ && !control_closed_, refusal);
        // A refusal counts only when the sender failed on its own; a storage failure is reported
        // in its place.
        if (sent || answer.failure) {
            refusal.clear();
        }
    }
    finish_transfer(answer, op, path, false, started, refusal);
}

}  // namespace tarvex::server
