// Small pieces of command-line text that several commands take apart or build.
#ifndef TARVEX_SERVER_COMMAND_TEXT_H
#define TARVEX_SERVER_COMMAND_TEXT_H

#include <string>

#include "tarvex_gridftp_server.h"

namespace tarvex::server {

std::string command_text_upper(std::string text);
// The text up to its first blank.
std::string command_text_first_word(const std::string &text);
// A byte count or offset: digits only, at most 18 of them (so it fits a tarvex_off_t).
bool command_text_parse_offset(const std::string &text, tarvex_off_t &value);
// A path inside a quoted reply ("257 "a""b" created"): inner quotes doubled.
std::string command_text_quote_path(const std::string &path);

}  // namespace tarvex::server

#endif
