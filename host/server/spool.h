// Uploads whose size the client did not announce wait in a spool file until
// they are complete; the plug-in then reads them from there, with their size.
#ifndef TARVEX_SERVER_SPOOL_H
#define TARVEX_SERVER_SPOOL_H

#include <functional>
#include <string>

#include "data_stream.h"

namespace tarvex::server {

class Spool : public DataStream {
public:
    // The file grows to `max_size` bytes at most, and only while its file
    // system keeps `keep_free` bytes free beyond what it writes; passing either
    // bound ends the upload (over_limit()) and frees what was spooled.
    Spool(tarvex_off_t max_size, tarvex_off_t keep_free) : max_size_(max_size), keep_free_(keep_free) {}
    ~Spool() override;
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // An unnamed file in `directory`: nothing is left behind whatever happens.
    bool create(const std::string &directory, std::string &error);

    enum class Outcome { Complete, ConnectionFailed, Interrupted, FileFailed, TooLarge };
    // Copies the data connection (`source`, taken piecemeal) into the file up
    // to its end. While waiting, `on_control` runs whenever `control_fd` is
    // readable; its true stops the copy (Interrupted). The data connection may
    // be silent for `timeout_seconds` at most.
    Outcome receive(NetStream &source, int control_fd, const std::function<bool()> &on_control, int timeout_seconds,
                    std::string &error);
    // Copies an upload whose bytes carry their offsets (extended block mode)
    // into the file up to its end, byte `base` at the file's start. False with
    // `error` when the source or the file fails, or a bound is passed.
    bool receive_blocks(DataStream &source, tarvex_off_t base, std::string &error);
    tarvex_off_t size() const {
        return size_;
    }
    // Whether the upload ended because it passed a bound (552, not 451).
    bool over_limit() const {
        return over_limit_;
    }

    bool read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) override;
    bool write(const tarvex_byte_t *buffer, size_t length, std::string &error) override;

private:
    // Writes `length` bytes at the end of the file.
    bool append(const char *bytes, size_t length, std::string &error);
    // Whether `length` more bytes that end at `end` fit in both bounds; when
    // not, says why in `error`, marks the spool over its limit and empties it.
    bool fits(tarvex_off_t end, size_t length, std::string &error);

    const tarvex_off_t max_size_;
    const tarvex_off_t keep_free_;
    bool over_limit_ = false;
    int fd_ = -1;
    tarvex_off_t size_ = 0;
    tarvex_off_t read_offset_ = 0;
};

}  // namespace tarvex::server

#endif
