// TestHost: whole operations through a plug-in's interface table.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "test_host.h"

namespace tarvex::test {

namespace {

// Reports a missing interface entry as a test failure and returns a not-ok Outcome naming the
// slot, so the caller can return without calling the plug-in.
Outcome missing_entry(const char *slot) {
    ADD_FAILURE() << "The interface table has no " << slot;
    Outcome outcome;
    outcome.ok = false;
    outcome.message = std::string("No ") + slot;
    return outcome;
}

// Without a final answer, for example when the wait ran out of time, the result is a not-ok "No
// final answer".
Outcome final_outcome(const Recording &recording) {
    if (const Answer *answer = recording.final_answer()) {
        return answer->outcome;
    }
    Outcome none;
    none.ok = false;
    none.message = "No final answer";
    return none;
}

// Lets unique_ptr destroy the range list on every return path, including the early return when an
// insertion fails.
struct RangeListDeleter {
    void operator()(tarvex_range_list_t *list) const {
        tarvex_range_list_destroy(list);
    }
};

}  // namespace

Outcome StatResult::outcome() const {
    // Only a last reply marked final counts; a run of partial replies, or none at all, gives
    // not-ok.
    if (!replies.empty() && replies.back().final) {
        return replies.back().outcome;
    }
    Outcome none;
    none.ok = false;
    none.message = "No final stat reply";
    return none;
}

std::vector<StatEntry> StatResult::entries() const {
    std::vector<StatEntry> all;
    for (const StatReply &reply : replies) {
        all.insert(all.end(), reply.entries.begin(), reply.entries.end());
    }
    return all;
}

SessionResult TestHost::start_session(const std::string &user, std::optional<std::string> policy,
                                      OperationSettings settings) {
    SessionResult result;
    if (!iface_->init_func) {
        result.outcome = missing_entry("init_func");
        return result;
    }
    // The plug-in gets a writable char pointer into this local copy, which lives until the
    // operation is closed.
    std::string username = user;
    tarvex_gfs_session_info_t info{};
    info.username = username.data();
    // get_config_data for the key "config" answers with the policy.
    settings.config_data = std::move(policy);
    settings.expected_final_kind = AnswerKind::SessionStart;
    Operation op(std::move(settings));
    iface_->init_func(op.handle(), &info);
    // init_func may answer on another thread; this blocks until the final answer arrives or the
    // time limit passes.
    Answer answer = op.wait_finished();
    result.outcome = answer.outcome;
    result.session = answer.session;
    result.username = answer.username;
    result.home_dir = answer.home_dir;
    // close waits for every outstanding callback; the commands are those the plug-in registered
    // through add_command during init.
    result.commands = op.close().commands;
    return result;
}

void TestHost::end_session(void *session) {
    if (!iface_->destroy_func) {
        missing_entry("destroy_func");
        return;
    }
    // No operation is involved, so destroy_func is called directly, even with a null session.
    iface_->destroy_func(session);
}

StatResult TestHost::stat(void *session, const std::string &path, bool file_only, OperationSettings settings) {
    StatResult result;
    if (!iface_->stat_func) {
        // The missing-entry outcome is stored as a final reply, so outcome() reports it.
        result.replies.push_back({true, missing_entry("stat_func"), {}});
        return result;
    }
    std::string pathname = path;
    tarvex_gfs_stat_info_t info{};
    info.file_only = file_only ? TARVEX_TRUE : TARVEX_FALSE;
    info.pathname = pathname.data();
    settings.expected_final_kind = AnswerKind::Stat;
    Operation op(std::move(settings));
    iface_->stat_func(op.handle(), &info, session);
    op.wait_finished();
    for (Answer &answer : op.close().answers) {
        // Only stat replies are kept, in the order they came; a Stat answer is the final one.
        if (answer.kind == AnswerKind::Stat || answer.kind == AnswerKind::StatPartial) {
            result.replies.push_back(
                {answer.kind == AnswerKind::Stat, std::move(answer.outcome), std::move(answer.entries)});
        }
    }
    return result;
}

CommandResult TestHost::command(void *session, int code, const std::string &pathname, CommandSettings settings) {
    CommandResult result;
    if (!iface_->command_func) {
        result.outcome = missing_entry("command_func");
        return result;
    }
    std::string path = pathname;
    // info points into these copies, which stay alive until the plug-in has answered and the
    // operation is closed.
    std::string algorithm = settings.cksm_alg;
    tarvex_gfs_command_info_t info{};
    info.command = code;
    info.pathname = path.data();
    info.cksm_offset = settings.cksm_offset;
    info.cksm_length = settings.cksm_length;
    info.cksm_alg = algorithm.data();
    settings.operation.expected_final_kind = AnswerKind::Command;
    Operation op(std::move(settings.operation));
    // Set only after op is built, because the op_info points at that operation's handle.
    info.op_info = op.op_info();
    iface_->command_func(op.handle(), &info, session);
    Answer answer = op.wait_finished();
    result.recording = op.close();
    result.outcome = answer.outcome;
    result.text = answer.text;
    result.intermediate = result.recording.intermediate_texts();
    return result;
}

TransferResult TestHost::send(void *session, const std::string &path, TransferSettings settings) {
    if (!iface_->send_func) {
        return {missing_entry("send_func"), {}};
    }
    return transfer(iface_->send_func, session, path, std::move(settings), 0);
}

TransferResult TestHost::recv(void *session, const std::string &path, TransferSettings settings) {
    if (!iface_->recv_func) {
        return {missing_entry("recv_func"), {}};
    }
    // Without an explicit size, an upload announces its source's size; for example, generated(1 <<
    // 20, ...) gives 1048576. Downloads pass 0.
    tarvex_off_t alloc_size = settings.alloc_size.value_or(settings.operation.upload.size);
    return transfer(iface_->recv_func, session, path, std::move(settings), alloc_size);
}

TransferResult TestHost::transfer(tarvex_gfs_storage_transfer_t function, void *session, const std::string &path,
                                  TransferSettings settings, tarvex_off_t alloc_size) {
    tarvex_range_list_t *list = nullptr;
    // Each insertion runs only while everything so far has succeeded, so made holds the first
    // failure.
    Outcome made = Outcome::take(tarvex_range_list_init(&list));
    std::unique_ptr<tarvex_range_list_t, RangeListDeleter> ranges(list);
    // The default ranges are {{0, -1}}, the whole file.
    for (const Range &range : settings.ranges) {
        if (made.ok) {
            made = Outcome::take(tarvex_range_list_insert(ranges.get(), range.offset, range.length));
        }
    }
    if (!made.ok) {
        ADD_FAILURE() << "The range list cannot be made: " << made.describe();
        return {made, {}};
    }
    std::string pathname = path;
    tarvex_gfs_transfer_info_t info{};
    info.pathname = pathname.data();
    info.truncate = settings.truncate ? TARVEX_TRUE : TARVEX_FALSE;
    info.partial_offset = settings.partial_offset;
    info.partial_length = settings.partial_length;
    info.range_list = ranges.get();
    info.alloc_size = alloc_size;
    // A single stripe on a single node, with this node at index 0.
    info.stripe_count = 1;
    info.node_count = 1;
    info.node_ndx = 0;
    settings.operation.expected_final_kind = AnswerKind::Transfer;
    Operation op(std::move(settings.operation));
    function(op.handle(), &info, session);
    op.wait_finished();
    Recording recording = op.close();
    // Braced initializers evaluate left to right, so final_outcome reads the recording before it
    // is moved.
    return {final_outcome(recording), std::move(recording)};
}

}  // namespace tarvex::test
