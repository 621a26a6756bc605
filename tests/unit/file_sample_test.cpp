// The byte sample that every checksum-list line carries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "kelo_boot.h"

namespace {

// What FileSample reports: its return code and the sampled offset, size and sum.
struct Sample {
    int result;
    int64_t offset, size, sum;
};

// offsetIn goes in through the offset pointer: -1 starts a new sample, while a stored position
// from an earlier sample asks for the same bytes again.
Sample Take(const std::string &path, int64_t offsetIn) {
    Sample sample{};
    sample.offset = offsetIn;
    sample.result = FileSample(path.c_str(), &sample.offset, &sample.size, &sample.sum);
    return sample;
}

TEST(FileSample, KindsOfFile) {
    TempDir dir;
    WriteFile(dir.Path("empty"), "");
    WriteFile(dir.Path("two"), std::string("\x01\x02", 2));
    ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("target-of-11", dir.Path("link").c_str()), 0);
    struct Case {
        std::string path;
        int64_t offsetIn;
        Sample expected;
    };
    // A nonzero result is an error code, and for it only the result is compared.
    const Case cases[] = {
        {dir.Path("empty"), -1, {0, 0, 0, 2767}},
        {dir.Path("two"), -1, {0, 0, 2, 3}},
        {dir.Path("pipe"), -1, {0, 51, 0, 1824}},
        {"/dev/null", -1, {0, 130, 0, 1814}},
        {dir.Path("link"), 12 + 5, {0, 5, 12, 5}},  // a link is its text, "target-of-11" (12 bytes)
        {dir.Path("missing"), -1, {0x2700, -1, 0, 0}},
        {dir.Path("two"), 1, {0x3200, 1, 0, 0}},  // the file is larger than the stored position allows
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.offsetIn));
        const Sample got = Take(c.path, c.offsetIn);
        EXPECT_EQ(got.result, c.expected.result);
        if (c.expected.result != 0) continue;
        EXPECT_EQ(got.offset, c.expected.offset);
        EXPECT_EQ(got.size, c.expected.size);
        EXPECT_EQ(got.sum, c.expected.sum);
    }
}

TEST(FileSample, AStoredPositionReadsTheSameBytesAgain) {
    TempDir dir;
    std::string content;
    // Bytes i*7 cut to a char make the content uneven, so a wrong offset changes the sum.
    for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 7);
    WriteFile(dir.Path("file"), content);
    // The round trip is repeated 50 times, each starting from a fresh sample taken with -1.
    for (int round = 0; round < 50; ++round) {
        const Sample first = Take(dir.Path("file"), -1);
        ASSERT_EQ(first.result, 0);
        // The sample must end inside the 1000-byte file.
        ASSERT_LE(first.offset + 4, 1000);
        // The stored position is size plus offset, the form a checksum-list line keeps.
        const Sample again = Take(dir.Path("file"), first.offset + first.size);
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.sum, first.sum);
        EXPECT_EQ(again.offset, first.offset);
    }
}

TEST(FileSample, OffsetsNearTheEndMoveBack) {
    TempDir dir;
    WriteFile(dir.Path("ten"), "0123456789");
    // Stored positions are size + offset: offset 8 moves back by 4, offset 2 (three or
    // less, and too close to the end of a 5-byte file) becomes size - 4.
    const Sample moved = Take(dir.Path("ten"), 10 + 8);
    // Offset 8 of a 10-byte file leaves only 2 bytes; moved back by 4 to offset 4, the sample sums
    // '4' to '7', 52+53+54+55 = 214.
    EXPECT_EQ(moved.offset, 4);
    EXPECT_EQ(moved.sum, '4' + '5' + '6' + '7');
    WriteFile(dir.Path("five"), "abcde");
    const Sample early = Take(dir.Path("five"), 5 + 2);
    // Size 5 minus 4 gives offset 1, so the sample covers b to e.
    EXPECT_EQ(early.offset, 1);
    EXPECT_EQ(early.sum, 'b' + 'c' + 'd' + 'e');
}

}  // namespace
