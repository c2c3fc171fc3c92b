// Debug handle initialisation from the environment.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

#include "tarvex_common.h"

namespace {

constexpr const char *kVariable = "HOST_TEST_DEBUG";
// Space-separated level names, case-insensitive by the cases below. A name's bit is its position:
// TRACE is 1, INFO is 2 and GS3 is 4. So "TRACE|gs3" gives 1|4 = 5 and " info | 8 " gives 2|8 =
// 10.
constexpr const char *kNames = "TRACE INFO GS3";

// Each test reads the variable through tarvex_debug_init into one handle. TearDown destroys the
// handle and unsets the variable, so a file or setting cannot leak into the next test even when an
// assertion stops a test early.
class DebugInit : public ::testing::Test {
protected:
    void TearDown() override {
        tarvex_debug_destroy(&handle_);
        unsetenv(kVariable);
    }

    int init(const std::optional<std::string> &value) {
        if (value) {
            setenv(kVariable, value->c_str(), 1);
        } else {
            unsetenv(kVariable);
        }
        // Every field starts non-zero, so each check below proves that init wrote that field. This
        // matters most on failure, where every field must come back zeroed.
        handle_ = {7, 7, nullptr, 7, 7};
        return tarvex_debug_init(kVariable, kNames, &handle_);
    }

    tarvex_debug_handle_t handle_{};
};

TEST_F(DebugInit, ValuesFillTheHandle) {
    struct Case {
        std::optional<std::string> value;
        unsigned levels;
        unsigned timestamp_levels;
        int thread_ids;
    };
    // The value has comma-separated parts: levels, file, thread ids, then timestamp levels. Levels
    // may be decimal, 0x/0X hex, a name, ALL (every bit) or '|'-joined terms. Thread ids take
    // "threads" in any case, or 1 or 0. A zero level switches everything off, so "0,,threads,ALL"
    // leaves the thread and timestamp fields at 0 too.
    const Case cases[] = {
        {std::nullopt, 0, 0, 0},
        {"", 0, 0, 0},
        {"0", 0, 0, 0},
        {"0,,threads,ALL", 0, 0, 0},
        {"1", 1, 0, 0},
        {"0x6", 6, 0, 0},
        {"0XF", 15, 0, 0},
        {"TRACE|gs3", 5, 0, 0},
        {" info | 8 ", 10, 0, 0},
        {"ALL", UINT_MAX, 0, 0},
        {"5,", 5, 0, 0},
        {"5,,threads", 5, 0, 1},
        {"5,,Threads", 5, 0, 1},
        {"5,,1", 5, 0, 1},
        {"5,,0,TRACE", 5, 1, 0},
        {"5,,,INFO|GS3", 5, 6, 0},
        {"3,,1,ALL", 3, UINT_MAX, 1},
        {"1,,,8", 1, 8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(init(c.value), 0);
        EXPECT_EQ(handle_.levels, c.levels);
        EXPECT_EQ(handle_.timestamp_levels, c.timestamp_levels);
        EXPECT_EQ(handle_.thread_ids, c.thread_ids);
        // An empty or absent file part means standard error, but only when some level is on. With
        // no levels the handle has no file.
        EXPECT_EQ(handle_.file, c.levels ? stderr : nullptr);
        EXPECT_EQ(handle_.using_file, 0);
        // The same handle is initialised again on the next pass, so it is released here rather
        // than only in TearDown.
        tarvex_debug_destroy(&handle_);
    }
}

TEST_F(DebugInit, BadValuesLeaveTheHandleZeroed) {
    // Each value is rejected for one reason: an unknown name, an empty or trailing '|' term, a
    // bare "0x", a sign, a number past the unsigned range, trailing characters, a bad thread word,
    // a bad timestamp name, a fifth part, or a name that is missing from kNames.
    for (const char *value : {"BOGUS", "TRACE||INFO", "TRACE|", "0x", "-1", "99999999999", "1x", "1,,maybe", "1,,,NOPE",
                              "1,,0,1,extra", "CACHE"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(init(std::string(value)), -1);
        EXPECT_EQ(handle_.levels, 0u);
        EXPECT_EQ(handle_.timestamp_levels, 0u);
        EXPECT_EQ(handle_.file, nullptr);
        EXPECT_EQ(handle_.thread_ids, 0);
        EXPECT_EQ(handle_.using_file, 0);
    }
}

TEST_F(DebugInit, FileIsOpenedForAppendingAndClosedByDestroy) {
    // The process id keeps concurrent runs of this test from sharing one file.
    std::string path = ::testing::TempDir() + "host_debug_" + std::to_string(getpid()) + ".log";
    {
        // The file already has content, so the check below can tell appending apart from
        // truncating.
        std::ofstream existing(path);
        existing << "earlier\n";
    }
    // Parts: TRACE levels, the file path, thread ids on, and TRACE as the timestamp levels, which
    // gives a timestamp_levels of 1.
    ASSERT_EQ(init("TRACE," + path + ",threads,TRACE"), 0);
    ASSERT_NE(handle_.file, nullptr);
    EXPECT_NE(handle_.file, stderr);
    EXPECT_EQ(handle_.using_file, 1);
    EXPECT_EQ(handle_.thread_ids, 1);
    EXPECT_EQ(handle_.timestamp_levels, 1u);
    fputs("line\n", handle_.file);
    // Line buffered: the line is in the file before the handle is closed.
    std::ostringstream before;
    before << std::ifstream(path).rdbuf();
    EXPECT_EQ(before.str(), "earlier\nline\n");
    // Destroy closes the opened file and zeroes the handle, which the two checks after it confirm.
    tarvex_debug_destroy(&handle_);
    EXPECT_EQ(handle_.file, nullptr);
    EXPECT_EQ(handle_.levels, 0u);
    remove(path.c_str());
}

TEST_F(DebugInit, UnopenableFileFallsBackToStandardError) {
    // A file that cannot be opened does not fail init. GS3 still sets level 4, and output goes to
    // standard error with using_file left at 0.
    ASSERT_EQ(init("GS3,/nonexistent-folder/debug.log"), 0);
    EXPECT_EQ(handle_.levels, 4u);
    EXPECT_EQ(handle_.file, stderr);
    EXPECT_EQ(handle_.using_file, 0);
}

}  // namespace
