/*
 * Keeps a mutex-guarded list of registered SITE commands and matches incoming command lines
 * against them. add upper-cases a command's name words and replaces any entry with the same name
 * instead of keeping two. match splits the line on blanks, compares its leading words
 * case-insensitively with each name in registration order, and returns the first hit. For a
 * command that takes a path, the path is cut back out of the original line so that blanks inside
 * it survive.
 */
#include "site_commands.h"

#include <cctype>
#include <sstream>

namespace tarvex::server {

std::vector<std::string> site_commands_words(const std::string &line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

std::string site_commands_upper(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool SiteCommands::add(SiteCommand command) {
    for (std::string &word : command.name_words) {
        word = site_commands_upper(word);
    }
    // Upper-casing runs first, so "site stage" is accepted and stored as "SITE STAGE".
    if (command.name_words.size() < 2 || command.name_words[0] != "SITE") {
        return false;
    }
    tarvex::MutexLock lock(mutex_);
    for (SiteCommand &known : commands_) {
        if (known.name_words == command.name_words) {
            known = std::move(command);
            return true;
        }
    }
    commands_.push_back(std::move(command));
    return true;
}

std::optional<SiteCall> SiteCommands::match(const std::string &line) const {
    std::vector<std::string> words = site_commands_words(line);
    tarvex::MutexLock lock(mutex_);
    // The first match in registration order wins, so an earlier name such as {"SITE","X"} also
    // catches lines meant for a later {"SITE","X","Y"}.
    for (const SiteCommand &command : commands_) {
        const size_t name_size = command.name_words.size();
        if (words.size() < name_size) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < name_size && same; ++i) {
            same = site_commands_upper(words[i]) == command.name_words[i];
        }
        if (!same) {
            continue;
        }
        SiteCall call{command, words};
        const auto expected = static_cast<size_t>(command.max_args);
        // With name {"SITE","STAGE"}, max_args 4 and "SITE STAGE 10 /a b", the five words exceed
        // 4. The loop skips the first three words, the path becomes "/a b", and the call keeps 4
        // words.
        if (command.has_pathname && expected > name_size && words.size() > expected) {
            // Rejoin the path from the original line so that its blanks survive.
            size_t at = 0;
            for (size_t i = 0; i + 1 < expected; ++i) {
                at = line.find(words[i], at) + words[i].size();
            }
            std::string path = line.substr(line.find_first_not_of(" \t", at));
            // Drops trailing blanks; leading ones were skipped when the path was cut out.
            path = path.substr(0, path.find_last_not_of(" \t") + 1);
            call.words.resize(expected - 1);
            call.words.push_back(path);
        }
        return call;
    }
    return std::nullopt;
}

std::vector<SiteCommand> SiteCommands::all() const {
    tarvex::MutexLock lock(mutex_);
    return commands_;
}

}  // namespace tarvex::server
