// The boot loader on the factory partition ("/dev/keloboot1"): upgrade, verification, retries.
#include <algorithm>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kelo_boot.h"
#include "klibc.h"
#include "updater_run.h"
#include "updater_exec.h"
#include "updater_version.h"
#include "updater_settings.h"

namespace {

// The upper bound on upgrade-and-verify rounds in UpdateFactoryPartition.
constexpr int kAttempts = 5;
// A build number at or above the threshold skips the install only when the installed boot loader
// is not older; below it the loader is always installed. Old models use the second, higher
// threshold.
constexpr int kThreshold = 5634;
constexpr int kOldModelThreshold = 7173;
// Matched exactly after IsOldModel trims the line end, so "TV300+\n" matches but "tv300+" does
// not.
constexpr const char *kOldModels[] = {"TV300+", "TV900xs+"};
constexpr const char *kGrubDir = "boot/grub/";
// Holds the grep result, the checksum lines of the stage file, which is later copied onto the
// partition as its checksum list.
constexpr const char *kStageList = "/tmp/checksum.kelo.boot1";
constexpr int kNewest = INT_MAX;   // an unreadable installed version: never older than the package
constexpr int kOldest = INT_MIN;   // an unreadable package version: never newer than the installed one

// A boot-loader version is valid from 1 to 99.
bool ValidVersion(long version) { return version >= 1 && version <= 99; }

// Every failure gives kNewest, which makes "installed >= package" true, so only the build
// threshold can then ask for an install.
int InstalledGrubVersion() {
    BootPartition factory;
    if (factory.Open(KELO_BOOT_DEVICE_FACTORY) != 0) {
        KLOG_ERR("Failed to mount factory partition");
        return kNewest;
    }
    char szPath[128];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", KELO_BOOT_MOUNT, "GRUB_VER");
    const char *szVersionFile = szPath;
    if (!KLIBCFileExists(szPath, true)) {
        KLOG_ERR("GRUB version file %s does not exist", szPath);
        if (!KLIBCFileExists("GRUB_VER", true)) {
            KLOG_ERR("new GRUB version file does not exist");
            return kNewest;
        }
        // Taken as the package's version, so the versions alone ask for no upgrade. The
        // partition gets the file only with a boot loader that verifies: a version file
        // written now would name a boot loader it does not hold.
        szVersionFile = "GRUB_VER";
    }
    char szVersion[32] = "";
    if (KLIBCFileGetKeyValue(szVersionFile, "GRUB_VERSION", szVersion, sizeof(szVersion), 0) < 0) {
        KLOG_ERR("Failed to get old GRUB version");
        return kNewest;
    }
    // strtol reads a leading number, so "12abc" gives 12. A text with no digits gives 0, which is
    // invalid and so maps to kNewest.
    const long version = strtol(szVersion, nullptr, 10);
    return ValidVersion(version) ? static_cast<int>(version) : kNewest;
}

// Every failure gives kOldest; the installed version then always compares as not older, and the
// decision rests on the build alone.
int PackageGrubVersion() {
    if (!KLIBCFileExists("GRUB_VER", true)) {
        KLOG_ERR("GRUB version file does not exist");
        return kOldest;
    }
    char szVersion[32] = "";
    if (KLIBCFileGetKeyValue("GRUB_VER", "GRUB_VERSION", szVersion, sizeof(szVersion), 0) < 0) {
        KLOG_ERR("Failed to get build number");
        return kOldest;
    }
    const long version = strtol(szVersion, nullptr, 10);
    return ValidVersion(version) ? static_cast<int>(version) : kOldest;
}

// Installs the stage file with its checksum line; 1, or -1 on failure.
int InstallBootLoader(const char *szStageFile, bool blOldModel) {
    char szDisplay[256];
    (void)snprintf(szDisplay, sizeof(szDisplay), "/bin/grep -i %s %s > %s", szStageFile, KELO_CHECKSUM_LIST,
                   kStageList);
    // -e keeps a stage file name that begins with "-" a pattern and not an option. A grep that
    // matches nothing exits 1, which counts as a failure here.
    const char *const rgszGrep[] = {"/bin/grep", "-i", "-e", szStageFile, KELO_CHECKSUM_LIST, nullptr};
    int status = UPDTRunArgv(rgszGrep, kStageList);
    if (status != 0) {
        KLOG_ERR("Failed to get checksum, Error[%d]", status);
        return -1;
    }
    // Old models copy grub.oldmodel under the name stage2, so the list's name is rewritten to
    // match the file on the partition.
    if (blOldModel && KLIBCFileReplaceSubStr(kStageList, "grub.oldmodel", "stage2") < 0) {
        KLOG_ERR("Failed to get checksum at replace step, Error[%d]", 255);
        return -1;
    }
    char szCmd[512];
    (void)snprintf(szCmd, sizeof(szCmd), "/bin/mkdir -p %s/%s", KELO_BOOT_MOUNT, kGrubDir);
    (void)UPDTRunShell(szCmd);
    // The mkdir result is ignored: a directory that could not be made shows up as a failed copy.
    if (blOldModel) {
        (void)snprintf(szCmd, sizeof(szCmd), "/bin/cp -af %s %s/%s/%s", "grub.oldmodel", KELO_BOOT_MOUNT, kGrubDir,
                       "stage2");
    } else {
        (void)snprintf(szCmd, sizeof(szCmd), "/bin/cp -af %s %s/%s", "stage2", KELO_BOOT_MOUNT, kGrubDir);
    }
    status = UPDTRunShell(szCmd);
    if (status != 0) {
        KLOG_ERR("Failed to update GRUB, Error[%d]", status);
        return -1;
    }
    char szConf[256];
    (void)snprintf(szConf, sizeof(szConf), "%s/%s%s", KELO_BOOT_MOUNT, kGrubDir, "grub.conf");
    // The partition's grub.conf is edited in place; a failure to rewrite it fails the whole
    // install.
    if (KLIBCFileReplaceSubStr(szConf, "unit=1", "unit=0") < 0) {
        KLOG_ERR("Failed to update GRUB config, Error[%d]", 255);
        return -1;
    }
    (void)snprintf(szCmd, sizeof(szCmd), "/bin/cp -af %s %s/%s%s", kStageList, KELO_BOOT_MOUNT, kGrubDir,
                   KELO_CHECKSUM_LIST);
    status = UPDTRunShell(szCmd);
    if (status != 0) {
        KLOG_ERR("Failed to update checksum, Error[%d]", status);
        return -1;
    }
    // 1 sets an install apart from 0, "nothing to do", which the caller counts as success without
    // verifying.
    return 1;
}

// Once the new boot loader verifies, the partition carries the package's version: every
// attempt before that decides against the version the partition really holds.
void WriteGrubVersion() {
    if (!KLIBCFileExists("GRUB_VER", true)) return;  // the package names no version
    char szCmd[256];
    (void)snprintf(szCmd, sizeof(szCmd), "cp -f %s %s/%s", "GRUB_VER", KELO_BOOT_MOUNT, "GRUB_VER");
    // A failed copy is only logged; the next run then reads the older version and installs again.
    const int status = UPDTRunShell(szCmd);
    if (status != 0) KLOG_ERR("Failed to update GRUB version, Error[%d]", status);
}

// The kernel file ends with a line end, as kernel text files do: the model is the text
// without trailing line ends or blanks.
bool IsOldModel(std::string_view hwVersion) {
    // For "TV900xs+\r\n", end is 7, so the text compared is "TV900xs+". Text of blanks only
    // becomes empty and matches no model.
    const size_t end = hwVersion.find_last_not_of(" \t\r\n");
    hwVersion = end == std::string_view::npos ? std::string_view() : hwVersion.substr(0, end + 1);
    return std::ranges::any_of(kOldModels, [hwVersion](const char *szModel) { return hwVersion == szModel; });
}

}  // namespace

