// TestHost driving a small in-memory DSI through its interface table: sessions,
// stat batches, commands, and uploads and downloads on worker threads of the
// DSI, many at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// Custom command id registered by fake_init and sent by the command test; it sits one above the
// minimum custom id.
constexpr int kEchoCommand = TARVEX_GFS_MIN_CUSTOM_CMD + 1;

// Builds a generic error object carrying the message and turns it into a result. Tests compare
// that message with outcome.message.
tarvex_result_t fake_error(const char *message) {
    return tarvex_error_put(
        tarvex_error_construct_error(nullptr, nullptr, TARVEX_GFS_ERROR_GENERIC, "fake", "fake", 1, "%s", message));
}

// A session of the fake DSI: files kept in memory.
struct FakeSession {
    // Username the session was started with.
    std::string user;
    // Config data the host handed to fake_init, or empty when none was given.
    std::string policy;
    std::mutex mutex;  // guards files
    // Path to content. Every transfer of the session shares this map, and a completed upload
    // overwrites its entry.
    std::map<std::string, std::string> files;
};

// Worker threads of the fake DSI; joined by the fixture.
std::mutex workers_mutex;  // guards workers
// Threads started by fake_send and fake_recv. They live at namespace scope because the DSI
// callbacks have no fixture to reach, so TearDown empties and joins them after each test.
std::vector<std::thread> workers;

// The user "nobody" is refused by finishing session start with an error and no session. Otherwise
// the DSI registers SITE ECHO, then allocates the session that the host returns as the handle and
// later passes to fake_destroy.
void fake_init(tarvex_gfs_operation_t op, tarvex_gfs_session_info_t *info) {
    std::string user = info->username;
    if (user == "nobody") {
        tarvex_gridftp_server_finished_session_start(op, fake_error("Unknown user"), nullptr, nullptr, nullptr);
        return;
    }
    tarvex_result_t added = tarvex_gridftp_server_add_command(op, "SITE ECHO", kEchoCommand, 2, 3, "SITE ECHO word",
                                                              TARVEX_FALSE, GFS_ACL_ACTION_READ);
    // When the host is set to fail add_command, that failure becomes the outcome of the session
    // start.
    if (added != TARVEX_SUCCESS) {
        tarvex_gridftp_server_finished_session_start(op, added, nullptr, nullptr, nullptr);
        return;
    }
    auto *session = new FakeSession;
    session->user = user;
    char *policy = nullptr;
    // The config string comes back as a heap copy, freed here; a null copy means no config and
    // leaves the policy empty.
    tarvex_gridftp_server_get_config_data(op, "config", &policy);
    session->policy = policy ? policy : "";
    free(policy);
    std::string home = "/home/" + user;
    tarvex_gridftp_server_finished_session_start(op, TARVEX_SUCCESS, session, user.c_str(), home.c_str());
}

// Frees the FakeSession allocated in fake_init.
void fake_destroy(void *arg) {
    delete static_cast<FakeSession *>(arg);
}

// "/" lists five entries in batches of two; anything else is one file.
void fake_stat(tarvex_gfs_operation_t op, tarvex_gfs_stat_info_t *info, void *) {
    // Any path other than the root yields one entry named by the path. Its size is 1 when
    // file_only is set and 2 otherwise, so a test can see that the flag reached the DSI.
    if (strcmp(info->pathname, "/") != 0) {
        tarvex_gfs_stat_t entry{};
        entry.name = info->pathname;
        entry.mode = 0x81C0;
        entry.size = info->file_only ? 1 : 2;
        tarvex_gridftp_server_finished_stat(op, TARVEX_SUCCESS, &entry, 1);
        return;
    }
    // The batch is reused, and its names point into this array, which outlives every reply. The
    // loop runs with i = 0, 2, 4 and counts of 2, 2 and 1, giving two partial replies and then one
    // final reply, three in all.
    std::string names[5] = {"a", "b", "c", "d", "e"};
    tarvex_gfs_stat_t batch[2] = {};
    for (int i = 0; i < 5; i += 2) {
        int count = std::min(2, 5 - i);
        for (int j = 0; j < count; ++j) {
            batch[j].name = names[i + j].data();
        }
        if (i + count < 5) {
            tarvex_gridftp_server_finished_stat_partial(op, TARVEX_SUCCESS, batch, count);
        } else {
            tarvex_gridftp_server_finished_stat(op, TARVEX_SUCCESS, batch, count);
        }
    }
}

