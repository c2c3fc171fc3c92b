// granary-appliance: the appliance model served over HTTP, durable on disk.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/front.h"
#include "server/http_server.h"
#include "server/metrics.h"

namespace {

constexpr const char *kUsage = R"(Usage: granary-appliance [options]

Serves a Granary appliance over HTTP or HTTPS: S3's REST API for buckets and objects and
the appliance's bulk jobs under /_granary/. Objects are kept as files under the
data folder, buckets, objects and jobs in a SQLite database beside them.

Options (each may also be given in the config file as "name value"):
  --config FILE          read settings from FILE first; flags override it
  --keys FILE            users, one "name access-id secret-key" a line (required);
                         refused unless only its owner can read it
  --data DIR             data folder (required); created when missing
  --listen HOST          address to listen on (default 127.0.0.1)
  --port N               port (default 8080; 0 picks a free one)
  --blob-size SIZE       objects of a job are cut into blobs of at most SIZE (default 64M)
  --chunk-size SIZE      a chunk groups blobs up to SIZE bytes (default 256M)
  --cache-capacity SIZE  bytes the disk cache holds (default unlimited)
  --staging-delay-ms N   time to bring one object from tape into the cache (default 0)
  --max-job-size SIZE    a bulk job moving more bytes is refused (default 5T)
  --max-job-pieces N     a bulk job cut into more blobs is refused (default 200000)
  --job-expiry S         seconds after which a job no request named is removed,
                         with the data it received (default 86400, a day)
  --admin-token-file FILE
                         turns the admin interface on: its requests must come
                         from loopback and carry the first line of FILE in the
                         header x-granary-admin-token; FILE must be readable by
                         its owner only. Without it the admin interface is off.
  --tls-cert FILE        serve HTTPS (TLS 1.2 or 1.3) with the PEM certificate
                         chain in FILE (the server's certificate first)
  --tls-key FILE         the certificate's private key (PEM); refused unless only
                         its owner can read it. Both or neither.
  --threads N            requests served at once (default 64)
  --queue N              complete requests waiting for a thread; more are answered
                         503 at once (default 256)
  --max-connections-per-address N
                         open connections of one client address; more are
                         answered 503 (default 256: a transfer node at
                         its default limits holds at most 250)
  --header-timeout S     seconds from a request's first byte (or a new
                         connection) to its last header line (default 5)
  --idle-timeout S       seconds a kept-alive connection may wait for its next
                         request (default 5)
  --body-timeout S       seconds without progress while a body moves (default 300)
  --metrics-listen HOST:PORT
                         serve Prometheus metrics at http://HOST:PORT/metrics
                         (default off; a bare PORT listens on 127.0.0.1)
  --check-config         read the settings, the keys file, the admin token file,
                         the TLS files and the data folder, print what is wrong,
                         and exit (0: all usable) without serving
  --help                 this text

SIZE is a number of bytes with an optional K, M, G or T (powers of 1024).
The server prints "granary-appliance listening on http://HOST:PORT" (https://
with a certificate) once it serves, and stops on SIGINT or SIGTERM. The admin interface under
/_granary/admin/ is described in appliance/PROTOCOL.md.
)";

// The shortest admin token accepted, counted in bytes after trailing white space is cut.
constexpr size_t kMinAdminToken = 16;

// Parses a decimal count with an optional K, M, G or T suffix in powers of 1024, so "64M" gives 64
// << 20 = 67108864. It returns false on empty text, text without leading digits, any other suffix,
// or a product above 64 bits.
bool parse_size(const std::string &text, uint64_t &out) {
    if (text.empty()) return false;
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used);
    } catch (...) {
        return false;
    }
    const std::string unit = text.substr(used);
    static const std::map<std::string, int> shifts = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}};
    auto shift = shifts.find(unit);
    // A value that would lose bits in the shift is refused: with T, anything above 2^24 - 1 fails,
    // so 16777216T is rejected while 16777215T passes.
    if (shift == shifts.end() || (shift->second && value > (~0ull >> shift->second))) return false;
    out = static_cast<uint64_t>(value) << shift->second;
    return true;
}

