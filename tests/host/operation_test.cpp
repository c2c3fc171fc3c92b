// The test host's Operation: the server API forwarding to it, reads served from
// an upload source, writes collected into a download sink, and its checks on
// the plug-in's answers.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// Turns off the check that fails a test when the operation ends without a final answer. Tests that
// only query, read or write use it.
OperationSettings query_only(OperationSettings settings = {}) {
    settings.expect_final_answer = false;
    return settings;
}

// Every query answers from the settings, and the host counts the block size and concurrency
// queries.
TEST(OperationQueries, AnswerAsSetAndAreCounted) {
    OperationSettings settings;
    settings.block_size = 1000;
    settings.optimal_concurrency = 3;
    settings.read_offset = 10;
    settings.read_length = 20;
    settings.recv_modification_time = 1700000000;
    settings.update_interval = 5;
    settings.config_data = "{\"s3_endpoint\": \"x\"}";
    Operation op(query_only(settings));

    tarvex_size_t block = 0;
    tarvex_gridftp_server_get_block_size(op.handle(), &block);
    EXPECT_EQ(block, 1000u);
    int concurrency = 0;
    tarvex_gridftp_server_get_optimal_concurrency(op.handle(), &concurrency);
    EXPECT_EQ(concurrency, 3);
    // Later concurrency queries see the new value, and the count of queries rises to 2.
    op.set_optimal_concurrency(8);
    tarvex_gridftp_server_get_optimal_concurrency(op.handle(), &concurrency);
    EXPECT_EQ(concurrency, 8);
    tarvex_off_t offset = 0;
    tarvex_off_t length = 0;
    tarvex_gridftp_server_get_read_range(op.handle(), &offset, &length);
    EXPECT_EQ(offset, 10);
    EXPECT_EQ(length, 20);
    time_t modtime = 0;
    EXPECT_EQ(tarvex_gridftp_server_get_recv_modification_time(op.handle(), &modtime), TARVEX_SUCCESS);
    EXPECT_EQ(modtime, 1700000000);
    int interval = 0;
    tarvex_gridftp_server_get_update_interval(op.handle(), &interval);
    EXPECT_EQ(interval, 5);

    char *config = nullptr;
    // Only the "config" key has data. The caller frees the returned copy.
    tarvex_gridftp_server_get_config_data(op.handle(), "config", &config);
    ASSERT_NE(config, nullptr);
    EXPECT_STREQ(config, "{\"s3_endpoint\": \"x\"}");
    free(config);
    // A sentinel proves that an unknown key writes null.
    config = reinterpret_cast<char *>(1);
    tarvex_gridftp_server_get_config_data(op.handle(), "other", &config);
    EXPECT_EQ(config, nullptr);

    Recording recording = op.recording();
    EXPECT_EQ(recording.block_size_queries, 1);
    EXPECT_EQ(recording.concurrency_queries, 2);
}

TEST(OperationQueries, DefaultsAndRefusals) {
    OperationSettings settings;
    settings.recv_modification_time_fails = true;
    settings.add_command_fails = true;
    Operation op(query_only(settings));

    tarvex_size_t block = 0;
    tarvex_gridftp_server_get_block_size(op.handle(), &block);
    // The default block size when none is set is 256 KiB, which is 262144 bytes.
    EXPECT_EQ(block, 256u * 1024);
    char *config = reinterpret_cast<char *>(1);
    tarvex_gridftp_server_get_config_data(op.handle(), "config", &config);
    EXPECT_EQ(config, nullptr);

    time_t modtime = 0;
    // A failing modification-time query returns an error and sets the time to -1.
    Outcome failed = Outcome::take(tarvex_gridftp_server_get_recv_modification_time(op.handle(), &modtime));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(modtime, -1);
    Outcome refused = Outcome::take(tarvex_gridftp_server_add_command(op.handle(), "SITE STAGE", 4096, 4, 4, "help",
                                                                      TARVEX_TRUE, GFS_ACL_ACTION_READ));
    EXPECT_FALSE(refused.ok);
    // A refused command registration is not recorded.
    EXPECT_TRUE(op.recording().commands.empty());
}

