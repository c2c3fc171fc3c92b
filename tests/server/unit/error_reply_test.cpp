// Reply codes for the storage's failures: permanent ones as 5xx so that clients
// stop, transient ones as 451 (421 at login) so that they try again. The
// plug-in says what a failure means; the server knows none of its words.
#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "error_reply.h"

namespace tarvex::server {
namespace {

Failure failure_of(int failure_class) {
    Failure failure;
    failure.lines = {"The storage's own words"};
    failure.message = failure.lines.front();
    failure.failure_class = failure_class;
    return failure;
}

TEST(ErrorReply, CodesFollowThePluginsClassThenTheContext) {
    struct {
        int failure_class;
        ErrorContext context;
        int code;
    } const cases[] = {
        {TARVEX_DSI_FAILURE_PERMANENT, ErrorContext::Transfer, 550},
        {TARVEX_DSI_FAILURE_PERMANENT, ErrorContext::Listing, 550},
        {TARVEX_DSI_FAILURE_NAME, ErrorContext::Transfer, 553},
        {TARVEX_DSI_FAILURE_TRANSIENT, ErrorContext::FileCommand, 451},
        {TARVEX_DSI_FAILURE_SUPERSEDED, ErrorContext::Transfer, 451},
        {TARVEX_DSI_FAILURE_UNSUPPORTED, ErrorContext::Transfer, 504},
        // At login: a busy storage is no wrong password.
        {TARVEX_DSI_FAILURE_TRANSIENT, ErrorContext::SessionStart, 421},
        {TARVEX_DSI_FAILURE_PERMANENT, ErrorContext::SessionStart, 530},
        {TARVEX_DSI_FAILURE_UNKNOWN, ErrorContext::SessionStart, 530},
        // No class (a plug-in without a policy, or a failure it does not know): by the operation.
        {TARVEX_DSI_FAILURE_UNKNOWN, ErrorContext::FileCommand, 550},
        {TARVEX_DSI_FAILURE_UNKNOWN, ErrorContext::Transfer, 451},
        {TARVEX_DSI_FAILURE_UNKNOWN, ErrorContext::Listing, 451},
        {77, ErrorContext::Transfer, 451},  // a class from a newer plug-in
    };
    for (const auto &c : cases) {
        EXPECT_EQ(error_reply_code(failure_of(c.failure_class), c.context), c.code)
            << c.failure_class << " in context " << static_cast<int>(c.context);
    }
}

TEST(ErrorReply, AnFtpCodeOrSystemErrorTheFailureCarriesWins) {
    Failure coded = failure_of(TARVEX_DSI_FAILURE_TRANSIENT);
    coded.ftp_code = 552;
    EXPECT_EQ(error_reply_code(coded, ErrorContext::Transfer), 552);
    EXPECT_EQ(error_reply_code(coded, ErrorContext::SessionStart), 552);
    Failure full = failure_of(TARVEX_DSI_FAILURE_TRANSIENT);
    full.system_errno = ENOSPC;
    EXPECT_EQ(error_reply_code(full, ErrorContext::Transfer), 452);
    Failure missing = failure_of(TARVEX_DSI_FAILURE_UNKNOWN);
    missing.system_errno = ENOENT;
    EXPECT_EQ(error_reply_code(missing, ErrorContext::Transfer), 550);
}

}  // namespace
}  // namespace tarvex::server
