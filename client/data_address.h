// Data connection addresses: the server's passive replies, our PORT and EPRT
// arguments, and listening for the server's connections.
#pragma once
#include <sys/socket.h>

#include <string>
#include <vector>

// The addresses in a 227 (PASV), 229 (EPSV) or multi-line SPAS reply. EPSV
// gives only a port: the host is CONTROL_PEER's. False when none is found.
bool data_address_parse_passive(const std::vector<std::string> &lines, const sockaddr_storage &control_peer,
                                std::vector<sockaddr_storage> *addresses);
// ADDRESS's port on HOST's host: data connections go only to the server the
// control connection reached, whatever host a passive reply names, so that a
// server cannot point the client at a third machine.
sockaddr_storage data_address_on_host(const sockaddr_storage &address, const sockaddr_storage &host);
// "PORT h1,h2,h3,h4,p1,p2" for IPv4, "EPRT |2|addr|port|" for IPv6.
std::string data_address_port_command(const sockaddr_storage &address);
// A listening socket on LOCAL's host, any port, that never blocks in accept;
// -1 with *ERROR on failure.
int data_address_listen(const sockaddr_storage &local, sockaddr_storage *bound, std::string *error);
// Caps (or raises) a data connection's TCP send and receive buffers to BYTES;
// 0 leaves the system's own sizing. Accepted connections take their
// listener's.
void data_address_set_buffers(int fd, int bytes);
// Accepts one connection (a blocking one), -1 when none waits; a connection
// from another host than EXPECTED is closed and -1 returned with *REFUSED set.
// An EXPECTED of family AF_UNSPEC takes a connection from any host.
int data_address_accept(int listener, const sockaddr_storage &expected, bool *refused);