// Reads "name value" lines into settings, and a later line overrides an earlier one of the same
// name. A '#' starts a comment anywhere on a line, and the value is the rest of the line with
// inner spaces kept and outer ones cut. A name alone stores an empty value.
bool read_config(const std::string &path, std::map<std::string, std::string> &settings, std::string &why) {
    std::ifstream in(path);
    if (!in) {
        why = "Cannot read the config file " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name, value;
        if (!(words >> name)) continue;
        std::getline(words >> std::ws, value);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
        settings[name] = value;
    }
    return true;
}

// Owner-only, like the keys file: anyone who can read it controls the appliance.
bool owner_only(const std::string &path, const char *what, std::string &why) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        why = std::string("Cannot read the ") + what + " " + path;
        return false;
    }
    // Any bit in 077 (read, write or execute for group or others) refuses the file, and so does an
    // owner other than the effective user: mode 0640 fails, 0600 or 0400 passes.
    if ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
        why = std::string("The ") + what + " " + path +
              " must belong to this user and be readable by no one else (chmod 600)";
        return false;
    }
    return true;
}

// Checks ownership before opening, then takes only the first line, minus trailing white space; a
// line shorter than kMinAdminToken refuses the file.
bool read_admin_token(const std::string &path, std::string &token, std::string &why) {
    if (!owner_only(path, "admin token file", why)) return false;
    std::ifstream in(path);
    std::getline(in, token);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    if (token.size() < kMinAdminToken) {
        why = "The admin token in " + path + " must be at least " + std::to_string(kMinAdminToken) +
              " characters on its first line";
        return false;
    }
    return true;
}

// Adds one user per line that is not blank or comment, and stops at the first bad line; users
// added before that line stay added.
bool add_users(granary::Appliance &appliance, const std::string &path, std::string &why) {
    if (!owner_only(path, "keys file", why)) return false;
    std::ifstream in(path);
    std::string line;
    int users = 0;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name, access_id, secret, extra;
        if (!(words >> name)) continue;
        // A line needs exactly three words, so fewer or a fourth refuses the file, and a secret
        // holding a space cannot be written here.
        if (!(words >> access_id >> secret) || (words >> extra)) {
            why = "A line of " + path + " is not \"name access-id secret-key\"";
            return false;
        }
        if (!appliance.add_user(name, access_id, secret)) {
            why = "The user " + name + " or the access ID " + access_id + " appears twice in " + path;
            return false;
        }
        ++users;
    }
    // A file of only comments and blank lines is refused as well.
    if (users == 0) {
        why = "The keys file " + path + " names no user";
        return false;
    }
    return true;
}

// "HOST:PORT", "[V6]:PORT" or a bare port on loopback.
bool metrics_address(const std::string &text, std::string &host, int &port) {
    // The last colon splits host from port, so an IPv6 host needs no escaping: "[::1]:9100" gives
    // host ::1 and port 9100, and "9100" alone listens on 127.0.0.1.
    const size_t colon = text.rfind(':');
    host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    uint64_t number = 0;
    // An empty host, as in ":9100", or a port above 65535 refuses the address; main then reports
    // the setting as bad.
    if (host.empty() || !parse_size(colon == std::string::npos ? text : text.substr(colon + 1), number) ||
        number > 65535)
        return false;
    port = static_cast<int>(number);
    return true;
}

// The data folder exists and is writable, or can be made.
bool data_folder_usable(const std::string &folder, std::string &why) {
    // The parent is everything before the last slash, or "." when there is none: "/srv/data"
    // checks /srv, and "/data" gives an empty parent, which is checked as "/".
    const std::string parent = folder.find('/') == std::string::npos ? "." : folder.substr(0, folder.rfind('/'));
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
    // A missing folder passes when its parent lets this user create entries; a folder that exists
    // but is not writable fails, and nothing is created here.
    if (::access(folder.c_str(), F_OK) != 0 && ::access(parent.empty() ? "/" : parent.c_str(), W_OK | X_OK) == 0)
        return true;
    why = "The data folder " + folder + " is not writable by this user";
    return false;
}

