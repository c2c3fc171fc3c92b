// The scripted operation backend of the test host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <utility>

#include "test_host.h"

namespace tarvex::test {

namespace {

// Scrambles a 64-bit value with add, xor-shift and multiply steps, so that neighbouring inputs
// give unrelated outputs; offset_pattern uses it to derive bytes from their position.
uint64_t mix(uint64_t value) {
    value += 0x9e3779b97f4a7c15ull;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// Builds a generic error tagged "test_host" with the given function name and stores it with
// tarvex_error_put, returning the result handle that Outcome::take later resolves and frees. The
// message is passed through "%s", so percent signs in it are not read as format directives. The
// recorded line is this one, not the caller's.
tarvex_result_t host_error(const char *function, const std::string &message) {
    return tarvex_error_put(tarvex_error_construct_error(nullptr, nullptr, TARVEX_GFS_ERROR_GENERIC, "test_host",
                                                         function, __LINE__, "%s", message.c_str()));
}

// Copies a library stat entry into owned strings so the Answer stays valid after the caller's
// array is gone. A null name becomes an empty string, while a null symlink target leaves the field
// at its default.
StatEntry copy_entry(const tarvex_gfs_stat_t &stat) {
    StatEntry entry;
    entry.mode = stat.mode;
    entry.nlink = stat.nlink;
    entry.name = stat.name ? stat.name : "";
    if (stat.symlink_target) {
        entry.symlink_target = stat.symlink_target;
    }
    entry.uid = stat.uid;
    entry.gid = stat.gid;
    entry.size = stat.size;
    entry.atime = stat.atime;
    entry.ctime = stat.ctime;
    entry.mtime = stat.mtime;
    entry.dev = stat.dev;
    entry.ino = stat.ino;
    entry.link_mode = stat.link_mode;
    entry.error = stat.error;
    return entry;
}

// Keeps a null pointer distinct from an empty string, so tests can tell "no text" from "empty
// text".
std::optional<std::string> copy_text(const char *text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

// Each byte depends only on its absolute position, so any range can be produced on its own and
// still matches a sequential fill. For example, position 10 takes mix(10 >> 3) = mix(1) and shifts
// it right by (10 & 7) * 8 = 16 bits, keeping the low byte.
Pattern offset_pattern() {
    return [](tarvex_off_t offset, tarvex_byte_t *out, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            auto position = static_cast<uint64_t>(offset) + i;
            out[i] = static_cast<tarvex_byte_t>(mix(position >> 3) >> ((position & 7) * 8));
        }
    };
}

// Materialises a pattern range as a string of raw bytes, which store_written compares byte by byte
// against written data.
std::string pattern_bytes(const Pattern &pattern, tarvex_off_t offset, size_t length) {
    std::string bytes(length, '\0');
    pattern(offset, reinterpret_cast<tarvex_byte_t *>(bytes.data()), length);
    return bytes;
}

// Turns a result into an Outcome and consumes its error: the error is looked up, copied and then
// destroyed at the end, so each result can be taken only once. Taking it a second time finds
// nothing and fails the test. Success returns the default Outcome unchanged.
Outcome Outcome::take(tarvex_result_t result) {
    Outcome outcome;
    if (result == TARVEX_SUCCESS) {
        return outcome;
    }
    outcome.ok = false;
    tarvex_object_t *error = tarvex_error_get(result);
    if (!error) {
        ADD_FAILURE() << "Result " << result << " is not in the result table (used twice?)";
        outcome.message = "Unknown result";
        return outcome;
    }
    outcome.type = tarvex_error_get_type(error);
    outcome.message = tarvex_error_get_message(error);
    outcome.source_file = tarvex_error_get_source_file(error);
    outcome.source_func = tarvex_error_get_source_func(error);
    outcome.source_line = tarvex_error_get_source_line(error);
    outcome.system_errno = tarvex_error_get_system_errno(error);
    outcome.ftp_code = tarvex_error_get_ftp_response_code(error);
    if (const char *code = tarvex_error_get_ftp_error_code(error)) {
        outcome.ftp_error_code = code;
    }
    // The friendly text is heap memory handed out by the library; it is copied and then freed
    // here.
    if (char *friendly = tarvex_error_print_friendly(error)) {
        outcome.friendly = friendly;
        free(friendly);
    }
    // Walks the cause chain from the nearest cause outward and keeps only each cause's message.
    for (tarvex_object_t *cause = tarvex_error_get_cause(error); cause; cause = tarvex_error_get_cause(cause)) {
        outcome.causes.emplace_back(tarvex_error_get_message(cause));
    }
    tarvex_error_destroy(error);
    return outcome;
}

// Produces one line for gtest failure output, with the causes in chain order.
std::string Outcome::describe() const {
    if (ok) {
        return "success";
    }
    std::ostringstream text;
    text << "error type " << type << " \"" << message << "\" (" << source_file << ", " << source_func << ", line "
         << source_line << ")";
    for (const std::string &cause : causes) {
        text << " caused by \"" << cause << "\"";
    }
    return text.str();
}

// gtest finds this overload by argument-dependent lookup and uses it to print Outcome values in
// assertion messages.
void PrintTo(const Outcome &outcome, std::ostream *out) {
    *out << outcome.describe();
}

const char *to_string(AnswerKind kind) {
    switch (kind) {
    case AnswerKind::None: return "no answer";
    case AnswerKind::SessionStart: return "finished_session_start";
    case AnswerKind::Transfer: return "finished_transfer";
    case AnswerKind::StatPartial: return "finished_stat_partial";
    case AnswerKind::Stat: return "finished_stat";
    case AnswerKind::Intermediate: return "intermediate_command";
    case AnswerKind::Command: return "finished_command";
    }
    return "unknown answer";
}

// StatPartial and Intermediate are not final, because they may arrive any number of times before
// the final answer.
bool is_final(AnswerKind kind) {
    return kind == AnswerKind::SessionStart || kind == AnswerKind::Transfer || kind == AnswerKind::Stat ||
           kind == AnswerKind::Command;
}

// Returns the first final answer in arrival order. record_answer still appends answers that arrive
// after it, flagging each one as a failure, so later final answers are ignored here.
const Answer *Recording::final_answer() const {
    auto found = std::find_if(answers.begin(), answers.end(), [](const Answer &a) { return is_final(a.kind); });
    return found == answers.end() ? nullptr : &*found;
}

// A null intermediate text comes back as an empty string.
std::vector<std::string> Recording::intermediate_texts() const {
    std::vector<std::string> texts;
    for (const Answer &answer : answers) {
        if (answer.kind == AnswerKind::Intermediate) {
            texts.push_back(answer.text.value_or(""));
        }
    }
    return texts;
}

// The data is held by a shared_ptr, so copies of the UploadSource and of its fill function all
// read the same buffer. Fill offsets are positions within the data.
UploadSource UploadSource::bytes(std::string data) {
    UploadSource source;
    source.size = static_cast<tarvex_off_t>(data.size());
    auto shared = std::make_shared<const std::string>(std::move(data));
    source.fill = [shared](tarvex_off_t offset, tarvex_byte_t *out, size_t length) {
        memcpy(out, shared->data() + offset, length);
    };
    return source;
}

// The size is given separately because a pattern has no end of its own.
UploadSource UploadSource::generated(tarvex_off_t size, Pattern fill) {
    UploadSource source;
    source.size = size;
    source.fill = std::move(fill);
    return source;
}

// Lists indices from last to first; for example, count 3 gives {2, 1, 0}.
std::vector<size_t> reverse_first(size_t count) {
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) {
        order[i] = count - 1 - i;
    }
    return order;
}

// arg_words_ is a copy of the command arguments, and arg_pointers_ points into those strings plus
// a terminating nullptr, in argv style. The initialisers read settings_, so settings_ must be
// declared before the fields that use it. Resizing arg_words_ later would leave these pointers
// dangling.
Operation::Operation(OperationSettings settings)
    : settings_(std::move(settings)),
      arg_words_(settings_.command_args),
      optimal_concurrency_(settings_.optimal_concurrency) {
    for (std::string &word : arg_words_) {
        arg_pointers_.push_back(word.data());
    }
    arg_pointers_.push_back(nullptr);
}

// Draining first ensures that no callback thread is still running or joinable when the members are
// destroyed.
Operation::~Operation() {
    drain();
}

// Shuts the operation down, then hands back a copy of everything that was recorded.
Recording Operation::close() {
    drain();
    std::lock_guard lock(mutex_);
    return recording_;
}

// Performs the shutdown in a fixed order. It waits for the final answer if one is expected,
// releases every held read and write so that they complete, and waits until every scheduled
// callback has returned. Only then does it stop and join the threads. closed_ makes a second call
// return at once.
void Operation::drain() {
    std::unique_lock lock(mutex_);
    if (closed_) {
        return;
    }
    if (settings_.expect_final_answer &&
        !changed_.wait_for(lock, settings_.time_limit, [&] { return recording_.final_answer() != nullptr; })) {
        ADD_FAILURE() << "The operation got no final answer within " << settings_.time_limit.count() << " ms";
    }
    // From here on, register_read and register_write refuse new work, so the count of unreturned
    // callbacks can only fall.
    closing_ = true;
    // SIZE_MAX releases everything that is still held.
    release_reads_locked(SIZE_MAX);
    release_writes_locked(SIZE_MAX);
    bool drained = changed_.wait_for(lock, settings_.time_limit, [&] { return unreturned_ == 0; });
    if (!drained) {
        // Returning would let the callbacks still running use a freed operation.
        fprintf(stderr, "Test host: %d callbacks of an operation still not returned after %lld ms\n", unreturned_,
                static_cast<long long>(settings_.time_limit.count()));
        std::abort();
    }
    // stopping_ is set only after unreturned_ reaches zero, so any task still queued would already
    // have been counted; run_callbacks can therefore exit once the queue is empty.
    stopping_ = true;
    closed_ = true;
    wake_callbacks_.notify_all();
    // The lock is dropped before joining because the callback threads need mutex_ to see stopping_
    // and return.
    lock.unlock();
    for (std::thread &thread : callback_threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// On timeout, returns a failed placeholder answer rather than blocking forever.
Answer Operation::wait_finished() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, settings_.time_limit, [&] { return recording_.final_answer() != nullptr; })) {
        ADD_FAILURE() << "The operation got no final answer within " << settings_.time_limit.count() << " ms";
        Answer none;
        none.outcome.ok = false;
        none.outcome.message = "No final answer within the time limit";
        return none;
    }
    return *recording_.final_answer();
}

// The predicate runs under mutex_ and is re-checked on every changed() notification. Returns false
// if the time limit passes first.
bool Operation::wait_until(const std::function<bool(const Recording &)> &done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, settings_.time_limit, [&] { return done(recording_); });
}