int UpgradeGrub() {
    // Without stage2 the installed version reads as kNewest, so only the build threshold can cause
    // an install.
    const bool blHaveStage = KLIBCFileExists("stage2", true);
    if (!blHaveStage) KLOG_ERR("GRUB upgrade needed file %s does not exist", "stage2");
    char szHwVersion[32];
    // An unreadable hardware version or build gives 0, which the caller treats as nothing needed.
    if (KELOHwVersionGet(szHwVersion, sizeof(szHwVersion)) != 0) {
        KLOG_ERR("Failed to get HW version");
        return 0;
    }
    const bool blOldModel = IsOldModel(szHwVersion);
    const int threshold = blOldModel ? kOldModelThreshold : kThreshold;
    const char *szStageFile = blOldModel ? "grub.oldmodel" : "stage2";
    char szBuild[1024] = "";
    if (ReadInstalledBuildNumber(szBuild, sizeof(szBuild)) < 0) {
        KLOG_ERR("Failed to get build number");
        return 0;
    }
    const int installed = blHaveStage ? InstalledGrubVersion() : kNewest;
    const int package = PackageGrubVersion();
    const long build = strtol(szBuild, nullptr, 10);

    // The partition is opened here, even when no install follows. An open failure is the only -1
    // before the install, so the caller retries it.
    BootPartition factory;
    if (factory.Open(KELO_BOOT_DEVICE_FACTORY) != 0) {
        KLOG_ERR("Failed to mount factory partition");
        return -1;
    }
    // Example on a normal model: build 7000 with installed 3 and package 4 installs, since 3 >= 4
    // fails. Build 5000 installs whatever the versions are.
    if (build >= threshold && installed >= package) return 0;
    return InstallBootLoader(szStageFile, blOldModel);
}

