// GS3 failures become one generic error whose message carries every detail, and
// the plug-in tells the server what its failures mean.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "error.h"
#include "results.h"
#include "test_host.h"

using tarvex::test::Outcome;

namespace
{

// kFormat holds the same eight fields in the same order as the message error_translate builds, and
// each field is followed by one blank, so the expected text always ends in a space; %lu takes the
// unsigned long resource id.
const char *const kFormat =
    "A GS3 error has occurred. Code: %s (%d) Message: %s Response->Error Code: %s Response->HTTP Code: %d "
    "Response->Message: %s Response->Resource: %s Response->ResourceID: %lu ";

// Fills kFormat with the given values, so each case states only what differs; callers pass "Empty"
// for a text that is absent and 0 for a missing status or id.
std::string expected(const char *name, int code, const char *message, const char *error_code, int http,
                     const char *response_message, const char *resource, unsigned long resource_id)
{
    // The test strings are short enough for 1024 bytes. snprintf would cut a longer text instead
    // of writing past the buffer, and the cut text would then fail the comparison.
    char buffer[1024];
    snprintf(buffer, sizeof(buffer), kFormat, name, code, message, error_code, http, response_message, resource,
             resource_id);
    return buffer;
}

// Wraps a C string as a gs3_str that points at the caller's text, and the const_cast only meets
// the field's type. A null input gives a null value with length 0.
gs3_str text(const char *value)
{
    return gs3_str{const_cast<char *>(value), value ? strlen(value) : 0};
}

}  // namespace

TEST(ErrorTranslate, NullIsSuccessAndBuildsNothing)
{
    // The count of outstanding error results must be the same after the call, so a null error
    // gives success and allocates no error object.
    size_t before = tarvex_error_outstanding_results();
    EXPECT_EQ(error_translate(nullptr), TARVEX_SUCCESS);
    EXPECT_EQ(tarvex_error_outstanding_results(), before);
}

TEST(ErrorTranslate, CodeNamesAndMissingTexts)
{
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {0, "GS3_ERROR_INVALID_XML"},
        {1, "GS3_ERROR_CURL_HANDLE"},
        {2, "GS3_ERROR_REQUEST_FAILED"},
        {3, "GS3_ERROR_MISSING_ARGS"},
        {4, "GS3_ERROR_BAD_STATUS_CODE"},
        {5, "GS3_ERROR_TOO_MANY_REDIRECTS"},
        {6, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const Case &c : cases) {
        // A library may hand over any int as the code, also one the enumeration does not name.
        gs3_error error{};
        // Copying the int's bytes lets any number, also 6 or -1 outside the named codes, reach the
        // code field. Such codes get the name "UNKNOWN", while the number is still printed as
        // given.
        memcpy(&error.code, &c.code, sizeof(int));
        Outcome outcome = Outcome::take(error_translate(&error));
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.type, TARVEX_GFS_ERROR_GENERIC);
        EXPECT_EQ(outcome.source_file, "error");
        // With neither a message nor a response, every text prints "Empty" and the status and
        // resource id print 0. For example, code 2 yields "Code: GS3_ERROR_REQUEST_FAILED (2)
        // Message: Empty ...".
        EXPECT_EQ(outcome.message, expected(c.name, c.code, "Empty", "Empty", 0, "Empty", "Empty", 0)) << c.code;
        EXPECT_EQ(outcome.friendly, outcome.message) << c.code;  // the server shows the message as it is
    }
}

