/*
 * Checks the library's file helpers. These cover line matching under prefix, suffix and
 * case-insensitive flags, and listing section headers into an SzList. They also cover listing a
 * directory filtered by entry kind and pattern, reading lines in bounded pieces, touching a file,
 * and testing for a regular file. Failures return -1 (0 for the regular-file test) and leave an
 * error code that the tests read back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "klibc.h"
#include "owners.h"
#include "test_support.h"

namespace {

std::vector<std::string> Items(const SzList *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i) items.emplace_back(KLIBCSzListGet(list, i));
    return items;
}

// Directory listing order is not fixed, so results are sorted before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace

TEST(FileLineMatch, Modes) {
    struct {
        const char *text;
        const char *pattern;
        int flags;
        int expected;
    } cases[] = {
        {"volume1", "lum", 0, 1},
        {"volume1", "vol", KLIB_FILE_MATCH_PREFIX, 1},
        {"volume1", "lum", KLIB_FILE_MATCH_PREFIX, 0},
        {"volume1", "me1", KLIB_FILE_MATCH_SUFFIX, 1},
        {"volume1\n", "me1", KLIB_FILE_MATCH_SUFFIX, 1},  // the end point is the last line feed
        {"volume1", "vol", KLIB_FILE_MATCH_PREFIX | KLIB_FILE_MATCH_SUFFIX, 1},
        {"ab", "abc", KLIB_FILE_MATCH_SUFFIX, 0},
        {"Volume1", "VOLUME", KLIB_FILE_MATCH_NOCASE | KLIB_FILE_MATCH_PREFIX, 1},
        {"Volume1", "VOLUME", KLIB_FILE_MATCH_PREFIX, 0},
        {"#volume1", "vol", 0, 0},
        {";volume1", "", 0, 0},
        {"x", "", 0, 1},
    };
    // Reading the cases: matching is substring by default, and prefix with suffix matches the text
    // as a prefix. A trailing line feed is ignored for suffix matching. Lines that start with # or
    // ; never match, even an empty pattern, while an empty pattern matches any other line.
    for (const auto &c : cases) {
        EXPECT_EQ(KLIBCFileLineMatch(c.text, c.pattern, c.flags), c.expected) << c.text << " / " << c.pattern;
    }
    // A flags value of -1 is rejected as a bad parameter, not treated as a set of mode bits.
    EXPECT_EQ(KLIBCFileLineMatch("x", "x", -1), 0);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}

TEST(FileEnumSection, ListsHeaders) {
    TempDir dir;
    // Only "[global]" and "[ a b ]  " count as headers. Trailing blanks after the bracket are
    // allowed and inner spaces are kept. A leading blank, a missing closing bracket, or a bracket
    // after other text do not count.
    WriteFile(dir.Path("svc"), "[global]\nkey=1\n[ a b ]  \n [not]\n[open\nx=[y]\n");
    SzListOwner list(KLIBCSzListAlloc(0));
    KLIBCSzListPush(list.addr(), "kept");
    // The result is the list's total item count: the item pushed before the call plus the two new
    // headers, which are appended after it.
    EXPECT_EQ(FileEnumSection(dir.Path("svc").c_str(), list.addr()), 3);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"kept", "global", " a b "}));

    WriteFile(dir.Path("long"), "[" + std::string(1030, 'x') + "]\n");
    // A header longer than the reader's line limit makes the whole call fail with -1.
    EXPECT_EQ(FileEnumSection(dir.Path("long").c_str(), list.addr()), -1);
    EXPECT_EQ(FileEnumSection(dir.Path("missing").c_str(), list.addr()), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);
}

TEST(FileEnumDir, FiltersByKindAndPattern) {
    TempDir dir;
    WriteFile(dir.Path("pkg.conf"), "");
    WriteFile(dir.Path("other"), "");
    ASSERT_EQ(mkdir(dir.Path("pkgdir").c_str(), 0755), 0);
    // The dangling link appears in no expected list, whatever the filter.
    ASSERT_EQ(symlink("missing", dir.Path("dangling").c_str()), 0);

    struct {
        const char *pattern;
        int flags;
        std::vector<std::string> expected;
    } cases[] = {
        {"pkg", 0, {"pkg.conf", "pkgdir"}},
        {nullptr, KLIB_FILE_ENUM_REG, {"other", "pkg.conf"}},
        {nullptr, KLIB_FILE_ENUM_DIR, {"pkgdir"}},
        {nullptr, 0, {"other", "pkg.conf", "pkgdir"}},
        {".CONF", KLIB_FILE_ENUM_REG | KLIB_FILE_MATCH_SUFFIX | KLIB_FILE_MATCH_NOCASE, {"pkg.conf"}},
    };
    for (const auto &c : cases) {
        SzListOwner list(KLIBCSzListAlloc(0));
        // The return value is the number of matching entries. It must equal the size of each
        // expected list.
        EXPECT_EQ(KLIBCFileEnumDir(dir.path().c_str(), c.pattern, list.addr(), c.flags),
                  static_cast<int>(c.expected.size()));
        EXPECT_EQ(Sorted(Items(list.get())), c.expected) << (c.pattern ? c.pattern : "(none)") << " " << c.flags;
    }
    SzListOwner list(KLIBCSzListAlloc(0));
    EXPECT_EQ(KLIBCFileEnumDir(dir.Path("missing").c_str(), nullptr, list.addr(), 0), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);
}

TEST(FileReadLines, SplitsLongLinesInto1023BytePieces) {
    TempDir dir;
    const std::string longLine(1500, 'x');
    WriteFile(dir.Path("f"), "one\n" + longLine + "\nlast");
    SzListOwner list(KLIBCSzListAlloc(0));
    // Lines longer than 1023 bytes are cut into 1023-byte pieces, and the line feed stays with the
    // last piece. For example, 1500 bytes become 1023 and then 477 plus "\n". A last line without
    // a line feed is kept as it is.
    ASSERT_EQ(KLIBCFileReadLines(dir.Path("f").c_str(), list.addr()), 0);
    EXPECT_EQ(Items(list.get()),
              (std::vector<std::string>{"one\n", std::string(1023, 'x'), std::string(477, 'x') + "\n", "last"}));
    EXPECT_EQ(KLIBCFileReadLines(dir.Path("missing").c_str(), list.addr()), -1);
}

TEST(FileTouch, CreatesOnlyWhatIsMissing) {
    TempDir dir;
    const std::string file = dir.Path("marker");
    WriteFile(file, "content");
    // Sets the time to 1000, so the check can show that touching an existing file changes neither
    // its time nor its content.
    struct utimbuf old = {1000, 1000};
    ASSERT_EQ(utime(file.c_str(), &old), 0);
    EXPECT_EQ(KLIBCFileTouch(file.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_EQ(ReadFile(file), "content");

    EXPECT_EQ(KLIBCFileTouch(dir.Path("new").c_str()), 0);
    EXPECT_TRUE(KLIBCFileIsRegular(dir.Path("new").c_str()));
    // A directory is not a file to touch, so the call returns -1.
    EXPECT_EQ(KLIBCFileTouch(dir.path().c_str()), -1);

    // A dangling link is not created through.
    ASSERT_EQ(symlink(dir.Path("elsewhere").c_str(), dir.Path("link").c_str()), 0);
    // Touching a dangling link fails, and nothing is created at the link's target.
    EXPECT_EQ(KLIBCFileTouch(dir.Path("link").c_str()), -1);
    EXPECT_FALSE(Exists(dir.Path("elsewhere")));
    EXPECT_EQ(KLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}

TEST(FileIsRegular, FollowsLinks) {
    TempDir dir;
    WriteFile(dir.Path("f"), "");
    ASSERT_EQ(symlink(dir.Path("f").c_str(), dir.Path("link").c_str()), 0);
    // The link is followed to its target, which is a regular file, so the result is 1. A directory
    // or a null path gives 0.
    EXPECT_EQ(KLIBCFileIsRegular(dir.Path("link").c_str()), 1);
    EXPECT_EQ(KLIBCFileIsRegular(dir.path().c_str()), 0);
    EXPECT_EQ(KLIBCFileIsRegular(nullptr), 0);
}
