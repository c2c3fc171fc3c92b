// Bucket listings behave like S3 ListObjects (version 1).
#include <cstdio>

#include "fixture.h"

using namespace gs3test;

// Has no SetUp of its own, because its one test builds a separate bucket of 1001 keys instead of
// the shared key set.
class ListingLimits : public TransportTest {};

namespace {

// Listed in byte order, so the unfiltered case expects this vector unchanged: uppercase "A" comes
// before lowercase, '/' sorts below '1' and 'b' so "a/" and "a/c/e" come before "a1" and "ab", and
// the escaped key sorts after "z".
const std::vector<std::string> kKeys = {
    "A",
    "a",
    "a/",
    "a/b",
    "a/c/d",
    "a/c/e",
    "a1",
    "ab",
    "b/x",
    "photos/2024/feb.jpg",
    "photos/2024/jan.jpg",
    "photos/2025/x.jpg",
    "z",
    "\xc3\xa9t\xc3\xa9",
};

// One row of the table: a query, plus the keys, common prefixes, truncation flag and next marker
// the listing must return.
struct ListCase {
    const char *title;
    // Given positionally as prefix, delimiter, marker and max_keys, where a max_keys of 0 leaves
    // the limit to its default.
    ListArgs args;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    bool truncated;
    std::optional<std::string> next_marker;
};

class Listing : public TransportTest {
protected:
    void SetUp() override {
        // Each test gets its own Lab, so bucket "b" starts out absent and empty.
        ASSERT_TRUE(put_bucket(alice, "b").ok);
        // Stored out of order: the listing sorts them.
        for (auto it = kKeys.rbegin(); it != kKeys.rend(); ++it)
            ASSERT_TRUE(put_object(alice, "b", *it, "x").ok) << *it;
    }
    // Declared before alice so that alice is built from an already constructed lab.
    Lab lab;
    Client alice = lab.alice();
};

}  // namespace

TEST_P(Listing, FollowsS3ListObjects) {
    const std::string e = "\xc3\xa9t\xc3\xa9";
    // Paging cases, traced with delimiter "/": entries run A, a, a/, a1, ab, b/, photos/, z, then
    // the escaped key. With max_keys 3 the page holds A, a and a/, so the next marker is the
    // prefix "a/". Marker "a/" skips every key under it, giving a1, ab, b/. Marker "b/" leaves
    // photos/, z and the escaped key, exactly three entries, so the page is not truncated. Marker
    // "b" sorts before "photos/", so it filters nothing there.
    const std::vector<ListCase> cases = {
        {"everything in byte order", {}, kKeys, {}, false, std::nullopt},
        {"delimiter rolls keys up",
         {std::nullopt, "/", std::nullopt, 0},
         {"A", "a", "a1", "ab", "z", e},
         {"a/", "b/", "photos/"},
         false,
         std::nullopt},
        {"prefix without delimiter",
         {"a", std::nullopt, std::nullopt, 0},
         {"a", "a/", "a/b", "a/c/d", "a/c/e", "a1", "ab"},
         {},
         false,
         std::nullopt},
        {"folder listing keeps the folder's own key",
         {"a/", "/", std::nullopt, 0},
         {"a/", "a/b"},
         {"a/c/"},
         false,
         std::nullopt},
        {"nested prefixes",
         {"photos/", "/", std::nullopt, 0},
         {},
         {"photos/2024/", "photos/2025/"},
         false,
         std::nullopt},
        {"marker skips up to and including itself",
         {std::nullopt, std::nullopt, "a1", 0},
         {"ab", "b/x", "photos/2024/feb.jpg", "photos/2024/jan.jpg", "photos/2025/x.jpg", "z", e},
         {},
         false,
         std::nullopt},
        {"marker on a common prefix skips its keys",
         {std::nullopt, "/", "a/", 0},
         {"a1", "ab", "z", e},
         {"b/", "photos/"},
         false,
         std::nullopt},
        {"truncated without delimiter names the last key",
         {std::nullopt, std::nullopt, std::nullopt, 2},
         {"A", "a"},
         {},
         true,
         "a"},
        {"max-keys counts prefixes too", {std::nullopt, "/", std::nullopt, 3}, {"A", "a"}, {"a/"}, true, "a/"},
        {"next page from a prefix marker", {std::nullopt, "/", "a/", 3}, {"a1", "ab"}, {"b/"}, true, "b/"},
        {"a page that ends exactly at the end is not truncated",
         {std::nullopt, "/", "b/", 3},
         {"z", e},
         {"photos/"},
         false,
         std::nullopt},
        {"prefix and marker together",
         {"photos/", std::nullopt, "photos/2024/jan.jpg", 0},
         {"photos/2025/x.jpg"},
         {},
         false,
         std::nullopt},
        {"marker before the prefix", {"photos/", "/", "b", 1}, {}, {"photos/2024/"}, true, "photos/2024/"},
        {"nothing matches", {"nothing", "/", std::nullopt, 0}, {}, {}, false, std::nullopt},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.title);
        ErrorResult reply;
        ListingPtr page = list(alice, "b", c.args, &reply);
        // A failed request stops the whole test, because the checks below dereference the page.
        ASSERT_TRUE(reply.ok) << reply;
        EXPECT_EQ(keys_of(page.get()), c.keys);
        EXPECT_EQ(prefixes_of(page.get()), c.prefixes);
        EXPECT_EQ(page->truncated == GS3_TRUE, c.truncated);
        // An absent next marker maps to nullopt, so that "missing" and "empty" stay distinct.
        EXPECT_EQ(page->next_marker ? std::optional<std::string>(text(page->next_marker)) : std::nullopt,
                  c.next_marker);
    }
}

