/*
 * Decides whether a data connection may go to or come from a host. peer_allowed() first refuses
 * connections this server makes to ports below 1024. It then lets through the control connection's
 * client and any host inside a network that data_peers_parse() read. Addresses are compared as raw
 * bytes under a prefix length. IPv4-mapped IPv6 forms of the client and the peer fold to IPv4, so
 * both forms of one host match.
 */
#include "data_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <sstream>

namespace tarvex::server {

namespace {

// The address bytes of `address`; an IPv4-mapped IPv6 address as IPv4.
DataPeerNetwork host_of(const sockaddr_storage &address) {
    DataPeerNetwork host;
    if (address.ss_family == AF_INET) {
        host.family = AF_INET;
        memcpy(host.bytes, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, 4);
        // The full prefix makes a host usable as a one-address network: peer_allowed() passes
        // host_of(client) to contains() as the network.
        host.prefix = 32;
        return host;
    }
    const auto &six = reinterpret_cast<const sockaddr_in6 &>(address);
    if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
        host.family = AF_INET;
        memcpy(host.bytes, six.sin6_addr.s6_addr + 12, 4);
        host.prefix = 32;
        return host;
    }
    host.family = AF_INET6;
    memcpy(host.bytes, &six.sin6_addr, 16);
    host.prefix = 128;
    return host;
}

int port_of(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port)
                                         : ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

bool contains(const DataPeerNetwork &network, const DataPeerNetwork &host) {
    if (network.family != host.family) {
        return false;
    }
    // Compares the whole bytes of the prefix, then the leftover high bits of the next byte under a
    // mask. For example, prefix 20 compares 2 bytes, then byte 2 under mask 0xf0.
    const int whole = network.prefix / 8;
    if (memcmp(network.bytes, host.bytes, static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int bits = network.prefix % 8;
    if (bits == 0) {
        return true;
    }
    const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    return (network.bytes[whole] & mask) == (host.bytes[whole] & mask);
}

bool parse_network(const std::string &text, DataPeerNetwork &network) {
    const size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    // A colon anywhere in the address part picks IPv6.
    network.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    const int longest = network.family == AF_INET ? 32 : 128;
    if (inet_pton(network.family, address.c_str(), network.bytes) != 1) {
        return false;
    }
    network.prefix = longest;
    if (slash == std::string::npos) {
        return true;
    }
    const std::string length = text.substr(slash + 1);
    if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    network.prefix = std::stoi(length);
    return network.prefix <= longest;
}

}  // namespace

// Parses into a local list and assigns `networks` only when every part is good, so a malformed
// list leaves the caller's networks as they were.
bool data_peers_parse(const std::string &text, std::vector<DataPeerNetwork> &networks) {
    std::vector<DataPeerNetwork> parsed;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        DataPeerNetwork network;
        if (!parse_network(part, network)) {
            return false;
        }
        parsed.push_back(network);
    }
    if (parsed.empty() || text.back() == ',') {
        return false;
    }
    networks = std::move(parsed);
    return true;
}

DataPeerVerdict peer_allowed(const std::vector<DataPeerNetwork> &allowed, const sockaddr_storage &client,
                             const sockaddr_storage &peer, bool connecting) {
    // The port check comes first and applies only when connecting, so a PORT to a low port is
    // refused even at the client's own address.
    if (connecting && port_of(peer) < 1024) {
        return DataPeerVerdict::LowPort;
    }
    const DataPeerNetwork host = host_of(peer);
    if (contains(host_of(client), host)) {
        return DataPeerVerdict::Allowed;
    }
    for (const DataPeerNetwork &network : allowed) {
        if (contains(network, host)) {
            return DataPeerVerdict::Allowed;
        }
    }
    return DataPeerVerdict::NotTheClient;
}

std::string data_peer_refusal(DataPeerVerdict verdict) {
    switch (verdict) {
    case DataPeerVerdict::Allowed: return "";
    case DataPeerVerdict::LowPort: return "Data connections to ports below 1024 are refused";
    case DataPeerVerdict::NotTheClient: break;
    }
    return "Data connections go only to the client's own address";
}

}  // namespace tarvex::server
