/*
 * Turns GS3 library errors into server error results whose message carries every detail, and later
 * classifies server errors by reading those messages back. error_translate writes a fixed layout
 * of labelled fields, and error_classify_appliance searches for the same labels. The format string
 * and the label constants therefore have to change together. Classification walks the cause chain
 * and stops at the first message matched by the fixed table or the appliance rules.
 */
#include "error.h"

#include <stdlib.h>
#include <string.h>

// Codes outside this list give "UNKNOWN", and error_translate prints the number beside the name.
static const char *error_code_name(int Code)
{
    switch (Code) {
    case GS3_ERROR_INVALID_XML: return "GS3_ERROR_INVALID_XML";
    case GS3_ERROR_CURL_HANDLE: return "GS3_ERROR_CURL_HANDLE";
    case GS3_ERROR_REQUEST_FAILED: return "GS3_ERROR_REQUEST_FAILED";
    case GS3_ERROR_MISSING_ARGS: return "GS3_ERROR_MISSING_ARGS";
    case GS3_ERROR_BAD_STATUS_CODE: return "GS3_ERROR_BAD_STATUS_CODE";
    case GS3_ERROR_TOO_MANY_REDIRECTS: return "GS3_ERROR_TOO_MANY_REDIRECTS";
    default: return "UNKNOWN";
    }
}

// A null string or value gives "Empty". The classifier reads an appliance code of "Empty" as no
// answer from the appliance.
static const char *error_text(const gs3_str *String)
{
    return (String != nullptr && String->value != nullptr) ? String->value : "Empty";
}

tarvex_result_t error_translate(const gs3_error *Error)
{
    if (Error == nullptr)
        return TARVEX_SUCCESS;

    /* The code may hold any int, also one the enumeration does not name: read the
     * stored bits as an int rather than as the enumeration. */
    int code;
    memcpy(&code, &Error->code, sizeof(code));
    const gs3_error_response *response = Error->error;
    // Without a response, each text field reads "Empty" and the HTTP code 0. For example, a
    // refused connection yields "Response->Error Code: Empty Response->HTTP Code: 0", which is
    // classified transient when the code is GS3_ERROR_REQUEST_FAILED or GS3_ERROR_CURL_HANDLE.
    char *message = tarvex_common_create_string(
        "A GS3 error has occurred. Code: %s (%d) Message: %s Response->Error Code: %s "
        "Response->HTTP Code: %d Response->Message: %s Response->Resource: %s Response->ResourceID: %lu ",
        error_code_name(code), code, error_text(Error->message), error_text(response ? response->code : nullptr),
        response ? response->http_error_code : 0, error_text(response ? response->message : nullptr),
        error_text(response ? response->resource : nullptr), (unsigned long)(response ? response->resource_id : 0));

    // If the string could not be built, the short fallback still starts with the prefix the
    // classifier tests. It lacks the labels, though, so it classifies as unknown.
    tarvex_object_t *object =
        tarvex_error_construct_error(nullptr, nullptr, TARVEX_GFS_ERROR_GENERIC, "error", "error_translate", __LINE__,
                                     "%s", message ? message : "A GS3 error has occurred.");
    free(message);
    return tarvex_error_put(object);
}

/* ---- classification ------------------------------------------------------ */

/* The plug-in's own fixed messages, by what they mean to a client. */
static const struct {
    // Compared with strcmp, so only an exact, whole-message match counts.
    const char *Message;
    tarvex_dsi_failure_class_t Class;
} error_fixed_messages[] = {
    {"Can not store objects outside of a bucket", TARVEX_DSI_FAILURE_PERMANENT},
    {"Can only checksum objects within buckets", TARVEX_DSI_FAILURE_PERMANENT},
    {"No such object", TARVEX_DSI_FAILURE_PERMANENT},
    {"No such file or directory", TARVEX_DSI_FAILURE_PERMANENT},
    {"Non-zero offsets are not supported", TARVEX_DSI_FAILURE_UNSUPPORTED},
    {"Partial checksums not supported", TARVEX_DSI_FAILURE_UNSUPPORTED},
    {"Only MD5 checksums are supported", TARVEX_DSI_FAILURE_UNSUPPORTED},
    {"Not Supported", TARVEX_DSI_FAILURE_UNSUPPORTED},
    {"Chunk not ready before timeout.", TARVEX_DSI_FAILURE_TRANSIENT},
    {"Not able to allocate space before timeout.", TARVEX_DSI_FAILURE_TRANSIENT},
};

/* The appliance's error codes by meaning: what no retry changes, names it
 * refuses, and what it may do differently next time. */
