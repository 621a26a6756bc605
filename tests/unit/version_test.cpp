/*
 * Tests the readers of the installed system's version record and of an update package's VERSION
 * file, and the decompress progress calculation. Each reader test writes files under a temporary
 * directory, calls ReadSystemVersion or ReadUpdateVersion, and checks either the parsed fields or
 * a return of -1 with a specific error code. Broken inputs are made from one good record by
 * deleting or replacing a single key.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "test_support.h"
#include "updater_checks.h"
#include "updater_report.h"
#include "updater_version.h"

namespace {

// A complete update record. Its kelohdpackimgextractsize, 5000000000, is beyond 32 bits, so the
// reader test checks that the field holds 64-bit values.
const char *kUpdateVersion =
    "unique=\"kelo_x86_kb1\"\n"
    "productversion=\"6.2\"\n"
    "majorversion=\"6\"\n"
    "minorversion=\"2\"\n"
    "buildphase=\"GM\"\n"
    "buildnumber=\"7321\"\n"
    "extractsize=\"1048576\"\n"
    "packageextractsize=\"2048\"\n"
    "indexdbextractsize=\"300\"\n"
    "kelohdpackimgextractsize=\"5000000000\"\n";

// An installed system under a root prefix of its own.
class InstalledSystem : public ::testing::Test {
protected:
    TempDir root;
    // Write puts both files under etc.defaults, so that directory must exist before any test body
    // runs.
    void SetUp() override { ASSERT_EQ(mkdir(root.Path("etc.defaults").c_str(), 0755), 0); }
    void Write(const std::string &conf, const std::string &version) {
        WriteFile(root.Path("etc.defaults/keloinfo.conf"), conf);
        WriteFile(root.Path("etc.defaults/VERSION"), version);
    }
    int Read(SystemVersion *pVersion, int *pError) { return ReadSystemVersion(root.path().c_str(), pVersion, pError); }
};

// Removes the line from the first "key=" match through its newline. The key must be present.
std::string Without(std::string text, const std::string &key) {
    size_t at = text.find(key + "=");
    size_t end = text.find('\n', at);
    return text.erase(at, end - at + 1);
}

// Replaces a key's line by dropping it and appending the new line at the end of the text.
std::string With(std::string text, const std::string &key, const std::string &value) {
    return Without(text, key) + key + "=\"" + value + "\"\n";
}

}  // namespace

TEST_F(InstalledSystem, ReadsTheRecord) {
    Write("unique=\"kelo_x86_kb1\"\n",
          "majorversion=\"6\"\nminorversion=\"105\"\nbuildphase=\"GM\"\nbuildnumber=\"7321\"\n");
    SystemVersion version{};
    int error = 0;
    ASSERT_EQ(Read(&version, &error), 0);
    // Major 6 with minor 105 is expected to give 605, while 6 with 2 gives 602 in the update test.
    EXPECT_EQ(version.versioncode, 605);
    EXPECT_EQ(version.buildnumber, 7321);
    // Both "GM" here and "0" in the refusal cases are accepted as a build phase, and "GM" reads as
    // 0.
    EXPECT_EQ(version.buildphase, 0);
    // keloinfo.conf has no os_name, so "KOS" is expected as the default.
    EXPECT_STREQ(version.os_name, "KOS");
    EXPECT_STREQ(version.unique, "kelo_x86_kb1");
    // The installed VERSION has no productversion line, so the field stays empty.
    EXPECT_STREQ(version.productversion, "");
}

TEST_F(InstalledSystem, Refusals) {
    const std::string good = "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7321\"\n";
    struct {
        const char *what;
        std::string conf;
        std::string version;
        int error;
    } cases[] = {
        {"no unique", "os_name=KOS\n", good, 8},
        {"no major", "unique=u\n", Without(good, "majorversion"), 6},
        {"no build phase", "unique=u\n", Without(good, "buildphase"), 6},
        {"no build number", "unique=u\n", Without(good, "buildnumber"), 6},
        {"major 0", "unique=u\n", With(good, "majorversion", "0"), 6},
        {"build 0", "unique=u\n", With(good, "buildnumber", "0"), 6},
        {"major too long", "unique=u\n", With(good, "majorversion", "12345"), 6},
    };
    // Each case overwrites the same two files under one root.
    for (const auto &c : cases) {
        Write(c.conf, c.version);
        SystemVersion version{};
        int error = 0;
        EXPECT_EQ(Read(&version, &error), -1) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(UpdateVersionReader, ReadsTheRecord) {
    TempDir dir;
    WriteFile(dir.Path("VERSION"), kUpdateVersion);
    UpdateVersion version{};
    int error = 0;
    ASSERT_EQ(ReadUpdateVersion(dir.path().c_str(), &version, &error), 0);
    EXPECT_EQ(version.versioncode, 602);
    EXPECT_EQ(version.buildnumber, 7321);
    EXPECT_EQ(version.buildphase, 0);
    EXPECT_EQ(version.extractsize, 1048576);
    EXPECT_EQ(version.kelohdpackimgextractsize, 5000000000LL);
    EXPECT_STREQ(version.productversion, "6.2");
}

// A missing unique gives error 9. All other refusals here give 7.
TEST(UpdateVersionReader, Refusals) {
    struct {
        const char *what;
        std::string content;
        int error;
    } cases[] = {
        {"empty file", "", 7},
        {"no unique", Without(kUpdateVersion, "unique"), 9},
        {"no minor", Without(kUpdateVersion, "minorversion"), 7},
        {"no hdpack size", Without(kUpdateVersion, "kelohdpackimgextractsize"), 7},
        {"build 0", With(kUpdateVersion, "buildnumber", "0"), 7},
        {"major 1 minor 0", With(kUpdateVersion, "majorversion", "0"), 7},
    };
    for (const auto &c : cases) {
        TempDir dir;
        WriteFile(dir.Path("VERSION"), c.content);
        UpdateVersion version{};
        int error = 0;
        EXPECT_EQ(ReadUpdateVersion(dir.path().c_str(), &version, &error), -1) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    // A directory with no VERSION file also gives error 7.
    TempDir empty;
    UpdateVersion version{};
    int error = 0;
    EXPECT_EQ(ReadUpdateVersion(empty.path().c_str(), &version, &error), -1);
    EXPECT_EQ(error, 7);
    EXPECT_EQ(ReadUpdateVersion(nullptr, &version, &error), -1);
}

// The cases fit (bytes / 1024) * 70 / extractKiB with integer truncation. For example, 524288
// bytes is 512 KiB, and 512 * 70 / 1024 = 35. 1023 bytes truncates to 0 KiB. Here 140 is returned
// unchanged, and an extract size of 0 gives 0.
TEST(DecompressProgress, Values) {
    struct {
        int64_t bytes;
        int64_t extractKiB;
        int expected;
    } cases[] = {
        {0, 1000, 0},
        {512 * 1024, 1024, 35},
        {1024 * 1024, 1024, 70},
        {2048 * 1024, 1024, 140},  // the writer caps records at 100
        {1023, 1, 0},
        {5 * 1024, 0, 0},          // a package without a size shows no progress
    };
    for (const auto &c : cases) EXPECT_EQ(DecompressProgress(c.bytes, c.extractKiB), c.expected);
}
