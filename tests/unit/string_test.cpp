/*
 * Checks trimming, tokenising and UTF-8 case handling by feeding fixed strings and comparing
 * returned lengths, output buffers and the recorded error code. Each trimming case runs twice,
 * once in place and once into a separate buffer, and both runs must give the same length and text.
 */
#include <gtest/gtest.h>

#include <string>

#include "klibc.h"
#include "owners.h"

// Whitespace, including \r and \n, is removed first, then one pair of enclosing double quotes; a
// lone or unmatched quote stays, and so does a backslash-escaped one.
TEST(StrTrimSpace, Cases) {
    struct {
        const char *input;
        const char *expected;
    } cases[] = {
        {"\t \"x\"\n", "x"},
        {"   ", ""},
        {"", ""},
        {"  \" a b\"  ", " a b"},
        {"\"a", "\"a"},
        {"\"", "\""},
        {"\"\"", ""},
        {"\"\"x\"\"", "\"x\""},  // one pair only
        {"a \\\"b", "a \\\"b"},
        {"\r\nkey\r\n", "key"},
    };
    for (const auto &c : cases) {
        std::string buf = c.input;
        // The return value is the length of the trimmed text.
        EXPECT_EQ(KLIBCStrTrimSpace(buf.data(), nullptr), static_cast<int>(strlen(c.expected))) << c.input;
        EXPECT_STREQ(buf.c_str(), c.expected) << c.input;

        std::string src = c.input;
        char dst[64];
        EXPECT_EQ(KLIBCStrTrimSpace(src.data(), dst), static_cast<int>(strlen(c.expected)));
        EXPECT_STREQ(dst, c.expected);
    }
}

TEST(StrTrimSpace, RefusesDestinationInsideSource) {
    char text[] = "  abc  ";
    EXPECT_EQ(KLIBCStrTrimSpace(text, text + 2), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(KLIBCStrTrimSpace(nullptr, nullptr), -1);
}

TEST(StrTok, AppendsNonEmptyTokens) {
    SzListOwner list(KLIBCSzListAlloc(0));
    KLIBCSzListPush(list.addr(), "before");
    // Tokens are appended after the existing item and empty fields are skipped, so ",a,,b," adds 2
    // and the list holds 3.
    EXPECT_EQ(KLIBCStrTok(",a,,b,", ",", list.addr()), 2);
    ASSERT_EQ(list.get()->nItem, 3);
    EXPECT_STREQ(KLIBCSzListGet(list.get(), 1), "a");
    EXPECT_STREQ(KLIBCSzListGet(list.get(), 2), "b");
    EXPECT_EQ(KLIBCStrTok(",,,", ",", list.addr()), 0);
    EXPECT_EQ(KLIBCStrTok(nullptr, ",", list.addr()), -1);
}

TEST(StrSepSkipEmpty, WalksTokens) {
    // Runs of separators are skipped, so the cursor yields a, then b, then null at the end.
    char text[] = "::a:b::";
    char *cursor = text;
    EXPECT_STREQ(KLIBCStrSepSkipEmpty(&cursor, ":"), "a");
    EXPECT_STREQ(KLIBCStrSepSkipEmpty(&cursor, ":"), "b");
    EXPECT_EQ(KLIBCStrSepSkipEmpty(&cursor, ":"), nullptr);
    EXPECT_EQ(KLIBCStrSepSkipEmpty(nullptr, ":"), nullptr);
}

TEST(Unicode, UpperCasesWithFullMapping) {
    char out[32];
    // The return is the output's byte length: the 7-byte input upper-cases to the 7 bytes of
    // "STRASSE".
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("stra\xc3\x9f" "e", out, sizeof(out)), 7);
    EXPECT_STREQ(out, "STRASSE");
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
}

// A result fits when its length plus the terminator fits the size, as with 2+1, 3+1, 4+1 and 3+1
// here. In the last case 3+1 exceeds 3, so the destination gets an empty string while the needed
// length 3 is still returned.
TEST(Unicode, TooSmallDestinationGetsEmptyStringAndLength) {
    const char *source = "\xc3\x9f";  // 2 bytes, upper-cases to "SS"
    char out[3] = "zz";
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper(source, out, 3), 2);
    EXPECT_STREQ(out, "SS");
    const char *longer = "a\xc3\x9f";  // 3 bytes, upper-cases to "ASS"
    char small[4] = "zzz";
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper(longer, small, 4), 3);
    EXPECT_STREQ(small, "ASS");
    const char *grows = "\xc3\x9f\xc3\x9f";  // "ßß": 4 bytes, upper-cased "SSSS" needs 5
    char fits[5] = "zzzz";
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper(grows, fits, 5), 4);
    EXPECT_STREQ(fits, "SSSS");
    const char *ligature = "\xef\xac\x83";  // "ffi" ligature: 3 bytes, upper-cases to "FFI"
    char exact[4] = "zzz";
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper(ligature, exact, 4), 3);
    const char *longerResult = "\xc5\x89";  // U+0149: 2 bytes, upper-cases to 3 bytes
    char tight[3] = "zz";
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper(longerResult, tight, 3), 3);
    EXPECT_STREQ(tight, "");
}

TEST(Unicode, Failures) {
    char out[8];
    // Invalid UTF-8 records KLIB_ERR_UNICODE, while a null destination records
    // KLIB_ERR_BAD_PARAMETER.
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("\xff\xfe", out, sizeof(out)), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_UNICODE);
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("a", nullptr, 4), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
    // Bad input gives -2, outside the -1, 0 and 1 that the cases below expect.
    EXPECT_EQ(KLIBCUnicodeUtf8StrCaseCmp(nullptr, "a"), -2);
}

TEST(Unicode, CaseInsensitiveCompare) {
    struct {
        const char *a;
        const char *b;
        int expected;
    } cases[] = {
        {"stra\xc3\x9f" "e", "STRASSE", 0},
        {"abc", "ABC", 0},
        {"abc", "ABD", -1},
        {"b", "A", 1},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(KLIBCUnicodeUtf8StrCaseCmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_NE(KLIBCUnicodeOpenCollator(), nullptr);
    // The same collator pointer comes back on every call.
    EXPECT_EQ(KLIBCUnicodeOpenCollator(), KLIBCUnicodeOpenCollator());
}
