/*
 * Turns a server reply into a message a user can read. Only replies whose text carries the storage
 * mark are rewritten. Their cause is found first from the appliance's error code through a fixed
 * table, then from the embedded HTTP code, then from whether the FTP reply is a 4xx. Other replies
 * pass through as worded. The full text is added only in verbose mode.
 */
#include "server_error.h"

#include <cstdlib>

namespace {

// What marks a reply that carries the appliance's error.
constexpr const char *storage_error_mark = "Response->";

struct Cause {
    const char *error_code;  // the appliance's error code
    const char *words;
};

// Matched by exact code, in order. Several codes may share the same words.
constexpr Cause causes[] = {
    {"NoSuchBucket", "no such bucket"},
    {"NoSuchKey", "no such file"},
    {"AccessDenied", "access denied"},
    {"InvalidAccessKeyId", "access denied (the storage does not know the user's key)"},
    {"SignatureDoesNotMatch", "access denied (the storage refused the user's key)"},
    {"BucketAlreadyExists", "it exists already"},
    {"BucketAlreadyOwnedByYou", "it exists already"},
    {"BucketNotEmpty", "the bucket is not empty"},
    {"InvalidBucketName", "the storage refuses this bucket name"},
    {"KeyTooLong", "the name is too long for the storage"},
    {"SlowDown", "the storage is busy; try again later"},
    {"ServiceUnavailable", "the storage is unavailable; try again later"},
};

// The value after "Response->NAME: " up to the next blank; empty when absent.
std::string server_error_field(const std::string &text, const std::string &name) {
    // For the name "Error Code" the key is "Response->Error Code: ", so in "Response->Error Code:
    // NoSuchKey Response->..." the value is "NoSuchKey". A value at the very end runs to the end
    // of the text.
    const std::string key = std::string(storage_error_mark) + name + ": ";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = text.find(' ', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string server_error_words(const Reply &reply, const std::string &text) {
    const std::string code = server_error_field(text, "Error Code");
    for (const Cause &cause : causes) {
        if (code == cause.error_code) return cause.words;
    }
    // Reached only when the error code matched no table entry. An absent or non-numeric HTTP code
    // gives 0, which fails the 403 and 404 tests and is below 500.
    const long http = std::strtol(server_error_field(text, "HTTP Code").c_str(), nullptr, 10);
    if (http == 403) return "access denied";
    if (http == 404) return "not found";
    // An HTTP 5xx, or any FTP 4xx reply, reads as temporary. For example FTP 451 with HTTP 400
    // gives "try again later", while FTP 550 with HTTP 400 gives "the storage refused it".
    if (http >= 500 || server_error_transient(reply)) return "the storage is unavailable; try again later";
    return "the storage refused it";
}

}  // namespace

bool server_error_transient(const Reply &reply) {
    // Follows the FTP reply-code classes, where 4xx marks a transient negative completion.
    return reply.code >= 400 && reply.code < 500;
}

std::string server_error_describe(const Reply &reply, bool verbose) {
    const std::string text = reply.text();
    if (text.find(storage_error_mark) == std::string::npos) return text;
    // For example a 550 reply with NoSuchBucket, not verbose, gives "no such bucket (550; -v shows
    // the server's details)".
    std::string described = server_error_words(reply, text) + " (" + std::to_string(reply.code);
    return described + (verbose ? "; the server said: " + text + ")" : "; -v shows the server's details)");
}
