// Lists, strings, the string hash and range lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tarvex_common.h"

namespace {

// Walks the list through first and rest until it is empty and reads each datum as an int, so the
// vector shows the cells in list order, head first.
std::vector<int> contents(tarvex_list_t *list) {
    std::vector<int> values;
    for (; !tarvex_list_empty(list); list = tarvex_list_rest(list)) {
        values.push_back(*static_cast<int *>(tarvex_list_first(list)));
    }
    return values;
}

// Predicate for tarvex_list_search_pred. It compares the pointed-to ints by value, so the search
// can match a cell whose datum is a different int object with the same value; nonzero means a
// match.
int equals(void *datum, void *arg) {
    return *static_cast<int *>(datum) == *static_cast<int *>(arg);
}

TEST(Lists, InsertAtHeadSearchAndRemoveAnywhere) {
    int values[] = {1, 2, 3, 4};
    tarvex_list_t *list = nullptr;
    // A null pointer serves as the empty list: it is empty, has size zero and has no first datum.
    EXPECT_TRUE(tarvex_list_empty(list));
    EXPECT_EQ(tarvex_list_size(list), 0);
    EXPECT_EQ(tarvex_list_first(list), nullptr);
    for (int &value : values) {
        ASSERT_EQ(tarvex_list_insert(&list, &value), 0);
    }
    // Each insert puts the new cell at the head, so inserting 1, 2, 3, 4 reads back as 4, 3, 2, 1.
    EXPECT_EQ(contents(list), (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(tarvex_list_size(list), 4);

    int wanted = 2;
    tarvex_list_t *cell = tarvex_list_search_pred(list, equals, &wanted);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(tarvex_list_first(cell), &values[1]);
    // tarvex_list_search is given the same address the datum was inserted with, and it finds the
    // same cell as the value search.
    EXPECT_EQ(tarvex_list_search(list, &values[1]), cell);
    // Removing a cell unlinks it and returns its datum.
    EXPECT_EQ(tarvex_list_remove(&list, cell), &values[1]);
    EXPECT_EQ(contents(list), (std::vector<int>{4, 3, 1}));

    // The list is passed by address, so removing the head cell can move the caller's head pointer
    // to the next cell.
    EXPECT_EQ(tarvex_list_remove(&list, list), &values[3]) << "removing the head moves the head";
    EXPECT_EQ(contents(list), (std::vector<int>{3, 1}));
    int missing = 9;
    EXPECT_EQ(tarvex_list_search_pred(list, equals, &missing), nullptr);
    EXPECT_EQ(tarvex_list_search(list, &missing), nullptr);
    // A null cell removes nothing and yields null.
    EXPECT_EQ(tarvex_list_remove(&list, nullptr), nullptr);
    // The data here are stack ints, so only the cells can be released.
    tarvex_list_free(list);
}

TEST(Lists, DestroyAllFreesTheData) {
    tarvex_list_t *list = nullptr;
    for (int i = 0; i < 3; ++i) {
        // Each datum is a heap block that the list holds until tarvex_list_destroy_all hands it to
        // free.
        ASSERT_EQ(tarvex_list_insert(&list, malloc(16)), 0);
    }
    // Leaks would show under AddressSanitizer.
    tarvex_list_destroy_all(list, free);
    // A null list is accepted and frees nothing.
    tarvex_list_destroy_all(nullptr, free);
}

TEST(Strings, CreateStringAndStrdup) {
    // Formats printf-style into a new heap string that the caller must free.
    char *text = tarvex_common_create_string("Tarvex Store %d/%s", -5, "x");
    EXPECT_STREQ(text, "Tarvex Store -5/x");
    free(text);
    // Duplicating null yields null rather than a string.
    EXPECT_EQ(tarvex_libc_strdup(nullptr), nullptr);
    char *copy = tarvex_libc_strdup("abc");
    EXPECT_STREQ(copy, "abc");
    free(copy);
}

TEST(Hash, IsFnv1aReducedIntoTheLimit) {
    struct Case {
        const char *text;
        int limit;
        int expected;
    };
    // Each expected value pins the function's output for that text and limit; with a limit of 1
    // the only possible result is 0.
    const Case cases[] = {
        {"", 2147483647, 18652614},         {"a", 2147483647, 1678518573},
        {"foobar", 2147483647, 1067252073}, {"dir/object.dat", 2147483647, 1328243402},
        {"dir/object.dat", 1000, 49},       {"anything", 1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tarvex_hashtable_string_hash(c.text, c.limit), c.expected) << c.text << " % " << c.limit;
    }
    // For any key the result must stay in the range [0, limit).
    for (int i = 0; i < 200; ++i) {
        std::string key = "object-" + std::to_string(i);
        int hash = tarvex_hashtable_string_hash(key.c_str(), 7);
        EXPECT_GE(hash, 0);
        EXPECT_LT(hash, 7);
    }
}

TEST(Threads, SelfIsThisThread) {
    EXPECT_TRUE(pthread_equal(tarvex_thread_self(), pthread_self()));
}

TEST(RangeLists, KeepRangesInOrderAndRefuseBadIndexes) {
    // The handle starts as a non-null junk value, so the test shows that init overwrites it.
    tarvex_range_list_t *list = reinterpret_cast<tarvex_range_list_t *>(1);
    ASSERT_EQ(tarvex_range_list_init(&list), TARVEX_SUCCESS);
    EXPECT_EQ(tarvex_range_list_size(list), 0);
    // The stored range keeps a length of -1 as given, and ranges come back in insertion order by
    // index.
    ASSERT_EQ(tarvex_range_list_insert(list, 0, -1), TARVEX_SUCCESS);
    ASSERT_EQ(tarvex_range_list_insert(list, 100, 5), TARVEX_SUCCESS);
    EXPECT_EQ(tarvex_range_list_size(list), 2);

    // Both outputs start at 7, so the test shows that tarvex_range_list_at writes both of them.
    tarvex_off_t offset = 7;
    tarvex_off_t length = 7;
    ASSERT_EQ(tarvex_range_list_at(list, 0, &offset, &length), TARVEX_SUCCESS);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(length, -1);
    ASSERT_EQ(tarvex_range_list_at(list, 1, &offset, &length), TARVEX_SUCCESS);
    EXPECT_EQ(offset, 100);
    EXPECT_EQ(length, 5);

    // -1 is below the first index and 2 equals the size, so both are refused. The error object is
    // fetched from the result and destroyed by the test.
    for (int index : {-1, 2}) {
        tarvex_result_t result = tarvex_range_list_at(list, index, &offset, &length);
        ASSERT_NE(result, TARVEX_SUCCESS) << index;
        tarvex_object_t *error = tarvex_error_get(result);
        EXPECT_EQ(tarvex_error_get_type(error), TARVEX_GFS_ERROR_PARAMETER);
        tarvex_error_destroy(error);
    }
    tarvex_range_list_destroy(list);
    // Asking for the size of a null list gives 0.
    EXPECT_EQ(tarvex_range_list_size(nullptr), 0);
}

}  // namespace