// DELE always fails and CKSM echoes its algorithm, offset, length and path. Any other command
// echoes its arguments: it sends argc as an intermediate reply, then the words joined by spaces as
// the final reply. For example, {"SITE","ECHO","hello"} gives "3", then "SITE ECHO hello".
void fake_command(tarvex_gfs_operation_t op, tarvex_gfs_command_info_t *info, void *) {
    if (info->command == TARVEX_GFS_CMD_DELE) {
        tarvex_gridftp_server_finished_command(op, fake_error("No such file or directory"), nullptr);
        return;
    }
    if (info->command == TARVEX_GFS_CMD_CKSM) {
        std::string reply = std::string(info->cksm_alg) + " " + std::to_string(info->cksm_offset) + " " +
                            std::to_string(info->cksm_length) + " " + info->pathname;
        tarvex_gridftp_server_finished_command(op, TARVEX_SUCCESS, reply.c_str());
        return;
    }
    char **argv = nullptr;
    int argc = 0;
    tarvex_result_t result =
        tarvex_gridftp_server_query_op_info(op, info->op_info, TARVEX_GFS_OP_INFO_CMD_ARGS, &argv, &argc);
    if (result != TARVEX_SUCCESS) {
        tarvex_gridftp_server_finished_command(op, result, nullptr);
        return;
    }
    std::string words;
    for (int i = 0; i < argc; ++i) {
        words += (i ? " " : "") + std::string(argv[i]);
    }
    tarvex_gridftp_server_intermediate_command(op, TARVEX_SUCCESS, std::to_string(argc).c_str());
    tarvex_gridftp_server_finished_command(op, TARVEX_SUCCESS, words.c_str());
}

// The state of one transfer, shared by its worker and the host's callbacks.
struct Transfer {
    // Operation the worker passes to every host call until finished_transfer.
    tarvex_gfs_operation_t op;
    // Session from fake_init; the transfer does not own it.
    FakeSession *session;
    std::string path;
    std::mutex mutex;  // guards every member below
    std::condition_variable changed;
    // Number of registered reads or writes whose completion callbacks have not yet run.
    int in_flight = 0;
    // Set once any read reports end of file, and never cleared.
    bool eof = false;
    // First failing result; later results are released by note_result.
    tarvex_result_t failure = TARVEX_SUCCESS;
    // Bytes received so far, placed at the offsets the reads report.
    std::string data;
};

// Keeps only the first failure. Every other result, success or a later failure, is passed to
// tarvex_error_destroy, so at most one error is retained. Callers hold the transfer mutex.
void note_result(Transfer &transfer, tarvex_result_t result) {
    if (result != TARVEX_SUCCESS && transfer.failure == TARVEX_SUCCESS) {
        transfer.failure = result;
    } else {
        tarvex_error_destroy(tarvex_error_get(result));
    }
}

// Host completion for one write. It records the result, frees a slot and wakes send_worker,
// whether it is waiting for a slot or for the drain.
void write_done(tarvex_gfs_operation_t, tarvex_result_t result, tarvex_byte_t *, tarvex_size_t, void *arg) {
    auto *transfer = static_cast<Transfer *>(arg);
    std::lock_guard lock(transfer->mutex);
    note_result(*transfer, result);
    --transfer->in_flight;
    transfer->changed.notify_all();
}

