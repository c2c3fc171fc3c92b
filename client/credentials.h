// Where the password comes from: never the command line alone.
#pragma once
#include <string>

constexpr const char *credentials_password_variable = "TARVEX_GRIDFTP_PASSWORD";

struct Credentials {
    std::string user;
    std::string password;
};

// The user name to log in as: USER, else the netrc's login for HOST, else
// "anonymous". False with *ERROR when a netrc file given cannot be read.
bool credentials_user(const std::string &user, const std::string &host, const std::string &netrc_path,
                      std::string *resolved, std::string *error);
// Fills *CREDENTIALS for USER (empty: the netrc's login, else "anonymous") at
// HOST: from $TARVEX_GRIDFTP_PASSWORD, else from the netrc file NETRC_PATH
// (empty: $NETRC, else ~/.netrc), else from a prompt on the terminal. False
// with *ERROR set when none of them gives a password.
bool credentials_find(const std::string &user, const std::string &host, const std::string &netrc_path,
                      Credentials *credentials, std::string *error);
