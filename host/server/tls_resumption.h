// TLS sessions that the control connections of one server share, so that a
// data connection may resume a session that another control connection of
// the same user from the same address was given. Clients such as rclone keep
// several control connections and resume, on any data connection, the last
// session they were given on any of them.
//
// The listener makes one table in memory that every session process shares
// (it forks after making it). A control connection's sessions go into it
// unbound; its login binds them to the user and the client's address. A data
// connection of a logged-in session may resume a session of the table only
// when it is bound to that same user and address: a session of another user,
// or of a control connection that never logged in, is refused. A session
// process's own sessions stay in its own cache as before.
#ifndef TARVEX_SERVER_TLS_RESUMPTION_H
#define TARVEX_SERVER_TLS_RESUMPTION_H

#include <openssl/ssl.h>

#include <string>

namespace tarvex::server {

// In the listener, before the first session process is forked. False when
// the table cannot be made: each process then resumes only its own sessions.
bool tls_resumption_init();
// In a session process: `context` stores its control connections' sessions in
// the table and looks up the sessions its data connections resume there.
void tls_resumption_attach(SSL_CTX *context);
// Sessions issued on `ssl` are shared: it is a control connection.
void tls_resumption_mark_control(SSL *ssl);
// The session process's login: its control connection's sessions are bound
// to `user` and `host`, and its data connections may resume the table's
// sessions bound to the same.
void tls_resumption_logged_in(const std::string &user, const std::string &host);

}  // namespace tarvex::server

#endif
