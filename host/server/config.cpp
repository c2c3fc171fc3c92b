/*
 * Builds a Config from command-line flags and an optional file of "name value" lines. One table
 * maps each setting name to a setter that parses and range-checks the value into its Config field.
 * config_apply looks up that setter and words the error. config_parse first collects the flags and
 * reads the --config file, then applies the flags in order, so a flag overrides the same setting
 * in the file. The first bad setting stops parsing, with an error that names it (and the file and
 * line).
 */
#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

namespace tarvex::server {

namespace {

// strtoll also accepts leading whitespace and a sign, so " 42" parses and "-1" passes only when
// low allows it. Trailing text fails: "12x" leaves end on 'x'. The empty check is needed because
// strtoll turns "" into 0 with end already on the terminator.
bool to_number(const std::string &text, long long low, long long high, long long &out) {
    if (text.empty()) {
        return false;
    }
    // strtoll sets errno only on failure, so a stale value from an earlier call would reject a
    // good number.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // An overflow such as "99999999999999999999" gives ERANGE and fails, not a clamped value. The
    // range test then rejects, for example, "70000" for a port (0..65535).
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// The range is checked on the long long before narrowing, so the cast cannot truncate:
// "3000000000" fails rather than wrapping.
bool to_int(const std::string &text, int low, int high, int &out) {
    long long value = 0;
    if (!to_number(text, low, high, value)) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Matching is exact and case-sensitive: "Yes" and "ON" are refused, and `out` is left untouched.
bool to_bool(const std::string &text, bool &out) {
    if (text == "yes" || text == "on" || text == "true" || text == "1") {
        out = true;
        return true;
    }
    if (text == "no" || text == "off" || text == "false" || text == "0") {
        out = false;
        return true;
    }
    return false;
}

// Takes "LOW-HIGH" split at the first dash, with both ends in 1024..65535 and LOW <= HIGH.
// "50000-50100" passes, while "50100-50000", "80-90" and "-5" fail. On failure `low` may already
// be overwritten.
bool to_range(const std::string &text, int &low, int &high) {
    size_t dash = text.find('-');
    return dash != std::string::npos && to_int(text.substr(0, dash), 1024, 65535, low) &&
           to_int(text.substr(dash + 1), 1024, 65535, high) && low <= high;
}

// Only the exact lowercase names "off", "allowed" and "required" are known; anything else leaves
// `out` unchanged.
bool to_tls(const std::string &text, Config::Tls &out) {
    static const std::pair<const char *, Config::Tls> kNames[] = {
        {"off", Config::Tls::Off}, {"allowed", Config::Tls::Allowed}, {"required", Config::Tls::Required}};
    for (const auto &[name, value] : kNames) {
        if (text == name) {
            out = value;
            return true;
        }
    }
    return false;
}

using Setter = std::function<bool(Config &, const std::string &)>;

// Built once, on first use, as a function-local static. The string settings store the value before
// they check it, so Config can hold a refused value when false is returned. dsi refuses '/' so the
// name stays a plain file-name part. add-user refuses ':' and whitespace, which would break a
// "name:hash" line. A timeout bound of INT_MAX / 1000 keeps the value times 1000 within an int.
// block-size runs from 1024 to 64 MiB (64 << 20 = 67108864).
const std::map<std::string, Setter> &setters() {
    static const std::map<std::string, Setter> table = {
        {"listen", [](Config &c, const std::string &v) { c.listen_address = v; return !v.empty(); }},
        {"port", [](Config &c, const std::string &v) { return to_int(v, 0, 65535, c.port); }},
        {"port-file", [](Config &c, const std::string &v) { c.port_file = v; return true; }},
        {"dsi", [](Config &c, const std::string &v) { c.dsi = v; return !v.empty() && v.find('/') == std::string::npos; }},
        {"plugin-dir", [](Config &c, const std::string &v) { c.plugin_dir = v; return true; }},
        {"password-file", [](Config &c, const std::string &v) { c.password_file = v; return !v.empty(); }},
        {"policy-file", [](Config &c, const std::string &v) { c.policy_file = v; return true; }},
        {"spool", [](Config &c, const std::string &v) { return to_bool(v, c.spool); }},
        {"restart", [](Config &c, const std::string &v) { return to_bool(v, c.restart); }},
        {"max-upload-size", [](Config &c, const std::string &v) { return to_number(v, 0, LLONG_MAX, c.max_upload_size); }},
        {"spool-dir", [](Config &c, const std::string &v) { c.spool_dir = v; return !v.empty(); }},
        {"max-clients", [](Config &c, const std::string &v) { return to_int(v, 1, 100000, c.max_clients); }},
        {"max-per-address", [](Config &c, const std::string &v) { return to_int(v, 1, 100000, c.max_per_address); }},
        {"max-per-address-before-login", [](Config &c, const std::string &v) { return to_int(v, 1, 100000, c.max_per_address_before_login); }},
        {"login-timeout", [](Config &c, const std::string &v) { return to_int(v, 1, INT_MAX / 1000, c.login_timeout); }},
        {"login-failure-delay", [](Config &c, const std::string &v) { return to_int(v, 0, 60000, c.login_failure_delay_ms); }},
        {"idle-timeout", [](Config &c, const std::string &v) { return to_int(v, 1, INT_MAX / 1000, c.idle_timeout); }},
        {"max-data-connections", [](Config &c, const std::string &v) { return to_int(v, 1, 1024, c.max_data_connections); }},
        {"data-timeout", [](Config &c, const std::string &v) { return to_int(v, 1, INT_MAX / 1000, c.data_timeout); }},
        {"passive-ports", [](Config &c, const std::string &v) { return to_range(v, c.passive_port_low, c.passive_port_high); }},
        {"allow-data-peers", [](Config &c, const std::string &v) { return data_peers_parse(v, c.allow_data_peers); }},
        {"passive-address", [](Config &c, const std::string &v) { c.passive_address = v; return true; }},
        {"block-size", [](Config &c, const std::string &v) { return to_number(v, 1024, 64LL << 20, c.block_size); }},
        {"concurrency", [](Config &c, const std::string &v) { return to_int(v, 1, 64, c.concurrency); }},
        {"update-interval", [](Config &c, const std::string &v) { return to_int(v, 0, 86400, c.update_interval); }},
        {"log", [](Config &c, const std::string &v) { c.log_file = v; return true; }},
        {"xferlog", [](Config &c, const std::string &v) { c.xferlog_file = v; return true; }},
        {"tls", [](Config &c, const std::string &v) { return to_tls(v, c.tls); }},
        {"tls-cert", [](Config &c, const std::string &v) { c.tls_cert = v; return true; }},
        {"tls-key", [](Config &c, const std::string &v) { c.tls_key = v; return true; }},
        {"tls-ca", [](Config &c, const std::string &v) { c.tls_ca = v; return true; }},
        {"tls-crl", [](Config &c, const std::string &v) { c.tls_crl = v; return true; }},
        {"subject-map", [](Config &c, const std::string &v) { c.subject_map = v; return true; }},
        {"tls-data-resumption", [](Config &c, const std::string &v) { return to_bool(v, c.tls_data_resumption); }},
        {"add-user", [](Config &c, const std::string &v) { c.add_user = v; return !v.empty() && v.find_first_of(": \t\n") == std::string::npos; }},
        {"hash", [](Config &c, const std::string &v) { c.hash_method = v; return v == "yescrypt" || v == "sha512"; }},
    };
    return table;
}

// Strips blanks, tabs and carriage returns, so files with CRLF line ends parse the same. A line of
// only those characters becomes "".
std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Messages are "unknown setting 'x'" or "invalid value 'v' for 'x'". Setting names match exactly,
// with no dashes and no case folding.
bool config_apply(Config &config, const std::string &name, const std::string &value, std::string &error) {
    auto it = setters().find(name);
    if (it == setters().end()) {
        error = "unknown setting '" + name + "'";
        return false;
    }
    if (!it->second(config, value)) {
        error = "invalid value '" + value + "' for '" + name + "'";
        return false;
    }
    return true;
}

// Cuts each line at its first '#', so a value can never hold a '#'. The name runs to the first
// blank or tab, and the value is the trimmed rest. "port 2811 # control" gives name "port" and
// value "2811". A name alone gives an empty value, which every numeric setter refuses.
bool config_read_file(const std::string &path, Config &config, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read config file " + path;
        return false;
    }
    std::string line;
    // The count includes blank and comment lines, so the number in an error is the line's real
    // position in the file.
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        size_t blank = line.find_first_of(" \t");
        std::string name = line.substr(0, blank);
        // Only the ends are trimmed; inner blanks stay, so "passive-ports 50000 - 50100" fails in
        // to_int.
        std::string value = blank == std::string::npos ? "" : trim(line.substr(blank));
        if (!config_apply(config, name, value, error)) {
            // Prefixes the location, e.g. "/etc/x.conf:7: invalid value 'abc' for 'port'".
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

// Flags are only gathered here and applied after the file is read, which is what makes them win
// over it. --help, -h and --version just set flags and parsing goes on. Anything not starting with
// "--" is refused.
bool config_parse(int argc, char **argv, Config &config, std::string &error) {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string config_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            config.help = true;
            continue;
        }
        if (arg == "--version") {
            config.version = true;
            continue;
        }
        if (arg == "--no-spool") {
            settings.emplace_back("spool", "no");
            continue;
        }
        // rfind with position 0 tests only for a "--" prefix.
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
        std::string name = arg.substr(2);
        std::string value;
        size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = "'" + arg + "' needs a value";
            return false;
        }
        // Only the last --config given is read; earlier ones are replaced.
        if (name == "config") {
            config_file = value;
        } else {
            settings.emplace_back(name, value);
        }
    }
    // Without --config no file is read at all, and the Config keeps whatever values the caller
    // passed in.
    if (!config_file.empty() && !config_read_file(config_file, config, error)) {
        return false;
    }
    // Applied in command-line order, so of two flags for the same setting the later one wins.
    for (const auto &[name, value] : settings) {
        if (!config_apply(config, name, value, error)) {
            return false;
        }
    }
    return true;
}

// Each option listed here is either a setters() name or one that config_parse handles itself
// (--config, --no-spool, --help, -h, --version), so the two should change together.
std::string config_help() {
    return R"HELP(Usage: tarvex-gridftp-server [OPTION...]
       tarvex-gridftp-server --add-user NAME [--hash yescrypt|sha512] [--password-file FILE]

Serves FTP and GridFTP clients from a storage interface (DSI) plug-in, one
process per client connection.

Options (each may also be given in the config file as "name value", without
the dashes; flags win over the file):
  --config FILE            read settings from FILE ("#" starts a comment)
  --listen ADDRESS         address to listen on (default 0.0.0.0; "::" for IPv6)
  --port N                 control port (default 2811; 0 lets the system choose)
  --port-file FILE         write the port listened on to FILE
  --dsi NAME               storage plug-in: libtarvex_gridftp_server_NAME.so (default granary)
  --plugin-dir DIR         where the plug-in is (default: the library folder of
                           this installation or build)
  --password-file FILE     users, "name:hash" lines of crypt(3) hashes, SHA-512
                           ($6$) or yescrypt ($y$) (default /etc/tarvex-gridftp/passwd)
  --policy-file FILE       collection storage policy (JSON) handed to the plug-in
                           as its configuration data "config"
  --spool yes|no, --no-spool
                           spool uploads whose size the client did not announce
                           with ALLO, so that plain FTP clients can upload (default yes)
  --restart yes|no         accept REST with a non-zero offset (default yes). Storage
                           that refuses restarted downloads, such as granary, wants
                           no: REST <offset> is then refused at once (504) and FEAT
                           does not offer REST STREAM
  --max-upload-size BYTES  the largest size ALLO accepts (default 5497558138880,
                           5 TiB); a larger one is refused with 552
  --spool-dir DIR          where spooled uploads wait (default /var/spool/tarvex-gridftp)
  --max-clients N          most client connections at once (default 50)
  --max-per-address N      most connections from one client address (default 10)
  --max-per-address-before-login N
                           most connections from one address that have not
                           logged in yet (default 5)
  --login-timeout SECONDS  close a connection that has not logged in this long
                           after connecting (default 30)
  --login-failure-delay MS wait this long before answering a failed login,
                           doubled for each earlier failure from the same
                           address in the last 15 minutes, at most 30 s
                           (default 1000; 0: no delay)
  --idle-timeout SECONDS   close a control connection idle this long (default 900)
  --data-timeout SECONDS   give up a data connection without progress this long (default 300)
  --max-data-connections N data connections of one MODE E transfer (default 64)
  --passive-ports LOW-HIGH port range for PASV and EPSV (default: any)
  --allow-data-peers CIDR[,CIDR...]
                           hosts besides the client that data connections may
                           go to and come from, for third-party transfers
                           between servers (default: none)
  --passive-address ADDR   IPv4 address advertised in PASV replies (default: the
                           address the client connected to)
  --block-size BYTES       the plug-in's block size (default 1048576)
  --concurrency N          blocks a plug-in keeps in flight (default 4)
  --update-interval SECONDS  seconds between progress replies of long commands
                           such as CKSM (default 0: none)
  --log FILE               server log, one line per command outcome (default standard error)
  --xferlog FILE           xferlog(5) lines, one per transfer (default none)
  --tls off|allowed|required
                           AUTH TLS on the control connection (default off). With
                           required, USER before AUTH TLS is refused (530) and so are
                           listings and transfers without PROT P (521)
  --tls-cert FILE          the server's certificate chain (PEM)
  --tls-key FILE           its key (PEM); must be readable by this user only
  --tls-ca FILE            CA certificates (PEM) whose client certificates may log
                           in without a password (see --subject-map)
  --tls-crl FILE           revocation lists (PEM) for those certificates
  --subject-map FILE       lines of "<certificate subject>" user: a client whose
                           trusted certificate has that subject logs in with USER
                           alone. Others log in with their password
  --tls-data-resumption yes|no
                           data connections under PROT P must resume the control
                           connection's TLS session, which ties them to the logged-in
                           client (default yes)
  --help, --version

Adding a user: run
  tarvex-gridftp-server --add-user NAME --password-file FILE
and type the password on standard input (twice at a terminal). The line
"NAME:HASH" is added to FILE, or replaces NAME's line; --hash sha512 makes a
SHA-512 hash instead of yescrypt. Any tool that writes crypt(3) hashes works
too, for example: printf 'NAME:%s\n' "$(openssl passwd -6)" >> FILE

Passwords are never written to the logs.
)HELP";
}

}  // namespace tarvex::server
