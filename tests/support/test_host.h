// The scriptable test host: plays the GridFTP server's side of a plug-in's
// operations inside a GoogleTest test.
//
// Two layers:
//  - Operation: one operation handle with a scripted backend. Give op.handle()
//    to any plug-in function, then wait_finished() for the answer. It serves
//    registered reads from an upload source and collects registered writes into
//    a download sink, on threads of its own, and records every call it gets.
//  - TestHost: session start and end, stat, commands, downloads and uploads
//    through a plug-in's interface table, each on a fresh Operation.
//
// Failures of the plug-in that the host sees (an operation answered twice, or
// not within the time limit, a registration after the final answer) are
// reported with ADD_FAILURE on the thread that sees them.
//
// A plug-in function driven directly:
//
//     OperationSettings settings;
//     settings.block_size = 64 * 1024;
//     settings.upload = UploadSource::generated(1 << 20, offset_pattern());
//     Operation op(settings);
//     stor(client, op.handle(), &transfer_info);  // transfer_info outlives op
//     Answer answer = op.wait_finished();
//     EXPECT_TRUE(answer.outcome.ok) << answer.outcome.describe();
//     EXPECT_EQ(op.close().ranges_recvd.size(), 4u);
//
// Everything here may be used from many threads at once; each Operation has its
// own lock and its own callback threads. An operation's read and write callbacks
// run one at a time, in the order the host completes them (file order for reads
// unless the test chooses another), never on the thread that registered them
// and never inside the registration: a callback must not wait for another
// callback of its operation.
#ifndef TARVEX_TEST_HOST_H
#define TARVEX_TEST_HOST_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "server_backend.h"

namespace tarvex::test {

// Fills `out` with the `length` bytes of a file that start at `offset`.
using Pattern = std::function<void(tarvex_off_t offset, tarvex_byte_t *out, size_t length)>;

// A pattern whose bytes are a hash of their offset, so a misplaced, repeated or
// missing block changes the data.
Pattern offset_pattern();
// The `length` bytes of `pattern` from `offset`, as a string.
std::string pattern_bytes(const Pattern &pattern, tarvex_off_t offset, size_t length);

// Everything in an error result, copied out of the object.
struct Outcome {
    bool ok = true;
    int type = 0;
    std::string message;
    std::string source_file;
    std::string source_func;
    int source_line = 0;
    int system_errno = 0;
    int ftp_code = 0;
    std::string ftp_error_code;
    std::string friendly;
    // Messages of the causes, the direct cause first.
    std::vector<std::string> causes;

