/*
 * Implements the local side of a copy. LocalSource reads an upload's file, or standard input, in
 * full-buffer chunks and hashes every byte as it goes. LocalSink writes a download into a
 * temporary file beside the target, at the offsets its blocks arrive with, and renames it into
 * place on commit; for standard output it instead holds blocks that arrive early and writes them
 * strictly in file order. Md5 wraps an OpenSSL digest used by both, and the folder helpers serve
 * recursive copies.
 */
#include "local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Buffer size used when re-reading a written file for its MD5.
constexpr size_t md5_read_bytes = 1 << 20;

std::string local_file_failure(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// PATH names the file in the message.
bool local_file_write_all(int fd, const uint8_t *data, size_t count, int64_t offset, const std::string &path,
                          std::string *error) {
    while (count > 0) {
        // A negative offset means a sequential write, as for standard output; otherwise pwrite is
        // used and the offset moves along with each partial write.
        ssize_t n = offset >= 0 ? ::pwrite(fd, data, count, offset) : ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as a failure, so the loop cannot spin.
        if (n <= 0) {
            *error = local_file_failure("cannot write", path == "-" ? "standard output" : path);
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
        if (offset >= 0) offset += n;
    }
    return true;
}

}  // namespace

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_, EVP_md5(), nullptr);
}

Md5::~Md5() {
    EVP_MD_CTX_free(context_);
}

void Md5::update(const uint8_t *data, size_t count) {
    EVP_DigestUpdate(context_, data, count);
}

std::string Md5::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    std::string text;
    char pair[3];
    // Each digest byte becomes two lower-case hex digits, so MD5's 16 bytes give 32 characters.
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        text += pair;
    }
    return text;
}

LocalSource::~LocalSource() {
    // Standard input is never owned, so it stays open.
    if (owned_) ::close(fd_);
}

bool LocalSource::open(const std::string &path, std::string *error) {
    path_ = path;
    if (path == "-") {
        fd_ = STDIN_FILENO;
        return true;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = local_file_failure("cannot open", path);
        return false;
    }
    owned_ = true;
    struct stat info {};
    // A file that opened but is not regular fails here; fd_ is already owned, so the destructor
    // closes it.
    if (fstat(fd_, &info) < 0 || !S_ISREG(info.st_mode)) {
        *error = path + " is not a regular file";
        return false;
    }
    size_ = info.st_size;
    mtime_ = info.st_mtime;
    return true;
}

bool LocalSource::read(uint8_t *buffer, size_t capacity, size_t *got, std::string *error) {
    *got = 0;
    // Reads until the buffer is full or end of file, so every chunk but the last is full size;
    // *got of 0 means end of input.
    while (*got < capacity) {
        ssize_t n = ::read(fd_, buffer + *got, capacity - *got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = local_file_failure("cannot read", path_);
            return false;
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    // Hashes exactly the bytes returned, so md5() covers everything the upload sent.
    md5_.update(buffer, *got);
    return true;
}

LocalSink::~LocalSink() {
    // Standard output is not closed; an uncommitted temporary file is removed, leaving any file at
    // PATH as it was.
    if (fd_ >= 0 && !ordered_) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool LocalSink::open(const std::string &path, std::string *error) {
    path_ = path;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        ordered_ = true;
        return true;
    }
    // mkostemp replaces the six X with a unique suffix inside the buffer, so the name is copied
    // into a writable vector.
    std::string pattern = path + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        *error = local_file_failure("cannot create a file beside", path);
        return false;
    }
    temporary_ = name.data();
    // umask can only be read by setting it, so it is set to 0 and restored at once; the file then
    // gets the mode a plain create would give, instead of mkostemp's owner-only mode.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return true;
}

bool LocalSink::flush_ordered(std::string *error) {
    // Writes held blocks while the lowest held offset is the one due next; e.g. with next_ at 0, a
    // 262144-byte block at 262144 waits until the block at 0 arrives, then both go out and next_
    // becomes 524288.
    for (auto first = held_.begin(); first != held_.end() && first->first == next_; first = held_.begin()) {
        const std::vector<uint8_t> &data = first->second;
        if (!local_file_write_all(fd_, data.data(), data.size(), -1, path_, error)) return false;
        ordered_md5_.update(data.data(), data.size());
        next_ += data.size();
        held_bytes_ -= data.size();
        held_.erase(first);
    }
    return true;
}

bool LocalSink::write_at(uint64_t offset, const uint8_t *data, size_t count, std::string *error) {
    // A file takes blocks at any offset and in any order, written with pwrite.
    if (!ordered_) return local_file_write_all(fd_, data, count, static_cast<int64_t>(offset), path_, error);
    // Bounds the memory spent on blocks that wait for an earlier one on standard output.
    if (held_bytes_ + count > local_file_reorder_max_bytes) {
        *error = "too much data arrived ahead of its turn for standard output";
        return false;
    }
    held_[offset].assign(data, data + count);
    held_bytes_ += count;
    return flush_ordered(error);
}

bool LocalSink::commit(int64_t mtime, std::string *error) {
    if (ordered_) {
        // Any block still held means data before it never arrived.
        if (!held_.empty()) {
            *error = "data is missing before offset " + std::to_string(held_.begin()->first);
            return false;
        }
        return true;
    }
    if (mtime >= 0) {
        // Sets both access and modification time to MTIME in whole seconds, on the descriptor that
        // is still open.
        timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        futimens(fd_, times);
    }
    if (::close(fd_) < 0) {
        fd_ = -1;
        *error = local_file_failure("cannot write", path_);
        return false;
    }
    fd_ = -1;
    // The rename replaces PATH in one step; clearing temporary_ afterwards keeps the destructor
    // from deleting the committed file.
    if (::rename(temporary_.c_str(), path_.c_str()) < 0) {
        *error = local_file_failure("cannot rename onto", path_);
        return false;
    }
    temporary_.clear();
    return true;
}

std::string LocalSink::md5(std::string *error) {
    if (ordered_) return ordered_md5_.hex();
    // Re-reads the temporary file, so this must come before commit() clears its name.
    int fd = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = local_file_failure("cannot read", temporary_);
        return "";
    }
    Md5 md5;
    std::vector<uint8_t> buffer(md5_read_bytes);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) md5.update(buffer.data(), static_cast<size_t>(n));
    ::close(fd);
    // n ends at 0 on end of file and below 0 on a read error.
    if (n < 0) {
        *error = local_file_failure("cannot read", temporary_);
        return "";
    }
    return md5.hex();
}

bool local_file_is_folder(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool local_file_make_folder(const std::string &path, std::string *error) {
    // An existing path is accepted only when it is a folder; a file of that name fails.
    if (::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && local_file_is_folder(path))) return true;
    *error = local_file_failure("cannot create the folder", path);
    return false;
}

bool local_file_list(const std::string &path, std::vector<std::pair<std::string, bool>> *entries, std::string *error) {
    entries->clear();
    DIR *folder = ::opendir(path.c_str());
    if (!folder) {
        *error = local_file_failure("cannot list", path);
        return false;
    }
    while (dirent *entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // stat follows symbolic links, so a link to a folder is listed as a folder.
        entries->emplace_back(name, local_file_is_folder(path + "/" + name));
    }
    ::closedir(folder);
    // Pairs sort by name bytes first, so the order does not depend on readdir's.
    std::sort(entries->begin(), entries->end());
    return true;
}