TEST(ErrorTranslate, FullResponseInOrderWithTrailingBlank)
{
    gs3_str message = text("Not Found");
    gs3_str code = text("NoSuchKey");
    gs3_str response_message = text("The specified key does not exist.");
    gs3_str resource = text("/bucket/key");
    // The response fields in initializer order are the error code, HTTP status, message, resource
    // and resource id. The message prints them as Error Code, HTTP Code, Message, Resource and
    // ResourceID.
    gs3_error_response response{&code, 404, &response_message, &resource, 42};
    gs3_error error{GS3_ERROR_BAD_STATUS_CODE, &message, &response};

    Outcome outcome = Outcome::take(error_translate(&error));
    // Spelled out as a reader of the server's log sees it, trailing blank included.
    EXPECT_EQ(outcome.message,
              "A GS3 error has occurred. Code: GS3_ERROR_BAD_STATUS_CODE (4) Message: Not Found "
              "Response->Error Code: NoSuchKey Response->HTTP Code: 404 "
              "Response->Message: The specified key does not exist. "
              "Response->Resource: /bucket/key Response->ResourceID: 42 ");
}

TEST(ErrorTranslate, StringWithNullValueReadsEmpty)
{
    // Both a gs3_str with a null value and a null message pointer in the response must print
    // "Empty". The 500 status next to them must still print.
    gs3_str null_value{nullptr, 0};
    gs3_error_response response{&null_value, 500, nullptr, &null_value, 0};
    gs3_error error{GS3_ERROR_REQUEST_FAILED, &null_value, &response};
    Outcome outcome = Outcome::take(error_translate(&error));
    EXPECT_EQ(outcome.message, expected("GS3_ERROR_REQUEST_FAILED", 2, "Empty", "Empty", 500, "Empty", "Empty", 0));
}

namespace
{

/* The class of the failure error_translate makes of a GS3 error. */
int classify_gs3(int Code, const char *ApplianceCode, int Http, const char *Message)
{
    gs3_str code = text(ApplianceCode);
    gs3_str message = text(Message);
    gs3_error_response response{&code, Http, &message, nullptr, 0};
    gs3_error error{};
    memcpy(&error.code, &Code, sizeof(int));
    // A null appliance code leaves the error without any response, so only the GS3 code is there
    // to classify. The response's resource is always null and its id 0.
    error.error = ApplianceCode ? &response : nullptr;
    tarvex_result_t result = error_translate(&error);
    // The class is read from the error before the error is destroyed, which keeps each case free
    // of leaks.
    int found = error_classify(tarvex_error_peek(result));
    tarvex_error_destroy(tarvex_error_get(result));
    return found;
}

// Uses the same read-then-destroy order for results built by the results_* helpers, so the
// plug-in's own texts and wrapped errors can be classified without any GS3 error.
int classify_result(tarvex_result_t Result)
{
    int found = error_classify(tarvex_error_peek(Result));
    tarvex_error_destroy(tarvex_error_get(Result));
    return found;
}

}  // namespace

