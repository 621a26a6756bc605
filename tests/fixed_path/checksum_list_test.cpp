// Verification of checksum lists with the appliance's checksum program and its fixed
// temporary file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "fixed_path_support.h"
#include "kelo_boot.h"
#include "klibc.h"

namespace {

const std::string kDir = "/tmp/cksum-test";

class ChecksumList : public testing::Test {
protected:
    // The directory holds a 5004-byte regular file, an empty file and a dangling symlink: one of
    // each kind a list can name.
    void SetUp() override {
        RemovePath(kDir);
        ASSERT_EQ(system(("mkdir -p " + kDir).c_str()), 0);
        WriteFile(kDir + "/kernel", std::string(5000, 'k') + "tail");
        WriteFile(kDir + "/empty", "");
        ASSERT_EQ(symlink("some/target", (kDir + "/link").c_str()), 0);
    }
    void TearDown() override {
        RemovePath(kDir);
        RemovePath(KELO_CHECKSUM_TMP);
    }

    // The correct line for a file of the directory, as a package carries it.
    static std::string LineFor(const std::string &name) {
        const std::string path = kDir + "/" + name;
        struct stat st {};
        lstat(path.c_str(), &st);
        // Start with checksum 0 and, for a symlink, the length of its target as the size. A
        // regular file replaces both with the first two fields that cksum -o 3 prints.
        std::string program = "0 " + std::to_string(S_ISLNK(st.st_mode) ? st.st_size : 0);
        if (S_ISREG(st.st_mode)) {
            FILE *pipe = popen(("/usr/bin/cksum -o 3 " + path).c_str(), "r");
            char sz[256] = "";
            (void)!fgets(sz, sizeof(sz), pipe);
            pclose(pipe);
            // Cuts the cksum output at its second space, keeping checksum and size and dropping
            // the file name.
            program = std::string(sz).substr(0, std::string(sz).find(' ', std::string(sz).find(' ') + 1));
        }
        int64_t offset = -1, size = 0, sum = 0;
        EXPECT_EQ(FileSample(path.c_str(), &offset, &size, &sum), 0);
        // The last two fields are the end of the sample (offset + size) and its sum, both from
        // FileSample.
        return program + " " + name + " " + std::to_string(offset + size) + " " + std::to_string(sum);
    }