// --check-config: every file the settings name, one line per problem.
int check_config(const std::string &keys, const std::string &data_folder, const std::string &admin_token_file,
                 const granary::server::Options &options) {
    std::vector<std::string> problems;
    std::string why;
    // A throwaway appliance with default settings, only to run the keys file through the same
    // add_users a real start uses; when it cannot be created, the keys file goes unchecked.
    auto probe = granary::Appliance::create(granary::Settings{});
    if (keys.empty()) problems.push_back("--keys is required");
    if (!keys.empty() && probe && !add_users(*probe, keys, why)) problems.push_back(why);
    if (data_folder.empty()) problems.push_back("--data is required");
    if (!data_folder.empty() && !data_folder_usable(data_folder, why)) problems.push_back(why);
    std::string token;
    if (!admin_token_file.empty() && !read_admin_token(admin_token_file, token, why)) problems.push_back(why);
    if (options.tls_certificate.empty() != options.tls_key.empty())
        problems.push_back("--tls-cert and --tls-key go together");
    if (!options.tls_key.empty() && !owner_only(options.tls_key, "TLS key file", why)) problems.push_back(why);
    // The context is built only to test that the pair loads and matches, and is dropped at once.
    if (!options.tls_key.empty() && !options.tls_certificate.empty() &&
        !granary::server::make_tls_context(options.tls_certificate, options.tls_key, why))
        problems.push_back(why);
    for (const std::string &problem : problems) std::cerr << "granary-appliance: " << problem << "\n";
    // Exit status 1 when any problem was found, 0 otherwise, apart from fail's 2.
    if (!problems.empty()) return 1;
    std::cout << "granary-appliance: the configuration is usable\n";
    return 0;
}

