// libtarvex_gridftp_server_memfs.so: a test storage plug-in that serves the
// files of a local folder (MEMFS_ROOT), so that the server's protocol can be
// tested without an appliance. It keeps the promises a real plug-in relies on
// and checks the server's side of them:
//  - uploads and downloads run on a worker thread of their own, which
//    registers reads and writes while holding the transfer's lock (so a
//    callback run inside the registration would deadlock), and every callback
//    checks that it does not run on the thread that registered it;
//  - uploads must bring exactly the announced size (ALLO or the spooled
//    size), as the granary plug-in demands;
//  - downloads report the end before all their writes have come back, so the
//    server must still send the bytes in flight;
//  - every path must be absolute and normalised, or the operation fails.
// SITE STAGE answers like the granary plug-in; SITE CONFIG returns the
// configuration data that the server hands over under "config".
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarvex_dsi_policy.h"
#include "tarvex_gridftp_server.h"

namespace {

// The ids start at the first custom command number and are registered under these same values in
// memfs_init; memfs_command compares info->command against them to pick SITE STAGE or SITE CONFIG.
enum { kSiteStage = TARVEX_GFS_MIN_CUSTOM_CMD, kSiteConfig = TARVEX_GFS_MIN_CUSTOM_CMD + 1 };
// memfs_stat sends a partial reply each time this many entries have gathered and more names
// follow. With children a, b and c the five names ., .., a, b, c go out as ". ..", then "a b",
// then "c" in the final call. A full batch at the very end waits for the final call instead of
// going out as a partial.
constexpr int kStatBatch = 2;  // small, so that listings arrive in several batches

// Declared ahead because the module descriptor below names them before their definitions.
int activate();
int deactivate();

const tarvex_version_t memfs_version = {1, 0, 0, 0};

}  // namespace

extern "C" {
// Exported with C linkage so its symbol name is not mangled; generic_error and system_error pass
// its address as the module that owns each error they build.
TARVEX_EXPORT tarvex_module_descriptor_t tarvex_gridftp_server_memfs_module = {
    "tarvex_gridftp_server_memfs", activate, deactivate, nullptr, nullptr, &memfs_version, nullptr};
}