Recording Operation::recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

// In hold mode, reads stay queued until the test releases them, which lets a test control when
// each read completes.
void Operation::release_reads(size_t count) {
    std::lock_guard lock(mutex_);
    release_reads_locked(count);
}

void Operation::release_writes(size_t count) {
    std::lock_guard lock(mutex_);
    release_writes_locked(count);
}

// The caller holds mutex_. Held reads are released in FIFO order and scheduled with no delay,
// whereas writes use give_back_delay.
void Operation::release_reads_locked(size_t count) {
    for (; count > 0 && !held_reads_.empty(); --count) {
        PendingRead read = held_reads_.front();
        held_reads_.pop_front();
        --recording_.reads_held;
        schedule({}, [this, read] { complete_read(read); });
    }
    changed();
}

void Operation::release_writes_locked(size_t count) {
    for (; count > 0 && !held_writes_.empty(); --count) {
        PendingWrite write = held_writes_.front();
        held_writes_.pop_front();
        --recording_.writes_held;
        schedule(settings_.download.give_back_delay, [this, write] { complete_write(write); });
    }
    changed();
}

// Only optimal_concurrency queries made after this call see the new value.
void Operation::set_optimal_concurrency(int count) {
    std::lock_guard lock(mutex_);
    optimal_concurrency_ = count;
}

