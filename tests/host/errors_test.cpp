// Error objects, the result table and the friendly print.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tarvex_common.h"

namespace {

// Lets unique_ptr destroy errors taken from the result table, so they are freed even when an
// ASSERT returns from the test early.
struct ErrorDeleter {
    void operator()(tarvex_object_t *error) const {
        tarvex_error_destroy(error);
    }
};
using ErrorPtr = std::unique_ptr<tarvex_object_t, ErrorDeleter>;

// The friendly text belongs to the caller and is freed here after copying. A null return becomes
// "(null)" so that comparisons still work.
std::string friendly(tarvex_object_t *error) {
    char *text = tarvex_error_print_friendly(error);
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

// Builds a generic error with a fixed source place. Any cause given becomes the new error's cause.
tarvex_object_t *generic(const char *message, tarvex_object_t *cause = nullptr) {
    return tarvex_error_construct_error(nullptr, cause, TARVEX_GFS_ERROR_GENERIC, "stor", "stor_thread", 42, "%s",
                                        message);
}

TEST(ResultTable, PutGetAndPeekHandOutEachErrorOnce) {
    // The table is process-wide and other tests may leave entries behind, so every count here is
    // measured against this starting value.
    size_t before = tarvex_error_outstanding_results();
    tarvex_object_t *first = generic("first");
    tarvex_object_t *second = generic("second");
    tarvex_result_t a = tarvex_error_put(first);
    tarvex_result_t b = tarvex_error_put(second);
    EXPECT_NE(a, TARVEX_SUCCESS);
    EXPECT_NE(a, b);
    // A result is a table handle, not the error's address cast to an integer.
    EXPECT_NE(a, reinterpret_cast<tarvex_result_t>(first)) << "a result must not be the object's address";
    EXPECT_EQ(tarvex_error_outstanding_results(), before + 2);

    EXPECT_EQ(tarvex_error_peek(a), first);
    EXPECT_EQ(tarvex_error_peek(a), first) << "peeking must not take the error";
    // Get removes the entry and hands the error to the caller. Peek leaves the entry in place,
    // which is why the repeated peek above still finds it.
    ErrorPtr taken(tarvex_error_get(a));
    EXPECT_EQ(taken.get(), first);
    EXPECT_EQ(tarvex_error_get(a), nullptr) << "a handle is dead once taken";
    EXPECT_EQ(tarvex_error_peek(a), nullptr);
    EXPECT_EQ(tarvex_error_outstanding_results(), before + 1);

    ErrorPtr other(tarvex_error_get(b));
    EXPECT_EQ(other.get(), second);
    EXPECT_EQ(tarvex_error_outstanding_results(), before);
}

TEST(ResultTable, SuccessAndNullAreNotErrors) {
    // A null error is stored as success, and success or any handle that is not in the table yields
    // null.
    EXPECT_EQ(tarvex_error_put(nullptr), TARVEX_SUCCESS);
    EXPECT_EQ(tarvex_error_get(TARVEX_SUCCESS), nullptr);
    EXPECT_EQ(tarvex_error_peek(TARVEX_SUCCESS), nullptr);
    EXPECT_EQ(tarvex_error_get(987654321), nullptr);
}

TEST(ResultTable, ManyResultsInAndOutOfTheSameBuckets) {
    size_t before = tarvex_error_outstanding_results();
    std::vector<tarvex_result_t> handles;
    // A thousand entries force many handles into the same buckets. Each error carries its index as
    // its source line and message, so the checks below can tell which error came back.
    for (int i = 0; i < 1000; ++i) {
        handles.push_back(tarvex_error_put(
            tarvex_error_construct_error(nullptr, nullptr, TARVEX_GFS_ERROR_GENERIC, "t", "f", i, "error %d", i)));
    }
    // Take every other one first, so chains are unlinked in the middle too.
    for (size_t i = 0; i < handles.size(); i += 2) {
        ErrorPtr error(tarvex_error_get(handles[i]));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(tarvex_error_get_source_line(error.get()), static_cast<int>(i));
    }
    for (size_t i = 1; i < handles.size(); i += 2) {
        ErrorPtr error(tarvex_error_get(handles[i]));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(tarvex_error_get_message(error.get())), "error " + std::to_string(i));
    }
    EXPECT_EQ(tarvex_error_outstanding_results(), before);
}

TEST(Errors, ConstructedErrorKeepsWhereAndWhat) {
    // The descriptor has seven fields, and only the name is set here.
    tarvex_module_descriptor_t module = {"m", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ErrorPtr error(tarvex_error_construct_error(&module, nullptr, TARVEX_GFS_ERROR_WRAPPED, "commands", "commands_init",
                                                17, "%s failed.", "Adding the command"));
    EXPECT_EQ(tarvex_error_get_type(error.get()), TARVEX_GFS_ERROR_WRAPPED);
    EXPECT_STREQ(tarvex_error_get_message(error.get()), "Adding the command failed.");
    EXPECT_STREQ(tarvex_error_get_source_file(error.get()), "commands");
    EXPECT_STREQ(tarvex_error_get_source_func(error.get()), "commands_init");
    EXPECT_EQ(tarvex_error_get_source_line(error.get()), 17);
    EXPECT_EQ(tarvex_error_get_module(error.get()), &module);
    EXPECT_EQ(tarvex_error_get_cause(error.get()), nullptr);
    EXPECT_EQ(tarvex_error_get_system_errno(error.get()), 0);
    EXPECT_EQ(tarvex_error_get_ftp_response_code(error.get()), 0);
    EXPECT_EQ(tarvex_error_get_ftp_error_code(error.get()), nullptr);
}

TEST(Errors, SystemErrorAppendsTheErrnoText) {
    // The errno text is appended after ": " to the formatted message, so ENOMEM turns "System
    // error in malloc" into "System error in malloc: Cannot allocate memory".
    ErrorPtr error(tarvex_i_gfs_error_system(nullptr, ENOMEM, "System error%s%s", " in ", "malloc"));
    EXPECT_EQ(tarvex_error_get_type(error.get()), TARVEX_GFS_ERROR_SYSTEM_ERROR);
    EXPECT_STREQ(tarvex_error_get_message(error.get()), "System error in malloc: Cannot allocate memory");
    EXPECT_EQ(tarvex_error_get_system_errno(error.get()), ENOMEM);

    ErrorPtr context(tarvex_i_gfs_error_system(nullptr, EAGAIN, "Launching put object thread"));
    EXPECT_STREQ(tarvex_error_get_message(context.get()),
                 "Launching put object thread: Resource temporarily unavailable");
}

TEST(Errors, FtpResponseErrorCarriesCodesAndTakesItsCause) {
    // The generic error becomes the cause. Only the outer error is destroyed here, and the test
    // name holds that the outer error takes its cause with it.
    ErrorPtr error(tarvex_gfs_ftp_response_error_construct(nullptr, generic("disk gone"), 451, "LOCAL_ERROR",
                                                           "Cannot store %s", "a/b"));
    EXPECT_EQ(tarvex_error_get_type(error.get()), TARVEX_GFS_ERROR_FTP_RESPONSE);
    EXPECT_EQ(tarvex_error_get_ftp_response_code(error.get()), 451);
    EXPECT_STREQ(tarvex_error_get_ftp_error_code(error.get()), "LOCAL_ERROR");
    EXPECT_STREQ(tarvex_error_get_message(error.get()), "Cannot store a/b");
    ASSERT_NE(tarvex_error_get_cause(error.get()), nullptr);
    EXPECT_STREQ(tarvex_error_get_message(tarvex_error_get_cause(error.get())), "disk gone");
}

// A module text callback: it returns a newly made string that the friendly print uses in place of
// the default line for this module's errors.
char *module_text(tarvex_object_t *error) {
    return tarvex_common_create_string("[m] %s", tarvex_error_get_message(error));
}

// Returning null makes the friendly print fall back to the error's default line.
char *no_text(tarvex_object_t *) {
    return nullptr;
}

TEST(FriendlyPrint, ShowsTheWholeChainOutermostFirst) {
    EXPECT_EQ(friendly(nullptr), "No error");

    // The chain nests three errors. Outermost is a wrapped error, whose cause is an FTP response
    // error, whose own cause is a system error.
    ErrorPtr chain(tarvex_error_construct_error(
        nullptr,
        tarvex_gfs_ftp_response_error_construct(nullptr, tarvex_i_gfs_error_system(nullptr, ENOENT, "open"), 550,
                                                "NOT_FOUND", "No object"),
        TARVEX_GFS_ERROR_WRAPPED, "commands", "commands_init", 3, "%s failed.", "Stage"));
    // One line per error, outermost first. An FTP error prints as "code error-code: message" and a
    // system error as "message: errno text".
    EXPECT_EQ(friendly(chain.get()), "Stage failed.\n550 NOT_FOUND: No object\nopen: No such file or directory");

    ErrorPtr bare(tarvex_gfs_ftp_response_error_construct(nullptr, nullptr, 500, nullptr, "Oops"));
    // With no FTP error code, that part and its space are dropped, leaving "500: Oops".
    EXPECT_EQ(friendly(bare.get()), "500: Oops");
}

TEST(FriendlyPrint, ModuleTextReplacesTheDefaultLineWhenGiven) {
    // The seventh descriptor field is the text callback.
    tarvex_module_descriptor_t speaking = {"s", nullptr, nullptr, nullptr, nullptr, nullptr, module_text};
    tarvex_module_descriptor_t silent = {"q", nullptr, nullptr, nullptr, nullptr, nullptr, no_text};
    ErrorPtr chain(tarvex_error_construct_error(
        &speaking, tarvex_error_construct_error(&silent, nullptr, 6, "x", "y", 1, "%s", "inner"), 6, "x", "y", 1, "%s",
        "outer"));
    // The outer line comes from module_text. The inner module's callback returns null, so its
    // default message is used.
    EXPECT_EQ(friendly(chain.get()), "[m] outer\ninner");
}

}  // namespace
