/*
 * Keeps stored bytes in one of two ways: a string held in memory, or a file under a folder that is
 * read back with pread. A writer collects the bytes, and finish() turns them into an immutable
 * Payload whose open() gives a reader for any offset. A file writer either creates its file
 * exclusively or takes one that make_files created. It hands out a FilePayload only after the file
 * is flushed, and the folder too unless make_files already flushed it; an unfinished file writer
 * deletes its file when destroyed.
 */
#include "payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace granary {

namespace {

// Must be owned by a shared_ptr, as MemoryWriter::finish makes it, because open() calls
// shared_from_this().
class MemoryPayload final : public Payload, public std::enable_shared_from_this<MemoryPayload> {
public:
    explicit MemoryPayload(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override {
        return bytes_.size();
    }
    std::string file() const override {
        return {};
    }
    std::unique_ptr<PayloadReader> open() const override;
    void erase() const override {}
    const std::string &bytes() const {
        return bytes_;
    }

private:
    std::string bytes_;
};

class MemoryReader final : public PayloadReader {
public:
    explicit MemoryReader(std::shared_ptr<const MemoryPayload> payload) : payload_(std::move(payload)) {}
    bool read(uint64_t offset, char *buffer, size_t size) override {
        const std::string &bytes = payload_->bytes();
        // The check is size > bytes.size() - offset rather than offset + size > bytes.size(), so
        // it cannot overflow: with 10 bytes, offset 8 and size 3 gives 3 > 2, and the read is
        // refused.
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        std::memcpy(buffer, bytes.data() + offset, size);
        return true;
    }

private:
    std::shared_ptr<const MemoryPayload> payload_;
};

std::unique_ptr<PayloadReader> MemoryPayload::open() const {
    // The reader keeps the bytes alive on its own, as a file reader keeps its file open.
    return std::make_unique<MemoryReader>(shared_from_this());
}

class MemoryWriter final : public PayloadWriter {
public:
    explicit MemoryWriter(uint64_t size_hint) {
        bytes_.reserve(size_hint);
    }
    bool write(const char *data, size_t size) override {
        bytes_.append(data, size);
        return true;
    }
    Data finish() override {
        return std::make_shared<MemoryPayload>(std::move(bytes_));
    }

private:
    std::string bytes_;
};

class FileReader final : public PayloadReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}
    ~FileReader() override {
        ::close(fd_);
    }
    bool read(uint64_t offset, char *buffer, size_t size) override {
        // pread may return fewer bytes than asked, so the loop reads until all are in and retries
        // a call cut short by a signal; an error or end of file (0) fails, because exactly size
        // bytes are required.
        while (size > 0) {
            const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            buffer += got;
            size -= static_cast<size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int fd_;
};

class FilePayload final : public Payload {
public:
    FilePayload(std::string folder, std::string name, uint64_t size)
        : folder_(std::move(folder)), name_(std::move(name)), size_(size) {}
    uint64_t size() const override {
        return size_;
    }
    std::string file() const override {
        return name_;
    }
    std::unique_ptr<PayloadReader> open() const override {
        // Each reader gets its own descriptor, which FileReader closes; reading by descriptor is
        // what lets a reader outlive erase().
        const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<FileReader>(fd);
    }
    void erase() const override {
        ::unlink(path().c_str());
    }

private:
    std::string path() const {
        return folder_ + "/" + name_;
    }
    std::string folder_;
    std::string name_;
    uint64_t size_;
};

// Flushes the folder itself so that a newly created entry survives a crash; false if the folder
// cannot be opened or flushed.
bool sync_folder(const std::string &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

class FileWriter final : public PayloadWriter {
public:
    FileWriter(std::string folder, std::string name, bool made)
        : folder_(std::move(folder)), name_(std::move(name)), entry_flushed_(made) {
        // A file from make_files is opened without creating it and refusing a symbolic link, then
        // changed from kUnwrittenMode to 0600 to mark it taken; otherwise O_EXCL makes the open
        // fail when the name already exists.
        const int flags = made ? O_WRONLY | O_NOFOLLOW | O_CLOEXEC : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        fd_ = ::open(path().c_str(), flags, 0600);
        // If the mode cannot be changed the descriptor is dropped, so write and finish fail and
        // the destructor removes the file.
        if (made && fd_ >= 0 && ::fchmod(fd_, 0600) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileWriter() override {
        if (fd_ >= 0) ::close(fd_);
        if (!finished_) ::unlink(path().c_str());
    }
    bool write(const char *data, size_t size) override {
        if (fd_ < 0) return false;
        while (size > 0) {
            const ssize_t put = ::write(fd_, data, size);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            size -= static_cast<size_t>(put);
            written_ += static_cast<uint64_t>(put);
        }
        return true;
    }
    // The bytes and the folder entry reach the disk before anything may refer to them.
    // A file from make_files has its entry on disk already, under the name it keeps.
    Data finish() override {
        // On a failed flush the descriptor stays open and finished_ stays false, so the destructor
        // closes it and deletes the file.
        if (fd_ < 0 || ::fsync(fd_) != 0) return nullptr;
        ::close(fd_);
        fd_ = -1;
        if (!entry_flushed_ && !sync_folder(folder_)) return nullptr;
        finished_ = true;
        return std::make_shared<FilePayload>(folder_, name_, written_);
    }

private:
    std::string path() const {
        return folder_ + "/" + name_;
    }
    std::string folder_;
    std::string name_;
    bool entry_flushed_;
    int fd_ = -1;
    uint64_t written_ = 0;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<PayloadWriter> memory_writer(uint64_t size_hint) {
    return std::make_unique<MemoryWriter>(size_hint);
}

std::unique_ptr<PayloadWriter> file_writer(const std::string &folder, const std::string &name, bool made) {
    return std::make_unique<FileWriter>(folder, name, made);
}

// Example: with three names where the second already exists, made stops at 1 and only the first
// file is unlinked; if all three are made but the folder flush fails, all three are unlinked.
bool make_files(const std::string &folder, const std::vector<std::string> &names) {
    size_t made = 0;
    for (; made < names.size(); ++made) {
        const int fd =
            ::open((folder + "/" + names[made]).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kUnwrittenMode);
        if (fd < 0) break;
        ::close(fd);
    }
    if (made == names.size() && sync_folder(folder)) return true;
    for (size_t i = 0; i < made; ++i) ::unlink((folder + "/" + names[i]).c_str());
    return false;
}

Data file_payload(const std::string &folder, const std::string &name, uint64_t size) {
    return std::make_shared<FilePayload>(folder, name, size);
}

}  // namespace granary
