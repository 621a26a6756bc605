/*
 * Tests the SzList string list, whose counts show a block of cbSize bytes with 32 bytes outside
 * the items, an 8-byte slot per item plus each string's text, and cbFree for what is left. Push
 * and Insert grow the block when the next string no longer fits, Get, Find and Remove work by
 * index, and nSortMode makes Insert keep order. Routines that may grow the list take list.addr(),
 * the others list.get().
 */
#include <gtest/gtest.h>

#include <string>

#include "klibc.h"
#include "owners.h"

TEST(SzList, AllocRaisesSmallSizesTo512) {
    // 32 is raised to the 512 minimum; 512 - 480 leaves 32 bytes that hold no items.
    SzListOwner list(KLIBCSzListAlloc(32));
    ASSERT_TRUE(list);
    EXPECT_EQ(list.get()->cbSize, 512);
    EXPECT_EQ(list.get()->cbFree, 480);
    EXPECT_EQ(list.get()->nItem, 0);
}

TEST(SzList, GrowsWhenTheNextStringNoLongerFitsAndKeepsItems) {
    SzListOwner list(KLIBCSzListAlloc(512));
    for (int i = 0; i < 40; ++i) {
        char item[16];
        // 9 characters plus the terminator plus an 8-byte slot make 18 bytes.
        snprintf(item, sizeof(item), "item%05d", i);  // 9 characters: 18 bytes each
        ASSERT_EQ(KLIBCSzListPush(list.addr(), item), i);
        // 480 free bytes hold 26 items (468 bytes); the 27th, index 26, needs 18 bytes but only 12
        // are left, so the block doubles to 1024.
        EXPECT_EQ(list.get()->cbSize, i < 26 ? 512 : 1024) << "after item " << i;
    }
    for (int i = 0; i < 40; ++i) {
        char item[16];
        snprintf(item, sizeof(item), "item%05d", i);
        EXPECT_STREQ(KLIBCSzListGet(list.get(), i), item);
    }
    // 1024 - 32 - 720 leaves 272 bytes after 40 items.
    EXPECT_EQ(list.get()->cbFree, 1024 - 32 - 40 * 18);
}

TEST(SzList, ExactFitDoesNotTouchTheItemArray) {
    SzListOwner list(KLIBCSzListAlloc(512));
    // 471 characters plus the terminator plus an 8-byte slot use exactly the 480 free bytes.
    const std::string big(480 - 8 - 1, 'x');  // uses every free byte
    ASSERT_EQ(KLIBCSzListPush(list.addr(), big.c_str()), 0);
    EXPECT_EQ(list.get()->cbSize, 512);
    EXPECT_EQ(list.get()->cbFree, 0);
    EXPECT_EQ(KLIBCSzListGet(list.get(), 0), big);
    // The next push must grow the list without damaging item 0's text.
    ASSERT_EQ(KLIBCSzListPush(list.addr(), "y"), 1);
    EXPECT_EQ(KLIBCSzListGet(list.get(), 0), big);
    EXPECT_STREQ(KLIBCSzListGet(list.get(), 1), "y");
}

TEST(SzList, InsertBeyondCountAddsFillersThatFindSkips) {
    SzListOwner list(KLIBCSzListAlloc(0));
    // Index 3 in an empty list creates empty fillers at 0 to 2 before d.
    ASSERT_EQ(KLIBCSzListInsert(list.addr(), 3, "d"), 3);
    EXPECT_EQ(list.get()->nItem, 4);
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(KLIBCSzListGet(list.get(), i), "");
    EXPECT_EQ(KLIBCSzListFind(list.get(), ""), -1);
    EXPECT_EQ(KLIBCSzListFind(list.get(), "d"), 3);
    // Only d's 2 bytes and four 8-byte slots are used, 480 - 2 - 32 = 446, so fillers take no text
    // space.
    EXPECT_EQ(list.get()->cbFree, 480 - 2 - 4 * 8);

    // Growth keeps fillers as fillers.
    SzList *grown = KLIBCSzListExpand(list.release());
    SzListOwner owner(grown);
    EXPECT_EQ(KLIBCSzListFind(owner.get(), ""), -1);
    EXPECT_STREQ(KLIBCSzListGet(owner.get(), 3), "d");
}

TEST(SzList, InsertInTheMiddleShiftsItems) {
    SzListOwner list(KLIBCSzListAlloc(0));
    KLIBCSzListPush(list.addr(), "a");
    KLIBCSzListPush(list.addr(), "c");
    ASSERT_EQ(KLIBCSzListInsert(list.addr(), 1, "b"), 1);
    EXPECT_STREQ(KLIBCSzListGet(list.get(), 0), "a");
    EXPECT_STREQ(KLIBCSzListGet(list.get(), 1), "b");
    EXPECT_STREQ(KLIBCSzListGet(list.get(), 2), "c");
}