// Wakes drain, wait_finished and wait_until. Callers invoke it with mutex_ held, after changing
// the recording.
void Operation::changed() {
    changed_.notify_all();
}

// The caller must hold mutex_.
bool Operation::answered_finally() const {
    return recording_.final_answer() != nullptr;
}

// Outcome::take runs before locking because it consumes the library error. The outstanding read
// and write counts are stored with the answer, so tests can check whether transfers were still
// pending when the answer came. A failure message is built under the lock but reported after it is
// released.
void Operation::record_answer(Answer answer, tarvex_result_t result) {
    answer.outcome = Outcome::take(result);
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        if (answered_finally()) {
            failure =
                std::string("The operation was answered again (") + to_string(answer.kind) + ") after its final answer";
        } else if (is_final(answer.kind) && settings_.expected_final_kind &&
                   *settings_.expected_final_kind != answer.kind) {
            failure = std::string("The operation was answered with ") + to_string(answer.kind) + " instead of " +
                      to_string(*settings_.expected_final_kind);
        }
        answer.reads_outstanding = recording_.reads_outstanding;
        answer.writes_outstanding = recording_.writes_outstanding;
        recording_.answers.push_back(std::move(answer));
        changed();
    }
    // Once the final answer is recorded the operation may be gone: only locals from here on.
    if (!failure.empty()) {
        ADD_FAILURE() << failure;
    }
}