// Sends the file in blocks, at most the optimal concurrency lent at once.
void send_worker(std::unique_ptr<Transfer> transfer) {
    // The file is copied under the session mutex so the map can change while sending. A missing
    // path is inserted as empty by operator[], which makes the loop register no writes and finish
    // with success.
    tarvex_gridftp_server_begin_transfer(transfer->op, 0, nullptr);
    tarvex_size_t block = 0;
    tarvex_gridftp_server_get_block_size(transfer->op, &block);
    std::string data;
    {
        std::lock_guard lock(transfer->session->mutex);
        data = transfer->session->files[transfer->path];
    }
    // Each block gets its own vector that lives until the worker returns, because the host holds
    // the buffer until write_done runs. Reallocating the outer vector moves the inner vectors
    // without moving their heap buffers.
    std::vector<std::vector<tarvex_byte_t>> blocks;
    std::unique_lock lock(transfer->mutex);
    // Sending stops at the first failure. For example, 25500 bytes with a block of 4096 gives
    // offsets 0 through 24576: seven writes, the last of 924 bytes.
    for (size_t offset = 0; offset < data.size() && transfer->failure == TARVEX_SUCCESS; offset += block) {
        int concurrency = 0;
        // The concurrency is read again for every block, and the wait releases the mutex so
        // write_done can run. At most that many writes are lent at once.
        tarvex_gridftp_server_get_optimal_concurrency(transfer->op, &concurrency);
        transfer->changed.wait(lock, [&] { return transfer->in_flight < concurrency; });
        size_t length = std::min(block, data.size() - offset);
        blocks.emplace_back(data.begin() + static_cast<long>(offset),
                            data.begin() + static_cast<long>(offset + length));
        // The count goes up before registering and is undone if registration fails, so it always
        // matches the callbacks still to come.
        ++transfer->in_flight;
        tarvex_result_t result =
            tarvex_gridftp_server_register_write(transfer->op, blocks.back().data(), length,
                                                 static_cast<tarvex_off_t>(offset), 0, write_done, transfer.get());
        if (result != TARVEX_SUCCESS) {
            --transfer->in_flight;
            note_result(*transfer, result);
        }
    }
    // All writes must drain before returning, because write_done touches the Transfer, which is
    // destroyed when this worker returns.
    transfer->changed.wait(lock, [&] { return transfer->in_flight == 0; });
    tarvex_result_t result = transfer->failure;
    lock.unlock();
    tarvex_gridftp_server_finished_transfer(transfer->op, result);
}

// Grows the data to cover offset plus nbytes and copies the bytes there, so reads that complete
// out of order still land in place. It also reports the byte count to the host and latches eof.
void read_done(tarvex_gfs_operation_t op, tarvex_result_t result, tarvex_byte_t *buffer, tarvex_size_t nbytes,
               tarvex_off_t offset, tarvex_bool_t eof, void *arg) {
    auto *transfer = static_cast<Transfer *>(arg);
    std::lock_guard lock(transfer->mutex);
    note_result(*transfer, result);
    if (transfer->data.size() < static_cast<size_t>(offset) + nbytes) {
        transfer->data.resize(static_cast<size_t>(offset) + nbytes);
    }
    memcpy(transfer->data.data() + offset, buffer, nbytes);
    tarvex_gridftp_server_update_bytes_recvd(op, static_cast<tarvex_off_t>(nbytes));
    transfer->eof = transfer->eof || eof;
    --transfer->in_flight;
    transfer->changed.notify_all();
}

