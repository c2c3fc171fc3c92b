/*
 * Implements the helpers that the libgs3, appliance and plug-in suites share. It names the
 * transport parameters and makes a temporary folder with mkdtemp that is removed recursively when
 * the folder object is destroyed. It pairs libgs3 credentials with the client built from them, and
 * turns a gs3_error into a printable ErrorResult. take frees the error after copying it, so
 * callers must not touch the pointer afterwards.
 */
#include "support.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace test_support {

std::string transport_name(const ::testing::TestParamInfo<Transport> &info) {
    return info.param == Transport::Memory ? "Memory" : "Http";
}

TempDir::TempDir(const std::string &prefix) {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern's own writable buffer is
    // passed.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        // On failure path_ stays empty, and the destructor then removes nothing.
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    return file;
}

// creds_ is declared before client_, so it is created first and handed to the client; the
// destructor frees them in reverse order.
Client::Client(const std::string &endpoint, const std::string &access_id, const std::string &secret)
    : creds_(gs3_create_creds(access_id.c_str(), secret.c_str())),
      client_(gs3_create_client(endpoint.c_str(), creds_)) {}

Client::~Client() {
    gs3_client_free(client_);
    gs3_creds_free(creds_);
}

std::string text(const gs3_str *s) {
    // Copies by size, so embedded null bytes survive; a null string or null value gives "".
    return s && s->value ? std::string(s->value, s->size) : "";
}

ErrorResult take(gs3_error *error) {
    ErrorResult result;
    // A null error means success: ok stays true and every other field keeps its default.
    if (!error) return result;
    result.ok = false;
    result.code = error->code;
    result.message = text(error->message);
    if (error->error) {
        result.answered = true;
        result.http = error->error->http_error_code;
        result.error = text(error->error->code);
        result.error_message = text(error->error->message);
        result.resource = text(error->error->resource);
        result.resource_id = error->error->resource_id;
    }
    // Freed only after every string has been copied out of it.
    gs3_error_free(error);
    return result;
}

std::ostream &operator<<(std::ostream &out, const ErrorResult &result) {
    if (result.ok) return out << "success";
    out << "error " << result.code << " \"" << result.message << "\"";
    if (result.answered)
        out << " answered " << result.http << " " << result.error << " \"" << result.error_message << "\" on "
            << result.resource;
    return out;
}

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    // With seed 1, byte 0 is 7 and byte 1 is 31+7 = 38; the i/251 term shifts the bytes once every
    // 251 positions.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xff);
    return data;
}

}  // namespace test_support
