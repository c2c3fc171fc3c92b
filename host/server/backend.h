// The server side of one plug-in operation (tarvex::OperationBackend over real
// connections). The session thread starts the operation through the plug-in's
// interface table and then drains the operation's events: intermediate
// replies, stat batches and the one final answer. Reads and writes go to the
// transfer's data stream on the operation's callback threads.
#ifndef TARVEX_SERVER_OPERATION_BACKEND_H
#define TARVEX_SERVER_OPERATION_BACKEND_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "callback_runner.h"
#include "data_stream.h"
#include "listing.h"
#include "server_backend.h"
#include "tarvex_dsi_policy.h"
#include "site_commands.h"
#include "thread_safety.h"

namespace tarvex::server {

// A failure that the plug-in reported, copied out of its error object.
struct Failure {
    std::vector<std::string> lines;                  // the friendly text, one line per error of the chain
    std::string message;                             // the outermost error's own message
    int ftp_code = 0;                                // of an FTP response error in the chain
    int system_errno = 0;                            // of a system error in the chain
    int failure_class = TARVEX_DSI_FAILURE_UNKNOWN;  // what the plug-in says it means
};

// The friendly text of `error` (borrowed), one line per error of its chain,
// line breaks inside an error's own text kept for the reply writer to escape.
std::vector<std::string> backend_error_lines(tarvex_object_t *error);

// Takes `result` over: copies what a reply needs, asks the plug-in's `policy`
// (borrowed, may be null) what the failure means, and destroys the error
// object. Success gives nothing.
std::optional<Failure> backend_take(tarvex_result_t result, const tarvex_dsi_policy_t *policy = nullptr);

struct BackendEvent {
    enum class Kind { Intermediate, StatBatch, Final };
    Kind kind = Kind::Final;
    std::optional<Failure> failure;
    std::optional<std::string> text;
    std::vector<ListingEntry> entries;
    void *session_arg = nullptr;
    std::string home_dir;
};

// What the plug-in has reported of a transfer's progress: bytes stored (or,
// for a download, written by its writes) and the ranges stored since the last look.
struct BackendProgress {
    tarvex_off_t bytes = 0;
    std::vector<std::pair<tarvex_off_t, tarvex_off_t>> new_ranges;  // offset, length
};

struct BackendSettings {
    tarvex_size_t block_size = 1024 * 1024;  // the server passes its --block-size (config.h)
    int concurrency = 4;
    int update_interval = 0;
    tarvex_off_t read_offset = 0;
    tarvex_off_t read_length = -1;
    time_t modification_time = -1;
    std::optional<std::string> config_data;
    std::vector<std::string> command_words;
    const tarvex_dsi_policy_t *policy = nullptr;  // borrowed; the plug-in's, if it has one
    SiteCommands *site_commands = nullptr;        // borrowed
    DataStream *stream = nullptr;                 // borrowed; transfers only
    CallbackRunner *runner = nullptr;             // borrowed, kept between operations; else one of its own
    tarvex_off_t first_offset = 0;                // file offset of the stream's first byte
    std::function<void(const std::string &)> log;
};

class Backend final : public tarvex::OperationBackend {
public:
    explicit Backend(BackendSettings settings);
    // Only once the final answer has come and wait_callbacks() has returned.
    ~Backend() override;
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    tarvex_gfs_operation_t handle() {
        return &handle_;
    }
    tarvex_gfs_op_info_t op_info() {
        return reinterpret_cast<tarvex_gfs_op_info_t>(&handle_);
    }

    // Readable while events wait; clear_wake() empties it before next_event().
    int wake_fd() const {
        return wake_fd_;
    }
    void clear_wake();
    std::optional<BackendEvent> next_event();
    // For a stat that the plug-in runs on another thread than the one taking
    // the events: a batch waits to be handed over while the one before it is
    // still queued, so the plug-in fetches one batch ahead of the sending and
    // no further. Never while the plug-in runs on the taking thread itself.
    void pace_stat_batches(bool on);

    // Reads and writes not yet done fail with `reason` from now on.
    void abort(const std::string &reason);
    // Returns once every registered read and write has been called back.
    void wait_callbacks();
    tarvex_off_t bytes() const;
    // Whether a read or write failed on the data connection (not on the plug-in's side).
    bool stream_failed() const;
    BackendProgress take_progress();

