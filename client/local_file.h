// Local ends of a copy: the file read for an upload (or standard input), the
// file written by a download (or standard output), and their MD5.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Most bytes held back while standard output waits for an earlier block.
constexpr size_t local_file_reorder_max_bytes = 256u << 20;

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    void update(const uint8_t *data, size_t count);
    std::string hex();  // lower-case; ends the digest

private:
    EVP_MD_CTX *context_;
};

class LocalSource {
public:
    ~LocalSource();
    // PATH "-" is standard input, whose size is unknown (-1).
    bool open(const std::string &path, std::string *error);
    bool read(uint8_t *buffer, size_t capacity, size_t *got, std::string *error);
    int64_t size() const {
        return size_;
    }
    int64_t mtime() const {
        return mtime_;
    }  // -1 for standard input
    std::string md5() {
        return md5_.hex();
    }  // of every byte read

private:
    int fd_ = -1;
    bool owned_ = false;
    int64_t size_ = -1;
    int64_t mtime_ = -1;
    std::string path_;
    Md5 md5_;
};

class LocalSink {
public:
    ~LocalSink();
    // PATH "-" is standard output; a file is written beside PATH and renamed
    // onto it by commit(), so that a failed download leaves what was there.
    bool open(const std::string &path, std::string *error);
    bool write_at(uint64_t offset, const uint8_t *data, size_t count, std::string *error);
    bool commit(int64_t mtime, std::string *error);  // mtime -1 keeps the time of writing
    std::string md5(std::string *error);             // of what was written, in file order, before commit()
    const std::string &partial() const {
        return temporary_;
    }  // the file beside PATH until commit(); empty for standard output

private:
    bool flush_ordered(std::string *error);

    int fd_ = -1;
    std::string path_;
    std::string temporary_;
    bool ordered_ = false;  // standard output: bytes must go out in file order
    uint64_t next_ = 0;
    size_t held_bytes_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> held_;
    Md5 ordered_md5_;
};

// Whether PATH is an existing folder.
bool local_file_is_folder(const std::string &path);
// Creates PATH as a folder unless it is one already.
bool local_file_make_folder(const std::string &path, std::string *error);
// The entries of a folder, sorted, without "." and "..": (name, is_folder).
bool local_file_list(const std::string &path, std::vector<std::pair<std::string, bool>> *entries, std::string *error);
