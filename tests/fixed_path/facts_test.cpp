// System facts: answers from the factory and current configuration, cached in marker files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixed_path_support.h"
#include "klibc.h"

namespace {

// All the marker paths the facts are cached in. Reset removes every one, so each case starts with
// nothing cached.
const char *const kMarkers[] = {"/tmp/.dualhead",       "/tmp/.not.dualhead",   "/tmp/.systemdr.running",
                                "/tmp/.systemdr.not.running", "/tmp/.ha.running", "/tmp/.ha.not.running",
                                "/tmp/ha_role_active"};

class Facts : public testing::Test {
protected:
    void SetUp() override { Reset("", ""); }
    void TearDown() override { Reset("", ""); }

    // Writes both the factory and the current configuration file; an empty string leaves a file
    // with no keys.
    static void Reset(const std::string &factory, const std::string &current) {
        for (const char *marker : kMarkers) RemovePath(marker);
        WriteFile("/etc.defaults/keloinfo.conf", factory);
        WriteFile("/etc/keloinfo.conf", current);
    }
};

struct FlagCase {
    const char *line;
    int expected;
};

TEST_F(Facts, SupportFlagValues) {
    // Matching ignores case and the quotes are optional, but the value must be exactly yes.
    const FlagCase cases[] = {
        {"supportraid=\"yes\"\n", 1},     {"supportraid=\"YES\"\n", 1},  {"supportraid=yes\n", 1},
        {"supportraid=\"no\"\n", 0},      {"supportraid=\"yes more\"\n", 0}, {"supportraid=\"yess\"\n", 0},
        {"other=\"yes\"\n", 0},
    };
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(c.line);
        Reset(c.line, "");
        // Each check runs in a child, so it starts with an empty process cache.
        EXPECT_EQ(InChild([] { return KLIBCConfSupportFlag("supportraid"); }), c.expected);
        EXPECT_EQ(InChild([] { return KLIBCConfSupportRaid(); }), c.expected);
    }
    // A null key name answers 0.
    EXPECT_EQ(InChild([] { return KLIBCConfSupportFlag(nullptr); }), 0);
}

TEST_F(Facts, CachedFlagsAreReadOncePerProcess) {
    Reset("usbstation=\"yes\"\nsupportraid=\"yes\"\n", "");
    // Within one process the first answers stick: 1 + 1 before the rewrite and 1 + 1 after it,
    // giving 2 * 10 + 2 = 22.
    EXPECT_EQ(InChild([] {
                  const int first = KLIBCConfIsUsbStation() + KLIBCConfSupportRaid();
                  WriteFile("/etc.defaults/keloinfo.conf", "usbstation=\"no\"\nsupportraid=\"no\"\n");
                  return first * 10 + KLIBCConfIsUsbStation() + KLIBCConfSupportRaid();
              }),
              22);
}

TEST_F(Facts, DualHeadIsCachedInAMarker) {
    Reset("support_dual_head=\"yes\"\n", "");
    EXPECT_EQ(InChild([] { return KLIBCConfSupportDualHead(); }), 1);
    EXPECT_TRUE(Exists("/tmp/.dualhead"));
    EXPECT_FALSE(Exists("/tmp/.not.dualhead"));

    // The marker answers later processes, whatever the configuration says now.
    WriteFile("/etc.defaults/keloinfo.conf", "support_dual_head=\"no\"\n");
    EXPECT_EQ(InChild([] { return KLIBCConfSupportDualHead(); }), 1);

    RemovePath("/tmp/.dualhead");
    // Without the yes marker the configuration is read again, and its no answer is cached in the
    // not-marker.
    EXPECT_EQ(InChild([] { return KLIBCConfSupportDualHead(); }), 0);
    EXPECT_TRUE(Exists("/tmp/.not.dualhead"));
}

TEST_F(Facts, MarkersOfAnyKindCountForDualHeadAndDisasterRecovery) {
    // Directories count as markers here, and when both exist the yes marker decides.
    ASSERT_EQ(mkdir("/tmp/.dualhead", 0755), 0);
    ASSERT_EQ(mkdir("/tmp/.not.dualhead", 0755), 0);  // the yes marker wins
    EXPECT_EQ(InChild([] { return KLIBCConfSupportDualHead(); }), 1);

    ASSERT_EQ(mkdir("/tmp/.systemdr.running", 0755), 0);
    EXPECT_EQ(InChild([] { return KLIBCConfSystemDRRunning(); }), 1);
}

TEST_F(Facts, DisasterRecoveryReadsTheCurrentConfiguration) {
    Reset("runsystemdr=\"yes\"\n", "runsystemdr=\"no\"\n");
    // The current file decides: a factory yes with a current no gives 0, and that answer is
    // cached.
    EXPECT_EQ(InChild([] { return KLIBCConfSystemDRRunning(); }), 0);
    EXPECT_TRUE(Exists("/tmp/.systemdr.not.running"));

    Reset("", "runsystemdr=\"yes\"\n");
    EXPECT_EQ(InChild([] { return KLIBCConfSystemDRRunning(); }), 1);
    EXPECT_TRUE(Exists("/tmp/.systemdr.running"));
}

TEST_F(Facts, ClusterRunningAndActiveRole) {
    struct Case {
        const char *name;
        const char *factory;
        const char *current;
        std::vector<const char *> markerFiles;
        std::vector<const char *> markerDirs;
        int running;
        int active;
        bool notRunningMarkerAfter;
    };
    // Running needs support_ha in the factory file and runha in the current one, unless a marker
    // file decides first. A directory at the yes-marker path is ignored. The role is active only
    // while HA runs and ha_role_active is a regular file.
    const Case cases[] = {
        {"configured", "support_ha=\"yes\"\n", "runha=\"yes\"\n", {}, {}, 1, 0, false},
        {"configured, active", "support_ha=\"yes\"\n", "runha=\"yes\"\n", {"/tmp/ha_role_active"}, {}, 1, 1, false},
        {"runha absent", "support_ha=\"yes\"\n", "", {"/tmp/ha_role_active"}, {}, 0, 0, true},
        {"platform without ha", "support_ha=\"no\"\n", "runha=\"yes\"\n", {}, {}, 0, 0, true},
        {"yes marker", "", "", {"/tmp/.ha.running", "/tmp/ha_role_active"}, {}, 1, 1, false},
        {"no marker", "support_ha=\"yes\"\n", "runha=\"yes\"\n", {"/tmp/.ha.not.running"}, {}, 0, 0, true},
        {"directory is no marker", "", "", {}, {"/tmp/.ha.running"}, 0, 0, true},
        {"role directory", "", "", {"/tmp/.ha.running"}, {"/tmp/ha_role_active"}, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.factory, c.current);
        for (const char *file : c.markerFiles) WriteFile(file, "");
        for (const char *dir : c.markerDirs) ASSERT_EQ(mkdir(dir, 0755), 0);
        EXPECT_EQ(InChild([] { return KLIBCHaIsRunning(); }), c.running);
        EXPECT_EQ(InChild([] { return KLIBCHaIsRoleActive(); }), c.active);
        // Every not-running answer is cached as a marker file.
        EXPECT_EQ(Exists("/tmp/.ha.not.running"), c.notRunningMarkerAfter);
    }
}

}  // namespace
