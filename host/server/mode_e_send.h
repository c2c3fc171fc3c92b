// A download in extended block mode: the server opens the connections to the
// client's PORT or EPRT address and spreads the plug-in's blocks over them,
// each with its file offset.
#ifndef TARVEX_SERVER_MODE_E_SEND_H
#define TARVEX_SERVER_MODE_E_SEND_H

#include <poll.h>

#include <string>
#include <vector>

#include "data_channel.h"
#include "data_stream.h"

namespace tarvex::server {

// Writes run on the operation's write thread, one at a time; open() and
// finish() on the session's thread before and after them. A write hands its
// block to a connection that has sent everything it had and returns once the
// connection has taken what it can at once (the rest is copied): so the
// connections send at the same time, each as fast as its link allows, and one
// slow connection does not hold up the others.
class ModeESender final : public DataStream {
public:
    // `channel` is borrowed and owns the connections.
    ModeESender(DataChannel &channel, int timeout_seconds);

    // Reuses the connections an earlier download left open, and opens more up
    // to `parallelism`; false with `error` when none can be opened.
    bool open(int parallelism, std::string &error);
    size_t connections() const {
        return connections_.size();
    }

    bool read(tarvex_byte_t *, size_t, size_t &, bool &, std::string &error) override;
    bool write(const tarvex_byte_t *buffer, size_t length, std::string &error) override;
    bool carries_offsets() const override {
        return true;
    }
    bool write_at(const tarvex_byte_t *buffer, size_t length, tarvex_off_t offset, std::string &error) override;

    // After the transfer: on success the end of file and an EOD on every
    // connection, which stay open for the next download; else they close.
    bool finish(bool success, std::string &error);

private:
    // A connection and what it still has to send of the block it took last.
    struct Outgoing {
        NetStream *link = nullptr;  // the channel's
        std::vector<unsigned char> pending;
        size_t sent = 0;  // of pending
        bool idle() const {
            return sent == pending.size();
        }
    };

    // Sends what the connections have pending, as far as they take it now.
    bool push(std::string &error);
    // Waits until a connection with something pending has room (or, with
    // `all`, until none has anything pending), sending meanwhile.
    bool drain(bool all, std::string &error);
    // Sends the header and `length` bytes of `data` on an idle connection; what
    // it does not take at once is copied to its pending bytes.
    bool start_block(Outgoing &connection, const unsigned char *header, const tarvex_byte_t *data, size_t length,
                     std::string &error);

    DataChannel &channel_;
    int timeout_seconds_;
    std::vector<Outgoing> connections_;
    std::vector<pollfd> waiting_;  // kept between writes, so that a block costs no allocation
    size_t next_ = 0;              // where the search for an idle connection starts
};

}  // namespace tarvex::server

#endif