TEST(OperationQueries, CommandsAndTheirArguments) {
    OperationSettings settings;
    // These are the words that the CMD_ARGS op-info query returns.
    settings.command_args = {"SITE", "STAGE", "10", "/b/o"};
    Operation op(query_only(settings));

    ASSERT_EQ(tarvex_gridftp_server_add_command(op.handle(), "SITE STAGE", 4096, 4, 4,
                                                "SITE STAGE <sp> timeout <sp> path", TARVEX_TRUE, GFS_ACL_ACTION_READ),
              TARVEX_SUCCESS);
    Recording recording = op.recording();
    ASSERT_EQ(recording.commands.size(), 1u);
    const CommandRegistration &command = recording.commands[0];
    EXPECT_EQ(command.name, "SITE STAGE");
    EXPECT_EQ(command.id, 4096);
    EXPECT_EQ(command.min_args, 4);
    EXPECT_EQ(command.max_args, 4);
    EXPECT_EQ(command.help, "SITE STAGE <sp> timeout <sp> path");
    EXPECT_TRUE(command.has_pathname);
    EXPECT_EQ(command.access_type, GFS_ACL_ACTION_READ);

    char **argv = nullptr;
    int argc = 0;
    ASSERT_EQ(tarvex_gridftp_server_query_op_info(op.handle(), op.op_info(), TARVEX_GFS_OP_INFO_CMD_ARGS, &argv, &argc),
              TARVEX_SUCCESS);
    ASSERT_EQ(argc, 4);
    EXPECT_STREQ(argv[0], "SITE");
    EXPECT_STREQ(argv[3], "/b/o");

    Operation other(query_only());
    // The op_info belongs to a different operation. The query fails and clears argv and argc.
    Outcome wrong = Outcome::take(
        tarvex_gridftp_server_query_op_info(op.handle(), other.op_info(), TARVEX_GFS_OP_INFO_CMD_ARGS, &argv, &argc));
    EXPECT_FALSE(wrong.ok) << "an op_info of another operation is refused";
    EXPECT_EQ(argv, nullptr);
    EXPECT_EQ(argc, 0);
}

TEST(OperationAnswers, RecordsEveryCallAndItsOutcome) {
    Operation op;
    // An intermediate reply is recorded, but it is not the operation's final answer.
    tarvex_gridftp_server_intermediate_command(op.handle(), TARVEX_SUCCESS, "1024");
    tarvex_gfs_stat_t stats[2] = {};
    stats[0].name = const_cast<char *>("a");
    stats[0].size = 5;
    stats[0].mode = 0x81C0;
    stats[1].name = const_cast<char *>("b");
    stats[1].symlink_target = const_cast<char *>("a");
    tarvex_gridftp_server_finished_stat_partial(op.handle(), TARVEX_SUCCESS, stats, 2);
    tarvex_result_t error = tarvex_error_put(tarvex_gfs_ftp_response_error_construct(
        nullptr, tarvex_error_construct_error(nullptr, nullptr, 6, "stage", "stage_file", 9, "%s", "inner"), 500,
        "INTERNAL_ERROR", "%s", "outer"));
    // Measured after put, so the host taking the result into its record lowers the count by
    // exactly one.
    size_t results_before = tarvex_error_outstanding_results();
    tarvex_gridftp_server_finished_command(op.handle(), error, "reply");
    EXPECT_EQ(tarvex_error_outstanding_results(), results_before - 1) << "the host takes the result over";

    // The final answer's outcome is read from the error chain. Its causes list every message below
    // the outermost one.
    Answer answer = op.wait_finished();
    EXPECT_EQ(answer.kind, AnswerKind::Command);
    EXPECT_EQ(answer.text, "reply");
    EXPECT_FALSE(answer.outcome.ok);
    EXPECT_EQ(answer.outcome.type, TARVEX_GFS_ERROR_FTP_RESPONSE);
    EXPECT_EQ(answer.outcome.message, "outer");
    EXPECT_EQ(answer.outcome.ftp_code, 500);
    EXPECT_EQ(answer.outcome.ftp_error_code, "INTERNAL_ERROR");
    EXPECT_EQ(answer.outcome.friendly, "500 INTERNAL_ERROR: outer\ninner");
    EXPECT_EQ(answer.outcome.causes, std::vector<std::string>{"inner"});

    Recording recording = op.recording();
    // Answers keep their call order: intermediate, partial stat, then the final command.
    ASSERT_EQ(recording.answers.size(), 3u);
    EXPECT_EQ(recording.intermediate_texts(), std::vector<std::string>{"1024"});
    const Answer &partial = recording.answers[1];
    EXPECT_EQ(partial.kind, AnswerKind::StatPartial);
    ASSERT_EQ(partial.entries.size(), 2u);
    EXPECT_EQ(partial.entries[0].name, "a");
    EXPECT_EQ(partial.entries[0].size, 5);
    // A null symlink target is recorded as no value, not as an empty string.
    EXPECT_EQ(partial.entries[0].symlink_target, std::nullopt);
    EXPECT_EQ(partial.entries[1].symlink_target, "a");
}

