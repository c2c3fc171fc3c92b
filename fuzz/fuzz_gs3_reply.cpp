// libgs3 reading the appliance's answers: each input is one HTTP answer served
// on loopback to a public libgs3 request, so the target reaches the reply
// parsers (XML records, headers, errors) only through the public calls and
// does not care where inside libgs3 they live.
//   byte 0: the request (service, bucket, head, job, chunks ready, active jobs)
//   byte 1: the status (200, or an error status whose body is an error document)
//   then header lines, a NUL byte, and the body.
// A listing page that comes back is asked for again with a comment put before
// its root, which makes libgs3 read it as a tree instead of in one pass: both
// readings must give the same page, or fail alike.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_input.h"
#include "gs3.h"

namespace {

// A request's headers are small; the answer is written after the first blank line.
constexpr size_t kMaxRequest = 64 * 1024;
constexpr int kStatuses[] = {200, 200, 200, 400, 403, 404, 409};

// Serves the answer it holds to every connection, one at a time, until destroyed.
class AnswerServer {
public:
    AnswerServer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listen_fd_, 16) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return;
        }
        endpoint_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    ~AnswerServer() {
        if (thread_.joinable()) {
            shutdown(listen_fd_, SHUT_RDWR);
            thread_.join();
        }
        if (listen_fd_ >= 0) {
            close(listen_fd_);
        }
    }
    AnswerServer(const AnswerServer &) = delete;
    AnswerServer &operator=(const AnswerServer &) = delete;

    const std::string &endpoint() const {
        return endpoint_;
    }
    void set(std::string head, std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        head_ = std::move(head);
        body_ = std::move(body);
    }

private:
    void serve() {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            answer(fd);
            close(fd);
        }
    }

    void answer(int fd) {
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
            pollfd pfd{fd, POLLIN, 0};
            ssize_t n = poll(&pfd, 1, 5000) > 0 ? recv(fd, chunk, sizeof(chunk), 0) : -1;
            if (n <= 0) {
                return;
            }
            request.append(chunk, static_cast<size_t>(n));
        }
        std::string text;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            text = head_ + (request.rfind("HEAD ", 0) == 0 ? "" : body_);
        }
        send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        // Whatever body the request had is read and dropped, so the close is not a reset.
        while (recv(fd, chunk, sizeof(chunk), 0) > 0) {
        }
    }

    int listen_fd_ = -1;
    std::string endpoint_;
    std::thread thread_;
    std::mutex mutex_;  // guards head_ and body_
    std::string head_;
    std::string body_;
};

std::string crlf(const std::string &lines) {
    std::string out;
    for (char c : lines) {
        if (c == '\n') {
            out += "\r\n";
        } else if (c != '\r') {
            out += c;
        }
    }
    if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)) {
        out += "\r\n";
    }
    return out;
}

std::string text_or_null(const gs3_str *string) {
    return string ? "'" + std::string(string->value, string->size) + "'" : "null";
}

// Every field of a listing page; "failed" for none.
std::string described(const gs3_list_bucket_result_response *page) {
    if (!page) return "failed";
    std::string out = text_or_null(page->name) + text_or_null(page->creation_date) + text_or_null(page->prefix) +
                      text_or_null(page->delimiter) + text_or_null(page->marker) + text_or_null(page->next_marker) +
                      std::to_string(page->max_keys) + std::to_string(page->truncated);
    for (size_t i = 0; i < page->num_objects; ++i) {
        const gs3_contents_response *entry = page->objects[i];
        out += "\n" + text_or_null(entry->key) + std::to_string(entry->size) + text_or_null(entry->e_tag) +
               text_or_null(entry->last_modified) + text_or_null(entry->storage_class) +
               text_or_null(entry->version_id) + std::to_string(entry->is_latest);
        out += entry->owner ? text_or_null(entry->owner->id) + text_or_null(entry->owner->display_name) : "-";
    }
    for (size_t i = 0; i < page->num_common_prefixes; ++i) out += "\n/" + text_or_null(page->common_prefixes[i]);
    return out + std::to_string(page->num_versioned_objects);
}

