// The POSIX checksum against GNU cksum, over lengths around the 16-byte blocks and the
// folding threshold, split at every kind of boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "kelo_boot.h"
#include "test_support.h"

namespace {

// Runs the system cksum program on the file and keeps "CRC SIZE", dropping the file name. It
// returns "" when the program cannot be run or prints nothing.
std::string GnuCksum(const std::string &path) {
    FILE *pipe = popen(("cksum " + path).c_str(), "r");
    char line[256] = "";
    if (!pipe || !fgets(line, sizeof(line), pipe)) return "";
    pclose(pipe);
    std::string text(line);
    // The cut is at the second space; for example, "4294967295 0 path" gives "4294967295 0".
    return text.substr(0, text.find(' ', text.find(' ') + 1));  // "CRC SIZE"
}

std::string Ours(const std::string &data, size_t split) {
    KELOCksum sum;
    // Feeding the data in two calls, split at the chosen offset, tests that the running state
    // carries across call boundaries.
    KELOCksumUpdate(&sum, data.data(), split);
    KELOCksumUpdate(&sum, data.data() + split, data.size() - split);
    return std::to_string(KELOCksumFinish(sum)) + " " + std::to_string(sum.length);
}

TEST(Cksum, MatchesTheChecksumProgram) {
    TempDir dir;
    // A fixed seed makes every run use the same data, so a failure can be reproduced.
    std::mt19937 random(7400);
    for (size_t length : {0, 1, 3, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 4096, 65537, 1 << 20}) {
        std::string data(length, '\0');
        for (char &c : data) c = static_cast<char>(random());
        const std::string path = dir.Path("data");
        WriteFile(path, data);
        const std::string expected = GnuCksum(path);
        // Splits at the start, the middle, byte 5 and the end. For example, a length of 3 gives
        // splits 0, 1, 3 and 3.
        for (size_t split : {size_t{0}, length / 2, length > 5 ? size_t{5} : length, length}) {
            SCOPED_TRACE(std::to_string(length) + " split at " + std::to_string(split));
            EXPECT_EQ(Ours(data, split), expected);
        }
    }
}

}  // namespace
