// kelo-update-status's readers of what other users can write: only the documented shapes.
#include <gtest/gtest.h>

#include <string>

#include "status.h"

namespace {

TEST(StatusProgressRecord, DocumentedShapesOnly) {
    struct Case {
        const char *szText;
        bool blRead;
        char letter;
        int value;
    };
    // The accepted letters here are R, C, A and P, followed by a signed number and six blanks;
    // anything after them must be blanks only. Other letters, P above 100, an empty or non-numeric
    // number, extra non-blank text and a missing blank tail are refused.
    const Case cases[] = {
        {"R:0:      ", true, 'R', 0},         {"C:-26:      ", true, 'C', -26},
        {"A:5:      00", false, 0, 0},        {"P:100:      ", true, 'P', 100},
        {"A:5:        ", true, 'A', 5},       // blanks of a longer record behind it
        {"R:0:      secret", false, 0, 0},    {"X:0:      ", false, 0, 0},
        {"P:150:      ", false, 0, 0},        {"P::      ", false, 0, 0},
        {"P:1x:      ", false, 0, 0},         {"", false, 0, 0},
        {"R:0", false, 0, 0},                 {"C:-1000:  ", false, 0, 0},
    };
    for (const Case &c : cases) {
        ProgressRecord record;
        EXPECT_EQ(ParseProgressRecord(c.szText, record), c.blRead) << c.szText;
        // Letter and value are compared as one string so that a failure shows both.
        if (c.blRead) {
            EXPECT_EQ(std::string(1, record.letter) + std::to_string(record.value),
                      std::string(1, c.letter) + std::to_string(c.value))
                << c.szText;
        }
    }
}

TEST(StatusChecksumList, EntriesAndRefusals) {
    // Key is the first three of an entry's five fields, and reading stops at the #Kelocksum
    // trailer, so the text after it is never parsed.
    const ChecksumList two = ParseChecksumList("1 2 zImage 2 7\n3 4 rd.gz 4 9\n#Kelocksum 6 6 16\nrest is not read");
    EXPECT_EQ(two.problem, "");
    ASSERT_EQ(two.entries.size(), 2u);
    EXPECT_EQ(two.entries[1].Key(), "3 4 rd.gz");

    struct Case {
        const char *szText;
        const char *szProblem;
    };
    // Names holding a slash or equal to .. are refused, as are empty lines, lines short of fields,
    // a trailer that disagrees with the lines above it, and a list without entries.
    const Case errors[] = {
        {"1 2 ../root/secret 2 7\n", "an entry outside its directory"},
        {"1 2 a/b 2 7\n", "an entry outside its directory"},
        {"1 2 .. 2 7\n", "an entry outside its directory"},
        {"1 2 zImage 2 7\n\n", "an empty line"},
        {"1 2 zImage\n", "a malformed line"},
        {"1 2 zImage 2 7\n#Kelocksum 2 2 8\n", "a trailer that does not match its lines"},
        {"", "no entry"},
        {"#Kelocksum 0 0 0\n", "no entry"},
    };
    for (const Case &c : errors) EXPECT_EQ(ParseChecksumList(c.szText).problem, c.szProblem) << c.szText;
    // A 600-character first field makes the line longer than the parser allows.
    EXPECT_EQ(ParseChecksumList(std::string(600, '1') + " 2 a 2 7\n").problem, "a line longer than a list line can be");
}

TEST(StatusRelease, FromVersionKeys) {
    std::string release;
    // The release is major.minor-build, with minor "02" read as the number 2.
    EXPECT_TRUE(ParseRelease("majorversion=\"6\"\nminorversion=\"02\"\nbuildnumber=\"7400\"\n", release));
    EXPECT_EQ(release, "6.2-7400");
    // A control character inside a value makes the whole text refused.
    EXPECT_FALSE(ParseRelease("majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"74\x1b\"\n", release));
    EXPECT_FALSE(ParseRelease("majorversion=\"6\"\nminorversion=\"2\"\n", release));
}

TEST(StatusLogLine, TimeTabText) {
    // A log line is time, tab, text; the time may be empty, but the tab is required.
    EXPECT_TRUE(ParseLogLine("2026/12/13 10:00:00\tStart of the update..."));
    EXPECT_TRUE(ParseLogLine("\tthe time could not be told"));
    EXPECT_FALSE(ParseLogLine("2026/12/13 10:00:00 no tab"));
    EXPECT_FALSE(ParseLogLine("planted text"));
}

}  // namespace
