// Why a data connection failed, as a code: the reply (426 rather than the
// storage's code) follows the code, and the text is made in one place. A
// peer that the policy refuses is a DataPeerVerdict (data_peers.h).
#ifndef TARVEX_SERVER_DATA_FAILURE_H
#define TARVEX_SERVER_DATA_FAILURE_H

#include <string>

namespace tarvex::server {

enum class DataFailure {
    None,
    TimedOut,  // no progress for the data time-out
    Broken,    // the connection failed or was closed under the transfer
    CutShort,  // it ended where its protocol says the data is not complete
    Refused,   // its TLS handshake or checks failed
};

// "Data connection timed out", "Data connection failed: <detail>", ...
std::string data_failure_text(DataFailure failure, const std::string &detail = {});

}  // namespace tarvex::server

#endif
