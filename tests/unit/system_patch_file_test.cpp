// The listing of an update directory's boot image files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelo_system.h"
#include "test_support.h"

namespace {

constexpr int kRows = 32;  // the 2048 bytes the migration backup passes

// Copies the first count rows as strings and sorts them, since the order of the listing is not
// checked.
std::vector<std::string> Names(char (*rows)[KELO_PATCH_ROW], int count) {
    std::vector<std::string> names(rows, rows + count);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SystemPatchFileGet, ListsRegularFilesButTheSystemPatchFiles) {
    TempDir dir;
    // Only VERSION, rd.gz and zImage are expected back: the other regular files are left out by
    // name, and packages because it is a directory.
    for (const char *name : {"zImage", "rd.gz", "VERSION", "hda1.tgz", "indexdb.txz", "kelohdpack_img.txz",
                             "checksum.kelo", "Kelovant.sig", "RedBoot.msys"}) {
        WriteFile(dir.Path(name), "x");
    }
    ASSERT_EQ(mkdir(dir.Path("packages").c_str(), 0755), 0);
    char rows[kRows][KELO_PATCH_ROW] = {};
    int count = -1;
    ASSERT_EQ(KELOSystemPatchFileGet(dir.path().c_str(), rows, sizeof(rows), &count), 0);
    EXPECT_EQ(Names(rows, count), (std::vector<std::string>{"VERSION", "rd.gz", "zImage"}));
}

TEST(SystemPatchFileGet, Refusals) {
    struct Case {
        const char *name;
        int files;
        size_t nameLength;
        int result;
    };
    // A row is 2048 / 32 = 64 bytes, so a 63-character name plus its terminator fits. Both a
    // 64-character name and a 33rd file give -7.
    const Case cases[] = {
        {"32 files fit", 32, 8, 0},
        {"33 files do not", 33, 8, -7},
        {"a 63-character name fits", 1, 63, 0},
        {"a 64-character name is refused", 1, 64, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (int i = 0; i < c.files; ++i) {
            std::string name = std::to_string(i);
            // resize pads the index with 'n' up to nameLength, so all names stay distinct.
            name.resize(c.nameLength, 'n');
            WriteFile(dir.Path(name), "x");
        }
        // One extra row beyond the size passed lets the check below see any write past the limit.
        char rows[kRows + 1][KELO_PATCH_ROW] = {};
        int count = 0;
        EXPECT_EQ(KELOSystemPatchFileGet(dir.path().c_str(), rows, kRows * KELO_PATCH_ROW, &count), c.result);
        EXPECT_EQ(rows[kRows][0], '\0');  // nothing beyond the rows given
    }
    char rows[1][KELO_PATCH_ROW];
    int count = 0;
    // A missing directory gives -5, while a null path gives -1.
    EXPECT_EQ(KELOSystemPatchFileGet("/no/such/dir", rows, sizeof(rows), &count), -5);
    EXPECT_EQ(KELOSystemPatchFileGet(nullptr, rows, sizeof(rows), &count), -1);
}

}  // namespace
