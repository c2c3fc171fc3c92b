// The bytes of one transfer: where a plug-in's reads come from and its writes go.
#ifndef TARVEX_SERVER_DATA_STREAM_H
#define TARVEX_SERVER_DATA_STREAM_H

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "data_failure.h"
#include "tarvex_common.h"
#include "thread_safety.h"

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

    // Takes on the failure of a stream this one reads or writes through (its
    // text is in the caller's error already); false.
    bool fail_as(const DataStream &through) {
        failure_ = through.failure();
        return false;
    }

private:
    std::atomic<DataFailure> failure_{DataFailure::None};
};

// Cuts a connection from another thread than the one that uses it (the
// session's, on ABOR, while the transfer runs on the plug-in's threads), and
// closes its socket for its owner: a cut can never reach another socket that
// took the number after the close.
class DataCut {
public:
    // Takes `fd`.
    explicit DataCut(int fd) : fd_(fd) {}
    ~DataCut() {
        close_socket();
    }
    DataCut(const DataCut &) = delete;
    DataCut &operator=(const DataCut &) = delete;

    // Any thread: whoever waits on the connection wakes, its reads see an
    // error and its writes fail.
    void cut();
    bool was_cut() const {
        return cut_.load();
    }
    void close_socket();

private:
    tarvex::Mutex mutex_;  // guards fd_ against a close while a cut shuts it
    int fd_ GUARDED_BY(mutex_);
    std::atomic<bool> cut_{false};
};

// One data connection: plain (SocketStream) or TLS on the socket itself
// (TlsStream). Besides the waiting reads and writes of a DataStream it has
// steps that never wait, for a user that waits on many connections at once
// (extended block mode, the spool). One thread uses it at a time; cut() and
// its DataCut may come from any.
class NetStream : public DataStream {
public:
    // Takes `fd`, which closes with the stream; a DataCut handed out by
    // cutter() does nothing from then on.
    NetStream(int fd, int timeout_seconds);
    ~NetStream() override {
        cut_->close_socket();
    }
    NetStream(const NetStream &) = delete;
    NetStream &operator=(const NetStream &) = delete;
    int fd() const {
        return fd_;
    }
    // A handle that cuts this connection and outlives it safely.
    std::shared_ptr<DataCut> cutter() const {
        return cut_;
    }
    void cut() {
        cut_->cut();
    }

    // A step that does not wait: the count (> 0), 0 at the end of the data,
    // kNothingYet (then poll the socket for wanted()), or -1 with `error`.
    virtual ssize_t receive_some(void *buffer, size_t length, std::string &error) = 0;
    // The count sent (> 0), kNothingYet (poll for wanted()), or -1 with `error`.
    virtual ssize_t send_some(const void *buffer, size_t length, std::string &error) = 0;
    // send_some() of `first` and then, once all of it is taken, of `second`:
    // the count of both taken (0 and up), or -1 with `error`.
    virtual ssize_t send_pair(const void *first, size_t first_length, const void *second, size_t second_length,
                              std::string &error);
    // What the last step that returned kNothingYet waits for (POLLIN or POLLOUT).
    short wanted() const {
        return wanted_;
    }

    bool read(tarvex_byte_t *buffer, size_t length, size_t &nbytes, bool &eof, std::string &error) override;
    bool write(const tarvex_byte_t *buffer, size_t length, std::string &error) override;
    ssize_t take_available(tarvex_byte_t *buffer, size_t length, std::string &error) override {
        return receive_some(buffer, length, error);
    }

protected:
    bool cut_off() const {
        return cut_->was_cut();
    }
    short wanted_ = POLLIN;

private:
    // Waits (under the time-out) for what the last step wanted.
    bool wait(std::string &error);

    int fd_;
    int timeout_ms_;
    std::shared_ptr<DataCut> cut_;
    bool eof_ = false;
};

// A plain TCP data connection.
class SocketStream final : public NetStream {
public:
    using NetStream::NetStream;
    ssize_t receive_some(void *buffer, size_t length, std::string &error) override;
    ssize_t send_some(const void *buffer, size_t length, std::string &error) override;
    // In one call: one segment where the first part alone (a block's header)
    // would go out on its own.
    ssize_t send_pair(const void *first, size_t first_length, const void *second, size_t second_length,
                      std::string &error) override;
};

}  // namespace tarvex::server

#endif