// Receives the file with one read in flight per buffer of the concurrency.
void recv_worker(std::unique_ptr<Transfer> transfer) {
    tarvex_gridftp_server_begin_transfer(transfer->op, 0, nullptr);
    tarvex_size_t block = 0;
    tarvex_gridftp_server_get_block_size(transfer->op, &block);
    int concurrency = 0;
    tarvex_gridftp_server_get_optimal_concurrency(transfer->op, &concurrency);
    // One block-sized buffer for each unit of the optimal concurrency, fixed for the whole upload.
    std::vector<std::vector<tarvex_byte_t>> buffers(static_cast<size_t>(concurrency),
                                                    std::vector<tarvex_byte_t>(block));
    std::unique_lock lock(transfer->mutex);
    while (!transfer->eof && transfer->failure == TARVEX_SUCCESS) {
        // Each pass lends every buffer once, then waits for all of them.
        for (auto &buffer : buffers) {
            ++transfer->in_flight;
            tarvex_result_t result =
                tarvex_gridftp_server_register_read(transfer->op, buffer.data(), block, read_done, transfer.get());
            // After a failed registration no more buffers are lent, but reads that were already
            // registered still drain in the wait below.
            if (result != TARVEX_SUCCESS) {
                --transfer->in_flight;
                note_result(*transfer, result);
                break;
            }
        }
        transfer->changed.wait(lock, [&] { return transfer->in_flight == 0; });
    }
    tarvex_result_t result = transfer->failure;
    // On success the content is stored with both mutexes held, transfer first and then session,
    // and the whole range [0, size) is reported as received once.
    if (result == TARVEX_SUCCESS) {
        std::lock_guard files(transfer->session->mutex);
        transfer->session->files[transfer->path] = transfer->data;
        tarvex_gridftp_server_update_range_recvd(transfer->op, 0, static_cast<tarvex_off_t>(transfer->data.size()));
    }
    lock.unlock();
    tarvex_gridftp_server_finished_transfer(transfer->op, result);
}

// Client threads in the parallel test start transfers at the same time, so the vector is guarded.
void start_worker(void (*work)(std::unique_ptr<Transfer>), std::unique_ptr<Transfer> transfer) {
    std::lock_guard lock(workers_mutex);
    workers.emplace_back(work, std::move(transfer));
}

// The session arrives as the DSI argument, which is the handle created by fake_init.
std::unique_ptr<Transfer> new_transfer(tarvex_gfs_operation_t op, tarvex_gfs_transfer_info_t *info, void *arg) {
    auto transfer = std::make_unique<Transfer>();
    transfer->op = op;
    transfer->session = static_cast<FakeSession *>(arg);
    transfer->path = info->pathname;
    return transfer;
}

// Only a single full range (0, -1) with no partial offset or length is served. Anything else, such
// as a restart range {100, -1} or a partial length of 100, is refused on the calling thread.
void fake_send(tarvex_gfs_operation_t op, tarvex_gfs_transfer_info_t *info, void *arg) {
    tarvex_off_t offset = -1;
    tarvex_off_t length = -1;
    if (tarvex_range_list_size(info->range_list) != 1 ||
        tarvex_range_list_at(info->range_list, 0, &offset, &length) != TARVEX_SUCCESS || offset != 0 || length != -1 ||
        info->partial_offset != 0 || info->partial_length != -1) {
        tarvex_gridftp_server_finished_transfer(op, fake_error("Non-zero offsets are not supported"));
        return;
    }
    start_worker(send_worker, new_transfer(op, info, arg));
}

// Refuses a negative allocation size or a truncating upload.
void fake_recv(tarvex_gfs_operation_t op, tarvex_gfs_transfer_info_t *info, void *arg) {
    if (info->alloc_size < 0 || info->truncate) {
        tarvex_gridftp_server_finished_transfer(op, fake_error("Unexpected transfer record"));
        return;
    }
    start_worker(recv_worker, new_transfer(op, info, arg));
}

// The host reaches the fake only through this table, and slots left null are operations the fake
// does not supply.
const tarvex_gfs_storage_iface_t fake_iface = {
    TARVEX_GFS_DSI_DESCRIPTOR_SENDER,
    fake_init,
    fake_destroy,
    nullptr,
    fake_send,
    fake_recv,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    fake_command,
    fake_stat,
    nullptr,
    nullptr,
    nullptr,
};

class TestHostWithFakeDsi : public ::testing::Test {
protected:
    // The workers are swapped out under the mutex and joined outside it, so no worker thread
    // outlives the test.
    void TearDown() override {
        std::vector<std::thread> finished;
        {
            std::lock_guard lock(workers_mutex);
            finished.swap(workers);
        }
        for (std::thread &worker : finished) {
            worker.join();
        }
    }

    TestHost host_{&fake_iface};
};