TEST(OperationAnswers, SessionStartKeepsHandleAndHome) {
    Operation op;
    int session = 0;
    tarvex_gridftp_server_finished_session_start(op.handle(), TARVEX_SUCCESS, &session, nullptr, "/");
    Answer answer = op.wait_finished();
    EXPECT_EQ(answer.kind, AnswerKind::SessionStart);
    EXPECT_TRUE(answer.outcome.ok);
    // The session pointer is kept as given, and a null username is recorded as no value.
    EXPECT_EQ(answer.session, &session);
    EXPECT_EQ(answer.username, std::nullopt);
    EXPECT_EQ(answer.home_dir, "/");
}

TEST(OperationAnswers, AnsweringTwiceFailsTheTest) {
    Operation op;
    tarvex_gridftp_server_finished_transfer(op.handle(), TARVEX_SUCCESS);
    // A second answer after the final one fails the test and names the call. Both late calls are
    // still recorded, which makes three answers.
    EXPECT_NONFATAL_FAILURE(tarvex_gridftp_server_finished_transfer(op.handle(), TARVEX_SUCCESS),
                            "answered again (finished_transfer)");
    EXPECT_NONFATAL_FAILURE(tarvex_gridftp_server_intermediate_command(op.handle(), TARVEX_SUCCESS, "x"),
                            "answered again (intermediate_command)");
    EXPECT_EQ(op.recording().answers.size(), 3u);
}

TEST(OperationAnswers, AnswerOfTheWrongKindFailsTheTest) {
    OperationSettings settings;
    // When the final answer's kind differs from the expected kind, the failure names both calls.
    settings.expected_final_kind = AnswerKind::Stat;
    Operation op(settings);
    EXPECT_NONFATAL_FAILURE(tarvex_gridftp_server_finished_command(op.handle(), TARVEX_SUCCESS, nullptr),
                            "answered with finished_command instead of finished_stat");
}

TEST(OperationAnswers, NoAnswerFailsTheTest) {
    OperationSettings settings = query_only();
    // A 10 ms limit keeps the wait short. Waiting with no answer fails the test and returns an
    // answer of kind None.
    settings.time_limit = 10ms;
    Operation op(settings);
    Answer answer;
    EXPECT_NONFATAL_FAILURE(answer = op.wait_finished(), "no final answer");
    EXPECT_EQ(answer.kind, AnswerKind::None);
    EXPECT_FALSE(answer.outcome.ok);

    settings.expect_final_answer = true;
    // With the answer expected, the temporary operation is destroyed inside the macro, and that
    // destruction reports the missing answer.
    EXPECT_NONFATAL_FAILURE(Operation{settings}, "no final answer");
}

TEST(OperationAnswers, UnknownResultHandleFailsTheTest) {
    Outcome outcome;
    // A handle that is not in the result table fails the test, and the outcome is not ok.
    EXPECT_NONFATAL_FAILURE(outcome = Outcome::take(123456789), "not in the result table");
    EXPECT_FALSE(outcome.ok);
}

