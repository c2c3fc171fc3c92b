// --check-config: every file the settings name, read as a start would read
// it, with each problem in words. The granary plug-in's own files (its
// configuration and access ID file) are read too when it is the storage.
#ifndef TARVEX_SERVER_CONFIG_CHECK_H
#define TARVEX_SERVER_CONFIG_CHECK_H

#include <string>
#include <vector>

#include "config.h"

namespace tarvex::server {

// Problems of the password file: unreadable, or lines that are not "name:hash".
void config_check_password_file(const std::string &path, std::vector<std::string> &problems);
// Problems of the granary plug-in's configuration file (`path`) and the
// access ID file it names.
void config_check_granary(const std::string &path, std::vector<std::string> &problems);

}  // namespace tarvex::server

#endif
