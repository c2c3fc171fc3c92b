/*
 * Turns a failure code into its reply text in one place. None gives an empty string; for any other
 * code the caller's detail follows a colon.
 */
#include "data_failure.h"

namespace tarvex::server {

std::string data_failure_text(DataFailure failure, const std::string &detail) {
    std::string text;
    switch (failure) {
    case DataFailure::None: return "";
    case DataFailure::TimedOut: text = "Data connection timed out"; break;
    case DataFailure::Broken: text = "Data connection failed"; break;
    case DataFailure::CutShort: text = "Data connection broke off"; break;
    case DataFailure::Refused: text = "Data connection refused"; break;
    }
    // For example, Broken with the detail "Connection reset by peer" gives "Data connection
    // failed: Connection reset by peer".
    return detail.empty() ? text : text + ": " + detail;
}

}  // namespace tarvex::server