    static int Verify(const std::string &list) {
        // The list is always written as checksum.kelo inside kDir, replacing the previous row's
        // list.
        WriteFile(kDir + "/checksum.kelo", list);
        return KELOChecksumListVerify(kDir.c_str());
    }
};

TEST_F(ChecksumList, Lists) {
    const std::string kernel = LineFor("kernel"), empty = LineFor("empty"), link = LineFor("link");
    const auto fields = [](const std::string &line) {
        long long f[5] = {};
        char name[256];
        sscanf(line.c_str(), "%lld %lld %255s %lld %lld", &f[0], &f[1], name, &f[3], &f[4]);
        // Keeps the four numeric fields; the name slot is zeroed because only the sums are needed.
        return std::array<long long, 5>{f[0], f[1], 0, f[3], f[4]};
    };
    const auto k = fields(kernel), e = fields(empty), l = fields(link);
    // The trailer carries the totals of the size, end-position and sum fields over all three
    // entries.
    const std::string trailer = "#Kelocksum " + std::to_string(k[1] + e[1] + l[1]) + " " +
                                std::to_string(k[3] + e[3] + l[3]) + " " + std::to_string(k[4] + e[4] + l[4]);
    // The same trailer with the end-position total raised by one.
    const std::string offByOne = "#Kelocksum " + std::to_string(k[1] + e[1] + l[1]) + " " +
                                 std::to_string(k[3] + e[3] + l[3] + 1) + " " + std::to_string(k[4] + e[4] + l[4]);
    struct Case {
        const char *name;
        std::string list;
        int result;
    };
    // Leading tabs are skipped, and a missing final newline is accepted. Empty lines, comment
    // lines, a lone trailer, a line of tabs and an empty list all fail as mismatches.
    const Case cases[] = {
        {"three kinds", kernel + "\n" + empty + "\n" + link + "\n", 0},
        {"no final line end", kernel + "\n" + empty, 0},
        {"with trailer", kernel + "\n" + empty + "\n" + link + "\n" + trailer + "\n", 0},
        {"trailer off by one", kernel + "\n" + empty + "\n" + link + "\n" + offByOne + "\n", KELO_CKSUM_ERR_MISMATCH},
        {"only a trailer", "#Kelocksum 0 0 0\n", KELO_CKSUM_ERR_MISMATCH},
        {"leading tabs", "\t\t" + kernel + "\n", 0},
        {"only tabs", "\t\t\n", KELO_CKSUM_ERR_MISMATCH},
        {"empty line", kernel + "\n\n" + empty + "\n", KELO_CKSUM_ERR_MISMATCH},
        {"comment", "# the images\n" + kernel + "\n", KELO_CKSUM_ERR_MISMATCH},
        {"16-digit checksum", "1" + std::string(15, '0') + kernel.substr(kernel.find(' ')) + "\n",
         KLIB_ERR_STAT_FAILED},  // the cut digit becomes the size and every later field shifts
        {"wrong sum", kernel.substr(0, kernel.rfind(' ')) + " 1\n", KELO_CKSUM_ERR_MISMATCH},
        {"missing file", "1 2 nothing 3 4\n", KLIB_ERR_STAT_FAILED},
        {"a directory", "1 2 . 3 4\n", KLIB_ERR_SYSTEM_CALL},
        {"empty list", "", KELO_CKSUM_ERR_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Verify(c.list), c.result);
    }
    // An empty directory name is refused outright; a directory without checksum.kelo fails to
    // open.
    EXPECT_EQ(KELOChecksumListVerify(""), KELO_CKSUM_ERR_NO_DIR);
    RemovePath(kDir + "/checksum.kelo");
    EXPECT_EQ(KELOChecksumListVerify(kDir.c_str()), KLIB_ERR_OPEN_FAILED);
}

TEST_F(ChecksumList, AFileThatGrew) {
    const std::string line = LineFor("kernel");
    // Larger than the stored position allows: the sample offset would be negative.
    WriteFile(kDir + "/kernel", std::string(20000, 'k'));
    // The line was made from 5004 bytes; a 20000-byte file lies far beyond that stored position.
    EXPECT_EQ(Verify(line + "\n"), KELO_CKSUM_ERR_OFFSET);
    // Grown a little: the size no longer matches.
    WriteFile(kDir + "/kernel", std::string(5000, 'k') + "tail!");
    EXPECT_EQ(Verify(line + "\n"), KELO_CKSUM_ERR_MISMATCH);
}

// One entry against the file of its name, without the temporary file: what a restore asks
// of each image before it copies it.
TEST_F(ChecksumList, OneEntry) {
    KELOChecksumEntry entry;
    ASSERT_TRUE(KELOChecksumLineParse((LineFor("kernel") + "\n").c_str(), &entry));
    RemovePath(KELO_CHECKSUM_TMP);
    EXPECT_EQ(KELOChecksumEntryVerify(kDir.c_str(), entry), 0);
    // Checking a single entry creates no temporary file; it was removed just before the check.
    EXPECT_NE(access(KELO_CHECKSUM_TMP, F_OK), 0);
    EXPECT_EQ(KELOChecksumEntryVerify("", entry), KELO_CKSUM_ERR_NO_DIR);
    // Same length with one byte of the tail changed: caught as a mismatch.
    WriteFile(kDir + "/kernel", std::string(5000, 'k') + "tale");
    EXPECT_EQ(KELOChecksumEntryVerify(kDir.c_str(), entry), KELO_CKSUM_ERR_MISMATCH);
    RemovePath(kDir + "/kernel");
    EXPECT_EQ(KELOChecksumEntryVerify(kDir.c_str(), entry), KLIB_ERR_STAT_FAILED);
}

TEST_F(ChecksumList, TemporaryFileIsNeverWrittenThroughALink) {
    WriteFile("/tmp/victim", "keep");
    RemovePath(KELO_CHECKSUM_TMP);
    ASSERT_EQ(symlink("/tmp/victim", KELO_CHECKSUM_TMP), 0);
    // Verification still succeeds, but the link at the temporary path is not followed.
    EXPECT_EQ(Verify(LineFor("kernel") + "\n"), 0);
    EXPECT_EQ(ReadFile("/tmp/victim"), "keep");
    RemovePath("/tmp/victim");
}

}  // namespace