// The operation handle is unused. The session pointer is stored as given and never dereferenced.
void Operation::finished_session_start(tarvex_gfs_operation_t, tarvex_result_t result, void *session_arg,
                                       const char *username, const char *home_dir) {
    Answer answer;
    answer.kind = AnswerKind::SessionStart;
    answer.session = session_arg;
    answer.username = copy_text(username);
    answer.home_dir = copy_text(home_dir);
    record_answer(std::move(answer), result);
}

// A transfer answer carries only its outcome.
void Operation::finished_transfer(tarvex_gfs_operation_t, tarvex_result_t result) {
    Answer answer;
    answer.kind = AnswerKind::Transfer;
    record_answer(std::move(answer), result);
}

// A count above zero with a null array is reported as a failure, but the answer is still recorded,
// with no entries. final selects between Stat and StatPartial.
void Operation::finished_stat(tarvex_gfs_operation_t, tarvex_result_t result, const tarvex_gfs_stat_t *stats, int count,
                              bool final) {
    Answer answer;
    answer.kind = final ? AnswerKind::Stat : AnswerKind::StatPartial;
    if (count > 0 && !stats) {
        ADD_FAILURE() << "A stat reply of " << count << " entries came without entries";
    }
    for (int i = 0; stats && i < count; ++i) {
        answer.entries.push_back(copy_entry(stats[i]));
    }
    record_answer(std::move(answer), result);
}

// Intermediate answers never end the operation, so any number may be recorded before the final
// answer.
void Operation::intermediate_command(tarvex_gfs_operation_t, tarvex_result_t result, const char *text) {
    Answer answer;
    answer.kind = AnswerKind::Intermediate;
    answer.text = copy_text(text);
    record_answer(std::move(answer), result);
}

void Operation::finished_command(tarvex_gfs_operation_t, tarvex_result_t result, const char *text) {
    Answer answer;
    answer.kind = AnswerKind::Command;
    answer.text = copy_text(text);
    record_answer(std::move(answer), result);
}

// Each query is counted. The same block_size setting also sets the block length that next_delivery
// uses in block-order mode.
tarvex_size_t Operation::block_size(tarvex_gfs_operation_t) {
    std::lock_guard lock(mutex_);
    ++recording_.block_size_queries;
    changed();
    return settings_.block_size;
}

int Operation::optimal_concurrency(tarvex_gfs_operation_t) {
    std::lock_guard lock(mutex_);
    ++recording_.concurrency_queries;
    changed();
    return optimal_concurrency_;
}

// Returns the configured range without locking and without recording the query.
void Operation::read_range(tarvex_gfs_operation_t, tarvex_off_t *offset, tarvex_off_t *length) {
    *offset = settings_.read_offset;
    *length = settings_.read_length;
}

// On failure, *modtime is left untouched and an error result is returned.
tarvex_result_t Operation::recv_modification_time(tarvex_gfs_operation_t, time_t *modtime) {
    if (settings_.recv_modification_time_fails) {
        return host_error("recv_modification_time", "The modification time cannot be read");
    }
    *modtime = settings_.recv_modification_time;
    return TARVEX_SUCCESS;
}

// Only the event mask and argument are recorded; no events are sent back.
void Operation::begin_transfer(tarvex_gfs_operation_t, int event_mask, void *event_arg) {
    std::lock_guard lock(mutex_);
    recording_.begin_transfers.push_back({event_mask, event_arg});
    changed();
}

// Fails the test and also returns an error to the caller, so the code under test sees the refusal
// too.
tarvex_result_t Operation::refuse_late_registration(const char *what) {
    ADD_FAILURE() << "A " << what << " was registered after the operation's final answer or its end";
    return host_error(what, std::string("The operation is over; no ") + what + " can be registered");
}