// Registers reads one at a time from the callbacks, as a plug-in pulling a file
// does, and keeps what each brought.
class Reader {
public:
    // Each read asks for read_length bytes.
    Reader(Operation &op, size_t read_length) : op_(op), length_(read_length) {}

    // Each concurrent read gets its own buffer, owned by buffers_ for the reader's lifetime. After
    // each completion the buffer is registered again for the next read.
    void start(int reads_at_once = 1) {
        for (int i = 0; i < reads_at_once; ++i) {
            auto buffer = std::make_unique<tarvex_byte_t[]>(length_);
            tarvex_byte_t *raw = buffer.get();
            {
                std::lock_guard lock(mutex_);
                buffers_.push_back(std::move(buffer));
            }
            register_into(raw);
        }
    }

    // Waits for the end of the data, or for a failed read.
    void wait() {
        std::unique_lock lock(mutex_);
        // Waits until no more reads will be registered and none is still pending. The 60 s bound
        // turns a hung host into a failed assertion.
        ASSERT_TRUE(done_.wait_for(lock, 60s, [&] { return finished_ && in_flight_ == 0; }));
    }

    std::string data() {
        std::lock_guard lock(mutex_);
        return data_;
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::vector<tarvex_result_t> refusals() {
        std::lock_guard lock(mutex_);
        return refusals_;
    }
    // No more reads are registered after this.
    void stop() {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    // The number of failed completions after which no more reads are registered. Raise it to keep
    // reading past a chosen failure.
    int stop_after_failures = 1;

private:
    void register_into(tarvex_byte_t *buffer) {
        std::lock_guard lock(mutex_);
        // Counted before registering, so wait() cannot see zero pending between the registration
        // and its completion.
        ++in_flight_;
        // Registering under the reader's own lock is what plug-ins do; the host
        // must not call back from inside.
        tarvex_result_t result =
            tarvex_gridftp_server_register_read(op_.handle(), buffer, length_, &Reader::callback, this);
        // A refused registration undoes the count, keeps the handle untaken for the test, and ends
        // reading.
        if (result != TARVEX_SUCCESS) {
            --in_flight_;
            refusals_.push_back(result);
            finished_ = true;
            done_.notify_all();
        }
    }

    static void callback(tarvex_gfs_operation_t, tarvex_result_t result, tarvex_byte_t *buffer, tarvex_size_t nbytes,
                         tarvex_off_t offset, tarvex_bool_t eof, void *user_arg) {
        // user_arg is the Reader that registered the read.
        static_cast<Reader *>(user_arg)->completed(result, buffer, nbytes, offset, eof);
    }

    // Stores what a completed read brought and decides whether to register the next read.
    void completed(tarvex_result_t result, tarvex_byte_t *buffer, tarvex_size_t nbytes, tarvex_off_t offset,
                   tarvex_bool_t eof) {
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
            if (result != TARVEX_SUCCESS) {
                failures_.push_back(Outcome::take(result).message);
            }
            if (nbytes > 0) {
                // A read may land past data already collected. With blocks served in the order 8,
                // 4, 0, the first read grows data_ to 12 bytes with '.' at 0 to 7 until those
                // blocks arrive.
                if (data_.size() < static_cast<size_t>(offset) + nbytes) {
                    data_.resize(static_cast<size_t>(offset) + nbytes, '.');
                }
                memcpy(data_.data() + offset, buffer, nbytes);
            }
            // Once finished is set it stays set, so a later read that completes late cannot
            // restart reading.
            finished_ = finished_ || eof || static_cast<int>(failures_.size()) >= stop_after_failures;
            again = !finished_;
            done_.notify_all();
        }
        // register_into takes the non-recursive mutex itself, so it must be called after the lock
        // above is released.
        if (again) {
            register_into(buffer);
        }
    }

    Operation &op_;
    const size_t length_;
    std::mutex mutex_;  // guards every member below
    std::condition_variable done_;
    std::vector<std::unique_ptr<tarvex_byte_t[]>> buffers_;
    std::string data_;
    std::vector<std::string> failures_;
    std::vector<tarvex_result_t> refusals_;
    int in_flight_ = 0;
    bool finished_ = false;
};

// Settings for a read test: the upload source and no final answer expected.
OperationSettings upload(UploadSource source) {
    OperationSettings settings = query_only();
    settings.upload = std::move(source);
    return settings;
}

std::vector<tarvex_off_t> read_offsets(const Recording &recording) {
    std::vector<tarvex_off_t> offsets;
    for (const ReadRecord &read : recording.reads) {
        offsets.push_back(read.offset);
    }
    return offsets;
}

TEST(OperationReads, ServedInFileOrderOnHostThreadsThenEof) {
    // Ten bytes read four at a time.
    Operation op(upload(UploadSource::bytes("abcdefghij")));
    Reader reader(op, 4);
    reader.start();
    reader.wait();
    EXPECT_EQ(reader.data(), "abcdefghij");

    Recording recording = op.close();
    ASSERT_EQ(recording.reads.size(), 4u);
    // The offsets 0, 4 and 8 carry 4, 4 and 2 bytes. End of file comes on a separate empty fourth
    // read at offset 10.
    EXPECT_EQ(read_offsets(recording), (std::vector<tarvex_off_t>{0, 4, 8, 10}));
    EXPECT_EQ(recording.reads[2].nbytes, 2u);
    EXPECT_FALSE(recording.reads[2].eof);
    EXPECT_EQ(recording.reads[3].nbytes, 0u);
    EXPECT_TRUE(recording.reads[3].eof);
    for (const ReadRecord &read : recording.reads) {
        // Completions run on a host thread, never on the thread that registered the read or on the
        // test's thread.
        EXPECT_NE(read.completed_on, read.registered_on) << "read " << read.number;
        EXPECT_NE(read.completed_on, std::this_thread::get_id());
    }
}

TEST(OperationReads, ReadsAfterTheEndKeepGettingEof) {
    Operation op(upload(UploadSource::bytes("abc")));
    Reader reader(op, 8);
    // Three 8-byte reads on a 3-byte source. The first gets all three bytes without end of file,
    // and the other two get end of file.
    reader.start(3);
    reader.wait();
    Recording recording = op.close();
    // The first read's completion registered a fourth.
    ASSERT_EQ(recording.reads.size(), 4u);
    EXPECT_EQ(recording.reads[0].nbytes, 3u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(recording.reads[i].nbytes, 0u);
        EXPECT_TRUE(recording.reads[i].eof);
        EXPECT_EQ(recording.reads[i].offset, 3);
    }
}

TEST(OperationReads, EofMayComeWithTheLastData) {
    UploadSource source = UploadSource::bytes("abcdef");
    // With this flag, end of file rides on the last data. For "abcdef" read four at a time, the
    // second read brings 2 bytes and end of file, with no empty read after it.
    source.eof_with_last_data = true;
    Operation op(upload(source));
    Reader reader(op, 4);
    reader.start();
    reader.wait();
    Recording recording = op.close();
    ASSERT_EQ(recording.reads.size(), 2u);
    EXPECT_EQ(recording.reads[1].nbytes, 2u);
    EXPECT_TRUE(recording.reads[1].eof);
}

TEST(OperationReads, ChosenBlockOrder) {
    struct Case {
        std::vector<size_t> order;
        std::vector<tarvex_off_t> offsets;
    };
    // There are 14 bytes in 4-byte blocks at offsets 0, 4, 8 and 12, the last holding 2 bytes. The
    // listed blocks are served first and the rest follow in file order, then the empty read at 14.
    // The first case's offsets show reverse_first(3) choosing blocks 2, 1, 0.
    const Case cases[] = {
        {reverse_first(3), {8, 4, 0, 12, 14}},
        {{3, 1}, {12, 4, 0, 8, 14}},
        {{1, 1, 9}, {4, 0, 8, 12, 14}},  // repeated and unknown blocks are skipped
    };
    for (const Case &c : cases) {
        UploadSource source = UploadSource::bytes("0123456789abcd");
        source.block_order = c.order;
        OperationSettings settings = upload(source);
        settings.block_size = 4;
        Operation op(settings);
        Reader reader(op, 4);
        reader.start();
        reader.wait();
        EXPECT_EQ(reader.data(), "0123456789abcd");
        EXPECT_EQ(read_offsets(op.close()), c.offsets);
    }
}

TEST(OperationReads, ChosenReadFailsWithoutConsumingData) {
    UploadSource source = UploadSource::bytes("abcdefghij");
    // The second read fails without taking data, so the third read starts at offset 4, where the
    // failed one would have.
    source.fail_read = 2;
    source.fail_read_message = "Connection reset";
    Operation op(upload(source));
    Reader reader(op, 4);
    // Two failures are allowed, so the single failure does not stop reading and the whole file
    // still arrives.
    reader.stop_after_failures = 2;
    reader.start();
    reader.wait();
    EXPECT_EQ(reader.failures(), std::vector<std::string>{"Connection reset"});
    EXPECT_EQ(reader.data(), "abcdefghij");
    Recording recording = op.close();
    ASSERT_GE(recording.reads.size(), 3u);
    EXPECT_TRUE(recording.reads[1].failed);
    EXPECT_EQ(recording.reads[1].nbytes, 0u);
    EXPECT_EQ(recording.reads[2].offset, 4);
}

TEST(OperationReads, ChosenRegistrationIsRefused) {
    UploadSource source = UploadSource::bytes("abcdefghij");
    // The second registration is refused. It still counts as registered, but it is never served.
    source.refuse_read = 2;
    source.refuse_read_message = "No more reads";
    Operation op(upload(source));
    Reader reader(op, 4);
    reader.start();
    reader.wait();
    std::vector<tarvex_result_t> refusals = reader.refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(Outcome::take(refusals[0]).message, "No more reads");
    Recording recording = op.close();
    EXPECT_EQ(recording.reads_registered, 2);
    EXPECT_EQ(recording.reads.size(), 1u);
}

TEST(OperationReads, HeldReadsWaitForRelease) {
    UploadSource source = UploadSource::bytes("abcdefghij");
    // Held reads wait in the host until they are released.
    source.hold = true;
    Operation op(upload(source));
    Reader reader(op, 4);
    reader.start(3);
    ASSERT_TRUE(op.wait_until([](const Recording &r) { return r.reads_held == 3; }));
    EXPECT_TRUE(op.recording().reads.empty());
    EXPECT_EQ(op.recording().max_reads_outstanding, 3);

    // One read completes. Its completion registers another read, which is held too, so three stay
    // held and outstanding.
    op.release_reads(1);
    ASSERT_TRUE(op.wait_until([](const Recording &r) { return r.reads.size() == 1 && r.reads_outstanding == 3; }))
        << "the completed read registers the next one, which is held too";
    EXPECT_EQ(op.recording().reads_held, 3);
    // Closing releases the rest.
    reader.stop();
    Recording recording = op.close();
    reader.wait();
    EXPECT_EQ(recording.reads_outstanding, 0);
    EXPECT_EQ(recording.reads_held, 0);
}

TEST(OperationReads, LargeGeneratedSourceWithAStartOffset) {
    Pattern pattern = offset_pattern();
    // The length, 1000003 bytes, is not a multiple of the 65536-byte read size, so the last data
    // read is short.
    UploadSource source = UploadSource::generated(1000003, pattern);
    // Reads start at offset 5000. The reader fills everything below that with '.', and only the
    // bytes from 5000 on are checked against the pattern.
    source.first_offset = 5000;
    OperationSettings settings = upload(source);
    Operation op(settings);
    Reader reader(op, 65536);
    reader.start(4);
    reader.wait();
    std::string data = reader.data();
    ASSERT_EQ(data.size(), 5000u + 1000003u);
    EXPECT_TRUE(data.substr(5000) == pattern_bytes(pattern, 0, 1000003));
    EXPECT_EQ(op.close().reads.back().offset, 5000 + 1000003);
}

// Lends blocks to the host for writing and keeps what comes back.
class Writer {
public:
    // Each block is held through a unique_ptr so that its address stays fixed while blocks_ grows,
    // because the host gets &block as the callback argument.
    struct Block {
        Writer *writer = nullptr;
        std::vector<tarvex_byte_t> bytes;
        bool returned = false;
        bool failed = false;
        std::thread::id returned_on;
    };