TEST(ErrorClassify, TheAppliancesAnswersByMeaning)
{
    // "InvalidArgument" and "NoSuchJob" each appear twice with different messages and classes, so
    // the message text can decide. A code word not in the table falls back on the status, where
    // 502 and 500 are transient and 400 is unknown.
    struct Case {
        int code;
        const char *appliance_code;
        int http;
        const char *message;
        tarvex_dsi_failure_class_t expected;
    } cases[] = {
        {4, "NoSuchKey", 404, "The specified key does not exist.", TARVEX_DSI_FAILURE_PERMANENT},
        {4, "NoSuchBucket", 404, "The specified bucket does not exist", TARVEX_DSI_FAILURE_PERMANENT},
        {4, "AccessDenied", 403, "Access Denied", TARVEX_DSI_FAILURE_PERMANENT},
        {4, "InvalidAccessKeyId", 403, "Unknown key", TARVEX_DSI_FAILURE_PERMANENT},
        {4, "BucketAlreadyExists", 409, "Taken", TARVEX_DSI_FAILURE_PERMANENT},
        {4, "BucketNotEmpty", 409, "Not empty", TARVEX_DSI_FAILURE_PERMANENT},
        {4, "InvalidBucketName", 400, "Bad name", TARVEX_DSI_FAILURE_NAME},
        {4, "KeyTooLongError", 400, "Your key is too long", TARVEX_DSI_FAILURE_NAME},
        {4, "InvalidArgument", 400, "The object key is not valid", TARVEX_DSI_FAILURE_NAME},
        {4, "InvalidArgument", 400, "Unknown job type", TARVEX_DSI_FAILURE_UNKNOWN},
        {4, "NoSuchJob", 404, "The job was canceled", TARVEX_DSI_FAILURE_SUPERSEDED},
        {4, "NoSuchJob", 404, "No such job", TARVEX_DSI_FAILURE_UNKNOWN},
        // Busy, or this address's connection limit: the login may work a moment later.
        {4, "ServiceUnavailable", 503, "The appliance is busy; try again", TARVEX_DSI_FAILURE_TRANSIENT},
        {4, "SlowDown", 503, "Too many connections from this address", TARVEX_DSI_FAILURE_TRANSIENT},
        {4, "RequestTimeout", 400, "Too slow", TARVEX_DSI_FAILURE_TRANSIENT},
        {4, "SomethingNew", 502, "Bad gateway", TARVEX_DSI_FAILURE_TRANSIENT},
        {4, "SomethingNew", 500, "Internal", TARVEX_DSI_FAILURE_TRANSIENT},
        {4, "SomethingNew", 400, "Odd", TARVEX_DSI_FAILURE_UNKNOWN},
        // No answer at all: refused, broken off or timed out.
        {2, nullptr, 0, nullptr, TARVEX_DSI_FAILURE_TRANSIENT},
        {1, nullptr, 0, nullptr, TARVEX_DSI_FAILURE_TRANSIENT},
        {0, nullptr, 0, nullptr, TARVEX_DSI_FAILURE_UNKNOWN},
        // A code word that only starts like a known one is not that one.
        {4, "NoSuchKeyword", 404, "x", TARVEX_DSI_FAILURE_UNKNOWN},
    };
    // Each code word, status and message goes through error_translate and then error_classify, as
    // a real failure would.
    for (const Case &c : cases)
        EXPECT_EQ(classify_gs3(c.code, c.appliance_code, c.http, c.message), c.expected)
            << c.appliance_code << " " << c.http;
}

TEST(ErrorClassify, ThePluginsOwnTextsAndWrappedCauses)
{
    struct Case {
        const char *message;
        tarvex_dsi_failure_class_t expected;
    } cases[] = {
        {"Can not store objects outside of a bucket", TARVEX_DSI_FAILURE_PERMANENT},
        {"No such file or directory", TARVEX_DSI_FAILURE_PERMANENT},
        {"Non-zero offsets are not supported", TARVEX_DSI_FAILURE_UNSUPPORTED},
        {"Partial checksums not supported", TARVEX_DSI_FAILURE_UNSUPPORTED},
        {"Chunk not ready before timeout.", TARVEX_DSI_FAILURE_TRANSIENT},
        {"Not able to allocate space before timeout.", TARVEX_DSI_FAILURE_TRANSIENT},
        {"Premature end of data transfer", TARVEX_DSI_FAILURE_UNKNOWN},
        {"AccessID not found", TARVEX_DSI_FAILURE_UNKNOWN},
    };
    for (const Case &c : cases) {
        // A bare generic error is classified by its exact text alone, with no GS3 code behind it.
        EXPECT_EQ(classify_result(results_generic_error("test", "test", 1, c.message)), c.expected) << c.message;
        // A wrapper's own text means nothing here: its cause decides.
        EXPECT_EQ(classify_result(results_wrapped_error(
                      "test", "test", 1, results_generic_error("test", "test", 1, c.message), "Doing something")),
                  c.expected)
            << c.message;
    }
    // An ENOENT system error is classed unknown. The permanent class of "No such file or
    // directory" therefore comes from the generic error's text and not from this errno.
    EXPECT_EQ(classify_result(results_system_error(ENOENT, "open")), TARVEX_DSI_FAILURE_UNKNOWN);
}