TEST(SzList, RemoveShiftsDownAndReturnsTheText) {
    SzListOwner list(KLIBCSzListAlloc(0));
    for (const char *s : {"zero", "one", "two"}) KLIBCSzListPush(list.addr(), s);
    const int freeBefore = list.get()->cbFree;
    // Remove returns the removed text; cbFree grows by one 8-byte slot only, so the text's bytes
    // are not counted back.
    EXPECT_STREQ(KLIBCSzListRemove(list.get(), 0), "zero");
    EXPECT_EQ(list.get()->nItem, 2);
    EXPECT_EQ(list.get()->cbFree, freeBefore + 8);
    EXPECT_STREQ(KLIBCSzListGet(list.get(), 0), "one");
    EXPECT_STREQ(KLIBCSzListGet(list.get(), 1), "two");
    EXPECT_EQ(KLIBCSzListFind(list.get(), "zero"), -1);
}

TEST(SzList, ClearKeepsSizeAndMode) {
    SzListOwner list(KLIBCSzListAlloc(2048));
    KLIBCSzListPush(list.addr(), "x");
    KLIBCSzListClear(list.get());
    EXPECT_EQ(list.get()->nItem, 0);
    EXPECT_EQ(list.get()->cbSize, 2048);
    // Clear gives back everything but the 32 bytes outside the items.
    EXPECT_EQ(list.get()->cbFree, 2048 - 32);
}

TEST(SzList, BadArguments) {
    SzListOwner list(KLIBCSzListAlloc(0));
    KLIBCSzListPush(list.addr(), "only");
    struct {
        const char *what;
        bool failed;
    } cases[] = {
        {"get -1", KLIBCSzListGet(list.get(), -1) == nullptr},
        {"get count", KLIBCSzListGet(list.get(), 1) == nullptr},
        {"remove out of range", KLIBCSzListRemove(list.get(), 1) == nullptr},
        {"push null string", KLIBCSzListPush(list.addr(), nullptr) == -1},
        {"push null address", KLIBCSzListPush(nullptr, "x") == -1},
        {"insert negative", KLIBCSzListInsert(list.addr(), -1, "x") == -1},
        {"find null", KLIBCSzListFind(nullptr, "x") == -1},
    };
    for (const auto &c : cases) EXPECT_TRUE(c.failed) << c.what;
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
    // None of the failing calls changed the one item.
    EXPECT_EQ(list.get()->nItem, 1);
}

TEST(SzList, SortedModesInsertInOrder) {
    SzListOwner bytes(KLIBCSzListAlloc(0));
    bytes.get()->nSortMode = KLIB_SZLIST_SORT_BYTES;
    // In byte order the index 99 is ignored and each string goes to its sorted place; duplicates
    // are kept, giving abbmz.
    for (const char *s : {"m", "b", "z", "a", "b"}) KLIBCSzListInsert(bytes.addr(), 99, s);
    std::string joined;
    for (int i = 0; i < bytes.get()->nItem; ++i) joined += KLIBCSzListGet(bytes.get(), i);
    EXPECT_EQ(joined, "abbmz");
    EXPECT_EQ(KLIBCSzListFind(bytes.get(), "m"), 3);
    EXPECT_EQ(KLIBCSzListFind(bytes.get(), "c"), -1);

    SzListOwner nocase(KLIBCSzListAlloc(0));
    nocase.get()->nSortMode = KLIB_SZLIST_SORT_NOCASE;
    // Insert at 0 still sorts, ignoring case: ALPHA, beta, Gamma.
    for (const char *s : {"beta", "ALPHA", "Gamma"}) KLIBCSzListInsert(nocase.addr(), 0, s);
    EXPECT_STREQ(KLIBCSzListGet(nocase.get(), 0), "ALPHA");
    EXPECT_STREQ(KLIBCSzListGet(nocase.get(), 1), "beta");
    EXPECT_STREQ(KLIBCSzListGet(nocase.get(), 2), "Gamma");
    EXPECT_EQ(KLIBCSzListFind(nocase.get(), "beta"), -1);  // not searchable in this mode
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}

TEST(SzList, DumpJoinsUntilTheBufferIsFull) {
    SzListOwner list(KLIBCSzListAlloc(0));
    for (const char *s : {"a", "b", "c"}) KLIBCSzListPush(list.addr(), s);
    char buf[8];
    // "a, b, c" is 7 characters and fits 8 bytes with its terminator; the result is the length.
    EXPECT_EQ(KLIBCSzListDump2Str(list.get(), ", ", buf, 8), 7);
    EXPECT_STREQ(buf, "a, b, c");
    // With 7 bytes the call fails but leaves the whole items that fit, "a, b".
    EXPECT_EQ(KLIBCSzListDump2Str(list.get(), ", ", buf, 7), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OUTPUT_TOO_LONG);
    EXPECT_STREQ(buf, "a, b");
    EXPECT_EQ(KLIBCSzListDump2Str(list.get(), "", buf, 8), 3);
    EXPECT_STREQ(buf, "abc");
    // A zero-sized buffer is a bad parameter.
    EXPECT_EQ(KLIBCSzListDump2Str(list.get(), ",", buf, 0), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}