// Reads are numbered from 1, and a refused read still takes a number, so refuse_read and fail_read
// set to 0 never match. A refused read is not counted as outstanding and its callback never runs.
// The registering thread is stored so that run_callbacks will not run the callback on that same
// thread.
tarvex_result_t Operation::register_read(tarvex_gfs_operation_t, tarvex_byte_t *buffer, tarvex_size_t length,
                                         tarvex_gridftp_server_read_cb_t callback, void *user_arg) {
    std::lock_guard lock(mutex_);
    if (closing_ || answered_finally()) {
        return refuse_late_registration("read");
    }
    int number = ++recording_.reads_registered;
    changed();
    if (number == settings_.upload.refuse_read) {
        return host_error("register_read", settings_.upload.refuse_read_message);
    }
    PendingRead read{number, buffer, length, callback, user_arg, std::this_thread::get_id()};
    ++unreturned_;
    ++recording_.reads_outstanding;
    recording_.max_reads_outstanding = std::max(recording_.max_reads_outstanding, recording_.reads_outstanding);
    if (settings_.upload.hold) {
        held_reads_.push_back(read);
        ++recording_.reads_held;
        return TARVEX_SUCCESS;
    }
    schedule({}, [this, read] { complete_read(read); });
    return TARVEX_SUCCESS;
}

// Called with mutex_ held. With no block_order it hands out data sequentially: for size 10 and
// reads of 4, the deliveries are 0/4, 4/4, 8/2 and then 10/0 with eof. With a block order it
// delivers whole blocks, taking the listed indices first and then the lowest undelivered ones.
Operation::Delivery Operation::next_delivery(size_t length) {
    const UploadSource &source = settings_.upload;
    if (source.block_order.empty()) {
        auto nbytes = static_cast<size_t>(
            std::min<tarvex_off_t>(static_cast<tarvex_off_t>(length), source.size - next_position_));
        Delivery delivery{next_position_, nbytes, nbytes == 0};
        next_position_ += static_cast<tarvex_off_t>(nbytes);
        delivery.eof = delivery.eof || (source.eof_with_last_data && next_position_ == source.size);
        return delivery;
    }
    const auto block = static_cast<tarvex_off_t>(settings_.block_size);
    // Rounds up, so a size of 10 with blocks of 4 gives 3 blocks, the last one being 2 bytes long.
    const auto blocks = static_cast<size_t>((source.size + block - 1) / block);
    delivered_blocks_.resize(blocks);
    std::optional<size_t> chosen;
    // Indices that are out of range or already delivered are skipped, so a repeated or oversized
    // entry in block_order is simply consumed.
    while (!chosen && next_in_order_ < source.block_order.size()) {
        size_t index = source.block_order[next_in_order_++];
        if (index < blocks && !delivered_blocks_[index]) {
            chosen = index;
        }
    }
    // first_undelivered_ only moves forward, because a block that has been delivered never becomes
    // undelivered again.
    while (!chosen && first_undelivered_ < blocks) {
        if (!delivered_blocks_[first_undelivered_]) {
            chosen = first_undelivered_;
        }
        ++first_undelivered_;
    }
    // Once every block has gone out, each later read gets zero bytes with eof at the end of the
    // source.
    if (!chosen) {
        return {source.size, 0, true};
    }
    tarvex_off_t start = static_cast<tarvex_off_t>(*chosen) * block;
    auto block_length = static_cast<size_t>(std::min(block, source.size - start));
    // A read shorter than its block receives a truncated block and fails the test. The block is
    // still marked delivered, so its tail is never sent.
    if (length < block_length) {
        ADD_FAILURE() << "A read of " << length << " bytes cannot take block " << *chosen << " of " << block_length
                      << " bytes";
    }
    delivered_blocks_[*chosen] = true;
    ++blocks_delivered_;
    return {start, std::min(length, block_length), source.eof_with_last_data && blocks_delivered_ == blocks};
}