TEST_P(Listing, EchoesTheQueryAndDescribesObjects) {
    // The marker equals the prefix, so "a/" itself is skipped and "a/c/d" and "a/c/e" roll up into
    // a prefix, leaving "a/b" as the only key.
    ListingPtr page = list(alice, "b", {"a/", "/", "a/", 5});
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(text(page->name), "b");
    EXPECT_EQ(text(page->prefix), "a/");
    EXPECT_EQ(text(page->delimiter), "/");
    EXPECT_EQ(text(page->marker), "a/");
    EXPECT_EQ(page->max_keys, 5);
    EXPECT_FALSE(text(page->creation_date).empty());
    ASSERT_EQ(keys_of(page.get()), std::vector<std::string>{"a/b"});
    const gs3_contents_response *object = page->objects[0];
    EXPECT_EQ(object->size, 1u);
    EXPECT_EQ(text(object->e_tag), "9dd4e461268c8034f5c8564e155c67a6");  // MD5 of "x"
    // Twenty-four characters is the length of a millisecond UTC timestamp such as
    // "2026-12-12T15:24:06.000Z".
    EXPECT_EQ(text(object->last_modified).size(), 24u);
    ASSERT_NE(object->owner, nullptr);
    EXPECT_EQ(text(object->owner->display_name), "alice");
    EXPECT_EQ(page->num_versioned_objects, 0u);

    // Without query arguments, prefix and delimiter come back null rather than empty.
    ListingPtr bare = list(alice, "b");
    EXPECT_EQ(bare->prefix, nullptr);
    EXPECT_EQ(bare->delimiter, nullptr);
    EXPECT_TRUE(bare->marker == nullptr || text(bare->marker).empty());  // S3 over HTTP: always there
    EXPECT_EQ(bare->next_marker, nullptr);
}

TEST_P(ListingLimits, MaxKeysDefaultsToAndStopsAt1000) {
    Lab lab;
    Client alice = lab.alice();
    ASSERT_TRUE(put_bucket(alice, "many").ok);
    char key[16];
    // 1001 keys leave exactly one key beyond the 1000-key cap.
    for (int i = 0; i < 1001; ++i) {
        // Zero padding makes byte order match numeric order, and key has room for "k1000" plus its
        // terminator.
        std::snprintf(key, sizeof key, "k%04d", i);
        ASSERT_TRUE(put_object(alice, "many", key, "").ok);
    }
    // A default (0), an exact (1000) and an oversized (5000) max_keys all clamp to 1000.
    for (uint32_t max_keys : {0u, 1000u, 5000u}) {
        SCOPED_TRACE(max_keys);
        ListingPtr page = list(alice, "many", {std::nullopt, std::nullopt, std::nullopt, max_keys});
        ASSERT_EQ(page->num_objects, 1000u);
        EXPECT_EQ(page->max_keys, 1000);
        EXPECT_EQ(page->truncated, GS3_TRUE);
        EXPECT_EQ(text(page->next_marker), "k0999");
    }
    // The page after "k0999" holds the single remaining key and ends the listing.
    ListingPtr rest = list(alice, "many", {std::nullopt, std::nullopt, "k0999", 0});
    EXPECT_EQ(keys_of(rest.get()), std::vector<std::string>{"k1000"});
    EXPECT_EQ(rest->truncated, GS3_FALSE);
}

// Runs every TEST_P of each fixture once per transport.
OVER_BOTH_TRANSPORTS(Listing);
OVER_BOTH_TRANSPORTS(ListingLimits);
