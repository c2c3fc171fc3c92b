/*
 * Runs the appliance binary as a child process for tests and drives it both through the gs3 client
 * library and over raw TCP sockets. ServerProcess writes the keys file and admin token into its
 * temporary root when constructed. start() forks and execs the binary on port 0 and reads its
 * first stdout line to learn the endpoint; kill_hard() or stop() end the child and reap it, and
 * the destructor kills a child that is still running. Each gs3 helper builds one request, passes
 * the library's result through take(), copies out what it needs, frees the request and any
 * response, and returns an ErrorResult or plain strings. The socket helpers and md5_hex serve
 * tests that send bytes a normal client would not.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace appliance_test {

namespace fs = std::filesystem;

// Appends 2>&1 so the command's stderr lands in output too, then reads the pipe to end of file
// before pclose collects the exit status.
Shell run(const std::string &command) {
    Shell result;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A child ended by a signal reports -1, the same value a failed popen leaves, so callers
    // cannot tell these two apart.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s'.
std::string quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

ServerProcess::ServerProcess(std::vector<std::string> extra_args, bool admin)
    : extra_args_(std::move(extra_args)), admin_(admin) {
    // EXPECT only records a failure; construction goes on even with an empty root.
    EXPECT_FALSE(root().empty());
    // One user per line as user, access id, secret, after a comment header. The temporary ofstream
    // is closed at the end of the statement, so the chmod that follows sees the whole file.
    std::ofstream(keys()) << "# user access-id secret\nalice AKALICE alice-secret\nbob AKBOB bob-secret\n";
    ::chmod(keys().c_str(), 0600);
    // Written whether or not admin_ is set; start() passes it to the server only when admin_ is
    // true.
    std::ofstream(admin_token_file()) << kAdminToken << "\n";
    ::chmod(admin_token_file().c_str(), 0600);
}

ServerProcess::~ServerProcess() {
    // A server that stop() or kill_hard() already ended has pid_ -1 and is not signalled again.
    if (running()) kill_hard();
}

bool ServerProcess::start() {
    int out[2];
    // Both ends are close-on-exec so the pipe does not leak into the server; dup2 onto descriptor
    // 1 clears that flag on the copy, so the child's stdout still reaches out[0].
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    // Port 0 lets the server pick a free port, which it reports in its "listening on" line.
    std::vector<std::string> args = {GRANARY_APPLIANCE_BIN, "--keys", keys(), "--data", data(), "--port", "0"};
    if (admin_) args.insert(args.end(), {"--admin-token-file", admin_token_file()});
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    const std::string errors = root() + "/stderr";
    // Everything the child needs is made before the fork: it only calls exec-safe functions.
    std::vector<char *> argv;
    // argv points into the strings held by args, which stays in scope through execv.
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // If fork fails, pid_ is -1 and the parent's read ends at once on end of file, because no
    // process holds the write end any more; start then returns false without signalling anything.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        // O_APPEND keeps stderr from earlier starts of the same ServerProcess; stderr_text() reads
        // this file. If open fails, the child keeps the parent's stderr.
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err >= 0) ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    // Allows 60 s overall; each poll waits at most 1 s, so the deadline is checked about once a
    // second.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads until a newline arrives. The parent closed its write end, so read returns 0 once the
    // child exits or closes stdout, and the loop breaks.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
        pollfd wait{out[0], POLLIN, 0};
        if (::poll(&wait, 1, 1000) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // End of file or a read error: the server exited or closed stdout before printing a full
        // line.
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const std::string marker = "listening on ";
    const size_t at = line.find(marker);
    if (at == std::string::npos) {
        // No marker: the child may still be running, so it is killed and reaped before reporting
        // failure.
        if (pid_ > 0) kill_hard();
        return false;
    }
    endpoint_ = line.substr(at + marker.size());
    endpoint_ = endpoint_.substr(0, endpoint_.find('\n'));
    return true;
}

// SIGKILL gives the server no chance to clean up, which is how a crash is simulated. waitpid reaps
// the child, and resetting pid_ makes running() false.
void ServerProcess::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// SIGTERM lets the server shut down cleanly. waitpid has no timeout, so a server that ignores
// SIGTERM blocks here.
void ServerProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The error_code overloads make a missing objects/ folder give an empty list rather than throw.
std::vector<std::string> ServerProcess::object_files(bool unwritten) const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(data() + "/objects", ignored)) {
        // Files made ahead for the next puts have the mode 0200 until written.
        if (!unwritten && fs::status(entry.path(), ignored).permissions() == fs::perms::owner_write) continue;
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Reads the whole file the child's stderr is appended to.
std::string ServerProcess::stderr_text() const {
    std::ifstream in(root() + "/stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Body source for put_object: the library calls read for more bytes, and each call copies up to
// size*count bytes from position. Returning 0 marks the end; for 10 bytes asked 4 at a time the
// calls return 4, 4, 2, 0.
struct Source {
    const std::string *data;
    size_t position = 0;
    static size_t read(void *buffer, size_t size, size_t count, void *user) {
        auto *s = static_cast<Source *>(user);
        // position never passes data->size(), so the subtraction cannot wrap.
        const size_t n = std::min(size * count, s->data->size() - s->position);
        std::memcpy(buffer, s->data->data() + s->position, n);
        s->position += n;
        return n;
    }
};

// Body sink for get_object. It returns the full count so the library sees every byte as taken.
size_t append(void *buffer, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(static_cast<char *>(buffer), size * count);
    return size * count;
}

}  // namespace

ErrorResult put_bucket(gs3_client *client, const std::string &bucket) {
    gs3_request *request = gs3_init_put_bucket_request(bucket.c_str());
    ErrorResult result = take(gs3_put_bucket_request(client, request));
    gs3_request_free(request);
    return result;
}

// job and offset are set only together; without a job the offset argument is ignored.
ErrorResult put_object(gs3_client *client, const std::string &bucket, const std::string &key, const std::string &data,
                       const std::optional<std::string> &job, uint64_t offset) {
    gs3_request *request = gs3_init_put_object_request(bucket.c_str(), key.c_str(), data.size());
    if (job) {
        gs3_request_set_job(request, job->c_str());
        gs3_request_set_offset(request, offset);
    }
    // source lives on this stack frame and is read only during the put call below.
    Source source{&data};
    ErrorResult result = take(gs3_put_object_request(client, request, &source, Source::read));
    gs3_request_free(request);
    return result;
}

ErrorResult get_object(gs3_client *client, const std::string &bucket, const std::string &key, std::string &out,
                       const std::optional<std::string> &job, uint64_t offset) {
    // Cleared first so out holds only this response's body.
    out.clear();
    gs3_request *request = gs3_init_get_object_request(bucket.c_str(), key.c_str(), 0);
    if (job) {
        gs3_request_set_job(request, job->c_str());
        gs3_request_set_offset(request, offset);
    }
    ErrorResult result = take(gs3_get_object_request(client, request, &out, append));
    gs3_request_free(request);
    return result;
}

ErrorResult head_object(gs3_client *client, const std::string &bucket, const std::string &key, std::string *etag) {
    gs3_request *request = gs3_init_head_object_request(bucket.c_str(), key.c_str());
    gs3_head_object_response *response = nullptr;
    ErrorResult result = take(gs3_head_object_request(client, request, &response));
    // etag is set only when a response came back; it becomes "" when the response carries no
    // e_tag.
    if (response && etag) *etag = response->e_tag ? response->e_tag->value : "";
    gs3_head_object_response_free(response);
    gs3_request_free(request);
    return result;
}

// One request with no marker or paging, so only the keys of the first page are returned.
std::vector<std::string> list_keys(gs3_client *client, const std::string &bucket, ErrorResult *out) {
    gs3_request *request = gs3_init_get_bucket_request(bucket.c_str());
    gs3_list_bucket_result_response *response = nullptr;
    ErrorResult result = take(gs3_get_bucket_request(client, request, &response));
    std::vector<std::string> keys;
    if (response)
        for (size_t i = 0; i < response->num_objects; ++i) keys.push_back(response->objects[i]->key->value);
    gs3_list_bucket_result_response_free(response);
    gs3_request_free(request);
    if (out) *out = result;
    return keys;
}

std::string start_put_job(gs3_client *client, const std::string &bucket,
                          const std::vector<std::pair<std::string, uint64_t>> &sizes) {
    // The list is built with calloc, so fields not set here are zero. It is freed only at the end,
    // after the request built from it.
    auto *list = static_cast<gs3_bulk_object_list_response *>(std::calloc(1, sizeof(gs3_bulk_object_list_response)));
    list->objects = static_cast<gs3_bulk_object_response **>(std::calloc(sizes.size(), sizeof(void *)));
    list->num_objects = sizes.size();
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto *object = static_cast<gs3_bulk_object_response *>(std::calloc(1, sizeof(gs3_bulk_object_response)));
        object->name = gs3_str_init(sizes[i].first.c_str());
        object->length = sizes[i].second;
        list->objects[i] = object;
    }
    gs3_request *request = gs3_init_put_bulk_job_granary_request(bucket.c_str(), list);
    gs3_master_object_list_response *response = nullptr;
    ErrorResult result = take(gs3_put_bulk_job_granary_request(client, request, &response));
    // The id is copied into a std::string before the response is freed.
    std::string id = response && response->job_id ? response->job_id->value : "";
    gs3_master_object_list_response_free(response);
    gs3_request_free(request);
    gs3_bulk_object_list_response_free(list);
    // Returns "" on failure even if the response did hold an id.
    return result.ok ? id : "";
}

// take's result is dropped, so a failed request yields an empty list, the same as having no active
// jobs.
std::vector<std::string> active_job_ids(gs3_client *client) {
    gs3_request *request = gs3_init_get_active_jobs_granary_request();
    gs3_active_job_list_response *response = nullptr;
    take(gs3_get_active_jobs_granary_request(client, request, &response));
    std::vector<std::string> ids;
    if (response)
        for (size_t i = 0; i < response->num_active_jobs; ++i) ids.push_back(response->active_jobs[i]->id->value);
    gs3_active_job_list_response_free(response);
    gs3_request_free(request);
    return ids;
}

int port_of(const std::string &endpoint) {
    const size_t colon = endpoint.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
}

// Binding before connect makes the server see `source` as the peer address. Local port 0 lets the
// kernel choose the client port.
int connect_from(const std::string &source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_text(int fd, const std::string &text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of
        // raising SIGPIPE in the test process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Polls in 100 ms steps until the deadline. A recv of 0 or an error sets closed and stops; bytes
// that arrive after the deadline are left unread.
std::string read_until_closed(int fd, int timeout_ms, bool *closed) {
    std::string text;
    if (closed) *closed = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < limit) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Lowercase hex, two digits per digest byte, high nibble first: byte 0xab becomes "ab", and a
// 16-byte MD5 gives 32 characters. size stays 0 if EVP_Digest fails, which gives "".
std::string md5_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

}  // namespace appliance_test