    // Takes the result over: copies its object and destroys it. Success gives ok.
    static Outcome take(tarvex_result_t result);
    std::string describe() const;
};
void PrintTo(const Outcome &outcome, std::ostream *out);

// A deep copy of a tarvex_gfs_stat_t.
struct StatEntry {
    int mode = 0;
    int nlink = 0;
    std::string name;
    std::optional<std::string> symlink_target;
    uid_t uid = 0;
    gid_t gid = 0;
    tarvex_off_t size = 0;
    time_t atime = 0;
    time_t ctime = 0;
    time_t mtime = 0;
    int dev = 0;
    unsigned int ino = 0;
    int link_mode = 0;
    int error = 0;
};

enum class AnswerKind { None, SessionStart, Transfer, StatPartial, Stat, Intermediate, Command };
const char *to_string(AnswerKind kind);
// Session start, transfer, final stat and final command end an operation.
bool is_final(AnswerKind kind);

// One finishing call as the plug-in made it.
struct Answer {
    AnswerKind kind = AnswerKind::None;
    Outcome outcome;
    std::optional<std::string> text;  // command and intermediate texts
    std::vector<StatEntry> entries;   // stat replies
    void *session = nullptr;          // session start
    std::optional<std::string> username;
    std::optional<std::string> home_dir;
    // Reads and writes not yet called back at the answer.
    int reads_outstanding = 0;
    int writes_outstanding = 0;
};

struct CommandRegistration {
    std::string name;
    int id = 0;
    int min_args = 0;
    int max_args = 0;
    std::string help;
    bool has_pathname = false;
    int access_type = 0;
};

struct BeginTransfer {
    int event_mask = 0;
    void *event_arg = nullptr;
};

struct Range {
    tarvex_off_t offset = 0;
    tarvex_off_t length = 0;
    bool operator==(const Range &) const = default;
};

// A read as the host completed it.
struct ReadRecord {
    int number = 0;  // 1 for the first read registered
    tarvex_off_t offset = 0;
    size_t nbytes = 0;
    bool eof = false;
    bool failed = false;
    std::thread::id registered_on;
    std::thread::id completed_on;
};

// A write as the plug-in registered it.
struct WriteRecord {
    int number = 0;  // 1 for the first write registered
    tarvex_off_t offset = 0;
    size_t length = 0;
    int stripe = 0;
    std::thread::id registered_on;
};

// The file that an upload reads. Reads get its bytes in file order: each read
// the next min(length, remaining) bytes; once all are delivered, reads get 0
// bytes with eof set (every later read too).
struct UploadSource {
    tarvex_off_t size = 0;
    // The bytes, by position from the first byte; may stay empty while size is 0.
    Pattern fill;
    // File offset of the first byte, as after a restarted upload.
    tarvex_off_t first_offset = 0;
    // Blocks (of the operation's block size, numbered from 0) that are delivered
    // first, in this order; the others follow in file order. A read shorter than
    // its block fails the test, since the rest of the block would be lost.
    std::vector<size_t> block_order;
    // Sets eof on the read that delivers the last bytes, instead of on a later
    // empty read.
    bool eof_with_last_data = false;
    int fail_read = 0;  // number of the read that completes with a failure; 0 for none
    std::string fail_read_message = "Read failed on the data connection";
    int refuse_read = 0;  // number of the register_read that returns an error; 0 for none
    std::string refuse_read_message = "Read refused";
    // Reads are completed only when the test releases them (Operation::release_reads).
    bool hold = false;

    static UploadSource bytes(std::string data);
    static UploadSource generated(tarvex_off_t size, Pattern fill);
};

// Block order that reverses the first `count` blocks: {count-1, ..., 1, 0}.
std::vector<size_t> reverse_first(size_t count);

// Where a download's writes go. Each write's bytes are copied (or verified) when
// the host gives the block back, so a plug-in that touches a lent block early
// shows up as wrong data.
struct DownloadSink {
    // When set, writes are compared with it and not stored (large downloads).
    Pattern verify;
    std::chrono::milliseconds give_back_delay{0};
    // Blocks are given back only when the test releases them (Operation::release_writes).
    bool hold = false;
    int fail_write = 0;  // number of the write that completes with a failure; 0 for none
    std::string fail_write_message = "Write failed on the data connection";
    int fail_later_write = 0;  // a second write that fails, with its own message; 0 for none
    std::string fail_later_write_message = "A later write failed too";
    int refuse_write = 0;  // number of the register_write that returns an error; 0 for none
    std::string refuse_write_message = "Write refused";
};

struct OperationSettings {
    tarvex_size_t block_size = 256 * 1024;
    int optimal_concurrency = 4;
    tarvex_off_t read_offset = 0;
    tarvex_off_t read_length = -1;
    time_t recv_modification_time = -1;
    bool recv_modification_time_fails = false;
    int update_interval = 0;
    // The words of a command, the command name's words first.
    std::vector<std::string> command_args;
    // What get_config_data gives for the key "config".
    std::optional<std::string> config_data;
    bool add_command_fails = false;
    UploadSource upload;
    DownloadSink download;
    // How long waits for the plug-in last before they fail the test.
    std::chrono::milliseconds time_limit = std::chrono::seconds(60);
    // The destructor waits for a final answer and fails the test without one.
    // Clear it for a handle that only serves queries.
    bool expect_final_answer = true;
    // A final answer of another kind fails the test.
    std::optional<AnswerKind> expected_final_kind;
};

// What an operation saw. Every counter starts at 0.
struct Recording {
    std::vector<Answer> answers;  // every finishing and intermediate call, in order
    std::vector<BeginTransfer> begin_transfers;
    tarvex_off_t bytes_recvd_total = 0;
    int bytes_recvd_calls = 0;
    std::vector<Range> ranges_recvd;
    std::vector<CommandRegistration> commands;
    int block_size_queries = 0;
    int concurrency_queries = 0;

