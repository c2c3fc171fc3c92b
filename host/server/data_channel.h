// Data connections: PASV and EPSV listen, PORT and EPRT connect, each only
// with a host that peer_allowed() lets through (data_peers.h).
#ifndef TARVEX_SERVER_DATA_CHANNEL_H
#define TARVEX_SERVER_DATA_CHANNEL_H

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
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
        return listen_fd_ >= 0 || active() || !block_connections().empty();
    }
    // The connection for a transfer (the channel keeps it); -1 with `error`.
    // `direct`: a TLS connection is used through tls_stream(), not the fd.
    int open(std::string &error, bool direct = false);
    // The data of a connection opened `direct` with TLS, else null (borrowed).
    DataStream *tls_stream() const {
        return relay_ ? relay_->stream() : nullptr;
    }
    // Wakes whoever waits on the connection: a read sees its end, a write fails.
    void shutdown_connection();
    // Closes the connection and any listener; a new PASV, EPSV, PORT or EPRT is needed.
    void close();
    // curl opens a passive TLS data connection and sends its hello before the
    // transfer command, then waits for the handshake before it reads the reply
    // to its next command. Such a connection is taken when it comes, and its
    // handshake begun when its hello comes: what the session watches for
    // that (the listener, then the connection), or -1; and the step to take
    // once it is readable.
    int early_watch_fd() const {
        if (!tls_) {
            return -1;
        }
        return state_ == State::Listening ? listen_fd_ : state_ == State::EarlyTaken ? early_fd_ : -1;
    }
    void take_early_connection();
    // Makes the connections that follow TLS (`server` borrowed), or clear (null).
    // Block connections kept open close when the protection changes.
    void set_tls(const TlsServer *server, TlsRelay::Resumption resumption);

    // Extended block mode keeps several connections, which outlive a transfer
    // when their sender leaves them open. The channel owns them; the transfer
    // that uses them runs on another thread than the session's.
    int listener() const {
        return listen_fd_;
    }
    // A connection waiting on the listener: its fd, or -1 when none is there
    // (or it came from another address than the client's, and was closed, or
    // its TLS handshake failed). With TLS the fd is the session's end of a relay.
    int accept_block_connection();
    std::vector<int> block_connections() const;
    void drop_block_connection(int fd);
    // Opens one more connection to the PORT or EPRT target (TLS as the
    // client's data connections are); -1 with `error`.
    int connect_block_connection(std::string &error);
    bool active() const {
        return target_.ss_family != AF_UNSPEC;
    }
    // SBUF: the TCP send and receive buffers of the data connections from now
    // on (and of those open); 0 leaves them to the system.
    void set_buffer_size(int bytes);

private:
    // Where the transfer's one connection is (extended block mode's
    // connections are kept beside it, below). The listener (PASV, EPSV) and
    // the target (PORT, EPRT) stay set up until close().
    enum class State {
        Idle,              // nothing set up: a PASV, EPSV, PORT or EPRT is needed
        Listening,         // waiting on listen_fd_ for the client's connection
        Targeted,          // the connection goes to target_ when the transfer opens it
        EarlyTaken,        // a TLS connection taken before its transfer (early_fd_)
        EarlyHandshaking,  // ... its handshake begun (early_relay_)
        EarlyRefused,      // ... its handshake failed (early_error_)
        Open,              // the transfer's connection: connection_fd_, relay_ with TLS
    };
    // The one place the state changes; it closes what the state left owned.
    void enter(State next);
    // A new connection made ready for the transfer: TLS when data
    // connections are (direct: see open()); the fd to use, or -1 with `error`.
    int protect_new(int fd, bool direct, std::string &error);
    // Every connection made or accepted passes here; refusals are logged.
    bool allowed(const sockaddr_storage &peer, bool connecting, std::string &refusal) const;
    // A connection on the listener: its fd, or -1 when none is there or it
    // came from a host the policy refuses (closed). `flags` for accept4.
    int accept_allowed(int flags);
    // A TLS handshake or check that failed: `error` becomes the refusal's text, logged.
    void refused(std::string &error) const;
    int accept_from_client(std::string &error);
    int connect_to_target(std::string &error);
    // The session's end of a TLS relay over `fd`; -1 with `error`. The relay
    // goes to `relay`.
    int protect(int fd, std::unique_ptr<TlsRelay> &relay, std::string &error);
    // A TLS connection over `fd` (taken) without a relay; a handle on the same
    // socket (for shutdown_connection), or -1 with `error`.
    int protect_direct(int fd, std::string &error);
    // A handle on the socket of relay_, a direct connection, for
    // shutdown_connection; -1 with `error` (and relay_ dropped).
    int handle_on_direct(std::string &error);
    // open() for a connection taken early; -1 with `error`.
    int open_early(std::string &error, bool direct);
    void drop_early();
    // Keeps `fd` (TLS when data connections are) among the block connections; -1 with `error`.
    int add_block_connection(int fd, std::string &error);

    const Config &config_;
    sockaddr_storage local_;
    sockaddr_storage peer_;
    Logger logger_;
    State state_ = State::Idle;
    int listen_fd_ = -1;
    int connection_fd_ = -1;
    sockaddr_storage target_{};  // AF_UNSPEC: none
    const TlsServer *tls_ = nullptr;
    TlsRelay::Resumption resumption_ = TlsRelay::Resumption::Required;
    std::unique_ptr<TlsRelay> relay_;
    int early_fd_ = -1;
    std::unique_ptr<TlsRelay> early_relay_;
    std::string early_error_;
    int buffer_size_ = 0;
    mutable std::mutex block_mutex_;  // guards block_fds_ and block_relays_
    std::vector<int> block_fds_;
    std::map<int, std::unique_ptr<TlsRelay>> block_relays_;  // by the session's end, for TLS block connections
};

}  // namespace tarvex::server

#endif