    explicit Writer(Operation &op) : op_(op) {}

    Block &block(const std::string &bytes) {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::make_unique<Block>());
        Block &block = *blocks_.back();
        block.writer = this;
        block.bytes.assign(bytes.begin(), bytes.end());
        return block;
    }

    // Registers under the writer's lock, like Reader::register_into. A host that called back
    // inline would deadlock here, because returned() takes the same lock.
    tarvex_result_t write(Block &block, tarvex_off_t offset) {
        std::lock_guard lock(mutex_);
        return tarvex_gridftp_server_register_write(op_.handle(), block.bytes.data(), block.bytes.size(), offset, 0,
                                                    &Writer::callback, &block);
    }

    void wait_returned(int count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 60s, [&] { return returned_ >= count; }));
    }

    // Read the blocks' fields only after wait_returned.
    Block &operator[](size_t index) {
        return *blocks_[index];
    }

private:
    static void callback(tarvex_gfs_operation_t, tarvex_result_t result, tarvex_byte_t *, tarvex_size_t,
                         void *user_arg) {
        auto *block = static_cast<Block *>(user_arg);
        block->writer->returned(*block, result);
    }

    void returned(Block &block, tarvex_result_t result) {
        // The result is taken before locking, so a failure the test records there does not run
        // under the writer's lock.
        Outcome outcome = Outcome::take(result);
        std::lock_guard lock(mutex_);
        block.failed = !outcome.ok;
        block.returned_on = std::this_thread::get_id();
        block.returned = true;
        ++returned_;
        changed_.notify_all();
    }

    Operation &op_;
    std::mutex mutex_;  // guards every member below and the blocks' fields
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Block>> blocks_;
    int returned_ = 0;
};

