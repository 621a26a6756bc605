// The reporting channels at their fixed paths, and the upgrade-path rule that writes to them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixed_path_support.h"
#include "klibc.h"
#include "updater_checks.h"
#include "updater_report.h"
#include "updater_settings.h"

namespace {

// Each test starts and ends with the progress, message and update-log files removed, so existence
// checks see only what the code under test wrote.
class Channels : public testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() {
        for (const char *path : {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE, UPDT_UPDATE_LOG}) RemovePath(path);
    }
    static std::string LastLogLine() {
        std::string log = ReadFile(UPDT_UPDATE_LOG);
        // A log that is empty or lacks its final newline has no finished line. The marker text
        // then shows up in the failure output.
        if (log.empty() || log.back() != '\n') return "<no complete line>";
        log.pop_back();
        // With only one line, rfind returns npos, and npos + 1 wraps to 0, which yields the whole
        // line.
        return log.substr(log.rfind('\n') + 1);
    }
};

// The record is padded to a fixed width, so a shorter record fully covers a longer one. A value
// above 100 is shown as 100, while a negative one passes through unchanged.
TEST_F(Channels, ProgressRecordsOverwriteInPlace) {
    WriteProgress('P', 100);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "P:100:      ");
    WriteProgress('A', 5);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "A:5:        ");
    WriteProgress('C', 150);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "C:100:      ");
    WriteProgress('C', -26);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "C:-26:      ");
}

// A symlink placed where the progress file goes must not carry the write through to its target.
TEST_F(Channels, ProgressNeverWritesThroughALink) {
    WriteFile("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", UPDT_PROGRESS_FILE), 0);
    WriteProgress('A', 10);
    EXPECT_EQ(ReadFile("/tmp/victim"), "keep");
    RemovePath("/tmp/victim");
}

TEST_F(Channels, UpdateLogLinesCarryTheLocalTime) {
    AppendUpdateLog("Start of the update...");
    AppendUpdateLog("second line");
    const std::string log = ReadFile(UPDT_UPDATE_LOG);
    // "YYYY/MM/DD HH:MM:SS<TAB>text"
    ASSERT_EQ(log.size(), 2 * 20 + strlen("Start of the update...") + strlen("second line") + 2) << log;
    // Positions 4, 7, 10, 13 and 16 hold the separators of the timestamp.
    EXPECT_EQ(log.substr(4, 1) + log.substr(7, 1) + log.substr(10, 1) + log.substr(13, 1) + log.substr(16, 1),
              "// ::");
    EXPECT_EQ(log.substr(19, 24), "\tStart of the update...\n");
    EXPECT_EQ(LastLogLine().substr(19), "\tsecond line");
}

TEST_F(Channels, MessageKeepsTheOtherKeys) {
    WriteFile(UPDT_MESSAGE_FILE, "title=\"Update\"\nextramsg=\"old\"\nlang=\"enu\"\n");
    // Only the extramsg value changes; the other keys and their order stay as they were.
    ASSERT_EQ(WriteUpdateMessage("Please upgrade to KOS 5.0 first."), 0);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE),
              "title=\"Update\"\nextramsg=\"Please upgrade to KOS 5.0 first.\"\nlang=\"enu\"\n");
}

TEST_F(Channels, MessageIsNeverWrittenThroughALink) {
    WriteFile("/tmp/victim", "secret=\"1\"\n");
    ASSERT_EQ(symlink("/tmp/victim", UPDT_MESSAGE_FILE), 0);
    // A link in place of the message file makes the writer fail with -1, and the target is left
    // untouched.
    EXPECT_EQ(WriteUpdateMessage("text"), -1);
    EXPECT_EQ(ReadFile("/tmp/victim"), "secret=\"1\"\n");
    RemovePath("/tmp/victim");
}

// The minor version is fixed at 1 and the product version defaults to "6.2"; the rows vary the
// major version, version code and build.
SystemVersion System(int major, int versioncode, int build, const char *product = "6.2") {
    SystemVersion version{};
    version.majorversion = major;
    version.minorversion = 1;
    version.versioncode = versioncode;
    version.buildnumber = build;
    (void)snprintf(version.productversion, sizeof(version.productversion), "%s", product);
    return version;
}

