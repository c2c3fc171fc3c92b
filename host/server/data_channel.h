// Data connections: PASV and EPSV listen, PORT and EPRT connect, each only
// with a host that peer_allowed() lets through (data_peers.h).
#ifndef TARVEX_SERVER_DATA_CHANNEL_H
#define TARVEX_SERVER_DATA_CHANNEL_H

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "thread_safety.h"
#include "tls.h"

namespace tarvex::server {

// The numeric host of an address; an IPv4-mapped IPv6 address shows as IPv4.
std::string data_channel_host(const sockaddr_storage &address);
int data_channel_port(const sockaddr_storage &address);

enum class TargetParse { Ok, Malformed, UnsupportedProtocol };
// "h1,h2,h3,h4,p1,p2" (RFC 959).
TargetParse data_channel_parse_port(const std::string &argument, sockaddr_storage &target);
// "|1|192.0.2.7|6275|" or "|2|::1|6275|", any delimiter (RFC 2428).
TargetParse data_channel_parse_eprt(const std::string &argument, sockaddr_storage &target);

class DataChannel {
public:
    using Logger = std::function<void(const std::string &)>;

    // `local` and `peer` are the control connection's ends.
    DataChannel(const Config &config, const sockaddr_storage &local, const sockaddr_storage &peer, Logger logger);
    ~DataChannel();
    DataChannel(const DataChannel &) = delete;
    DataChannel &operator=(const DataChannel &) = delete;

    // Listens for the next transfer's connection; the port, or -1 with `error`.
    int listen_passive(std::string &error);
    // The target of the next connections (PORT, EPRT); false with the reason
    // when the policy refuses it, and then nothing is connected.
    bool set_active(const sockaddr_storage &target, std::string &refusal);
    bool ready() const {
        return listen_fd_ >= 0 || active() || has_block_connections();
    }
    // The connection for a transfer, plain or TLS as PROT says: the caller
    // owns it (closing it closes the connection, a TLS one with its
    // close_notify unless it failed or was cut). Null with `error`. Until
    // close(), shutdown_connection() can still cut it.
    std::unique_ptr<NetStream> open(std::string &error);
    // Wakes whoever waits on the connections: a read sees an error, a write fails.
    void shutdown_connection() EXCLUDES(block_mutex_);
    // Closes any connection the channel holds and the listener; a new PASV,
    // EPSV, PORT or EPRT is needed.
    void close() EXCLUDES(block_mutex_);
    // curl opens a passive TLS data connection and sends its hello before the
    // transfer command, then waits for the handshake before it reads the reply
    // to its next command. Such a connection is taken when it comes, and its
    // handshake begun when its hello comes: what the session watches for
    // that (the listener, then the connection), or -1; and the step to take
    // once it is readable.
    int early_watch_fd() const {
        if (!tls_ || expect_.client) {
            return -1;  // a client's connection sends nothing before this end's hello
        }
        return state_ == State::Listening ? listen_fd_ : state_ == State::EarlyTaken ? early_fd_ : -1;
    }
    void take_early_connection();
    // Makes the connections that follow TLS (`server` borrowed), or clear (null).
    // Block connections kept open close when the protection changes.
    void set_tls(const TlsServer *server, const TlsExpect &expect) EXCLUDES(block_mutex_);