int KELOFactoryVerifyPatch(int flags) {
    if (flags == 0) {
        syslog(LOG_ERR, "%s(%d): invalid parameters.", "KELOFactoryVerifyPatch", __LINE__);
        return -1;
    }
    if (flags & 1) {
        char szDir[256];
        (void)snprintf(szDir, sizeof(szDir), "%s/%s", KELO_BOOT_MOUNT, kGrubDir);
        if (KELOChecksumListVerify(szDir) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to verify checksum.", "KELOFactoryVerifyPatch", __LINE__);
            return -1;
        }
    }
    // Bit 0 checks the grub directory's list; any value above 1 also checks the list at the
    // partition root. For example, 2 checks only the root and 3 checks both.
    if (flags > 1 && KELOChecksumListVerify(KELO_BOOT_MOUNT) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to verify checksum.", "KELOFactoryVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}

int UpdateFactoryPartition(int *pblVerifyFailed) {
    if (!pblVerifyFailed) {
        KLOG_ERR("Error parameter");
        // A missing out-parameter is reported as a flash error without any attempt.
        return UPDT_ERR_FLASH;
    }
    *pblVerifyFailed = 0;
    int result = 0;
    // Each round calls UpgradeGrub again; after an install it re-reads the version file, which
    // WriteGrubVersion writes only after a verify passes.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int upgraded = UpgradeGrub();
        if (upgraded == 0) return 0;
        if (upgraded < 0) {
            KLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
            result = -1;
            continue;
        }
        BootPartition factory;
        // The partition is reopened for verification, since the install opened it only within
        // UpgradeGrub.
        if (factory.Open(KELO_BOOT_DEVICE_FACTORY) != 0) {
            KLOG_ERR("Failed to mount factory partition");
            result = UPDT_ERR_FLASH;
            continue;
        }
        const int verified = KELOFactoryVerifyPatch(1);
        // The version file is written while the partition is still open, before Close.
        if (verified == 0) WriteGrubVersion();
        factory.Close();
        if (verified == 0) return 0;
        KLOG_ERR("failed to verify images, retry %d", attempt);
        // A group update stops at the first failed verify and flags it; a single update retries.
        if (g_settings.blGroupUpdate) {
            *pblVerifyFailed = 1;
            return UPDT_ERR_FLASH;
        }
        result = UPDT_ERR_FLASH;
    }
    // The result reflects only the last round: a verify failure followed by a failed install ends
    // as -1.
    return result;
}