OperationSettings download(DownloadSink sink) {
    OperationSettings settings = query_only();
    settings.download = std::move(sink);
    return settings;
}

TEST(OperationWrites, CollectedByOffsetAndGivenBackOnHostThreads) {
    DownloadSink sink;
    sink.give_back_delay = 5ms;
    Operation op(download(sink));
    Writer writer(op);
    // Blocks are registered out of file order. The sink places each by its offset, giving
    // "abcdefghij".
    ASSERT_EQ(writer.write(writer.block("ghij"), 6), TARVEX_SUCCESS);
    ASSERT_EQ(writer.write(writer.block("abc"), 0), TARVEX_SUCCESS);
    ASSERT_EQ(writer.write(writer.block("def"), 3), TARVEX_SUCCESS);
    writer.wait_returned(3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(writer[i].failed);
        EXPECT_NE(writer[i].returned_on, std::this_thread::get_id());
    }
    Recording recording = op.close();
    EXPECT_EQ(recording.written, "abcdefghij");
    EXPECT_EQ(recording.bytes_written, 10);
    ASSERT_EQ(recording.writes.size(), 3u);
    EXPECT_EQ(recording.writes[0].offset, 6);
    EXPECT_EQ(recording.writes[0].length, 4u);
    EXPECT_EQ(recording.writes[1].offset, 0);
    // The registering thread is this one, while the block was given back on a host thread.
    EXPECT_EQ(recording.writes[0].registered_on, std::this_thread::get_id());
}

