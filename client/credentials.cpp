/*
 * Finds the user name and password for a login. The netrc file is chosen, read up to a size cap,
 * and split into tokens line by line, with macro bodies skipped; the tokens are then scanned for
 * the first entry whose machine (or default) and login fit. credentials_find takes the password
 * from the environment variable first, the netrc entry second and a terminal prompt last. Both
 * public functions share credentials_find_user, which reports an unreadable netrc file only when
 * the caller named one.
 */
#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A netrc file longer than this is read only up to this many bytes; the rest is ignored.
constexpr size_t netrc_max_bytes = 1 << 20;
// A prompt that reaches this many bytes without a newline stops reading and fails.
constexpr size_t password_max_bytes = 4096;

// An explicit path wins, then a non-empty $NETRC, then $HOME/.netrc; with neither variable set the
// result is empty, and the caller then reads no file.
std::string credentials_netrc_path(const std::string &given) {
    if (!given.empty()) return given;
    if (const char *env = std::getenv("NETRC"); env && *env) return env;
    const char *home = std::getenv("HOME");
    return home ? std::string(home) + "/.netrc" : std::string();
}

// Splits one netrc line into tokens: blanks separate them, a double-quoted
// token may hold blanks, and a backslash takes the next character as it is.
void credentials_tokens(const std::string &line, std::vector<std::string> *tokens, bool *macro) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // A '#' at the start of a token makes the rest of the line a comment.
        if (i >= line.size() || line[i] == '#') return;
        std::string token;
        bool quoted = line[i] == '"';
        if (quoted) ++i;
        while (i < line.size() && (quoted ? line[i] != '"' : !std::isspace(static_cast<unsigned char>(line[i])))) {
            // The backslash is dropped and the character after it is kept, even a quote or a
            // blank; a backslash at the very end of the line is kept as it is.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            token.push_back(line[i++]);
        }
        // Steps past the closing quote; an unterminated quote takes the rest of the line.
        if (quoted && i < line.size()) ++i;
        // Only an unquoted macdef starts a macro: the rest of its line is dropped, and the caller
        // skips the following lines up to an empty one.
        if (!quoted && token == "macdef") {
            *macro = true;
            return;
        }
        tokens->push_back(token);
    }
}

// Looks HOST (or a "default" entry) up in the netrc text: tokens "machine",
// "login", "password"; a "macdef" runs to the next empty line.
bool credentials_from_netrc(const std::string &text, const std::string &host, const std::string &user,
                            Credentials *found) {
    // All lines are tokenised into one list first, so that an entry may span several lines.
    std::istringstream lines(text);
    std::vector<std::string> tokens;
    std::string line;
    bool in_macro = false;
    while (std::getline(lines, line)) {
        if (in_macro) {
            // A line holding only a carriage return counts as empty, for files with CRLF line
            // ends.
            if (line.empty() || line == "\r") in_macro = false;
            continue;
        }
        credentials_tokens(line, &tokens, &in_macro);
    }
    bool matching = false;
    bool have = false;
    Credentials entry;
    // Keeps the current entry only if it matched, nothing has been kept yet, it has a password,
    // and its login is absent or equals USER (any login fits an empty USER); so the first fitting
    // entry in file order wins, even a default entry that comes before a machine entry.
    auto take = [&]() {
        if (matching && !have && !entry.password.empty() &&
            (user.empty() || entry.user.empty() || entry.user == user)) {
            *found = entry;
            have = true;
        }
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string &token = tokens[i];
        if (token == "machine" || token == "default") {
            take();
            entry = Credentials{};
            // machine consumes its host name; default has none, so the token after it is read as
            // the next keyword.
            matching = token == "default" || (i + 1 < tokens.size() && tokens[i + 1] == host);
            if (token == "machine") ++i;
        } else if ((token == "login" || token == "password" || token == "account") && i + 1 < tokens.size()) {
            if (token == "login") entry.user = tokens[i + 1];
            if (token == "password") entry.password = tokens[i + 1];
            ++i;
        }
    }
    take();
    return have;
}

