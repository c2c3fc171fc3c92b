// Extended block mode framing: header bytes, the checks on what a sender
// announces, and the record of ranges received.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mode_e.h"

namespace tarvex::server {
namespace {

// The encoded header is the descriptor byte, then count and offset, each as eight big-endian
// bytes. The two flags together give descriptor 12 here, and decode must read the same bytes back
// to the same three fields.
TEST(ModeEHeaders, BigEndianCountThenOffset) {
    unsigned char bytes[kModeEHeaderSize];
    mode_e_encode({kModeEEndOfData | kModeEWillClose, 0x0102030405060708ULL, 0x1112131415161718ULL}, bytes);
    const unsigned char expected[kModeEHeaderSize] = {12,   1,    2,    3,    4,    5,    6,    7,   8,
                                                      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_EQ(std::string(bytes, bytes + kModeEHeaderSize), std::string(expected, expected + kModeEHeaderSize));
    ModeEHeader back = mode_e_decode(expected);
    EXPECT_EQ(back.descriptor, 12);
    EXPECT_EQ(back.count, 0x0102030405060708ULL);
    EXPECT_EQ(back.offset, 0x1112131415161718ULL);
    // An offset of all 0xff bytes decodes to UINT64_MAX, so decoding does no range check of its
    // own; limits are left to mode_e_check_header.
    const unsigned char top[kModeEHeaderSize] = {64,   0,    0,    0,    0,    0,    0,    0,   0,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(mode_e_decode(top).offset, UINT64_MAX);
}

// An empty refusal string means accepted. With a known size, count plus offset may reach it but
// not pass it: 100 at 900 ends at 1000 and passes, while 100 at 901 ends at 1001 and is refused.
// With no size, the end may reach INT64_MAX but not pass it: 1 at kMax-1 passes and 1 at kMax does
// not.
TEST(ModeEHeaders, RefusedAnnouncements) {
    const uint64_t kMax = INT64_MAX;
    struct {
        ModeEHeader header;
        std::optional<uint64_t> size;
        bool accepted;
    } const cases[] = {
        {{0, 100, 0}, std::nullopt, true},
        {{0, 100, 900}, 1000, true},
        {{0, 100, 901}, 1000, false},
        {{0, 0, 1000}, 1000, true},
        {{0, 1, kMax}, std::nullopt, false},
        {{0, kMax, 1}, std::nullopt, false},
        {{0, UINT64_MAX, 0}, std::nullopt, false},
        {{0, 1, kMax - 1}, std::nullopt, true},
        {{kModeEEndOfData, 10, 0}, 10, true},
        {{kModeEEndOfFile, 0, 4}, 10, true},
        {{kModeEEndOfFile, 0, 0}, 10, false},
        {{kModeEEndOfFile, 0, 65}, 10, false},
        {{kModeEEndOfFile, 5, 1}, 10, false},
        {{kModeERestartMarker, 5, 0}, 10, false},
        {{kModeESuspectedErrors, 5, 0}, 10, false},
        {{1, 5, 0}, 10, false},
        {{128, 5, 0}, 10, false},
    };
    for (const auto &c : cases) {
        // With 64 as the last argument, an end-of-file header must have count 0 and an offset from
        // 1 to 64 in these cases. Restart markers, suspected errors and descriptors 1 and 128 are
        // refused.
        std::string refusal = mode_e_check_header(c.header, c.size, 64);
        EXPECT_EQ(refusal.empty(), c.accepted)
            << int(c.header.descriptor) << " " << c.header.count << "@" << c.header.offset << ": " << refusal;
    }
}

// add takes an offset and a count and records the half-open range [offset, offset+count). Any
// overlap is refused and leaves the record unchanged, even one of a single byte, as with 50 plus
// 51 reaching 101. A range that only touches a neighbour is merged into it.
TEST(ModeERanges, OverlapsRefusedAndNeighboursMerged) {
    ModeERanges ranges;
    EXPECT_TRUE(ranges.add(100, 100));
    EXPECT_TRUE(ranges.add(300, 100));
    EXPECT_FALSE(ranges.add(150, 10));   // inside
    EXPECT_FALSE(ranges.add(50, 51));    // into the start
    EXPECT_FALSE(ranges.add(199, 2));    // over the end
    EXPECT_FALSE(ranges.add(0, 1000));   // over both
    EXPECT_FALSE(ranges.add(100, 100));  // the same again
    EXPECT_EQ(ranges.text(), "100-200,300-400");
    EXPECT_TRUE(ranges.add(200, 100));
    EXPECT_EQ(ranges.text(), "100-400");
    // whole is false while 0-100 is still missing. A zero-length add is accepted, and an empty
    // record covers the empty span from 0 to 0.
    EXPECT_FALSE(ranges.whole(0, 300));
    EXPECT_TRUE(ranges.add(0, 100));
    EXPECT_TRUE(ranges.add(400, 0));
    EXPECT_TRUE(ranges.whole(0, 400));
    EXPECT_EQ(ranges.bytes(), 400u);
    EXPECT_TRUE(ModeERanges().whole(0, 0));
}

}  // namespace
}  // namespace tarvex::server

namespace tarvex::server {
namespace {

// Keys match without regard to case, and the final semicolon may be left out. StripeLayout is
// passed over but is not enough alone, and parallelism keeps only the first of three required
// numbers. Any bad part refuses the whole string: Markers=3601 sinks a valid Parallelism, starts
// of 0 and 1025 are refused, and Markers from 0 to 3600 pass in these cases.
TEST(ModeEOptions, RetrParallelismAndMarkers) {
    struct {
        const char *text;
        std::optional<int> start;
        std::optional<int> markers;
        bool valid;
    } const cases[] = {
        {"Parallelism=4,1,8;", 4, std::nullopt, true},
        {"parallelism=2,2,2;", 2, std::nullopt, true},
        {"StripeLayout=Blocked;Parallelism=3,3,3;", 3, std::nullopt, true},
        {"Parallelism=5,5,5", 5, std::nullopt, true},
        {"Markers=5;", std::nullopt, 5, true},
        {"Parallelism=2,1,4;markers=0;", 2, 0, true},
        {"Markers=3600;StripeLayout=Blocked;", std::nullopt, 3600, true},
        {"StripeLayout=Blocked;", std::nullopt, std::nullopt, false},
        {"Parallelism=0,1,1;", std::nullopt, std::nullopt, false},
        {"Parallelism=4;", std::nullopt, std::nullopt, false},
        {"Parallelism=4,1;", std::nullopt, std::nullopt, false},
        {"Parallelism=-1,1,1;", std::nullopt, std::nullopt, false},
        {"Parallelism=99999,1,1;", std::nullopt, std::nullopt, false},
        {"Parallelism=1025,1,1;", std::nullopt, std::nullopt, false},
        {"Parallelism=4,1,8;Markers=3601;", std::nullopt, std::nullopt, false},
        {"Markers=;", std::nullopt, std::nullopt, false},
        {"Markers=-1;", std::nullopt, std::nullopt, false},
        {"", std::nullopt, std::nullopt, false},
    };
    for (const auto &c : cases) {
        std::optional<ModeERetrOptions> parsed = mode_e_parse_retr_options(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->parallelism, c.start) << c.text;
            EXPECT_EQ(parsed->marker_interval, c.markers) << c.text;
        }
    }
}

}  // namespace
}  // namespace tarvex::server