    // Extended block mode keeps several connections, which outlive a transfer
    // when their sender leaves them open. The channel owns them and lends them
    // to one transfer at a time (the pointers stay good until that transfer's
    // end_block_transfer(), or close()); the transfer uses them on another
    // thread than the session's.
    int listener() const {
        return listen_fd_;
    }
    // The start of a transfer: the connections kept from earlier ones, lent
    // to it. Any that an unfinished transfer left behind are closed.
    std::vector<NetStream *> begin_block_transfer() EXCLUDES(block_mutex_);
    // A connection waiting on the listener (TLS when data connections are),
    // lent to the transfer; null when none is there, it came from a host the
    // policy refuses, or its TLS handshake failed.
    NetStream *accept_block_connection() EXCLUDES(block_mutex_);
    // One more connection to the PORT or EPRT target (TLS as the client's
    // data connections are), lent to the transfer; null with `error`.
    NetStream *connect_block_connection(std::string &error) EXCLUDES(block_mutex_);
    // The transfer's end of data on `connection` was counted and the
    // connection stays open: the next transfer may use it.
    void keep_block_connection(const NetStream *connection) EXCLUDES(block_mutex_);
    // The end of the transfer: the connections kept stay for the next one,
    // every other one lent to it closes.
    void end_block_transfer() EXCLUDES(block_mutex_);
    // Whether connections are kept for the next transfer.
    bool has_block_connections() const EXCLUDES(block_mutex_);
    bool active() const {
        return target_.ss_family != AF_UNSPEC;
    }
    // SBUF: the TCP send and receive buffers of the data connections from now
    // on (and of those open); 0 leaves them to the system.
    void set_buffer_size(int bytes) EXCLUDES(block_mutex_);

private:
    // Where the transfer's one connection is (extended block mode's
    // connections are kept beside it, below). The listener (PASV, EPSV) and
    // the target (PORT, EPRT) stay set up until close().
    enum class State {
        Idle,              // nothing set up: a PASV, EPSV, PORT or EPRT is needed
        Listening,         // waiting on listen_fd_ for the client's connection
        Targeted,          // the connection goes to target_ when the transfer opens it
        EarlyTaken,        // a TLS connection taken before its transfer (early_fd_)
        EarlyHandshaking,  // ... its handshake begun (early_stream_)
        EarlyRefused,      // ... its handshake failed (early_error_)
        Open,              // the connection handed to the transfer (opened_ cuts it)
    };
    // The one place the state changes; it closes what the state left owned.
    void enter(State next);
    // A new connection made ready for a transfer: TLS when data connections
    // are. Takes `fd`; null with `error`.
    std::unique_ptr<NetStream> protect(int fd, std::string &error);
    // Every connection made or accepted passes here; refusals are logged.
    bool allowed(const sockaddr_storage &peer, bool connecting, std::string &refusal) const;
    // A connection on the listener: its fd, or -1 when none is there or it
    // came from a host the policy refuses (closed). `flags` for accept4.
    int accept_allowed(int flags);
    // A TLS handshake or check that failed: `error` becomes the refusal's text, logged.
    void refused(std::string &error) const;
    int accept_from_client(std::string &error);
    int connect_to_target(std::string &error);
    // open() for a connection taken early; null with `error`.
    std::unique_ptr<NetStream> open_early(std::string &error);
    void drop_early();
    // Keeps a new connection among the block connections, lent to the
    // transfer; null with `error`.
    NetStream *add_block_connection(int fd, std::string &error) EXCLUDES(block_mutex_);

    // An extended block mode connection's life, after its TLS handshake (if any).
    enum class BlockState {
        Kept,   // open between transfers, its end of data counted
        Lent,   // in a transfer, which frames its blocks
        Ended,  // its end of data counted in this transfer; kept when the transfer ends
        Closed  // failed, left, or closed by its sender: no longer the channel's
    };
    struct BlockConnection {
        std::unique_ptr<NetStream> stream;
        BlockState state = BlockState::Lent;
    };
    // The one place a block connection's state changes: those that enter
    // `next` from `from` (any state when none). Closed ones close outside the
    // lock, as a TLS connection's close_notify may wait for room while an ABOR
    // must be able to cut the others.
    void enter_blocks(BlockState next, std::optional<BlockState> from = std::nullopt, const NetStream *only = nullptr)
        EXCLUDES(block_mutex_);

    const Config &config_;
    sockaddr_storage local_;
    sockaddr_storage peer_;
    Logger logger_;
    State state_ = State::Idle;
    int listen_fd_ = -1;
    sockaddr_storage target_{};  // AF_UNSPEC: none
    const TlsServer *tls_ = nullptr;
    TlsExpect expect_;
    int early_fd_ = -1;
    std::unique_ptr<TlsStream> early_stream_;
    std::string early_error_;
    int buffer_size_ = 0;
    // Cuts the connection handed out (owned by the transfer, used on its
    // threads); set, cut and dropped on the session's thread only.
    std::shared_ptr<DataCut> opened_;
    mutable tarvex::Mutex block_mutex_;  // guards blocks_: the list changes on the session's and transfer's threads
    std::vector<BlockConnection> blocks_ GUARDED_BY(block_mutex_);
};

}  // namespace tarvex::server

#endif