TEST(OperationWrites, HeldBlocksShowBackPressureAndAreCopiedWhenGivenBack) {
    DownloadSink sink;
    sink.hold = true;
    Operation op(download(sink));
    Writer writer(op);
    for (int i = 0; i < 3; ++i) {
        // The writes land at offsets 0, 2 and 4, and all three stay with the host while it holds
        // them.
        ASSERT_EQ(writer.write(writer.block("xx"), 2 * i), TARVEX_SUCCESS);
    }
    Recording held = op.recording();
    EXPECT_EQ(held.writes_held, 3);
    EXPECT_EQ(held.max_writes_outstanding, 3);
    // A plug-in that touches a lent block shows up in the data written.
    writer[0].bytes = {'y', 'y'};

    // Two blocks are released and one stays held. Close gives back the last block.
    op.release_writes(2);
    writer.wait_returned(2);
    EXPECT_EQ(op.recording().writes_held, 1);
    Recording recording = op.close();
    EXPECT_EQ(recording.writes_held, 0);
    EXPECT_EQ(recording.writes_outstanding, 0);
    // "yy" shows the sink copies a block's bytes when it gives the block back, not when the write
    // is registered.
    EXPECT_EQ(recording.written, "yyxxxx");
}

TEST(OperationWrites, VerifiedAgainstAPatternWithoutStoring) {
    Pattern pattern = offset_pattern();
    DownloadSink sink;
    // Bytes are compared with the pattern at their offset and not stored. bytes_written is 100 +
    // 50 + 50 = 200.
    sink.verify = pattern;
    Operation op(download(sink));
    Writer writer(op);
    std::string corrupted = pattern_bytes(pattern, 100, 50);
    // Flipping one bit at index 5 makes offset 105 mismatch. The third block holds the pattern's
    // bytes 100 to 149 but is written at 0, so it mismatches from offset 0.
    corrupted[5] = static_cast<char>(corrupted[5] ^ 1);
    ASSERT_EQ(writer.write(writer.block(pattern_bytes(pattern, 0, 100)), 0), TARVEX_SUCCESS);
    ASSERT_EQ(writer.write(writer.block(corrupted), 100), TARVEX_SUCCESS);
    ASSERT_EQ(writer.write(writer.block(pattern_bytes(pattern, 100, 50)), 0), TARVEX_SUCCESS);
    writer.wait_returned(3);
    Recording recording = op.close();
    EXPECT_TRUE(recording.written.empty());
    EXPECT_EQ(recording.bytes_written, 200);
    EXPECT_GE(recording.mismatched_bytes, 2) << "a block at the wrong offset mismatches too";
    EXPECT_EQ(recording.first_mismatch, 0);
}

