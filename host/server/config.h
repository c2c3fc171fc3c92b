// The server's settings: flags, and a small config file of the same names.
#ifndef TARVEX_SERVER_CONFIG_H
#define TARVEX_SERVER_CONFIG_H

#include <string>
#include <vector>

#include "data_peers.h"

namespace tarvex::server {

struct Config {
    std::string listen_address = "0.0.0.0";
    int port = 2811;        // 0 lets the system choose
    std::string port_file;  // where the chosen port is written, if set
    std::string dsi = "granary";
    std::string plugin_dir;  // empty: next to the server's installation
    std::string password_file = "/etc/tarvex-gridftp/passwd";
    std::string policy_file;  // collection storage policy (JSON), optional
    bool spool = true;
    bool restart = true;                    // REST with a non-zero offset, unless the plug-in refuses offsets
    long long max_upload_size = 5LL << 40;  // the largest ALLO accepted, in bytes
    std::string spool_dir = "/var/spool/tarvex-gridftp";
    long long spool_keep_free = 1LL << 30;  // bytes the spool's file system keeps free
    int max_clients = 50;
    // One client at its full default parallelism (rclone: 4 transfers and 8
    // checkers, each on its own control connection, and a listing) fits.
    int max_per_address = 32;
    int max_per_address_before_login = 16;
    int idle_timeout = 900;             // seconds without a command
    int login_timeout = 30;             // seconds from the greeting to a successful login
    int login_failure_delay_ms = 1000;  // before a failed login's answer; doubles per failure of the address
    int data_timeout = 300;             // seconds without progress on a data connection
    int max_data_connections = 64;      // per MODE E transfer
    int passive_port_low = 0;           // 0: any port
    int passive_port_high = 0;
    std::string passive_address;  // advertised in PASV replies; empty: the control connection's
    // Hosts besides the client's own that data connections may go to and come
    // from (third-party transfers between servers); empty: none.
    std::vector<DataPeerNetwork> allow_data_peers;
    // A download's session spends about a quarter less CPU with blocks of 1 MiB
    // than of 256 KiB (fewer sends and hand-offs); a transfer holds `concurrency` of them.
    long long block_size = 1024 * 1024;
    int concurrency = 4;
    int update_interval = 0;     // seconds between a plug-in's progress replies; 0: none
    std::string log_file;        // empty: standard error
    std::string xferlog_file;    // empty: none
    std::string metrics_listen;  // ADDRESS:PORT of the Prometheus endpoint; empty: off

    // Encrypted sessions (AUTH TLS, PROT P).
    enum class Tls { Off, Allowed, Required };
    Tls tls = Tls::Off;
    std::string tls_cert;             // PEM certificate chain
    std::string tls_key;              // PEM key, readable by the server's user only
    std::string tls_ca;               // CAs whose client certificates may log in; empty: no certificate login
    std::string tls_crl;              // revocation lists of those CAs, optional
    std::string subject_map;          // "<subject>" user lines for certificate login
    bool tls_data_resumption = true;  // data connections must resume the control connection's TLS session

    // Modes other than serving.
    bool help = false;
    bool version = false;
    bool check_config = false;  // check the settings and the files they name, then exit
    std::string add_user;       // --add-user NAME
    std::string hash_method = "yescrypt";
};

// Reads the flags, and the config file that --config names (flags win). On
// failure returns false with `error` set.
bool config_parse(int argc, char **argv, Config &config, std::string &error);
// Applies one "name value" setting (a flag without its dashes).
bool config_apply(Config &config, const std::string &name, const std::string &value, std::string &error);
// Reads a config file: "name value" lines, "#" starts a comment.
bool config_read_file(const std::string &path, Config &config, std::string &error);
std::string config_help();

}  // namespace tarvex::server

#endif