static const struct {
    // Matched as a whole word right after the error-code label.
    const char *Code;
    tarvex_dsi_failure_class_t Class;
} error_appliance_codes[] = {
    {"NoSuchBucket", TARVEX_DSI_FAILURE_PERMANENT},          {"NoSuchKey", TARVEX_DSI_FAILURE_PERMANENT},
    {"AccessDenied", TARVEX_DSI_FAILURE_PERMANENT},          {"InvalidAccessKeyId", TARVEX_DSI_FAILURE_PERMANENT},
    {"SignatureDoesNotMatch", TARVEX_DSI_FAILURE_PERMANENT}, {"ObjectAlreadyExists", TARVEX_DSI_FAILURE_PERMANENT},
    {"BucketAlreadyExists", TARVEX_DSI_FAILURE_PERMANENT},   {"BucketNotEmpty", TARVEX_DSI_FAILURE_PERMANENT},
    {"InvalidBucketName", TARVEX_DSI_FAILURE_NAME},          {"KeyTooLongError", TARVEX_DSI_FAILURE_NAME},
    {"RequestTimeout", TARVEX_DSI_FAILURE_TRANSIENT},        {"SlowDown", TARVEX_DSI_FAILURE_TRANSIENT},
    {"ServiceUnavailable", TARVEX_DSI_FAILURE_TRANSIENT},    {"InternalError", TARVEX_DSI_FAILURE_TRANSIENT},
};

// Both labels include the leading and trailing blanks exactly as the format string in
// error_translate writes them.
static const char error_code_label[] = " Response->Error Code: ";
static const char error_http_label[] = " Response->HTTP Code: ";

/* Whether the word in Text at Word (ended by a blank or the end) is Expected. */
static bool error_word_is(const char *Word, const char *Expected)
{
    size_t length = strlen(Expected);
    // The character after the match must end the word. "NoSuchKeyX" does not match "NoSuchKey",
    // because 'X' follows the ninth character.
    return strncmp(Word, Expected, length) == 0 && (Word[length] == ' ' || Word[length] == '\0');
}

static tarvex_dsi_failure_class_t error_classify_appliance(const char *Message)
{
    const char *code = strstr(Message, error_code_label);
    const char *http = strstr(Message, error_http_label);
    // Both labels must be present, so the short fallback message from error_translate stays
    // unknown.
    if (code == nullptr || http == nullptr)
        return TARVEX_DSI_FAILURE_UNKNOWN;
    // sizeof counts the terminator, so subtracting 1 moves code to the first character of the
    // code's value.
    code += sizeof(error_code_label) - 1;
    for (const auto &known : error_appliance_codes)
        if (error_word_is(code, known.Code))
            return known.Class;
    /* A job that a newer upload of the same key canceled. */
    if (error_word_is(code, "NoSuchJob") && strstr(Message, "canceled") != nullptr)
        return TARVEX_DSI_FAILURE_SUPERSEDED;
    /* InvalidArgument is the appliance's answer to a refused key as well as to a malformed job. */
    if (error_word_is(code, "InvalidArgument") &&
        (strstr(Message, "The object key is") != nullptr || strstr(Message, "must not be empty") != nullptr))
        return TARVEX_DSI_FAILURE_NAME;
    // Named codes and the special cases are checked first, so a 500 carrying NoSuchBucket stays
    // permanent. atoi stops at the blank after the number, and a missing response reads 0, which
    // is not transient here.
    if (atoi(http + sizeof(error_http_label) - 1) >= 500)
        return TARVEX_DSI_FAILURE_TRANSIENT;
    /* No answer at all: the appliance was stopped, restarting or cut off. */
    if (error_word_is(code, "Empty") && (strstr(Message, "Code: GS3_ERROR_REQUEST_FAILED") != nullptr ||
                                         strstr(Message, "Code: GS3_ERROR_CURL_HANDLE") != nullptr))
        return TARVEX_DSI_FAILURE_TRANSIENT;
    return TARVEX_DSI_FAILURE_UNKNOWN;
}

static tarvex_dsi_failure_class_t error_classify_message(const char *Message)
{
    // A link without a message gives unknown, so error_classify moves on to its cause.
    if (Message == nullptr)
        return TARVEX_DSI_FAILURE_UNKNOWN;
    for (const auto &fixed : error_fixed_messages)
        if (strcmp(Message, fixed.Message) == 0)
            return fixed.Class;
    // 25 is the length of the prefix "A GS3 error has occurred.", so this is a prefix test.
    // Messages from error_translate go to the label parser.
    if (strncmp(Message, "A GS3 error has occurred.", 25) == 0)
        return error_classify_appliance(Message);
    return TARVEX_DSI_FAILURE_UNKNOWN;
}

int error_classify(const tarvex_object_t *Error)
{
    // Wrapped errors read "<Description> failed.", which matches nothing, so the walk reaches the
    // cause that error_translate or a fixed message produced.
    for (const tarvex_object_t *link = Error; link != nullptr; link = tarvex_error_get_cause(link)) {
        tarvex_dsi_failure_class_t found = error_classify_message(tarvex_error_get_message(link));
        if (found != TARVEX_DSI_FAILURE_UNKNOWN)
            return found;
    }
    return TARVEX_DSI_FAILURE_UNKNOWN;
}