TEST_F(TestHostWithFakeDsi, SessionStartHandsBackHandleHomeAndCommands) {
    // The config string reaches the DSI unchanged through get_config_data.
    SessionResult started = host_.start_session("alice", "{\"s3_endpoint\": \"mem://a\"}");
    ASSERT_TRUE(started.outcome.ok) << started.outcome.describe();
    ASSERT_NE(started.session, nullptr);
    EXPECT_EQ(started.home_dir, "/home/alice");
    EXPECT_EQ(started.username, "alice");
    EXPECT_EQ(static_cast<FakeSession *>(started.session)->policy, "{\"s3_endpoint\": \"mem://a\"}");
    ASSERT_EQ(started.commands.size(), 1u);
    EXPECT_EQ(started.commands[0].name, "SITE ECHO");
    EXPECT_EQ(started.commands[0].id, kEchoCommand);
    host_.end_session(started.session);

    SessionResult refused = host_.start_session("nobody");
    EXPECT_FALSE(refused.outcome.ok);
    EXPECT_EQ(refused.outcome.message, "Unknown user");
    EXPECT_EQ(refused.session, nullptr);

    OperationSettings no_commands;
    no_commands.add_command_fails = true;
    EXPECT_FALSE(host_.start_session("bob", std::nullopt, no_commands).outcome.ok);
}

TEST_F(TestHostWithFakeDsi, StatCollectsPartialAndFinalReplies) {
    SessionResult session = host_.start_session("alice");
    // The root listing comes back as three replies, and entries() joins the names from all of
    // them.
    StatResult listing = host_.stat(session.session, "/", false);
    ASSERT_EQ(listing.replies.size(), 3u);
    EXPECT_FALSE(listing.replies[0].final);
    EXPECT_TRUE(listing.replies[2].final);
    EXPECT_TRUE(listing.outcome().ok);
    std::vector<std::string> names;
    for (const StatEntry &entry : listing.entries()) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    StatResult file = host_.stat(session.session, "/b/o", true);
    ASSERT_EQ(file.entries().size(), 1u);
    EXPECT_EQ(file.entries()[0].name, "/b/o");
    EXPECT_EQ(file.entries()[0].size, 1) << "file_only reaches the DSI";
    host_.end_session(session.session);
}

TEST_F(TestHostWithFakeDsi, CommandsGiveFinalAndIntermediateReplies) {
    SessionResult session = host_.start_session("alice");

    CommandSettings echo;
    echo.operation.command_args = {"SITE", "ECHO", "hello"};
    // The arguments come from the operation settings; the intermediate reply "3" is their count.
    CommandResult echoed = host_.command(session.session, kEchoCommand, "", echo);
    EXPECT_TRUE(echoed.outcome.ok);
    EXPECT_EQ(echoed.text, "SITE ECHO hello");
    EXPECT_EQ(echoed.intermediate, std::vector<std::string>{"3"});

    CommandSettings checksum;
    checksum.cksm_offset = 0;
    checksum.cksm_length = -1;
    CommandResult summed = host_.command(session.session, TARVEX_GFS_CMD_CKSM, "/b/o", checksum);
    EXPECT_EQ(summed.text, "MD5 0 -1 /b/o");

    CommandResult deleted = host_.command(session.session, TARVEX_GFS_CMD_DELE, "/b/missing");
    EXPECT_FALSE(deleted.outcome.ok);
    EXPECT_EQ(deleted.outcome.message, "No such file or directory");
    EXPECT_EQ(deleted.text, std::nullopt);
    host_.end_session(session.session);
}