// Exit status 2 marks a refused start, apart from check_config's 1.
int fail(const std::string &why) {
    std::cerr << "granary-appliance: " << why << "\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> flags;
    bool checking = false;
    // Every argument but --help, -h and --check-config must be a "--name" followed by its value.
    // The value is taken whatever it looks like, so "--port --help" sets port to "--help" instead
    // of printing help.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--check-config") {
            checking = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0 || i + 1 >= argc) return fail("Unexpected argument " + arg + " (see --help)");
        // A repeated flag keeps its last value.
        flags[arg.substr(2)] = argv[++i];
    }
    std::map<std::string, std::string> settings;
    std::string why;
    if (flags.count("config") && !read_config(flags["config"], settings, why)) return fail(why);
    // Flags override the config file: both end in one map by name, with the flags written last.
    for (const auto &[name, value] : flags) settings[name] = value;
    // config names no setting, so it is removed before the settings are checked.
    settings.erase("config");

    granary::Settings model;
    granary::server::Options options;
    options.port = 8080;
    std::string keys;
    std::string admin_token_file;
    std::string metrics_host;
    int metrics_port = -1;  // off
    // Settings are checked in the map's alphabetical order, and the first unknown name or bad
    // value ends the start; sized is computed for every value, though only numeric settings use
    // it.
    for (const auto &[name, value] : settings) {
        uint64_t number = 0;
        const bool sized = parse_size(value, number);
        if (name == "keys") {
            keys = value;
        } else if (name == "admin-token-file") {
            admin_token_file = value;
        } else if (name == "tls-cert") {
            options.tls_certificate = value;
        } else if (name == "tls-key") {
            options.tls_key = value;
        } else if (name == "metrics-listen" && metrics_address(value, metrics_host, metrics_port)) {
        } else if (name == "data") {
            model.data_folder = value;
        } else if (name == "listen") {
            options.host = value;
        } else if (name == "port" && sized && number <= 65535) {
            options.port = static_cast<int>(number);
        } else if (name == "threads" && sized && number >= 2 && number <= 4096) {
            options.threads = static_cast<int>(number);
        } else if (name == "queue" && sized && number >= 1 && number <= 1000000) {
            options.queue = static_cast<int>(number);
        } else if (name == "max-connections-per-address" && sized && number >= 1 && number <= 1000000) {
            options.per_address = static_cast<int>(number);
        } else if (name == "header-timeout" && sized && number >= 1 && number <= 86400) {
            options.header_timeout = std::chrono::seconds(number);
        } else if (name == "idle-timeout" && sized && number >= 1 && number <= 86400) {
            options.idle_timeout = std::chrono::seconds(number);
        } else if (name == "body-timeout" && sized && number >= 1 && number <= 86400) {
            options.body_timeout = std::chrono::seconds(number);
        } else if (name == "job-expiry" && sized && number >= 1 && number <= (1ull << 32)) {
            model.job_expiry = std::chrono::seconds(number);
        } else if (name == "max-job-size" && sized) {
            model.max_job_bytes = number;
        } else if (name == "max-job-pieces" && sized && number > 0) {
            model.max_job_pieces = number;
        } else if (name == "blob-size" && sized && number > 0) {
            model.blob_size = number;
        } else if (name == "chunk-size" && sized && number > 0) {
            model.chunk_size = number;
        } else if (name == "cache-capacity" && (value == "unlimited" || sized)) {
            model.cache_capacity = value == "unlimited" ? granary::kUnlimited : number;
        } else if (name == "staging-delay-ms" && sized) {
            model.staging_delay = std::chrono::milliseconds(number);
        } else {
            return fail("Unknown setting or bad value: " + name + " " + value + " (see --help)");
        }
    }
    // --check-config runs after parsing, so a malformed flag still fails with status 2 before any
    // file is checked.
    if (checking) return check_config(keys, model.data_folder, admin_token_file, options);
    if (keys.empty()) return fail("--keys is required (see --help)");
    if (model.data_folder.empty()) return fail("--data is required (see --help)");
    if (!admin_token_file.empty() && !read_admin_token(admin_token_file, options.admin_token, why)) return fail(why);
    if (options.tls_certificate.empty() != options.tls_key.empty())
        return fail("--tls-cert and --tls-key go together (see --help)");
    // Only the key is held to owner-only permissions; the certificate gets no permission check,
    // and both are loaded when HttpServer::start builds the context.
    if (!options.tls_key.empty() && !owner_only(options.tls_key, "TLS key file", why)) return fail(why);

    // Signals are taken by sigwait below, never by the server's threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before any thread exists, so every server thread inherits the mask, and SIGINT or
    // SIGTERM stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Ignored so that writing to a connection the client closed returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<granary::Appliance> appliance = granary::Appliance::open(model, why);
    if (!appliance) return fail(why);
    // Users are added before the server starts, so no request is served while the keys are still
    // loading.
    if (!add_users(*appliance, keys, why)) return fail(why);
    auto server = granary::server::HttpServer::start(appliance, options, why);
    if (!server) return fail(why);
    std::unique_ptr<granary::server::MetricsEndpoint> metrics;
    if (metrics_port >= 0) {
        metrics = granary::server::MetricsEndpoint::start(appliance, metrics_host, metrics_port, why);
        if (!metrics) return fail(why);
    }
    std::cout << "granary-appliance listening on " << server->endpoint() << std::endl;
    if (metrics)
        std::cout << "granary-appliance metrics on http://" << metrics_host << ":" << metrics->port() << "/metrics"
                  << std::endl;

    int signal_number = 0;
    // Blocks the main thread until SIGINT or SIGTERM arrives, while the server runs on its own
    // threads.
    sigwait(&stop_signals, &signal_number);
    std::cerr << "granary-appliance: stopping on signal " << signal_number << "\n";
    // stop ends the listening loop, and wait joins it and ends the front; the metrics endpoint
    // goes when its unique_ptr is destroyed as main returns.
    server->stop();
    server->wait();
    return 0;
}