// Runs on a callback thread. A failed read delivers nothing and does not advance the position. The
// recorded offset adds first_offset, while fill receives the unshifted offset, so the pattern
// always counts from the start of the source.
void Operation::complete_read(const PendingRead &read) {
    bool failed = false;
    Delivery delivery{};
    {
        std::lock_guard lock(mutex_);
        failed = read.number == settings_.upload.fail_read;
        delivery = failed ? Delivery{next_position_, 0, false} : next_delivery(read.length);
        recording_.reads.push_back({read.number, settings_.upload.first_offset + delivery.offset, delivery.nbytes,
                                    delivery.eof, failed, read.registered_on, std::this_thread::get_id()});
        --recording_.reads_outstanding;
    }
    // Fill and callback run outside the lock, so the callback can register the next read, which
    // takes mutex_, without deadlocking.
    if (delivery.nbytes > 0) {
        settings_.upload.fill(delivery.offset, read.buffer, delivery.nbytes);
    }
    tarvex_result_t result = failed ? host_error("register_read", settings_.upload.fail_read_message) : TARVEX_SUCCESS;
    read.callback(&handle_, result, read.buffer, delivery.nbytes, settings_.upload.first_offset + delivery.offset,
                  delivery.eof, read.user_arg);
    // This decrement, done after the callback returns, is what drain waits for.
    std::lock_guard lock(mutex_);
    --unreturned_;
    changed();
}

// Writes are numbered from 1, like reads. The write record is stored at registration, so
// recording_.writes keeps registration order even when writes complete in a different order.
tarvex_result_t Operation::register_write(tarvex_gfs_operation_t, tarvex_byte_t *buffer, tarvex_size_t length,
                                          tarvex_off_t offset, int stripe_ndx,
                                          tarvex_gridftp_server_write_cb_t callback, void *user_arg) {
    std::lock_guard lock(mutex_);
    if (closing_ || answered_finally()) {
        return refuse_late_registration("write");
    }
    int number = ++recording_.writes_registered;
    changed();
    if (number == settings_.download.refuse_write) {
        return host_error("register_write", settings_.download.refuse_write_message);
    }
    PendingWrite write{{number, offset, length, stripe_ndx, std::this_thread::get_id()}, buffer, callback, user_arg};
    recording_.writes.push_back(write.record);
    ++unreturned_;
    ++recording_.writes_outstanding;
    recording_.max_writes_outstanding = std::max(recording_.max_writes_outstanding, recording_.writes_outstanding);
    if (settings_.download.hold) {
        held_writes_.push_back(write);
        ++recording_.writes_held;
        return TARVEX_SUCCESS;
    }
    schedule(settings_.download.give_back_delay, [this, write] { complete_write(write); });
    return TARVEX_SUCCESS;
}

// Called without mutex_ held. In verify mode the bytes are compared with the pattern and not kept,
// and the first mismatch is the lowest absolute offset across all writes, whatever order they
// complete in. Otherwise the data is copied into written, which grows with zero bytes, so
// unwritten gaps read as zero.
void Operation::store_written(const WriteRecord &record, const tarvex_byte_t *buffer) {
    if (settings_.download.verify) {
        std::string expected = pattern_bytes(settings_.download.verify, record.offset, record.length);
        tarvex_off_t mismatched = 0;
        std::optional<tarvex_off_t> first;
        for (size_t i = 0; i < record.length; ++i) {
            if (static_cast<tarvex_byte_t>(expected[i]) != buffer[i]) {
                first = first.value_or(record.offset + static_cast<tarvex_off_t>(i));
                ++mismatched;
            }
        }
        std::lock_guard lock(mutex_);
        recording_.mismatched_bytes += mismatched;
        if (first && (!recording_.first_mismatch || *first < *recording_.first_mismatch)) {
            recording_.first_mismatch = first;
        }
        recording_.bytes_written += static_cast<tarvex_off_t>(record.length);
        return;
    }
    std::lock_guard lock(mutex_);
    auto end = static_cast<size_t>(record.offset) + record.length;
    if (recording_.written.size() < end) {
        recording_.written.resize(end, '\0');
    }
    memcpy(recording_.written.data() + record.offset, buffer, record.length);
    recording_.bytes_written += static_cast<tarvex_off_t>(record.length);
}

// A failing write is neither stored nor counted in bytes_written. Its buffer and length are still
// passed to the callback, along with an error result.
void Operation::complete_write(const PendingWrite &write) {
    const DownloadSink &sink = settings_.download;
    bool first = write.record.number == sink.fail_write;
    bool later = sink.fail_later_write != 0 && write.record.number == sink.fail_later_write;
    if (!first && !later) {
        store_written(write.record, write.buffer);
    }
    tarvex_result_t result = first   ? host_error("register_write", sink.fail_write_message)
                             : later ? host_error("register_write", sink.fail_later_write_message)
                                     : TARVEX_SUCCESS;
    {
        // The outstanding count drops before the callback, so an answer recorded inside the
        // callback does not count this write.
        std::lock_guard lock(mutex_);
        --recording_.writes_outstanding;
    }
    write.callback(&handle_, result, write.buffer, write.record.length, write.user_arg);
    std::lock_guard lock(mutex_);
    --unreturned_;
    changed();
}