std::string list_page(const gs3_client *client) {
    gs3_request *request = gs3_init_get_bucket_request("bucket");
    gs3_list_bucket_result_response *response = nullptr;
    gs3_error_free(gs3_get_bucket_request(client, request, &response));
    std::string page = described(response);
    gs3_list_bucket_result_response_free(response);
    gs3_request_free(request);
    return page;
}

// The body with a comment before its root: after a declaration, or first of all
// when the body starts with a tag; empty when neither (a byte order mark) or when
// NULs may make it UTF-16 or UTF-32, whose first bytes the comment would change.
std::string with_comment(const std::string &body) {
    if (body.find('\0') != std::string::npos) return "";
    if (body.rfind("<?xml", 0) == 0) {
        const size_t end = body.find("?>");
        return end == std::string::npos ? "" : body.substr(0, end + 2) + "<!---->" + body.substr(end + 2);
    }
    return body.rfind('<', 0) == 0 ? "<!---->" + body : "";
}

void ask(const gs3_client *client, uint8_t kind) {
    gs3_error *error = nullptr;
    switch (kind % 6) {
    case 0: {
        gs3_request *request = gs3_init_get_service_request();
        gs3_list_all_my_buckets_result_response *response = nullptr;
        error = gs3_get_service_request(client, request, &response);
        gs3_list_all_my_buckets_result_response_free(response);
        gs3_request_free(request);
        break;
    }
    case 1: {
        gs3_request *request = gs3_init_get_bucket_request("bucket");
        gs3_list_bucket_result_response *response = nullptr;
        error = gs3_get_bucket_request(client, request, &response);
        gs3_list_bucket_result_response_free(response);
        gs3_request_free(request);
        break;
    }
    case 2: {
        gs3_request *request = gs3_init_head_object_request("bucket", "object");
        gs3_head_object_response *response = nullptr;
        error = gs3_head_object_request(client, request, &response);
        gs3_head_object_response_free(response);
        gs3_request_free(request);
        break;
    }
    case 3: {
        gs3_request *request = gs3_init_get_job_granary_request("job");
        gs3_master_object_list_response *response = nullptr;
        error = gs3_get_job_granary_request(client, request, &response);
        gs3_master_object_list_response_free(response);
        gs3_request_free(request);
        break;
    }
    case 4: {
        gs3_request *request = gs3_init_get_job_chunks_ready_for_client_processing_granary_request("job");
        gs3_master_object_list_response *response = nullptr;
        error = gs3_get_job_chunks_ready_for_client_processing_granary_request(client, request, &response);
        gs3_master_object_list_response_free(response);
        gs3_request_free(request);
        break;
    }
    default: {
        gs3_request *request = gs3_init_get_active_jobs_granary_request();
        gs3_active_job_list_response *response = nullptr;
        error = gs3_get_active_jobs_granary_request(client, request, &response);
        gs3_active_job_list_response_free(response);
        gs3_request_free(request);
        break;
    }
    }
    gs3_error_free(error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static AnswerServer server;
    static gs3_creds *creds = gs3_create_creds("AKGRANARYFUZZ", "granary-fuzz-secret");
    static gs3_client *client = gs3_create_client(server.endpoint().c_str(), creds);
    if (size < 2 || server.endpoint().empty() || !client) {
        return 0;
    }
    const int status = kStatuses[data[1] % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
    auto [headers, body] = fuzz::split(std::string_view(reinterpret_cast<const char *>(data) + 2, size - 2), '\0');
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Fuzz\r\n" + crlf(headers) +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (data[0] % 6 != 1 || status != 200) {
        server.set(std::move(head), std::move(body));
        ask(client, data[0]);
        return 0;
    }
    server.set(head, body);
    const std::string page = list_page(client);
    const std::string commented = with_comment(body);
    if (commented.empty()) return 0;
    const size_t length = head.rfind("Content-Length: ");
    head = head.substr(0, length) + "Content-Length: " + std::to_string(commented.size()) +
           "\r\nConnection: close\r\n\r\n";
    server.set(head, commented);
    if (list_page(client) != page) __builtin_trap();
    return 0;
}
