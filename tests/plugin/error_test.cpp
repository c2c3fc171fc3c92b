// GS3 failures become one generic error whose message carries every detail.
#include <gtest/gtest.h>

#include <cstring>

#include "error.h"
#include "test_host.h"

using tarvex::test::Outcome;

namespace
{

const char *const kFormat =
    "A GS3 error has occurred. Code: %s (%d) Message: %s Response->Error Code: %s Response->HTTP Code: %d "
    "Response->Message: %s Response->Resource: %s Response->ResourceID: %lu ";

std::string expected(const char *name, int code, const char *message, const char *error_code, int http,
                     const char *response_message, const char *resource, unsigned long resource_id)
{
    char buffer[1024];
    snprintf(buffer, sizeof(buffer), kFormat, name, code, message, error_code, http, response_message, resource,
             resource_id);
    return buffer;
}

gs3_str text(const char *value)
{
    return gs3_str{const_cast<char *>(value), value ? strlen(value) : 0};
}

}  // namespace

TEST(ErrorTranslate, NullIsSuccessAndBuildsNothing)
{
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
        memcpy(&error.code, &c.code, sizeof(int));
        Outcome outcome = Outcome::take(error_translate(&error));
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.type, TARVEX_GFS_ERROR_GENERIC);
        EXPECT_EQ(outcome.source_file, "error");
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
    gs3_str null_value{nullptr, 0};
    gs3_error_response response{&null_value, 500, nullptr, &null_value, 0};
    gs3_error error{GS3_ERROR_REQUEST_FAILED, &null_value, &response};
    Outcome outcome = Outcome::take(error_translate(&error));
    EXPECT_EQ(outcome.message, expected("GS3_ERROR_REQUEST_FAILED", 2, "Empty", "Empty", 500, "Empty", "Empty", 0));
}