// Sums the reported lengths and counts the calls separately, so tests can check both the total and
// how often it was reported.
void Operation::update_bytes_recvd(tarvex_gfs_operation_t, tarvex_off_t length) {
    std::lock_guard lock(mutex_);
    recording_.bytes_recvd_total += length;
    ++recording_.bytes_recvd_calls;
    changed();
}

// Ranges are kept in arrival order, without merging or sorting.
void Operation::update_range_recvd(tarvex_gfs_operation_t, tarvex_off_t offset, tarvex_off_t length) {
    std::lock_guard lock(mutex_);
    recording_.ranges_recvd.push_back({offset, length});
    changed();
}

// A failing add_command returns before recording anything, so refused commands leave no trace.
// Null strings are stored as empty.
tarvex_result_t Operation::add_command(tarvex_gfs_operation_t, const char *command_name, int cmd_id, int min_args,
                                       int max_args, const char *help_string, tarvex_bool_t has_pathname,
                                       int access_type) {
    if (settings_.add_command_fails) {
        return host_error("add_command", "The command cannot be added");
    }
    std::lock_guard lock(mutex_);
    recording_.commands.push_back({command_name ? command_name : "", cmd_id, min_args, max_args,
                                   help_string ? help_string : "", has_pathname != 0, access_type});
    changed();
    return TARVEX_SUCCESS;
}

// An op_info that is not this operation's own is rejected. The returned argv points into
// arg_words_ and stays valid for the operation's lifetime; argc excludes the terminating nullptr.
tarvex_result_t Operation::command_args(tarvex_gfs_operation_t, tarvex_gfs_op_info_t info, char ***argv, int *argc) {
    if (info != op_info()) {
        return host_error("query_op_info", "The op_info does not belong to this operation");
    }
    *argv = arg_pointers_.data();
    *argc = static_cast<int>(arg_words_.size());
    return TARVEX_SUCCESS;
}

int Operation::update_interval(tarvex_gfs_operation_t) {
    return settings_.update_interval;
}

// Only the id "config" returns data. The result is a strdup copy, which the caller must free.
char *Operation::config_data(tarvex_gfs_operation_t, const char *data_id) {
    if (strcmp(data_id, "config") != 0 || !settings_.config_data) {
        return nullptr;
    }
    return strdup(settings_.config_data->c_str());
}

// Called with mutex_ held. Each task records its due time, a sequence number and the registering
// thread. All callback threads start together on the first schedule, which is why checking the
// first thread is enough.
void Operation::schedule(std::chrono::steady_clock::duration delay, std::function<void()> run) {
    tasks_.push(
        Task{std::chrono::steady_clock::now() + delay, next_sequence_++, std::this_thread::get_id(), std::move(run)});
    if (!callback_threads_[0].joinable()) {
        for (std::thread &thread : callback_threads_) {
            thread = std::thread([this] { run_callbacks(); });
        }
    }
    wake_callbacks_.notify_all();
}

// A task runs only when it is due, when no other task is running and when the current thread did
// not register it. This keeps callbacks one at a time and never inline on the registering thread.
// While a task runs the lock is released, so registrations and other waits can proceed.
void Operation::run_callbacks() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) {
                return;
            }
            wake_callbacks_.wait(lock);
            continue;
        }
        auto due = tasks_.top().due;
        if (due > std::chrono::steady_clock::now()) {
            wake_callbacks_.wait_until(lock, due);
            continue;
        }
        // Only the first task may run, so callbacks keep their order; the other
        // thread takes it when this one registered it.
        if (running_ || tasks_.top().registered_on == self) {
            wake_callbacks_.wait(lock);
            continue;
        }
        // The task is copied before it is popped, because top() gives only const access.
        Task task = tasks_.top();
        tasks_.pop();
        running_ = true;
        lock.unlock();
        task.run();
        lock.lock();
        running_ = false;
        // Notifies all threads so that another one can take a task that this thread is not allowed
        // to run.
        wake_callbacks_.notify_all();
    }
}

}  // namespace tarvex::test