    void finished_session_start(tarvex_gfs_operation_t op, tarvex_result_t result, void *session_arg,
                                const char *username, const char *home_dir) override;
    void finished_transfer(tarvex_gfs_operation_t op, tarvex_result_t result) override;
    void finished_stat(tarvex_gfs_operation_t op, tarvex_result_t result, const tarvex_gfs_stat_t *stats, int count,
                       bool final) override;
    void intermediate_command(tarvex_gfs_operation_t op, tarvex_result_t result, const char *text) override;
    void finished_command(tarvex_gfs_operation_t op, tarvex_result_t result, const char *text) override;
    tarvex_size_t block_size(tarvex_gfs_operation_t op) override;
    int optimal_concurrency(tarvex_gfs_operation_t op) override;
    void read_range(tarvex_gfs_operation_t op, tarvex_off_t *offset, tarvex_off_t *length) override;
    tarvex_result_t recv_modification_time(tarvex_gfs_operation_t op, time_t *modtime) override;
    void begin_transfer(tarvex_gfs_operation_t op, int event_mask, void *event_arg) override;
    tarvex_result_t register_read(tarvex_gfs_operation_t op, tarvex_byte_t *buffer, tarvex_size_t length,
                                  tarvex_gridftp_server_read_cb_t callback, void *user_arg) override;
    tarvex_result_t register_write(tarvex_gfs_operation_t op, tarvex_byte_t *buffer, tarvex_size_t length,
                                   tarvex_off_t offset, int stripe_ndx, tarvex_gridftp_server_write_cb_t callback,
                                   void *user_arg) override;
    void update_bytes_recvd(tarvex_gfs_operation_t op, tarvex_off_t length) override;
    void update_range_recvd(tarvex_gfs_operation_t op, tarvex_off_t offset, tarvex_off_t length) override;
    tarvex_result_t add_command(tarvex_gfs_operation_t op, const char *command_name, int cmd_id, int min_args,
                                int max_args, const char *help_string, tarvex_bool_t has_pathname,
                                int access_type) override;
    tarvex_result_t command_args(tarvex_gfs_operation_t op, tarvex_gfs_op_info_t op_info, char ***argv,
                                 int *argc) override;
    int update_interval(tarvex_gfs_operation_t op) override;
    // A malloc'd copy of the storage policy that the caller frees, or nullptr.
    char *config_data(tarvex_gfs_operation_t op, const char *data_id) override;

private:
    void push(BackendEvent event, bool final);
    void wake_locked() REQUIRES(mutex_);
    // Why a read or write cannot be registered now, or empty.
    std::string refusal_locked() const REQUIRES(mutex_);
    // Moves one block; the result, which the callback takes over.
    tarvex_result_t read_block(tarvex_byte_t *buffer, tarvex_size_t length, size_t &nbytes, tarvex_off_t &offset,
                               bool &eof);
    tarvex_result_t write_block(tarvex_byte_t *buffer, tarvex_size_t length, tarvex_off_t offset);
    // Run on the callback threads; they call the plug-in back whatever happens.
    void run_read(tarvex_byte_t *buffer, tarvex_size_t length, tarvex_gridftp_server_read_cb_t callback,
                  void *user_arg);
    void run_write(tarvex_byte_t *buffer, tarvex_size_t length, tarvex_off_t offset,
                   tarvex_gridftp_server_write_cb_t callback, void *user_arg);
    void callback_done();

    const BackendSettings settings_;
    tarvex_l_gfs_data_operation_s handle_{this};
    int wake_fd_ = -1;
    std::vector<std::string> arg_words_;
    std::vector<char *> arg_pointers_;

    mutable tarvex::Mutex mutex_;
    std::condition_variable idle_;   // pending_ came to 0
    std::condition_variable taken_;  // an event was taken, or the operation aborted
    std::deque<BackendEvent> events_ GUARDED_BY(mutex_);
    bool paced_ GUARDED_BY(mutex_) = false;
    bool final_ GUARDED_BY(mutex_) = false;
    int pending_ GUARDED_BY(mutex_) = 0;  // reads and writes registered and not yet called back
    std::string abort_reason_ GUARDED_BY(mutex_);
    tarvex_off_t next_read_offset_ GUARDED_BY(mutex_) = 0;
    tarvex_off_t next_write_offset_ GUARDED_BY(mutex_) = 0;
    tarvex_off_t bytes_ GUARDED_BY(mutex_) = 0;
    bool stream_failed_ GUARDED_BY(mutex_) = false;
    BackendProgress progress_ GUARDED_BY(mutex_);

    CallbackRunner own_runner_;  // its threads start only when used
    CallbackRunner &runner_;     // the one in use; drained before the rest goes
};

}  // namespace tarvex::server

#endif