UpdateVersion Update(int major, int build) {
    UpdateVersion version{};
    version.majorversion = major;
    version.buildnumber = build;
    (void)snprintf(version.productversion, sizeof(version.productversion), "%s", "6.2");
    return version;
}

TEST_F(Channels, UpgradePathRule) {
    struct Case {
        const char *name;
        SystemVersion system;
        UpdateVersion update;
        bool network;
        bool sameBuild;
        int result;
        int error;
        const char *message;  // the "extramsg" text, or null when none is written
    };
    // The rows show the following. An equal build is accepted with the network flag or with
    // sameBuild. An older build is refused even with the network flag. Major version 1 on either
    // side gives error 13. An old version code or build gives error 20 with a message naming the
    // next step. Build 7320 alone is refused, but with the network flag and an equal build it is
    // accepted.
    const Case cases[] = {
        {"newer build", System(6, 602, 7321), Update(6, 7322), false, false, 0, 0, nullptr},
        {"same build", System(6, 602, 7321), Update(6, 7321), false, false, -1, 10, nullptr},
        {"same build, network", System(6, 602, 7321), Update(6, 7321), true, false, 0, 0, nullptr},
        {"same build allowed", System(6, 602, 7321), Update(6, 7321), false, true, 0, 0, nullptr},
        {"older build, network", System(6, 602, 7321), Update(6, 7300), true, false, -1, 10, nullptr},
        {"major 1", System(1, 602, 7321), Update(6, 8000), true, false, -1, 13, nullptr},
        {"update major 1", System(6, 602, 7321), Update(1, 8000), false, false, -1, 13, nullptr},
        {"code 200", System(6, 200, 7000), Update(6, 9999), false, false, -1, 20, "Please upgrade to KOS 2.1 first."},
        {"code 402", System(6, 402, 7000), Update(6, 9999), false, false, -1, 20, "Please upgrade to KOS 4.3 first."},
        {"code 403", System(6, 403, 7000), Update(6, 9999), false, false, -1, 20, "Please upgrade to KOS 5.0 first."},
        {"build 5564", System(6, 520, 5564), Update(6, 9999), false, false, -1, 20,
         "Please upgrade to KOS 5.2-5565 first."},
        {"build 5565", System(6, 520, 5565), Update(6, 9999), false, false, -1, 20,
         "Please upgrade to KOS 6.0-7321 first."},
        {"build 7320", System(6, 600, 7320), Update(6, 9999), false, false, -1, 20,
         "Please upgrade to KOS 6.0-7321 first."},
        {"build 7320, network", System(6, 600, 7320), Update(6, 7320), true, false, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The files are cleared per row, so each row alone decides whether a message or a log line
        // appears.
        Clear();
        int error = 0;
        EXPECT_EQ(CheckUpgradePath(&c.system, &c.update, c.network, c.sameBuild, &error), c.result);
        EXPECT_EQ(error, c.error);
        if (c.message) {
            EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), std::string("extramsg=\"") + c.message + "\"\n");
        } else {
            EXPECT_FALSE(Exists(UPDT_MESSAGE_FILE));
        }
        // The update log gains a line only when the path is accepted.
        EXPECT_EQ(Exists(UPDT_UPDATE_LOG), c.result == 0);
    }
}

TEST_F(Channels, AcceptedPathIsLogged) {
    const SystemVersion named = System(6, 602, 7321);
    // With an empty product version and build phase 0, the log shows major.minor.phase.build, here
    // 6.1.0.15047, instead of the product version.
    SystemVersion unnamed = System(6, 602, 15047, "");
    unnamed.buildphase = 0;
    const UpdateVersion update = Update(6, 15050);
    int error = 0;
    ASSERT_EQ(CheckUpgradePath(&named, &update, false, false, &error), 0);
    EXPECT_EQ(LastLogLine().substr(19), "\tUpgrade from version 6.2.7321 to version 6.2.15050");
    ASSERT_EQ(CheckUpgradePath(&unnamed, &update, false, false, &error), 0);
    EXPECT_EQ(LastLogLine().substr(19), "\tUpgrade from version 6.1.0.15047 to version 6.2.15050");
}

}  // namespace
