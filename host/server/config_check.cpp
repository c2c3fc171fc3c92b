/*
 * Checks the files the settings name the way a start would read them, and adds each problem as a
 * sentence to the caller's list instead of stopping at the first. The password file is read line
 * by line for a name, a colon and a hash starting with "$". The granary plug-in's configuration is
 * scanned for EndPoint and AccessIDFile, and the access ID file it names is then checked for three
 * words per line. An unreadable file gives one problem and ends that file's check.
 */
#include "config_check.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tarvex::server {

namespace {

// The line without its comment and surrounding blanks.
std::string content(const std::string &line) {
    // Everything from the first "#" on is dropped, so "alice id key # note" keeps "alice id key";
    // a line without "#" is kept whole, since find gives npos.
    const std::string text = line.substr(0, line.find('#'));
    const size_t first = text.find_first_not_of(" \t\r");
    // A blank or comment-only line becomes empty, which the callers skip.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

void check_access_ids(const std::string &path, std::vector<std::string> &problems) {
    std::ifstream in(path);
    if (!in) {
        problems.push_back("cannot read the access ID file " + path);
        return;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(content(line));
        std::string user, id, secret, extra;
        // No first word means a blank or comment line, which is not a problem.
        if (!(words >> user)) continue;
        // Exactly three words: fewer fails the reads, and a fourth word read into `extra` is a
        // problem too.
        if (!(words >> id >> secret) || (words >> extra)) {
            problems.push_back(path + ":" + std::to_string(number) + ": not \"user access-id secret-key\"");
        }
    }
}

}  // namespace

void config_check_password_file(const std::string &path, std::vector<std::string> &problems) {
    std::ifstream in(path);
    if (!in) {
        problems.push_back("cannot read the password file " + path);
        return;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        // A colon at the start (no name), no colon at all, or a hash that does not begin with "$"
        // right after the colon fails; "bob:$abc" passes and "bob:secret" does not.
        if (colon == 0 || colon == std::string::npos || line.compare(colon + 1, 1, "$") != 0) {
            problems.push_back(path + ":" + std::to_string(number) + ": not \"name:hash\" with a crypt(3) hash");
        }
    }
}

void config_check_granary(const std::string &path, std::vector<std::string> &problems) {
    std::ifstream in(path);
    if (!in) {
        problems.push_back("cannot read the granary plug-in's configuration " + path);
        return;
    }
    std::string endpoint, access_ids, line;
    while (std::getline(in, line)) {
        std::istringstream words(content(line));
        std::string name, value;
        words >> name >> value;
        // A later line with the same name overrides an earlier one; lines with other names are
        // ignored.
        if (name == "EndPoint") endpoint = value;
        if (name == "AccessIDFile") access_ids = value;
    }
    // Any of the three prefixes passes; a missing EndPoint leaves the string empty and fails.
    const bool known_scheme =
        endpoint.rfind("http://", 0) == 0 || endpoint.rfind("https://", 0) == 0 || endpoint.rfind("mem://", 0) == 0;
    if (!known_scheme) problems.push_back(path + ": no EndPoint http://HOST:PORT (or https://)");
    if (access_ids.empty()) {
        problems.push_back(path + ": no AccessIDFile");
        // Without a path there is no access ID file to check.
        return;
    }
    check_access_ids(access_ids, problems);
}

}  // namespace tarvex::server
