// Users and their crypt(3) password hashes, from a file of "name:hash" lines.
#ifndef TARVEX_SERVER_USERS_H
#define TARVEX_SERVER_USERS_H

#include <string>

namespace tarvex::server {

enum class UsersCheck { Accepted, Refused, FileError };

// Checks `password` for `user` against the file, read afresh. Only hashes of
// methods that libcrypt rates sound (SHA-512, yescrypt and the like) are
// accepted. `error` explains a FileError; it never contains the password.
UsersCheck users_check(const std::string &file, const std::string &user, const std::string &password,
                       std::string &error);
// A new hash of `password` with `method` ("yescrypt" or "sha512"); empty on failure.
std::string users_hash(const std::string &password, const std::string &method);
// Adds or replaces the line of `user` in `file` (created with mode 0600).
bool users_add(const std::string &file, const std::string &user, const std::string &hash, std::string &error);
// The --add-user command: reads the password from standard input.
int users_add_command(const std::string &file, const std::string &user, const std::string &method);

}  // namespace tarvex::server

#endif