namespace {

// Per-session state, made in memfs_init and handed back as the arg of every later callback until
// memfs_destroy deletes it; root holds MEMFS_ROOT as it was when the session started.
struct MemfsSession {
    std::string root;
};

// The message goes through "%s", so a '%' inside a path is not read as a format directive;
// __LINE__ is this line, so every generic error reports the same line.
tarvex_result_t generic_error(const char *function, const std::string &message) {
    return tarvex_error_put(tarvex_error_construct_error(&tarvex_gridftp_server_memfs_module, nullptr,
                                                         TARVEX_GFS_ERROR_GENERIC, "memfs", function, __LINE__, "%s",
                                                         message.c_str()));
}

tarvex_result_t system_error(int code, const char *call) {
    return tarvex_error_put(
        tarvex_i_gfs_error_system(&tarvex_gridftp_server_memfs_module, code, "System error in %s", call));
}

// Frees the error behind a result nobody will report, such as a second failure of a transfer or a
// modification-time query whose outcome is ignored.
void drop(tarvex_result_t result) {
    tarvex_error_destroy(tarvex_error_get(result));
}

// The server must hand over "/"-rooted paths without "." or ".." components.
bool normalised(const char *path) {
    // Null and relative paths fail at once.
    if (!path || path[0] != '/') {
        return false;
    }
    std::string text(path);
    // A trailing slash is refused except for the root itself.
    if (text.size() > 1 && text.back() == '/') {
        return false;
    }
    // Walks the components between slashes. "/a//b" yields "a" and then an empty part, so it
    // fails; "/a/./b" fails on "."; for "/" the only part is empty but is allowed because the
    // whole text is "/".
    size_t start = 1;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if ((part.empty() && text != "/") || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

tarvex_result_t local_path(const MemfsSession *session, const char *path, std::string &out) {
    if (!normalised(path)) {
        return generic_error(
            "local_path", std::string("The server passed a path that is not normalised: ") + (path ? path : "(null)"));
    }
    // The root maps to MEMFS_ROOT itself with no slash appended; any other path is appended as is,
    // so with root /tmp/m, "/x/y" becomes /tmp/m/x/y.
    out = session->root + (std::string(path) == "/" ? "" : path);
    return TARVEX_SUCCESS;
}

// ---- sessions ----------------------------------------------------------------

void memfs_init(tarvex_gfs_operation_t op, tarvex_gfs_session_info_t *info) {
    // With MEMFS_ROOT unset, no user name, or the user "refused", the session start fails and no
    // session object is made, letting tests drive a refused login.
    const char *root = getenv("MEMFS_ROOT");
    if (!root || !info->username || std::strcmp(info->username, "refused") == 0) {
        tarvex_gridftp_server_finished_session_start(
            op,
            generic_error("memfs_init",
                          std::string("The storage refuses user ") + (info->username ? info->username : "")),
            nullptr, nullptr, nullptr);
        return;
    }
    // The argument count is fixed at four, matching stage, which reads argv[2] as the timeout and
    // argv[3] as the path.
    tarvex_result_t result = tarvex_gridftp_server_add_command(
        op, "SITE STAGE", kSiteStage, 4, 4, "SITE STAGE <sp> timeout <sp> path", TARVEX_TRUE, GFS_ACL_ACTION_READ);
    if (result == TARVEX_SUCCESS) {
        result = tarvex_gridftp_server_add_command(op, "SITE CONFIG", kSiteConfig, 2, 2, "SITE CONFIG", TARVEX_FALSE,
                                                   GFS_ACL_ACTION_READ);
    }
    // A session is made only when both commands were added; on failure the server receives the
    // error together with a null session.
    auto *session = result == TARVEX_SUCCESS ? new MemfsSession{root} : nullptr;
    tarvex_gridftp_server_finished_session_start(op, result, session, nullptr, "/");
}

// Deleting a null pointer does nothing, so a null session arg is harmless here.
void memfs_destroy(void *arg) {
    delete static_cast<MemfsSession *>(arg);
}

// ---- stat ----------------------------------------------------------------------

tarvex_gfs_stat_t entry_of(const std::string &name, const struct stat &st) {
    // Value-initialised, so every field not set below is zero.
    tarvex_gfs_stat_t entry{};
    entry.mode = static_cast<int>(st.st_mode);
    entry.nlink = static_cast<int>(st.st_nlink);
    // The name is a malloc'd copy that the caller must free with free_entries once the server has
    // been given the entry.
    entry.name = strdup(name.c_str());
    // Directories report a fixed size of 4096 whatever the file system says.
    entry.size = S_ISDIR(st.st_mode) ? 4096 : st.st_size;
    // The access, change and modification times all take the file's modification time.
    entry.atime = entry.ctime = entry.mtime = st.st_mtime;
    entry.ino = static_cast<unsigned int>(st.st_ino);
    return entry;
}

// Clearing lets one vector collect the next batch after the previous one has been handed over.
void free_entries(std::vector<tarvex_gfs_stat_t> &entries) {
    for (tarvex_gfs_stat_t &entry : entries) {
        free(entry.name);
    }
    entries.clear();
}

// With MEMFS_STAT_HOLD set, a listing's last batch waits (a minute at most)
// while the folder holds a file named .memfs-part-hold, which listings skip:
// a test sees what the server sent before the plug-in's end.
void hold_last_batch(const std::string &folder) {
    if (getenv("MEMFS_STAT_HOLD") == nullptr) {
        return;
    }
    const std::string gate = folder + "/.memfs-part-hold";
    // At most 6000 waits of 10 ms, that is 60 seconds; the wait ends as soon as the gate file is
    // gone.
    for (int i = 0; i < 6000 && access(gate.c_str(), F_OK) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void memfs_stat(tarvex_gfs_operation_t op, tarvex_gfs_stat_info_t *info, void *arg) {
    std::string local;
    tarvex_result_t result = local_path(static_cast<MemfsSession *>(arg), info->pathname, local);
    struct stat st {};
    if (result == TARVEX_SUCCESS && stat(local.c_str(), &st) != 0) {
        result = system_error(errno, "stat");
    }
    if (result != TARVEX_SUCCESS) {
        tarvex_gridftp_server_finished_stat(op, result, nullptr, 0);
        return;
    }
    // The reported name is the last component, or "/" for the root; a normalised path always holds
    // a slash, so strrchr cannot return null here.
    std::string name = std::string(info->pathname) == "/" ? "/" : strrchr(info->pathname, '/') + 1;
    std::vector<tarvex_gfs_stat_t> entries;
    // A file, or a request for the entry itself, is answered with one entry in a single final
    // call.
    if (info->file_only || !S_ISDIR(st.st_mode)) {
        entries.push_back(entry_of(name, st));
        tarvex_gridftp_server_finished_stat(op, TARVEX_SUCCESS, entries.data(), 1);
        free_entries(entries);
        return;
    }
    // "." and ".." always lead the listing, even when the folder cannot be opened.
    std::vector<std::string> names{".", ".."};
    if (DIR *dir = opendir(local.c_str())) {
        while (dirent *child = readdir(dir)) {
            std::string child_name = child->d_name;
            // Any name containing ".memfs-part" is hidden, which covers both upload part files and
            // the hold gate.
            if (child_name != "." && child_name != ".." && child_name.find(".memfs-part") == std::string::npos) {
                names.push_back(child_name);
            }
        }
        closedir(dir);
    }
    // Sorting starts after the first two names so "." and ".." stay in front.
    std::sort(names.begin() + 2, names.end());
    for (size_t i = 0; i < names.size(); ++i) {
        struct stat child {};
        // A name whose stat fails, for example one removed after readdir, is skipped without
        // error.
        if (stat((local + "/" + names[i]).c_str(), &child) != 0) {
            continue;
        }
        entries.push_back(entry_of(names[i], child));
        if (entries.size() == kStatBatch && i + 1 < names.size()) {
            tarvex_gridftp_server_finished_stat_partial(op, TARVEX_SUCCESS, entries.data(), kStatBatch);
            free_entries(entries);
        }
    }
    hold_last_batch(local);
    // The final call carries the remaining zero to kStatBatch entries.
    tarvex_gridftp_server_finished_stat(op, TARVEX_SUCCESS, entries.data(), static_cast<int>(entries.size()));
    free_entries(entries);
}

// ---- commands -------------------------------------------------------------------

void cksm_worker(tarvex_gfs_operation_t op, std::string local, tarvex_off_t offset, tarvex_off_t length) {
    // An interval of 0 turns progress replies off.
    int interval = 0;
    tarvex_gridftp_server_get_update_interval(op, &interval);
    const char *delay = getenv("MEMFS_CKSM_BLOCK_DELAY_MS");
    // A per-block sleep that tests set to keep a checksum running long enough to see progress or
    // cut it short.
    const int pause_ms = delay ? atoi(delay) : 0;
    int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        tarvex_gridftp_server_finished_command(op, system_error(errno, "open"), nullptr);
        return;
    }
    // The digest context is freed on every return from here on.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    std::vector<unsigned char> block(64 * 1024);
    tarvex_off_t done = 0;
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        size_t want = block.size();
        // A negative length means up to end of file. With length 100000 and 64 KiB blocks the
        // reads ask for 65536, then 34464, then zero, which ends the loop without calling pread.
        if (length >= 0) {
            want = static_cast<size_t>(std::min<tarvex_off_t>(static_cast<tarvex_off_t>(want), length - done));
        }
        ssize_t n = want == 0 ? 0 : pread(fd, block.data(), want, offset + done);
        // A zero or negative read ends the loop.
        if (n <= 0) {
            break;
        }
        EVP_DigestUpdate(md5.get(), block.data(), static_cast<size_t>(n));
        done += n;
        if (pause_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        // Progress reports the bytes hashed so far, at most once per interval seconds.
        if (interval > 0 && std::chrono::steady_clock::now() - last_progress >= std::chrono::seconds(interval)) {
            tarvex_gridftp_server_intermediate_command(op, TARVEX_SUCCESS, std::to_string(done).c_str());
            last_progress = std::chrono::steady_clock::now();
        }
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &size);
    // Two hex digits per digest byte plus a terminator; each snprintf writes three bytes and the
    // next one overwrites the previous terminator.
    char hex[2 * EVP_MAX_MD_SIZE + 1] = "";
    for (unsigned int i = 0; i < size; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    tarvex_gridftp_server_finished_command(op, TARVEX_SUCCESS, hex);
}

// Runs on the command's own thread and always reports through finished_command, with an error or
// with the whole 250 reply text.
void stage(tarvex_gfs_operation_t op, tarvex_gfs_command_info_t *info, const std::string &local) {
    char **argv = nullptr;
    int argc = 0;
    tarvex_result_t result =
        tarvex_gridftp_server_query_op_info(op, info->op_info, TARVEX_GFS_OP_INFO_CMD_ARGS, &argv, &argc);
    struct stat st {};
    // One message covers all three checks: an argument count other than four, a path argument that
    // differs from the operation's pathname, or a timeout that atoi reads as negative.
    if (result == TARVEX_SUCCESS && (argc != 4 || std::strcmp(argv[3], info->pathname) != 0 || atoi(argv[2]) < 0)) {
        result = generic_error("stage", "Illegal timeout value");
    }
    // Staging only checks that the file exists and then succeeds at once.
    if (result == TARVEX_SUCCESS && stat(local.c_str(), &st) != 0) {
        result = generic_error("stage", "No such file or directory");
    }
    if (result != TARVEX_SUCCESS) {
        tarvex_gridftp_server_finished_command(op, result, nullptr);
        return;
    }
    std::string text = std::string("250 Stage of file ") + info->pathname + " succeeded.\r\n";
    tarvex_gridftp_server_finished_command(op, TARVEX_SUCCESS, text.c_str());
}

void memfs_command(tarvex_gfs_operation_t op, tarvex_gfs_command_info_t *info, void *arg) {
    auto *session = static_cast<MemfsSession *>(arg);
    // SITE CONFIG needs no path, so it is answered before local_path is asked to check one.
    if (info->command == kSiteConfig) {
        char *config = nullptr;
        // The copy of the data is released with free; absent data shows as "none".
        tarvex_gridftp_server_get_config_data(op, "config", &config);
        std::string text = std::string("config: ") + (config ? config : "none");
        free(config);
        tarvex_gridftp_server_finished_command(op, TARVEX_SUCCESS, text.c_str());
        return;
    }
    std::string local;
    tarvex_result_t result = local_path(session, info->pathname, local);
    if (result != TARVEX_SUCCESS) {
        tarvex_gridftp_server_finished_command(op, result, nullptr);
        return;
    }
    switch (info->command) {
    case TARVEX_GFS_CMD_MKD:
        result = mkdir(local.c_str(), 0755) == 0 ? TARVEX_SUCCESS : system_error(errno, "mkdir");
        break;
    case TARVEX_GFS_CMD_RMD: result = rmdir(local.c_str()) == 0 ? TARVEX_SUCCESS : system_error(errno, "rmdir"); break;
    case TARVEX_GFS_CMD_DELE: {
        struct stat st {};
        // A directory is refused with EISDIR before unlink is tried, so the reply names EISDIR
        // whatever unlink would have reported.
        if (stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            result = system_error(EISDIR, "unlink");
        } else {
            result = unlink(local.c_str()) == 0 ? TARVEX_SUCCESS : system_error(errno, "unlink");
        }
        break;
    }
    case TARVEX_GFS_CMD_CKSM:
        // Only MD5 is accepted, in any letter case; the "Not Supported" text is the one
        // memfs_classify recognises.
        if (strcasecmp(info->cksm_alg, "MD5") != 0) {
            result = generic_error("memfs_command", "Not Supported");
            break;
        }
        // The checksum runs on a detached thread that reports its own finish, so this returns
        // without reaching the shared finished_command below.
        std::thread(cksm_worker, op, local, info->cksm_offset, info->cksm_length).detach();
        return;
    // stage reports its own result.
    case kSiteStage: stage(op, info, local); return;
    default: result = generic_error("memfs_command", "Not Supported");
    }
    tarvex_gridftp_server_finished_command(op, result, nullptr);
}

// ---- transfers --------------------------------------------------------------------

struct Block {
    // One buffer of a transfer; registered_on is set just before each registration, and transfer
    // lets a callback that only receives the block as user_arg find its transfer.
    std::vector<tarvex_byte_t> data;
    std::thread::id registered_on;
    struct Transfer *transfer = nullptr;
};

// Lives on a worker thread's stack, so the worker must wait until in_flight reaches zero before
// returning: each outstanding callback still points into it.
struct Transfer {
    tarvex_gfs_operation_t op;
    int fd = -1;
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<Block *> free_blocks;
    // Buffers registered whose callback has not yet run.
    int in_flight = 0;
    bool eof = false;
    tarvex_off_t received = 0;
    // The first failure; later ones are dropped in fail.
    tarvex_result_t failure = TARVEX_SUCCESS;
    // Owns the buffers; free_blocks holds raw pointers into them.
    std::vector<std::unique_ptr<Block>> blocks;

    // Mutex held: keeps the first failure.
    void fail(tarvex_result_t result) {
        if (failure == TARVEX_SUCCESS) {
            failure = result;
        } else {
            drop(result);
        }
    }
    // Mutex held: a callback on the registering thread breaks the server's promise.
    void check_thread(const Block *block) {
        // A callback run inside the registration call would block on the mutex its registering
        // thread already holds; this check catches a callback that runs on that thread later.
        if (block->registered_on == std::this_thread::get_id()) {
            fail(generic_error("check_thread", "A callback ran on the thread that registered it"));
        }
    }
};

// Makes one block per unit of the server's optimal concurrency, and at least one, each the
// server's block size; with concurrency 4 at most four reads or writes are outstanding at once.
void make_blocks(Transfer &transfer) {
    tarvex_size_t size = 0;
    int count = 0;
    tarvex_gridftp_server_get_block_size(transfer.op, &size);
    tarvex_gridftp_server_get_optimal_concurrency(transfer.op, &count);
    for (int i = 0; i < std::max(count, 1); ++i) {
        auto block = std::make_unique<Block>();
        block->data.resize(size);
        block->transfer = &transfer;
        transfer.free_blocks.push_back(block.get());
        transfer.blocks.push_back(std::move(block));
    }
}

void read_done(tarvex_gfs_operation_t, tarvex_result_t result, tarvex_byte_t *buffer, tarvex_size_t nbytes,
               tarvex_off_t offset, tarvex_bool_t eof, void *user_arg) {
    auto *block = static_cast<Block *>(user_arg);
    Transfer &transfer = *block->transfer;
    std::lock_guard lock(transfer.mutex);
    transfer.check_thread(block);
    if (result != TARVEX_SUCCESS) {
        transfer.fail(result);
    } else if (nbytes > 0 && pwrite(transfer.fd, buffer, nbytes, offset) != static_cast<ssize_t>(nbytes)) {
        transfer.fail(system_error(errno, "pwrite"));
    }
    // Bytes are counted even when the write failed; recv_worker only compares sizes when no
    // failure occurred.
    transfer.received += static_cast<tarvex_off_t>(nbytes);
    // End of data, once seen, stays set.
    transfer.eof = transfer.eof || eof;
    --transfer.in_flight;
    // Returning the block wakes receive_all to register it again.
    transfer.free_blocks.push_back(block);
    transfer.changed.notify_all();
}

// Keeps every free block registered until end of data or a failure, then waits for all outstanding
// reads; it hands the failure to the caller and leaves success behind.
tarvex_result_t receive_all(Transfer &transfer) {
    std::unique_lock lock(transfer.mutex);
    while (!transfer.eof && transfer.failure == TARVEX_SUCCESS) {
        while (!transfer.free_blocks.empty() && !transfer.eof) {
            Block *block = transfer.free_blocks.back();
            transfer.free_blocks.pop_back();
            block->registered_on = std::this_thread::get_id();
            // Registered while the mutex is held, so read_done, which takes the same mutex, can
            // only proceed once this thread waits or returns.
            tarvex_result_t result = tarvex_gridftp_server_register_read(transfer.op, block->data.data(),
                                                                         block->data.size(), read_done, block);
            if (result != TARVEX_SUCCESS) {
                transfer.fail(result);
                // A block whose registration failed goes back to the free list; the wait below
                // then returns at once and the failure ends the loop.
                transfer.free_blocks.push_back(block);
                break;
            }
            ++transfer.in_flight;
        }
        // Wakes when a read has come back; the in_flight test also covers the case in which no
        // read is outstanding.
        transfer.changed.wait(lock, [&] { return !transfer.free_blocks.empty() || transfer.in_flight == 0; });
    }
    // Transfer must outlive every callback, so all reads have to be back before returning.
    transfer.changed.wait(lock, [&] { return transfer.in_flight == 0; });
    return std::exchange(transfer.failure, TARVEX_SUCCESS);
}

// A truncating upload writes to a hidden part file that replaces the target only on success;
// otherwise it writes in place at the given offsets without truncation; announced is the allocated
// size the upload must match exactly.
void recv_worker(tarvex_gfs_operation_t op, std::string local, bool truncate, tarvex_off_t announced) {
    Transfer transfer;
    transfer.op = op;
    make_blocks(transfer);
    const std::string part = truncate ? local + ".memfs-part" : local;
    transfer.fd = open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (transfer.fd < 0) {
        tarvex_gridftp_server_finished_transfer(op, system_error(errno, "open"));
        return;
    }
    // The file is opened first, so a failing open is reported before the transfer begins.
    tarvex_gridftp_server_begin_transfer(op, 0, nullptr);
    tarvex_result_t result = receive_all(transfer);
    // With announced 1000, receiving 1200 bytes fails as too much and 800 as premature; only
    // exactly 1000 succeeds.
    if (result == TARVEX_SUCCESS && transfer.received > announced) {
        result = generic_error("recv_worker", "Received more data than the announced size");
    } else if (result == TARVEX_SUCCESS && transfer.received < announced) {
        result = generic_error("recv_worker", "Premature end of data transfer");
    }
    time_t modtime = -1;
    // The query's outcome is dropped; modtime stays -1 when there is none, and then the times are
    // left alone.
    drop(tarvex_gridftp_server_get_recv_modification_time(op, &modtime));
    if (result == TARVEX_SUCCESS && modtime != -1) {
        timespec times[2] = {{modtime, 0}, {modtime, 0}};
        futimens(transfer.fd, times);
    }
    close(transfer.fd);
    // Only a successful truncating upload is renamed over the target.
    if (truncate && result == TARVEX_SUCCESS && rename(part.c_str(), local.c_str()) != 0) {
        result = system_error(errno, "rename");
    }
    // A failed truncating upload removes its part file; an in-place upload keeps whatever was
    // written.
    if (truncate && result != TARVEX_SUCCESS) {
        unlink(part.c_str());
    }
    tarvex_gridftp_server_finished_transfer(op, result);
}

void write_done(tarvex_gfs_operation_t, tarvex_result_t result, tarvex_byte_t *, tarvex_size_t, void *user_arg) {
    auto *block = static_cast<Block *>(user_arg);
    Transfer &transfer = *block->transfer;
    std::lock_guard lock(transfer.mutex);
    transfer.check_thread(block);
    if (result != TARVEX_SUCCESS) {
        transfer.fail(result);
    }
    --transfer.in_flight;
    transfer.free_blocks.push_back(block);
    transfer.changed.notify_all();
}

// Reads up to one block at a time and registers a write at its offset, without waiting for writes
// to come back. A 300 KiB file with 128 KiB blocks goes out as 128, 128 and 44 KiB at offsets 0,
// 131072 and 262144.
tarvex_result_t send_all(Transfer &transfer, tarvex_off_t offset, tarvex_off_t end) {
    std::unique_lock lock(transfer.mutex);
    while (offset < end && transfer.failure == TARVEX_SUCCESS) {
        // The wait releases the mutex so write_done can return blocks.
        transfer.changed.wait(lock, [&] { return !transfer.free_blocks.empty(); });
        Block *block = transfer.free_blocks.back();
        transfer.free_blocks.pop_back();
        auto want =
            static_cast<size_t>(std::min<tarvex_off_t>(static_cast<tarvex_off_t>(block->data.size()), end - offset));
        ssize_t n = pread(transfer.fd, block->data.data(), want, offset);
        if (n <= 0) {
            // A zero read before the end is reported as EIO, since errno then carries nothing.
            transfer.fail(system_error(n < 0 ? errno : EIO, "pread"));
            transfer.free_blocks.push_back(block);
            break;
        }
        block->registered_on = std::this_thread::get_id();
        tarvex_result_t result = tarvex_gridftp_server_register_write(
            transfer.op, block->data.data(), static_cast<tarvex_size_t>(n), offset, 0, write_done, block);
        if (result != TARVEX_SUCCESS) {
            transfer.fail(result);
            transfer.free_blocks.push_back(block);
            break;
        }
        ++transfer.in_flight;
        offset += n;
    }
    // Failures reported by write callbacks after this point land in failure again and are dropped
    // by send_worker.
    return std::exchange(transfer.failure, TARVEX_SUCCESS);
}

void send_worker(tarvex_gfs_operation_t op, std::string local) {
    Transfer transfer;
    transfer.op = op;
    make_blocks(transfer);
    transfer.fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // errno here comes from whichever of open or fstat failed.
    if (transfer.fd < 0 || fstat(transfer.fd, &st) != 0) {
        tarvex_gridftp_server_finished_transfer(op, system_error(errno, "open"));
        if (transfer.fd >= 0) {
            close(transfer.fd);
        }
        return;
    }
    tarvex_gridftp_server_begin_transfer(op, 0, nullptr);
    tarvex_off_t offset = 0;
    tarvex_off_t length = -1;
    tarvex_gridftp_server_get_read_range(op, &offset, &length);
    // With size 1000: offset 200, length 500 gives end 700; length -1 gives 1000; offset 900,
    // length 500 is clamped to 1000.
    tarvex_off_t end = length < 0 ? st.st_size : std::min<tarvex_off_t>(st.st_size, offset + length);
    tarvex_result_t result = send_all(transfer, offset, end);
    // Like the granary plug-in: the answer goes out while writes are still in flight.
    tarvex_gridftp_server_finished_transfer(op, result);
    // The stack-held Transfer must outlive the outstanding writes; failures arriving after the
    // reply are freed since nobody can report them.
    std::unique_lock lock(transfer.mutex);
    transfer.changed.wait(lock, [&] { return transfer.in_flight == 0; });
    if (transfer.failure != TARVEX_SUCCESS) {
        drop(transfer.failure);
    }
    close(transfer.fd);
}

// The path is checked on the calling thread; the data moves on a detached thread, so this returns
// at once.
void memfs_send(tarvex_gfs_operation_t op, tarvex_gfs_transfer_info_t *info, void *arg) {
    std::string local;
    tarvex_result_t result = local_path(static_cast<MemfsSession *>(arg), info->pathname, local);
    if (result != TARVEX_SUCCESS) {
        tarvex_gridftp_server_finished_transfer(op, result);
        return;
    }
    std::thread(send_worker, op, local).detach();
}

void memfs_recv(tarvex_gfs_operation_t op, tarvex_gfs_transfer_info_t *info, void *arg) {
    std::string local;
    tarvex_result_t result = local_path(static_cast<MemfsSession *>(arg), info->pathname, local);
    if (result != TARVEX_SUCCESS) {
        tarvex_gridftp_server_finished_transfer(op, result);
        return;
    }
    // std::thread copies its arguments, so the path, the truncate flag and the allocated size
    // reach the worker as values.
    std::thread(recv_worker, op, local, info->truncate != 0, info->alloc_size).detach();
}

// Positional initialiser; each nullptr slot leaves that callback out. Ordered data is required
// unless activate clears the flag under MEMFS_UNORDERED.
tarvex_gfs_storage_iface_t memfs_iface = {TARVEX_GFS_DSI_DESCRIPTOR_SENDER | TARVEX_GFS_DSI_DESCRIPTOR_BLOCKING |
                                              TARVEX_GFS_DSI_DESCRIPTOR_REQUIRES_ORDERED_DATA,
                                          memfs_init,
                                          memfs_destroy,
                                          nullptr,
                                          memfs_send,
                                          memfs_recv,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          memfs_command,
                                          memfs_stat,
                                          nullptr,
                                          nullptr,
                                          nullptr};

// Its one word with a meaning: without the policy (MEMFS_NO_POLICY set) the
// server answers it by the command, as for any plug-in that has none.
int memfs_classify(const tarvex_object_t *error) {
    // Only the exact message "Not Supported" is classified as unsupported; a null or any other
    // message is unknown.
    const char *message = tarvex_error_get_message(error);
    return message && std::strcmp(message, "Not Supported") == 0 ? TARVEX_DSI_FAILURE_UNSUPPORTED
                                                                 : TARVEX_DSI_FAILURE_UNKNOWN;
}

tarvex_dsi_policy_t memfs_policy = {0, memfs_classify};

// The flag is cleared before the interface is registered, and neither the interface nor the policy
// is registered when the common module fails to activate.
int activate() {
    int rc = tarvex_module_activate(&tarvex_i_common_module);
    // Writes go to their offsets, so the store can take blocks in any order.
    if (getenv("MEMFS_UNORDERED") != nullptr) {
        memfs_iface.descriptor &= ~TARVEX_GFS_DSI_DESCRIPTOR_REQUIRES_ORDERED_DATA;
    }
    if (rc == 0) {
        tarvex_extension_registry_add(&tarvex_i_gfs_dsi_registry, "memfs", &tarvex_gridftp_server_memfs_module,
                                      &memfs_iface);
        if (getenv("MEMFS_NO_POLICY") == nullptr) {
            tarvex_extension_registry_add(&tarvex_i_gfs_dsi_policy_registry, "memfs",
                                          &tarvex_gridftp_server_memfs_module, &memfs_policy);
        }
    }
    return rc;
}

// Removes the registrations in the reverse order of activate, then deactivates the common module.
int deactivate() {
    tarvex_extension_registry_remove(&tarvex_i_gfs_dsi_policy_registry, "memfs");
    tarvex_extension_registry_remove(&tarvex_i_gfs_dsi_registry, "memfs");
    tarvex_module_deactivate(&tarvex_i_common_module);
    return 0;
}

}  // namespace
