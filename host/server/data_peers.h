// Which hosts a data connection may go to or come from. An FTP server that
// connects wherever its client tells it is a bounce tool (a port scanner, a
// relay for forged traffic): by default data connections are only with the
// client's own address. A site that runs third-party transfers names the
// networks of the servers it exchanges data with (--allow-data-peers).
#ifndef TARVEX_SERVER_DATA_PEERS_H
#define TARVEX_SERVER_DATA_PEERS_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::server {

// One network of --allow-data-peers: an IPv4 or IPv6 address and a prefix length.
struct DataPeerNetwork {
    int family = 0;  // AF_INET or AF_INET6
    uint8_t bytes[16] = {};
    int prefix = 0;
};

// "CIDR[,CIDR...]" (a bare address is one host). False for a malformed list.
bool data_peers_parse(const std::string &text, std::vector<DataPeerNetwork> &networks);

enum class DataPeerVerdict {
    Allowed,
    NotTheClient,  // another host than the client's, in no allowed network
    LowPort,       // a connection to a port below 1024
};

// The one rule for every data connection, made or accepted: `peer` is the
// other end (for a connection to make, its target, whose port must be 1024
// or above: `connecting`); `client` the control connection's peer.
DataPeerVerdict peer_allowed(const std::vector<DataPeerNetwork> &allowed, const sockaddr_storage &client,
                             const sockaddr_storage &peer, bool connecting);
// The reason for a refusal, as the client and the log see it.
std::string data_peer_refusal(DataPeerVerdict verdict);

}  // namespace tarvex::server

#endif
