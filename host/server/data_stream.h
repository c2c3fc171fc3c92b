// The bytes of one transfer: where a plug-in's reads come from and its writes go.
#ifndef TARVEX_SERVER_DATA_STREAM_H
#define TARVEX_SERVER_DATA_STREAM_H

#include <sys/types.h>

#include <atomic>
#include <string>

#include "data_failure.h"
#include "tarvex_common.h"

namespace tarvex::server {

class DataStream {
public:
    virtual ~DataStream() = default;
    // Fills up to `length` bytes, as many as the data holds; `eof` once it has
    // ended (with the last bytes, or on a later call with none). False with
    // `error` set when the data cannot be read.
    virtual bool read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) = 0;
    virtual bool write(const tarvex_byte_t *buffer, size_t length, std::string &error) = 0;
    // As read(), and the file offset of the bytes; -1 when they follow the
    // previous read's (data that carries no offsets).
    // Whether writes carry their file offsets (then any order goes).
    virtual bool carries_offsets() const {
        return false;
    }
    virtual bool write_at(const tarvex_byte_t *buffer, size_t length, tarvex_off_t, std::string &error) {
        return write(buffer, length, error);
    }
    virtual bool read_at(tarvex_byte_t *buffer, size_t length, size_t &nbytes, tarvex_off_t &offset, bool &eof,
                         std::string &error) {
        offset = -1;
        return read(buffer, length, nbytes, eof, error);
    }

    // For a reader that watches other things while it waits (the spool): what
    // the data holds now, without waiting for more than the rest of one TLS
    // record. The count (> 0), 0 at the end, kNothingYet, or -1 with `error`.
    static constexpr ssize_t kNothingYet = -2;
    virtual ssize_t take_available(tarvex_byte_t *buffer, size_t length, std::string &error) {
        (void)buffer;
        (void)length;
        error = "The data cannot be read piecemeal";
        return -1;
    }
    // Bytes already taken off the connection that a poll of it would not show.
    virtual bool holds_received() const {
        return false;
    }
    // Why a read or write failed on the connection itself (None: it did not,
    // or failed for another reason). Set by the thread that reads or writes.
    DataFailure failure() const {
        return failure_.load();
    }

protected:
    // Records `failure`, sets `error` to its text; false.
    bool fail_data(DataFailure failure, std::string &error, const std::string &detail = {}) {
        failure_ = failure;
        error = data_failure_text(failure, detail);
        return false;
    }

private:
    std::atomic<DataFailure> failure_{DataFailure::None};
};

// A data connection. Every wait ends after `timeout_seconds` without progress.
class SocketStream : public DataStream {
public:
    // `fd` is borrowed.
    SocketStream(int fd, int timeout_seconds) : fd_(fd), timeout_ms_(timeout_seconds * 1000) {}
    bool read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) override;
    bool write(const tarvex_byte_t *buffer, size_t length, std::string &error) override;
    ssize_t take_available(tarvex_byte_t *buffer, size_t length, std::string &error) override;

private:
    bool wait(short events, std::string &error);

    int fd_;
    int timeout_ms_;
    bool eof_ = false;
};

}  // namespace tarvex::server

#endif
