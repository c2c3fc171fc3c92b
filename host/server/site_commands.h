// The SITE commands that a plug-in registers for its session.
#ifndef TARVEX_SERVER_SITE_COMMANDS_H
#define TARVEX_SERVER_SITE_COMMANDS_H

#include <optional>
#include <string>
#include <vector>

#include "thread_safety.h"

namespace tarvex::server {

struct SiteCommand {
    std::vector<std::string> name_words;  // upper case: {"SITE", "STAGE"}
    int id = 0;
    int min_args = 0;  // counts include the name's words
    int max_args = 0;
    std::string help;
    bool has_pathname = false;
};

// A command line split for a registered command.
struct SiteCall {
    SiteCommand command;
    std::vector<std::string> words;  // the name's words first; a path stays one word
};

class SiteCommands {
public:
    // False when the name is empty or does not start with "SITE".
    bool add(SiteCommand command);
    // Matches a full command line ("SITE STAGE 10 /a b"). With a path, the
    // words past the last one expected make up the path, blanks and all.
    std::optional<SiteCall> match(const std::string &line) const;
    std::vector<SiteCommand> all() const;

private:
    mutable tarvex::Mutex mutex_;  // plug-ins may register from any thread
    std::vector<SiteCommand> commands_ GUARDED_BY(mutex_);
};

// Splits on blanks, dropping empty words.
std::vector<std::string> site_commands_words(const std::string &line);
std::string site_commands_upper(std::string text);

}  // namespace tarvex::server

#endif
