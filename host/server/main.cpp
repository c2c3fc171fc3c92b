// tarvex-gridftp-server: serves FTP and GridFTP clients from a DSI plug-in.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "config.h"
#include "config_check.h"
#include "data_channel.h"
#include "listener.h"
#include "metrics.h"
#include "metrics_endpoint.h"
#include "server_log.h"
#include "session.h"
#include "tls.h"
#include "tls_resumption.h"
#include "tarvex_dsi_loader.h"
#include "users.h"

#ifndef TARVEX_SERVER_PLUGIN_RELATIVE_DIR
#define TARVEX_SERVER_PLUGIN_RELATIVE_DIR "../lib"
#endif
#ifndef TARVEX_SERVER_VERSION
#define TARVEX_SERVER_VERSION "1.0"
#endif

namespace {

using namespace tarvex::server;

// The plug-in stays loaded until the process ends: worker threads that it
// detached may still be leaving its code when the session is over.
tarvex_dsi_plugin_t *loaded_plugin = nullptr;

// Returns "." when /proc/self/exe cannot be read. Otherwise it returns everything before the last
// slash, so "/opt/x/bin/srv" gives "/opt/x/bin".
std::string executable_dir() {
    std::vector<char> path(4096);
    // readlink does not add a terminating NUL, so one byte is held back and the returned length is
    // used instead.
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) {
        return ".";
    }
    std::string exe(path.data(), static_cast<size_t>(length));
    return exe.substr(0, exe.rfind('/'));
}

// The installation's library folder, else the build tree's.
std::string default_plugin_dir(const std::string &dsi) {
    const std::string base = executable_dir();
    // The first folder with a readable libtarvex_gridftp_server_<dsi>.so wins. Both entries are
    // the same path when the relative folder keeps its "../lib" default.
    const std::vector<std::string> candidates = {base + "/" + TARVEX_SERVER_PLUGIN_RELATIVE_DIR, base + "/../lib"};
    for (const std::string &dir : candidates) {
        if (access((dir + "/libtarvex_gridftp_server_" + dsi + ".so").c_str(), R_OK) == 0) {
            return dir;
        }
    }
    // When neither folder has the library, the installation path is kept, so the later load
    // reports its error against that path.
    return candidates.front();
}

// Consumes the failed result: it prints the friendly text, frees the string and destroys the error
// object. A null text becomes "unknown error".
std::string take_friendly(tarvex_result_t result) {
    tarvex_object_t *error = tarvex_error_get(result);
    char *text = tarvex_error_print_friendly(error);
    std::string out = text ? text : "unknown error";
    free(text);
    tarvex_error_destroy(error);
    return out;
}

// Loads the plug-in in a throw-away process, so that the listener itself never
// runs plug-in code and stays free of the threads a plug-in might start (the
// listener only maps it: see main).
bool plugin_loads(const Config &config, std::string &error) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        error = "cannot make a pipe";
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        // Runs in the forked child, so this sets only the child's copy of loaded_plugin, and the
        // listener's stays null.
        tarvex_result_t result = tarvex_dsi_plugin_load(config.plugin_dir.c_str(), config.dsi.c_str(), &loaded_plugin);
        std::string text = result == TARVEX_SUCCESS ? "" : take_friendly(result);
        ssize_t ignored = write(pipe_fds[1], text.data(), text.size());
        (void)ignored;
        // _exit skips the atexit handlers and static destructors that the child's copy of the
        // listener would otherwise run.
        _exit(result == TARVEX_SUCCESS ? 0 : 1);
    }
    // The parent must close its write end, or the read loop would never see end-of-file.
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
        error.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    // A failed fork, a failed wait, death by a signal or a nonzero exit all count as failure. The
    // child's message is kept when it sent one.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error.empty()) {
            error = "the plug-in check failed";
        }
        return false;
    }
    return true;
}

int serve(const Config &config, ServerLog &log, int fd, const sockaddr_storage &local, const sockaddr_storage &peer) {
    // Ignored so that a vanished client makes a write fail with EPIPE instead of killing the
    // session.
    signal(SIGPIPE, SIG_IGN);
    log.set_context("client " + data_channel_host(peer) + ":" + std::to_string(data_channel_port(peer)));
    // When main's preload succeeded, the libraries are already mapped in this process's inherited
    // memory.
    tarvex_result_t result = tarvex_dsi_plugin_load(config.plugin_dir.c_str(), config.dsi.c_str(), &loaded_plugin);
    if (result != TARVEX_SUCCESS) {
        log.line("cannot load the storage plug-in: " + take_friendly(result));
        // Tells the client why the connection ends before the session returns without serving.
        const std::string text = "421 The storage is not available.\r\n";
        ssize_t ignored = write(fd, text.data(), text.size());
        (void)ignored;
        return 1;
    }
    // Must follow the plug-in load, because the hook only finds libgs3 once the plug-in has loaded
    // it.
    metrics_observe_appliance_requests();
    Session session(config, tarvex_dsi_plugin_iface(loaded_plugin), log, fd, local, peer,
                    tarvex_dsi_plugin_policy(loaded_plugin));
    session.run();
    return 0;
}

