/*
 * Exercises a chained hash table and a slot-based list through their C functions, checking results
 * by comparing stored pointers. Each test builds its own table or list and destroys it at the end.
 * Keys go in as a pointer plus a length, and arrays from DictToArray belong to the caller, who
 * frees them. The growth tests also read bucket_count and entry_count directly.
 */
#include "dict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace dict_test {

int V1 = 1, V2 = 2, V3 = 3;

TEST(Dict, DuplicateKeysNewestFirst)
{
    Dict *d = DictCreate();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(DictInsert(d, "key", 3, &V1), 1);
    ASSERT_EQ(DictInsert(d, "key", 3, &V2), 1);
    EXPECT_EQ(DictSearch(d, "key", 3), &V2);
    // One call removes one entry, the newest, so V2 goes and the older V1 becomes visible again.
    DictDelete(d, "key", 3);
    EXPECT_EQ(DictSearch(d, "key", 3), &V1);
    DictDelete(d, "key", 3);
    EXPECT_EQ(DictSearch(d, "key", 3), nullptr);
    DictDelete(d, "key", 3);  // absent: nothing
    DictDestroy(d);
}

TEST(Dict, RefusesNullKeyOrValue)
{
    Dict *d = DictCreate();
    EXPECT_EQ(DictInsert(d, nullptr, 0, &V1), 0);
    EXPECT_EQ(DictInsert(d, "k", 1, nullptr), 0);
    // A length whose copy cannot be sized is refused before anything is read.
    EXPECT_EQ(DictInsert(d, "k", UINT64_MAX, &V1), 0);
    EXPECT_EQ(d->entry_count, 0);
    DictDestroy(d);
}

TEST(Dict, ZeroLengthKeyAndPrefixKeys)
{
    Dict *d = DictCreate();
    ASSERT_EQ(DictInsert(d, "", 0, &V1), 1);
    ASSERT_EQ(DictInsert(d, "ab", 2, &V2), 1);
    // The given length decides where a key ends, so the zero byte inside this key is compared like
    // the others. Searching "a" with length 1 must miss although two stored keys begin with it.
    ASSERT_EQ(DictInsert(d, "a\0b", 3, &V3), 1);
    EXPECT_EQ(DictSearch(d, "", 0), &V1);
    EXPECT_EQ(DictSearch(d, "a", 1), nullptr);
    EXPECT_EQ(DictSearch(d, "a\0b", 3), &V3);
    EXPECT_EQ(DictSearch(d, "ab", 2), &V2);
    DictDestroy(d);
}

TEST(Dict, ToArrayAfterDeleteKeepsCount)
{
    Dict *d = DictCreate();
    DictInsert(d, "x", 1, &V1);
    DictDelete(d, "x", 1);
    void **arr = nullptr;
    EXPECT_EQ(DictToArray(d, &arr), 1);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], nullptr);
    free(arr);
    DictDestroy(d);

    Dict *empty = DictCreate();
    // An array is allocated even when there is nothing to list, so it has to be freed at count 0
    // too.
    EXPECT_EQ(DictToArray(empty, &arr), 0);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], nullptr);
    free(arr);
    DictDestroy(empty);
    EXPECT_EQ(DictToArray(nullptr, &arr), 0);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], nullptr);
    free(arr);
}

TEST(Dict, ToArrayOrderIsChainOrder)
{
    // Keys "a" (97) and "b" (98) fall into chains 97 and 98.
    Dict *d = DictCreate();
    // Inserted in reverse, so that insertion order would give V2 first and fail the check.
    DictInsert(d, "b", 1, &V2);
    DictInsert(d, "a", 1, &V1);
    void **arr = nullptr;
    ASSERT_EQ(DictToArray(d, &arr), 2);
    EXPECT_EQ(arr[0], &V1);
    EXPECT_EQ(arr[1], &V2);
    free(arr);
    DictDestroy(d);
}

TEST(Dict, GrowsAt1024thInsertion)
{
    Dict *d = DictCreate();
    // Sized up front: the table keeps addresses of these elements, and a growing vector could move
    // them.
    std::vector<int> values(3000);
    for (int i = 0; i < 3000; ++i) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(DictInsert(d, k.data(), k.size(), &values[i]), 1);
        // Counting starts at 0, so 1022 is the 1023rd insertion and the next one doubles the
        // table.
        if (i == 1022) {
            EXPECT_EQ(d->bucket_count, 1024);
        }
        if (i == 1023) {
            EXPECT_EQ(d->bucket_count, 2048);
        }
    }
    EXPECT_EQ(d->bucket_count, 4096);
    for (int i = 0; i < 3000; ++i) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(DictSearch(d, k.data(), k.size()), &values[i]);
    }
    DictDestroy(d);
}

TEST(Dict, RemovalsDoNotDelayGrowth)
{
    Dict *d = DictCreate();
    for (int i = 0; i < 1023; ++i) {
        DictInsert(d, "k", 1, &V1);
        DictDelete(d, "k", 1);
    }
    EXPECT_EQ(d->bucket_count, 1024);
    DictInsert(d, "k", 1, &V1);
    EXPECT_EQ(d->bucket_count, 2048);
    EXPECT_EQ(d->entry_count, 1);
    DictDestroy(d);
}

TEST(List, SlotReuseAndWalk)
{
    List *l = ListCreate();
    ASSERT_NE(l, nullptr);
    void *data = &V3;
    EXPECT_EQ(ListGetFirst(l, &data), nullptr);
    EXPECT_EQ(data, &V3);  // nothing written
    ListAdd(l, &V1);
    ListAdd(l, &V2);
    ListAdd(l, &V3);
    EXPECT_EQ(ListRemove(l, &V2), 1);
    EXPECT_EQ(ListRemove(l, &V2), 0);
    int V4 = 4;
    // V4 takes the slot V2 left, so the walk meets it between V1 and V3.
    ListAdd(l, &V4);
    std::vector<void *> seen;
    for (ListIterator *it = ListGetFirst(l, &data); it; it = ListGetNext(it, &data))
        seen.push_back(data);
    EXPECT_EQ(seen, (std::vector<void *>{&V1, &V4, &V3}));

    ListIterator *it = ListGetFirst(l, &data);
    ListEndEnumeration(it);
    ListEndEnumeration(nullptr);
    EXPECT_EQ(ListGetNext(nullptr, &data), nullptr);
    ListDestroy(l);
}

}  // namespace dict_test