    int reads_registered = 0;       // register_read calls, refused ones included
    std::vector<ReadRecord> reads;  // in completion order
    int reads_outstanding = 0;      // registered, not yet called back
    int reads_held = 0;             // waiting for release_reads
    int max_reads_outstanding = 0;

    int writes_registered = 0;        // register_write calls, refused ones included
    std::vector<WriteRecord> writes;  // accepted writes, in registration order
    int writes_outstanding = 0;       // registered, not yet called back
    int writes_held = 0;              // waiting for release_writes
    int max_writes_outstanding = 0;
    std::string written;  // the bytes written, by offset (without a verify pattern)
    tarvex_off_t bytes_written = 0;
    tarvex_off_t mismatched_bytes = 0;  // with a verify pattern
    std::optional<tarvex_off_t> first_mismatch;

    // The final answer, or nullptr before it.
    const Answer *final_answer() const;
    std::vector<std::string> intermediate_texts() const;
};

class Operation : public tarvex::OperationBackend {
public:
    explicit Operation(OperationSettings settings = {});
    // Waits (within the time limit) for the final answer when one is expected,
    // releases held blocks, and returns only when no callback of this operation
    // can run any more.
    ~Operation() override;
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    // Borrowed: valid as long as this object.
    tarvex_gfs_operation_t handle() {
        return &handle_;
    }
    // The op_info that query_op_info accepts for this operation.
    tarvex_gfs_op_info_t op_info() {
        return reinterpret_cast<tarvex_gfs_op_info_t>(&handle_);
    }

    // The final answer; a failed test and an answer of kind None when none comes
    // within the time limit.
    Answer wait_finished();
    // Waits until `done` holds for the recording (checked under the lock after
    // every change); false when the time limit passes first.
    bool wait_until(const std::function<bool(const Recording &)> &done);
    Recording recording() const;
    // Waits like the destructor (the final answer when one is expected, then
    // every callback, held blocks released) and returns the complete recording.
    // Registrations after it are refused.
    Recording close();

    // Completes up to `count` held reads or gives back up to `count` held
    // blocks, oldest first.
    void release_reads(size_t count = SIZE_MAX);
    void release_writes(size_t count = SIZE_MAX);
    void set_optimal_concurrency(int count);

    // tarvex::OperationBackend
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
    char *config_data(tarvex_gfs_operation_t op, const char *data_id) override;

private:
    struct PendingRead {
        int number;
        tarvex_byte_t *buffer;
        tarvex_size_t length;
        tarvex_gridftp_server_read_cb_t callback;
        void *user_arg;
        std::thread::id registered_on;
    };
    struct PendingWrite {
        WriteRecord record;
        tarvex_byte_t *buffer;
        tarvex_gridftp_server_write_cb_t callback;
        void *user_arg;
    };
    struct Task {
        std::chrono::steady_clock::time_point due;
        uint64_t sequence;
        std::thread::id registered_on;
        std::function<void()> run;
        bool operator>(const Task &other) const {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };
    // The data a read gets: where it starts, how much, and whether it ends the file.
    struct Delivery {
        tarvex_off_t offset;
        size_t nbytes;
        bool eof;
    };

    void drain();
    void record_answer(Answer answer, tarvex_result_t result);
    void release_reads_locked(size_t count);
    void release_writes_locked(size_t count);
    bool answered_finally() const;
    tarvex_result_t refuse_late_registration(const char *what);
    void schedule(std::chrono::steady_clock::duration delay, std::function<void()> run);
    void run_callbacks();
    void complete_read(const PendingRead &read);
    Delivery next_delivery(size_t length);
    void complete_write(const PendingWrite &write);
    void store_written(const WriteRecord &record, const tarvex_byte_t *buffer);
    void changed();

    const OperationSettings settings_;
    tarvex_l_gfs_data_operation_s handle_{this};
    // The words handed out by command_args, lent until destruction.
    std::vector<std::string> arg_words_;
    std::vector<char *> arg_pointers_;