// Stops at the first failure and leaves its message in error. The plug-in check comes last because
// it forks a process.
bool check_setup(const Config &config, std::string &error) {
    if (config.spool && access(config.spool_dir.c_str(), W_OK | X_OK) != 0) {
        error = "the spool folder " + config.spool_dir + " is not writable (or use --no-spool)";
        return false;
    }
    if (!config.policy_file.empty() && access(config.policy_file.c_str(), R_OK) != 0) {
        error = "cannot read the storage policy file " + config.policy_file;
        return false;
    }
    // Sessions make their own TLS context; this one only proves the files usable.
    if (config.tls != Config::Tls::Off && !TlsServer::create(config, error)) {
        return false;
    }
    // Before the first fork: every session process shares its control connections' sessions.
    if (config.tls != Config::Tls::Off && !tls_resumption_init()) {
        std::cerr << "tarvex-gridftp-server: TLS sessions cannot be shared between control connections\n";
    }
    if (!config.subject_map.empty() && access(config.subject_map.c_str(), R_OK) != 0) {
        error = "cannot read the subject map " + config.subject_map;
        return false;
    }
    if (access(config.password_file.c_str(), R_OK) != 0) {
        error = "cannot read the password file " + config.password_file;
        return false;
    }
    return plugin_loads(config, error);
}

// --check-config: every check of a start, without listening; one line per problem.
int check_config_command(const Config &config) {
    std::vector<std::string> problems;
    std::string error;
    config_check_password_file(config.password_file, problems);
    if (config.dsi == "granary") {
        const char *file = getenv("GRANARY_DSI_CONFIG_FILE");
        // A non-empty GRANARY_DSI_CONFIG_FILE overrides the default path.
        config_check_granary(file && *file ? file : "/etc/granary/GridFTPConfig", problems);
    }
    std::string host;
    int port = 0;
    if (!config.metrics_listen.empty() && !metrics_endpoint_address(config.metrics_listen, host, port, error)) {
        problems.push_back(error);
    }
    // The password file's problems are already listed by config_check_password_file, so
    // check_setup's message for it is skipped by a prefix test. Since check_setup stops at its
    // first failure, only one of its problems is ever listed.
    if (!check_setup(config, error) && error.rfind("cannot read the password file", 0) != 0) {
        problems.push_back(error);
    }
    for (const std::string &problem : problems) {
        std::cerr << "tarvex-gridftp-server: " << problem << "\n";
    }
    if (!problems.empty()) {
        return 1;
    }
    std::cout << "tarvex-gridftp-server: the configuration is usable\n";
    return 0;
}

// `where` tells the address served, for the start's report.
bool start_metrics(const Config &config, pid_t &pid, std::string &where, std::string &error) {
    // No metrics address means success with pid left as it was.
    if (config.metrics_listen.empty()) return true;
    std::string host;
    int port = 0;
    int bound_port = 0;
    // metrics_open maps the counters before the endpoint's fork, so the endpoint process sees the
    // same pages as the sessions.
    if (!metrics_endpoint_address(config.metrics_listen, host, port, error) || !metrics_open(error)) return false;
    pid = metrics_endpoint_start(host, port, bound_port, error);
    if (pid < 0) return false;
    const bool v6 = host.find(':') != std::string::npos;
    where = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound_port) + "/metrics";
    return true;
}

}  // namespace

// Exits with 2 for bad arguments and 1 for a failed start. After a start, the exit code is
// listener.run's result.
int main(int argc, char **argv) {
    Config config;
    std::string error;
    if (!config_parse(argc, argv, config, error)) {
        std::cerr << "tarvex-gridftp-server: " << error << "\nTry --help.\n";
        return 2;
    }
    if (config.help) {
        std::cout << config_help();
        return 0;
    }
    if (config.version) {
        std::cout << "tarvex-gridftp-server " << TARVEX_SERVER_VERSION << "\n";
        return 0;
    }
    if (!config.add_user.empty()) {
        return users_add_command(config.password_file, config.add_user, config.hash_method);
    }
    // Resolved after help, version and user adding, which need no plug-in.
    if (config.plugin_dir.empty()) {
        config.plugin_dir = default_plugin_dir(config.dsi);
    }
    signal(SIGPIPE, SIG_IGN);
    if (config.check_config) {
        return check_config_command(config);
    }
    ServerLog log;
    Listener listener(config, log);
    pid_t metrics_pid = -1;
    std::string metrics_where;
    // The order matters: the log first, then check_setup (plug-in check, TLS resumption setup),
    // then the metrics segment and endpoint, then the listener, so each piece exists before any
    // session is forked. On a failure, metrics_endpoint_stop returns at once when the pid is still
    // -1.
    if (!log.open(config.log_file, config.xferlog_file, error) || !check_setup(config, error) ||
        !start_metrics(config, metrics_pid, metrics_where, error) || !listener.open(error)) {
        std::cerr << "tarvex-gridftp-server: " << error << "\n";
        metrics_endpoint_stop(metrics_pid);
        return 1;
    }
    if (!config.port_file.empty()) {
        std::ofstream(config.port_file) << listener.port() << "\n";
    }
    std::cout << "tarvex-gridftp-server: listening on " << config.listen_address << " port " << listener.port()
              << " with the " << config.dsi << " storage from " << config.plugin_dir << std::endl;
    log.line("listening on " + config.listen_address + " port " + std::to_string(listener.port()));
    if (!metrics_where.empty()) {
        std::cout << "tarvex-gridftp-server: metrics on " << metrics_where << std::endl;
        log.line("metrics on " + metrics_where);
    }
    // Mapping the plug-in and its libraries costs a session several
    // milliseconds of its start; mapped here once, every session inherits them.
    // A plug-in replaced on disk takes effect at the server's next start.
    if (tarvex_dsi_plugin_preload(config.plugin_dir.c_str(), config.dsi.c_str()) != 0) {
        log.line("the storage plug-in is loaded by each session on its own");
    }
    // Blocks until the listener stops; each accepted connection is handled by serve.
    const int code = listener.run([&](int fd, const sockaddr_storage &local, const sockaddr_storage &peer) {
        return serve(config, log, fd, local, peer);
    });
    // The metrics process is ended and reaped before main returns.
    metrics_endpoint_stop(metrics_pid);
    return code;
}