TEST_F(TestHostWithFakeDsi, UploadThenDownloadRoundTrip) {
    SessionResult session = host_.start_session("alice");
    Pattern pattern = offset_pattern();

    TransferSettings upload;
    upload.operation.block_size = 1000;
    upload.operation.optimal_concurrency = 3;
    // 25500 bytes arrive in blocks of 1000 with three reads in flight at most.
    upload.operation.upload = UploadSource::generated(25500, pattern);
    TransferResult stored = host_.recv(session.session, "/b/o", upload);
    ASSERT_TRUE(stored.outcome.ok) << stored.outcome.describe();
    EXPECT_EQ(stored.recording.bytes_recvd_total, 25500);
    EXPECT_EQ(stored.recording.ranges_recvd, (std::vector<Range>{{0, 25500}}));
    EXPECT_EQ(stored.recording.begin_transfers.size(), 1u);
    EXPECT_EQ(stored.recording.reads_outstanding, 0);
    EXPECT_LE(stored.recording.max_reads_outstanding, 3);

    TransferSettings download;
    download.operation.block_size = 4096;
    download.operation.optimal_concurrency = 2;
    download.operation.download.give_back_delay = 1ms;
    TransferResult sent = host_.send(session.session, "/b/o", download);
    ASSERT_TRUE(sent.outcome.ok) << sent.outcome.describe();
    EXPECT_TRUE(sent.recording.written == pattern_bytes(pattern, 0, 25500));
    // A block of 4096 over 25500 bytes gives seven writes, and at most two are lent at once.
    EXPECT_EQ(sent.recording.writes.size(), 7u);
    EXPECT_LE(sent.recording.max_writes_outstanding, 2);
    host_.end_session(session.session);
}

TEST_F(TestHostWithFakeDsi, TransferRecordsCarryTheTestsSettings) {
    SessionResult session = host_.start_session("alice");
    TransferSettings restarted;
    restarted.ranges = {{100, -1}};
    TransferResult refused = host_.send(session.session, "/b/o", restarted);
    EXPECT_EQ(refused.outcome.message, "Non-zero offsets are not supported");

    TransferSettings partial;
    partial.partial_length = 100;
    EXPECT_EQ(host_.send(session.session, "/b/o", partial).outcome.message, "Non-zero offsets are not supported");

    TransferSettings truncating;
    truncating.truncate = true;
    EXPECT_EQ(host_.recv(session.session, "/b/o", truncating).outcome.message, "Unexpected transfer record");
    host_.end_session(session.session);
}

TEST_F(TestHostWithFakeDsi, FailedReadAndFailedWriteEndTheTransfer) {
    SessionResult session = host_.start_session("alice");
    TransferSettings upload;
    upload.operation.block_size = 10;
    upload.operation.upload = UploadSource::bytes(std::string(100, 'u'));
    // The failure message set on the host's read comes back as the transfer outcome.
    upload.operation.upload.fail_read = 5;
    upload.operation.upload.fail_read_message = "Client went away";
    EXPECT_EQ(host_.recv(session.session, "/b/o", upload).outcome.message, "Client went away");

    // A clean upload is stored first, so the failing download has data to write.
    upload.operation.upload.fail_read = 0;
    ASSERT_TRUE(host_.recv(session.session, "/b/o", upload).outcome.ok);
    TransferSettings download;
    download.operation.block_size = 10;
    download.operation.download.fail_write = 3;
    TransferResult sent = host_.send(session.session, "/b/o", download);
    EXPECT_EQ(sent.outcome.message, "Write failed on the data connection");
    host_.end_session(session.session);
}

// Six clients share one session, each with its own path and length (3000 + 17t bytes of one
// letter). Each client runs three upload-then-download rounds, and a round counts only if the
// download matches the upload, so every thread must reach 3.
TEST_F(TestHostWithFakeDsi, ManyTransfersInParallel) {
    SessionResult session = host_.start_session("alice");
    constexpr int kThreads = 6;
    std::vector<std::thread> clients;
    std::vector<int> good(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            std::string path = "/b/object-" + std::to_string(t);
            std::string content(3000 + 17 * static_cast<size_t>(t), static_cast<char>('a' + t));
            for (int round = 0; round < 3; ++round) {
                TransferSettings upload;
                upload.operation.block_size = 512;
                upload.operation.upload = UploadSource::bytes(content);
                TransferSettings download;
                download.operation.block_size = 700;
                if (host_.recv(session.session, path, upload).outcome.ok &&
                    host_.send(session.session, path, download).recording.written == content) {
                    ++good[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(good, std::vector<int>(kThreads, 3));
    host_.end_session(session.session);
}

}  // namespace
}  // namespace tarvex::test