TEST(OperationWrites, ChosenWriteFailsAndChosenRegistrationIsRefused) {
    DownloadSink sink;
    // The second write fails when given back, and the third registration is refused. The refused
    // one is counted as registered but is never recorded as a write.
    sink.fail_write = 2;
    sink.refuse_write = 3;
    sink.refuse_write_message = "Too many writes";
    Operation op(download(sink));
    Writer writer(op);
    ASSERT_EQ(writer.write(writer.block("ab"), 0), TARVEX_SUCCESS);
    ASSERT_EQ(writer.write(writer.block("cd"), 2), TARVEX_SUCCESS);
    Outcome refused = Outcome::take(writer.write(writer.block("ef"), 4));
    EXPECT_EQ(refused.message, "Too many writes");
    writer.wait_returned(2);
    EXPECT_FALSE(writer[0].failed);
    EXPECT_TRUE(writer[1].failed);
    Recording recording = op.close();
    EXPECT_EQ(recording.written, "ab") << "a failed write stores nothing";
    EXPECT_EQ(recording.writes_registered, 3);
    EXPECT_EQ(recording.writes.size(), 2u);
}

TEST(OperationWrites, RegistrationAfterTheFinalAnswerFailsTheTest) {
    Operation op;
    tarvex_gridftp_server_finished_transfer(op.handle(), TARVEX_SUCCESS);
    Writer writer(op);
    tarvex_result_t result = TARVEX_SUCCESS;
    // Registering after the final answer fails the test, and the registration also returns an
    // error.
    EXPECT_NONFATAL_FAILURE(result = writer.write(writer.block("ab"), 0), "registered after the operation's final");
    EXPECT_FALSE(Outcome::take(result).ok);
}

}  // namespace
}  // namespace tarvex::test
