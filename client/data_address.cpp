/*
 * Turns the server's passive replies into socket addresses, formats this side's address for PORT
 * or EPRT, and handles listening for and accepting active data connections. Passive replies are
 * parsed line by line, and data_address_on_host can then move a parsed port onto the control
 * connection's host. For active mode, data_address_listen binds a non-blocking listener whose port
 * the system chooses; its bound address is formatted by data_address_port_command, and
 * data_address_accept takes each incoming connection after checking its host.
 */
#include "data_address.h"

#include "control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

namespace {

// Four-byte host and two-byte port, as in "(127,0,0,1,200,10)".
bool data_address_from_six(const std::string &line, sockaddr_storage *address) {
    static const std::regex six(R"((\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}))");
    std::smatch match;
    if (!std::regex_search(line, match, six)) return false;
    uint32_t value[6];
    for (size_t i = 0; i < 6; ++i) {
        const unsigned long parsed = std::stoul(match[i + 1].str());  // at most three digits: no overflow
        // A group such as 300 passes the regex but is not a byte, so the whole line is rejected.
        if (parsed > 255) return false;
        value[i] = static_cast<uint32_t>(parsed);
    }
    *address = sockaddr_storage{};
    auto *in = reinterpret_cast<sockaddr_in *>(address);
    in->sin_family = AF_INET;
    // Bytes are assembled most significant first, then converted to network order.
    in->sin_addr.s_addr = htonl((value[0] << 24) | (value[1] << 16) | (value[2] << 8) | value[3]);
    in->sin_port = htons(static_cast<uint16_t>(value[4] * 256 + value[5]));
    return true;
}

// "(|||port|)" of an EPSV reply, on the control connection's host.
bool data_address_from_extended(const std::string &line, const sockaddr_storage &peer, sockaddr_storage *address) {
    // Only the form with three empty fields before the port is accepted; a reply that names its
    // own protocol or host does not match.
    static const std::regex extended(R"(\(\|\|\|(\d{1,5})\|\))");
    std::smatch match;
    if (!std::regex_search(line, match, extended)) return false;
    int port = std::stoi(match[1].str());
    if (port < 1 || port > 65535) return false;
    *address = peer;
    if (address->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(static_cast<uint16_t>(port));
    }
    return true;
}

}  // namespace

bool data_address_parse_passive(const std::vector<std::string> &lines, const sockaddr_storage &control_peer,
                                std::vector<sockaddr_storage> *addresses) {
    addresses->clear();
    for (const std::string &line : lines) {
        sockaddr_storage address{};
        // The EPSV form is tried first; each line gives at most one address, so a multi-line SPAS
        // reply yields one per line, in reply order.
        if (data_address_from_extended(line, control_peer, &address) || data_address_from_six(line, &address)) {
            addresses->push_back(address);
        }
    }
    return !addresses->empty();
}

sockaddr_storage data_address_on_host(const sockaddr_storage &address, const sockaddr_storage &host) {
    sockaddr_storage result = host;
    uint16_t port = address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port
                                                  : reinterpret_cast<const sockaddr_in *>(&address)->sin_port;
    if (result.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(&result)->sin6_port = port;
    } else {
        reinterpret_cast<sockaddr_in *>(&result)->sin_port = port;
    }
    return result;
}

std::string data_address_port_command(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN + 32];
    if (address.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        char host[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        std::snprintf(text, sizeof(text), "EPRT |2|%s|%u|", host, ntohs(in6->sin6_port));
        return text;
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(&address);
    uint32_t host = ntohl(in->sin_addr.s_addr);
    unsigned port = ntohs(in->sin_port);
    // The port goes out as its high and low bytes; 51210 becomes 200,10.
    std::snprintf(text, sizeof(text), "PORT %u,%u,%u,%u,%u,%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255,
                  host & 255, port >> 8, port & 255);
    return text;
}

int data_address_listen(const sockaddr_storage &local, sockaddr_storage *bound, std::string *error) {
    sockaddr_storage address = local;
    socklen_t length = local.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Port 0 lets the system choose a free port; getsockname below reports which one.
    if (local.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = 0;
    } else {
        reinterpret_cast<sockaddr_in *>(&address)->sin_port = 0;
    }
    int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // If any of the three steps fails, a created socket is closed and -1 returned, with errno's
    // text in *ERROR.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) < 0 || ::listen(fd, 64) < 0) {
        *error = std::string("cannot listen for data connections: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    socklen_t size = sizeof(*bound);
    getsockname(fd, reinterpret_cast<sockaddr *>(bound), &size);
    return fd;
}

void data_address_set_buffers(int fd, int bytes) {
    // Zero or a negative value leaves the system's default sizing untouched.
    if (bytes <= 0) return;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

int data_address_accept(int listener, const sockaddr_storage &expected, bool *refused) {
    *refused = false;
    sockaddr_storage from{};
    socklen_t size = sizeof(from);
    // No SOCK_NONBLOCK is passed here, so the accepted socket blocks even though the listener does
    // not.
    int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // A connection from another host is closed at once instead of being handed to a transfer.
    if (expected.ss_family != AF_UNSPEC && !control_same_host(from, expected)) {
        ::close(fd);
        *refused = true;
        return -1;
    }
    int one = 1;
    // Turns off Nagle's algorithm on each accepted data connection.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}