bool credentials_read_file(const std::string &path, std::string *text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // Reserves the cap, reads at most that much, then cuts the string to the bytes actually read.
    text->assign(netrc_max_bytes, '\0');
    file.read(text->data(), static_cast<std::streamsize>(text->size()));
    text->resize(static_cast<size_t>(file.gcount()));
    return true;
}

// Asks on the controlling terminal with echo off; false without a terminal.
bool credentials_prompt(const std::string &user, const std::string &host, std::string *password) {
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    // Echo goes off before the question, so that nothing typed after it is lost.
    termios saved{};
    bool restore = tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards any input typed before the prompt appears.
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string question = "Password for " + user + "@" + host + ": ";
    (void)!write(tty, question.data(), question.size());
    password->clear();
    char c = 0;
    bool ok = false;
    while (password->size() < password_max_bytes) {
        ssize_t got = read(tty, &c, 1);
        // End of input or a read error leaves ok false, so a partial password is never reported as
        // found.
        if (got <= 0) break;
        if (c == '\n' || c == '\r') {
            ok = true;
            break;
        }
        password->push_back(c);
    }
    // Echo is restored even when reading failed; the newline the user typed was not echoed, so one
    // is written next to move the terminal on.
    if (restore) tcsetattr(tty, TCSANOW, &saved);
    (void)!write(tty, "\n", 1);
    close(tty);
    return ok;
}

bool credentials_find_user(const std::string &user, const std::string &host, const std::string &netrc_path,
                           Credentials *from_netrc, bool *netrc_has, std::string *resolved, std::string *error) {
    *netrc_has = false;
    std::string path = credentials_netrc_path(netrc_path);
    std::string text;
    // A default netrc that is absent or unreadable is not an error; only a file the caller named
    // must be readable.
    if (!path.empty() && credentials_read_file(path, &text)) {
        *netrc_has = credentials_from_netrc(text, host, user, from_netrc);
    } else if (!netrc_path.empty()) {
        *error = "cannot read the netrc file " + netrc_path;
        return false;
    }
    *resolved = !user.empty() ? user : *netrc_has && !from_netrc->user.empty() ? from_netrc->user : "anonymous";
    // By here *resolved is USER, else the login of the matched netrc entry, else anonymous.
    return true;
}

}  // namespace

bool credentials_user(const std::string &user, const std::string &host, const std::string &netrc_path,
                      std::string *resolved, std::string *error) {
    Credentials from_netrc;
    bool netrc_has = false;
    return credentials_find_user(user, host, netrc_path, &from_netrc, &netrc_has, resolved, error);
}

bool credentials_find(const std::string &user, const std::string &host, const std::string &netrc_path,
                      Credentials *credentials, std::string *error) {
    *credentials = Credentials{};
    Credentials from_netrc;
    bool netrc_has = false;
    // The netrc lookup uses USER as given, so with an empty USER the matched entry's login is also
    // the one the password below belongs to.
    if (!credentials_find_user(user, host, netrc_path, &from_netrc, &netrc_has, &credentials->user, error)) {
        return false;
    }
    // The environment variable outranks the netrc file even when the netrc has a fitting entry.
    if (const char *env = std::getenv(credentials_password_variable); env && *env) {
        credentials->password = env;
        return true;
    }
    // netrc_has is only true for an entry with a non-empty password.
    if (netrc_has) {
        credentials->password = from_netrc.password;
        return true;
    }
    // The prompt comes last, so that a run without a terminal fails with the message below instead
    // of waiting.
    if (credentials_prompt(credentials->user, host, &credentials->password)) return true;
    *error = std::string("no password for ") + credentials->user + "@" + host + ": set " +
             credentials_password_variable + ", add it to a netrc file, or run on a terminal";
    return false;
}
