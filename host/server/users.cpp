#include "users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace tarvex::server {

namespace {

// An unknown user costs the same hashing as a known one, so that the
// answer's timing does not tell which names exist. A file may mix methods and
// costs (a fast SHA-512 user beside a slow yescrypt one), so every check hashes
// the password once with each kind of hash in the file: a known user's own
// hash for its kind, another user's for the others. With no sound hash in the
// file, the default method's setting stands in.
const std::string &default_dummy_setting() {
    static const std::string setting = [] {
        std::unique_ptr<char, decltype(&free)> made(crypt_gensalt_ra("$y$", 0, nullptr, 0), &free);
        return std::string(made ? made.get() : "$6$tarvexdummysalt$");
    }();
    return setting;
}

bool equal_constant_time(const char *a, const char *b) {
    size_t length = std::strlen(a);
    if (length != std::strlen(b)) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// The method and cost of a crypt(3) hash: what comes before its salt and
// checksum ("$y$j9T", "$6$rounds=5000", "$6").
std::string hash_kind(const std::string &hash) {
    size_t checksum = hash.rfind('$');
    size_t salt = checksum == std::string::npos || checksum == 0 ? std::string::npos : hash.rfind('$', checksum - 1);
    return salt == std::string::npos ? hash : hash.substr(0, salt);
}

bool matches(const std::string &hash, const std::string &password) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(*data));
    const char *result = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(*data));
    bool ok = result != nullptr && result[0] != '*' && equal_constant_time(result, hash.c_str());
    explicit_bzero(data.get(), sizeof(*data));
    return ok;
}

std::string read_password_line() {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

UsersCheck users_check(const std::string &file, const std::string &user, const std::string &password,
                       std::string &error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read password file " + file;
        return UsersCheck::FileError;
    }
    // The whole file is read whoever asks, and one hash of each kind kept.
    std::string line;
    std::string hash;
    std::map<std::string, std::string> kinds;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string found = line.substr(colon + 1);
        found = found.substr(0, found.find(':'));
        if (crypt_checksalt(found.c_str()) != CRYPT_SALT_OK) {
            continue;
        }
        if (hash.empty() && colon == user.size() && line.compare(0, colon, user) == 0) {
            hash = found;
        }
        kinds.emplace(hash_kind(found), found);
    }
    if (kinds.empty()) {
        kinds.emplace(hash_kind(default_dummy_setting()), default_dummy_setting());
    }
    if (!hash.empty()) {
        kinds[hash_kind(hash)] = hash;
    }
    bool accepted = false;
    for (const auto &[kind, one] : kinds) {
        const bool match = matches(one, password);
        accepted = accepted || (one == hash && match);
    }
    return accepted ? UsersCheck::Accepted : UsersCheck::Refused;
}

std::string users_hash(const std::string &password, const std::string &method) {
    const char *prefix = method == "sha512" ? "$6$" : "$y$";
    std::unique_ptr<char, decltype(&free)> setting(crypt_gensalt_ra(prefix, 0, nullptr, 0), &free);
    if (!setting) {
        return "";
    }
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(*data));
    const char *result = crypt_rn(password.c_str(), setting.get(), data.get(), sizeof(*data));
    std::string hash = result && result[0] != '*' ? result : "";
    explicit_bzero(data.get(), sizeof(*data));
    return hash;
}

bool users_add(const std::string &file, const std::string &user, const std::string &hash, std::string &error) {
    std::vector<std::string> lines;
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(user + ":", 0) != 0) {
                lines.push_back(line);
            }
        }
    }
    lines.push_back(user + ":" + hash);
    std::ostringstream text;
    for (const std::string &line : lines) {
        text << line << '\n';
    }
    const std::string temporary = file + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // The replacement keeps the file's owner, group and mode, such as a
    // package's root:tarvex-gridftp 0640, so that the server can still read it.
    struct stat existing {};
    if (stat(file.c_str(), &existing) == 0) {
        (void)!fchown(fd, existing.st_uid, existing.st_gid);
        (void)!fchmod(fd, existing.st_mode & 07777);
    }
    const std::string body = text.str();
    bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
        error = "cannot write " + file + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

int users_add_command(const std::string &file, const std::string &user, const std::string &method) {
    bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::cerr << "Password for " << user << ": " << std::flush;
    }
    std::string password = read_password_line();
    std::string again = password;
    if (terminal) {
        std::cerr << "\nAgain: " << std::flush;
        again = read_password_line();
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (password.empty() || password != again) {
        std::cerr << "tarvex-gridftp-server: " << (password.empty() ? "empty password" : "the passwords differ")
                  << "\n";
        return 1;
    }
    std::string hash = users_hash(password, method);
    explicit_bzero(password.data(), password.size());
    explicit_bzero(again.data(), again.size());
    std::string error;
    if (hash.empty()) {
        std::cerr << "tarvex-gridftp-server: cannot make a " << method << " hash\n";
        return 1;
    }
    if (!users_add(file, user, hash, error)) {
        std::cerr << "tarvex-gridftp-server: " << error << "\n";
        return 1;
    }
    std::cerr << "User " << user << " added to " << file << "\n";
    return 0;
}

}  // namespace tarvex::server
