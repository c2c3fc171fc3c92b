// Reply codes for the storage's failures: permanent ones as 5xx so that clients
// stop, transient ones as 451 so that they try again.
#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "error_reply.h"

namespace tarvex::server {
namespace {

std::string appliance_failure(const std::string &name, const std::string &code, int http) {
    return "A GS3 error has occurred. Code: " + name + " Message: Empty Response->Error Code: " + code +
           " Response->HTTP Code: " + std::to_string(http) + " Response->Message: Empty ";
}

TEST(ErrorReply, CodesFollowWhatTheFailureMeans) {
    struct {
        std::string line;
        ErrorContext context;
        int code;
    } const cases[] = {
        {appliance_failure("GS3_ERROR_BAD_STATUS_CODE (4)", "NoSuchKey", 404), ErrorContext::FileCommand, 550},
        {appliance_failure("GS3_ERROR_BAD_STATUS_CODE (4)", "NoSuchBucket", 404), ErrorContext::Transfer, 550},
        {appliance_failure("GS3_ERROR_BAD_STATUS_CODE (4)", "AccessDenied", 403), ErrorContext::Listing, 550},
        {appliance_failure("GS3_ERROR_BAD_STATUS_CODE (4)", "KeyTooLongError", 400), ErrorContext::Transfer, 553},
        {appliance_failure("GS3_ERROR_BAD_STATUS_CODE (4)", "InternalError", 500), ErrorContext::FileCommand, 451},
        {appliance_failure("GS3_ERROR_BAD_STATUS_CODE (4)", "Odd", 503), ErrorContext::FileCommand, 451},
        // No answer at all: the appliance was stopped, restarting or cut off.
        {appliance_failure("GS3_ERROR_REQUEST_FAILED (2)", "Empty", 0), ErrorContext::FileCommand, 451},
        {appliance_failure("GS3_ERROR_REQUEST_FAILED (2)", "Empty", 0), ErrorContext::Transfer, 451},
        {"Chunk not ready before timeout.", ErrorContext::Transfer, 451},
        {"No such file or directory", ErrorContext::Transfer, 550},
        {"Something else", ErrorContext::FileCommand, 550},
        {"Something else", ErrorContext::Transfer, 451},
        {"Something else", ErrorContext::SessionStart, 530},
    };
    for (const auto &c : cases) {
        Failure failure;
        failure.lines = {c.line};
        failure.message = c.line;
        EXPECT_EQ(error_reply_code(failure, c.context), c.code) << c.line;
    }
}

TEST(ErrorReply, AnFtpCodeOrSystemErrorTheFailureCarriesWins) {
    Failure coded;
    coded.lines = {appliance_failure("GS3_ERROR_REQUEST_FAILED (2)", "Empty", 0)};
    coded.ftp_code = 552;
    EXPECT_EQ(error_reply_code(coded, ErrorContext::Transfer), 552);
    Failure full;
    full.lines = {"write failed"};
    full.system_errno = ENOSPC;
    EXPECT_EQ(error_reply_code(full, ErrorContext::Transfer), 452);
}

}  // namespace
}  // namespace tarvex::server
