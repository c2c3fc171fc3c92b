// One run of the client: a session with the server and the copies it makes.
#pragma once
#include <cstddef>
#include <string>

#include "tls.h"

namespace exit_code {
constexpr int ok = 0;
constexpr int transfer_failed = 1;  // the server refused or a transfer broke
constexpr int usage = 2;
constexpr int login_failed = 3;  // no connection, no password, or login refused
constexpr int local_failed = 4;  // a local file or folder could not be read or written
constexpr int verify_failed = 5;
constexpr int not_staged = 6;
constexpr int no_block_mode = 7;       // -p or --mode E given and the server has no MODE E
constexpr int no_third_party_tls = 8;  // --tls between two servers, and one cannot protect it (SSCN, DCAU)
}  // namespace exit_code

struct CopyOptions {
    int streams = 1;
    bool streams_given = false;
    char mode = 'E';
    bool mode_given = false;
    bool recursive = false;
    bool verify = false;
    int stage_timeout = -1;  // seconds; -1: no staging
    bool verbose = false;
    bool terminal = false;  // standard error is a terminal
    std::string netrc;
    size_t block_size = 256 * 1024;
    int tcp_buffer = 0;  // bytes of each data connection's TCP buffers (SBUF); 0: the systems' own
    int timeout = 300;
    // Passive data connections go to the host the server's PASV reply names,
    // not to the control connection's: for servers behind a TCP load balancer.
    bool passive_host_from_reply = false;
    int retries = 0;  // further attempts of a file after a transient failure
    TlsOptions tls;   // AUTH TLS, and PROT P data connections
    char dcau = 'S';  // third-party copies over TLS: DCAU S (the other server's subject), A or N
};

// Copies SOURCE to DESTINATION (one local, one remote); returns an exit code.
int copy_run(const CopyOptions &options, const std::string &source, const std::string &destination);
