// tarvex-gridftp-copy: copies files and folders to and from a GridFTP server.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "copy.h"
#include "interrupt.h"

namespace {

// Upper bound of -p, also quoted in its error message.
constexpr int max_streams = 64;
// 1 GiB, which still fits the int field it is stored in.
constexpr long max_tcp_buffer = 1L << 30;
constexpr long max_retries = 100;

const char *usage_text =
    "Usage: tarvex-gridftp-copy [OPTION...] SOURCE DEST\n"
    "\n"
    "Copies a file (or with -r a folder) between this machine and a GridFTP\n"
    "server, or between two servers. SOURCE and DEST are each local (a path, or -\n"
    "for standard input or output) or gsiftp://[USER@]HOST[:PORT]/PATH or ftp://...;\n"
    "with two URLs the servers copy to each other (a third-party copy).\n"
    "\n"
    "The password comes from $TARVEX_GRIDFTP_PASSWORD, else from the netrc file,\n"
    "else from a prompt on the terminal; never from the command line.\n"
    "\n"
    "Options:\n"
    "  -p, --parallel N     data streams per transfer, in extended block mode (default 1)\n"
    "  --mode S|E           S: stream mode; E: extended block mode (default E, with a\n"
    "                       fall back to stream mode if the server has none, unless\n"
    "                       -p or --mode E was given)\n"
    "  -r, --recursive      copy folders and everything in them\n"
    "  --verify             compare the server's MD5 (CKSM) with the local file's\n"
    "  --stage SECONDS      before each download, have the server bring the file from\n"
    "                       the archive, waiting up to SECONDS\n"
    "  --netrc FILE         the netrc file (default $NETRC, else ~/.netrc)\n"
    "  --block-size BYTES   bytes per block sent (default 262144)\n"
    "  --tcp-buffer BYTES   TCP send and receive buffers of every data connection, on\n"
    "                       both sides (SBUF to the server); the default leaves both\n"
    "                       systems to size them\n"
    "  --timeout SECONDS    give up a reply or data connection silent this long (default 300)\n"
    "  --retries N          try a file again up to N times after a transient failure\n"
    "                       (connection lost, a 4xx reply), each time on a new\n"
    "                       connection and from its start (default 0)\n"
    "  --passive-host-from-reply\n"
    "                       connect passive data connections to the host the PASV reply\n"
    "                       names (default: the control connection's host), and take\n"
    "                       active ones from any host; for servers behind a TCP\n"
    "                       load balancer\n"
    "  --tls                AUTH TLS on the control connection, and TLS data connections\n"
    "                       (PBSZ 0, PROT P) that resume its session\n"
    "  --dcau N|A|S         between two servers over --tls: how each checks the other's\n"
    "                       certificate: S its subject as seen by this client (default),\n"
    "                       A the same identity as its own, N not at all\n"
    "  --ca-file FILE       CAs trusted for the server's certificate (default: the system's)\n"
    "  --cert FILE          a client certificate (PEM), for a login by certificate\n"
    "  --key FILE           its private key (default: in the --cert file)\n"
    "  -v, --verbose        show commands, replies and markers, and progress on a pipe\n"
    "  -h, --help, --version\n"
    "\n"
    "Exit codes: 0 copied; 1 the server refused or a transfer failed; 2 usage;\n"
    "3 connection or login failed; 4 a local file could not be read or written;\n"
    "5 --verify found different checksums; 6 --stage timed out; 7 -p or --mode E\n"
    "given and the server has no extended block mode; 8 --tls between two servers\n"
    "that cannot protect a copy between them.\n";

// The whole text must be a base-10 number within LOW..HIGH; e.g. 12x, an empty string and a value
// that overflows long (errno ERANGE) are all rejected, and *VALUE is left untouched on failure.
bool main_number(const char *text, long low, long high, long *value) {
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// Every usage problem prints one line to standard error and returns the usage exit code, 2.
int main_usage_error(const std::string &message) {
    std::fprintf(stderr, "tarvex-gridftp-copy: %s\n(see --help)\n", message.c_str());
    return exit_code::usage;
}

}  // namespace

int main(int argc, char **argv) {
    // With SIGPIPE ignored, writing to a closed pipe on standard output fails with EPIPE and is
    // reported as a write error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Installed before copy_run can start any thread, as interrupt_install requires.
    interrupt_install();
    CopyOptions options;
    // Tested once here; copy_run receives the result in options.terminal.
    options.terminal = isatty(STDERR_FILENO) != 0;
    std::vector<std::string> positional;
    // Set by --: every later argument is positional even when it begins with a dash.
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument as the option's value by advancing i; false when the option
        // is the last argument.
        auto value = [&](const char **out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char *text = nullptr;
        long number = 0;
        // A lone dash (standard input or output), an empty argument and anything not starting with
        // a dash are positional, so options and the two paths may come in any order.
        if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
            positional.push_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            // Help goes to standard output with exit code 0 and ends parsing at once, whatever
            // other arguments are present.
            return exit_code::ok;
        } else if (arg == "--version") {
            std::puts("tarvex-gridftp-copy 1.0");
            return exit_code::ok;
        } else if (arg == "-p" || arg == "--parallel") {
            // The stream count is checked against 1..max_streams here; its combination with --mode
            // S is checked only after the loop.
            if (!value(&text) || !main_number(text, 1, max_streams, &number)) {
                return main_usage_error("-p wants a number of streams from 1 to " + std::to_string(max_streams));
            }
            options.streams = static_cast<int>(number);
            // streams_given and mode_given record an explicit choice, which copy.h ties to the
            // no_block_mode exit code instead of a fall back to stream mode.
            options.streams_given = true;
        } else if (arg == "--mode") {
            if (!value(&text) || (std::strcmp(text, "S") != 0 && std::strcmp(text, "E") != 0)) {
                return main_usage_error("--mode wants S or E");
            }
            options.mode = text[0];
            options.mode_given = true;
        } else if (arg == "-r" || arg == "--recursive") {
            options.recursive = true;
        } else if (arg == "--verify") {
            options.verify = true;
        } else if (arg == "--stage") {
            // 0 to 365 days in seconds; 0 is a valid wait and differs from the default -1, which
            // means no staging.
            if (!value(&text) || !main_number(text, 0, 86400 * 365, &number))
                return main_usage_error("--stage wants seconds");
            options.stage_timeout = static_cast<int>(number);
        } else if (arg == "--netrc") {
            if (!value(&text)) return main_usage_error("--netrc wants a file");
            options.netrc = text;
        } else if (arg == "--block-size") {
            // 1 byte to 64 MiB, that is 67108864.
            if (!value(&text) || !main_number(text, 1, 64L << 20, &number)) {
                return main_usage_error("--block-size wants bytes from 1 to 67108864");
            }
            options.block_size = static_cast<size_t>(number);
        } else if (arg == "--tcp-buffer") {
            if (!value(&text) || !main_number(text, 1, max_tcp_buffer, &number)) {
                return main_usage_error("--tcp-buffer wants bytes from 1 to " + std::to_string(max_tcp_buffer));
            }
            options.tcp_buffer = static_cast<int>(number);
        } else if (arg == "--timeout") {
            // 1 second to one day.
            if (!value(&text) || !main_number(text, 1, 86400, &number))
                return main_usage_error("--timeout wants seconds");
            options.timeout = static_cast<int>(number);
        } else if (arg == "--retries") {
            // 0 to max_retries further attempts per file.
            if (!value(&text) || !main_number(text, 0, max_retries, &number)) {
                return main_usage_error("--retries wants a number from 0 to " + std::to_string(max_retries));
            }
            options.retries = static_cast<int>(number);
        } else if (arg == "--passive-host-from-reply") {
            options.passive_host_from_reply = true;
        } else if (arg == "--dcau") {
            // The length check must come first: strchr also finds the string's terminating zero,
            // so an empty value would otherwise pass.
            if (!value(&text) || std::strlen(text) != 1 || !std::strchr("NAS", text[0])) {
                return main_usage_error("--dcau wants N, A or S");
            }
            options.dcau = text[0];
        } else if (arg == "--tls") {
            // --tls only sets the flag; the file options are checked against it after the loop.
            options.tls.enabled = true;
        } else if (arg == "--ca-file" || arg == "--cert" || arg == "--key") {
            if (!value(&text)) return main_usage_error(arg + " wants a file");
            // A reference to the option's field, so one assignment serves all three file options;
            // a repeated option overwrites the earlier value.
            std::string &file = arg == "--ca-file" ? options.tls.ca_file
                                : arg == "--cert"  ? options.tls.cert_file
                                                   : options.tls.key_file;
            file = text;
        } else if (arg == "-v" || arg == "--verbose") {
            options.verbose = true;
        } else {
            return main_usage_error("unknown option " + arg);
        }
    }
    // Exactly two paths are needed; a third one or a missing one is a usage error.
    if (positional.size() != 2) return main_usage_error("give SOURCE and DEST");
    const bool tls_files =
        !options.tls.ca_file.empty() || !options.tls.cert_file.empty() || !options.tls.key_file.empty();
    // File options without --tls are refused instead of being silently ignored.
    if (tls_files && !options.tls.enabled) return main_usage_error("--ca-file, --cert and --key need --tls");
    // Checked after the loop, so the order of -p and --mode does not matter; -p 1 is still allowed
    // with --mode S.
    if (options.mode == 'S' && options.streams > 1)
        return main_usage_error("-p needs extended block mode, not --mode S");
    // copy_run's result becomes the process exit code.
    return copy_run(options, positional[0], positional[1]);
}