    mutable std::mutex mutex_;                // guards every member below
    std::condition_variable changed_;         // the recording changed (waiters of the test)
    std::condition_variable wake_callbacks_;  // tasks were queued, or stopping_ was set
    Recording recording_;
    int optimal_concurrency_;
    bool closing_ = false;
    bool stopping_ = false;
    std::deque<PendingRead> held_reads_;
    std::deque<PendingWrite> held_writes_;
    std::priority_queue<Task, std::vector<Task>, std::greater<>> tasks_;
    uint64_t next_sequence_ = 0;
    bool closed_ = false;
    // Delivery of the upload source: the next position in file order; under a
    // block order, the next entry of it, the blocks delivered so far and the
    // first block that may not be.
    tarvex_off_t next_position_ = 0;
    size_t next_in_order_ = 0;
    std::vector<bool> delivered_blocks_;
    size_t blocks_delivered_ = 0;
    size_t first_undelivered_ = 0;
    // Callbacks run one at a time, in due order, on whichever of the two
    // threads did not register them; started with the first task.
    bool running_ = false;
    // Registered reads and writes whose callbacks have not yet returned.
    int unreturned_ = 0;
    std::thread callback_threads_[2];
};

// What TestHost::start_session saw.
struct SessionResult {
    Outcome outcome;
    void *session = nullptr;  // the session handle; null when the start failed
    std::optional<std::string> username;
    std::optional<std::string> home_dir;
    std::vector<CommandRegistration> commands;
};

struct StatReply {
    bool final = false;
    Outcome outcome;
    std::vector<StatEntry> entries;
};

struct StatResult {
    std::vector<StatReply> replies;  // in order; the last is final
    // The final reply's outcome; not ok when there was no final reply.
    Outcome outcome() const;
    // The entries of all replies, in order.
    std::vector<StatEntry> entries() const;
};

struct CommandSettings {
    tarvex_off_t cksm_offset = 0;
    tarvex_off_t cksm_length = -1;
    std::string cksm_alg = "MD5";
    // Argument words, update interval, time limit and the like.
    OperationSettings operation;
};

struct CommandResult {
    Outcome outcome;
    std::optional<std::string> text;  // the final reply text
    std::vector<std::string> intermediate;
    Recording recording;
};

struct TransferSettings {
    // Block size, concurrency, upload source, download sink and the like.
    OperationSettings operation;
    // The transfer record's range list; a restarted transfer has others.
    std::vector<Range> ranges = {{0, -1}};
    tarvex_off_t partial_offset = 0;
    tarvex_off_t partial_length = -1;
    // The announced size of an upload; the upload source's size when unset.
    std::optional<tarvex_off_t> alloc_size;
    bool truncate = false;
};

struct TransferResult {
    Outcome outcome;
    Recording recording;  // everything the operation saw, written bytes included
};

class TestHost {
public:
    // `iface` is borrowed and must outlive the host.
    explicit TestHost(const tarvex_gfs_storage_iface_t *iface) : iface_(iface) {}

    // Calls init_func with `user`; `policy` is the collection storage policy that
    // get_config_data gives for "config".
    SessionResult start_session(const std::string &user, std::optional<std::string> policy = std::nullopt,
                                OperationSettings settings = {});
    // Calls destroy_func with the handle (also when it is null).
    void end_session(void *session);
    StatResult stat(void *session, const std::string &path, bool file_only, OperationSettings settings = {});
    // MKD, RMD, DELE, CKSM or a custom code (its words in settings.operation.command_args).
    CommandResult command(void *session, int code, const std::string &pathname, CommandSettings settings = {});
    // A download through send_func.
    TransferResult send(void *session, const std::string &path, TransferSettings settings = {});
    // An upload through recv_func.
    TransferResult recv(void *session, const std::string &path, TransferSettings settings = {});

private:
    TransferResult transfer(tarvex_gfs_storage_transfer_t function, void *session, const std::string &path,
                            TransferSettings settings, tarvex_off_t alloc_size);

    const tarvex_gfs_storage_iface_t *iface_;
};

}  // namespace tarvex::test

#endif  // TARVEX_TEST_HOST_H
