// Pre-flight rules of a full update: which installed releases an update may replace.
#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "klibc.h"
#include "owners.h"
#include "storage.h"
#include "updater_checks.h"
#include "updater_exec.h"
#include "updater_report.h"
#include "updater_run.h"
#include "updater_settings.h"

namespace {

// Installed builds below this are refused unless the run is a network install; e.g. build 7000 on
// a normal update is told to install an intermediate release first.
constexpr int kFirstDirectBuild = 7321;  // older builds need an intermediate release


void LogAcceptedPath(const SystemVersion &system, const UpdateVersion &update) {
    char szLine[1024];
    // An empty productversion falls back to the four-number form, e.g. "Upgrade from version
    // 6.1.0.7000 to version 7.0.7400".
    if (system.productversion[0] != '\0') {
        (void)snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", system.productversion,
                       system.buildnumber, update.productversion, update.buildnumber);
    } else {
        (void)snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d",
                       system.majorversion, system.minorversion, system.buildphase, system.buildnumber,
                       update.productversion, update.buildnumber);
    }
    AppendUpdateLog(szLine);
}

}  // namespace

// The first threshold the system is at or under picks the label; e.g. versioncode 300 gives "4.3",
// while versioncode 600 with build 5000 gives "5.2-5565".
const char *IntermediateReleaseLabel(const SystemVersion &system) {
    if (system.versioncode <= 200) return "2.1";
    if (system.versioncode <= 402) return "4.3";
    if (system.versioncode <= 499) return "5.0";
    if (system.buildnumber <= 5564) return "5.2-5565";
    return "6.0-7321";
}

int CheckUpgradePath(const SystemVersion *pSystem, const UpdateVersion *pUpdate, bool blNetworkInstall,
                     bool blAllowSameBuild, int *pError) {
    // Only this refusal leaves *pError untouched; every later one sets it before returning -1.
    if (!pSystem || !pUpdate || !pError) {
        KLOG_ERR("bad parameters");
        return -1;
    }
    // A major version of 1 or lower on either side is refused before any build comparison.
    if (pSystem->majorversion <= 1 || pUpdate->majorversion <= 1) {
        KLOG_ERR("orgMajorVersion=%d, patch version: %d", pSystem->majorversion, pUpdate->majorversion);
        *pError = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }
    if (!blNetworkInstall && pSystem->buildnumber < kFirstDirectBuild) {
        KLOG_ERR("orgKOSVersion=%d", pSystem->versioncode);
        char szText[64];
        (void)snprintf(szText, sizeof(szText), "Please upgrade to KOS %s first.", IntermediateReleaseLabel(*pSystem));
        (void)WriteUpdateMessage(szText);
        *pError = UPDT_ERR_TOO_OLD;
        return -1;
    }

    // An equal build passes only on a network install or when the caller allows it; e.g. 7400 over
    // 7400 passes then, but 7400 over 7401 never does.
    const bool blSameAllowed = blNetworkInstall || blAllowSameBuild;
    const bool blNewer = blSameAllowed ? pUpdate->buildnumber >= pSystem->buildnumber
                                       : pUpdate->buildnumber > pSystem->buildnumber;
    KLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", pSystem->buildnumber, pUpdate->buildnumber);
    if (!blNewer) {
        *pError = UPDT_ERR_OLDER_BUILD;
        return -1;
    }
    // Only an accepted path is written to the update log.
    LogAcceptedPath(*pSystem, *pUpdate);
    return 0;
}

// ---- Space checks -------------------------------------------------------------------------

namespace {

// Added to every partition need: a 500000 KiB archive needs 510240 KiB of system partition.
constexpr long long kSpaceMarginKiB = 10240;
constexpr unsigned long kResizableStartAbove = 1333331;
constexpr long kResizableSectors[] = {530082, 273042};
constexpr long long kResizableCapacityKiB = 361431;
constexpr int kLastBuildWithVolumeRule = 7277;

const char kSystemTooSmallText[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// The fields of a partition line: each of the first five is followed by a blank or tab.
bool SplitPartitionLine(const char *szLine, std::string_view rgField[5]) {
    // A line that starts with a blank or tab fails at once, since its first field is empty.
    const char *p = szLine;
    for (int i = 0; i < 5; ++i) {
        const size_t cb = strcspn(p, " \t");
        // The fifth field too must be followed by a blank or tab, so a line ending right after the
        // type field is not understood.
        if (cb == 0 || (p[cb] != ' ' && p[cb] != '\t')) return false;
        rgField[i] = std::string_view(p, cb);
        // Runs of blanks and tabs count as one separator.
        p += cb + strspn(p + cb, " \t");
    }
    return true;
}

// A whole field as a number in the base: a header's "Start" or a "4980480k" is none.
template <typename T>
bool ParseField(std::string_view field, int base, T *pValue) {
    T value{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    // Trailing characters, a sign that the type cannot hold, or an out-of-range value all fail and
    // leave *pValue as it was.
    if (error != std::errc() || end != field.data() + field.size()) return false;
    *pValue = value;
    return true;
}

// Case-insensitive and compares at most the first 128 characters.
bool SameUnique(const char *szA, const char *szB) { return strncasecmp(szA, szB, 128) == 0; }

// Network install: the update must also fit the release installed on the disk.
int CheckInstalledSystem(const UpdateVersion &update) {
    // The mount is undone by the ScopedUnmount in CheckPackageSize, not here.
    if (!MountSystemDiskRoot()) return UPDT_ERR_MOUNT_ROOT;
    SystemVersion installed{};
    int result = 0;
    // An unreadable installed record is no failure: there may be no release on the disk.
    if (ReadSystemVersion(UPDT_ROOT_MOUNT, &installed, &result) != 0) return 0;
    // Called with both flags set, so the too-old rule is skipped and an equal build passes.
    return CheckUpgradePath(&installed, &update, true, true, &result) == 0 ? 0 : result;
}

}  // namespace

// For "/dev/sda1 2048 4982527 4980480 fd Linux" this returns 4980480 with start 2048 and id 0xfd;
// the third field is never read.
long RCPartitionLineParse(const char *szLine, unsigned long *pStart, unsigned long *pId) {
    std::string_view rgField[5];
    if (!szLine || !SplitPartitionLine(szLine, rgField)) return -1;
    unsigned long start = 0, id = 0;
    long sectors = 0;
    if (!ParseField(rgField[1], 10, &start) || !ParseField(rgField[3], 10, &sectors) ||
        !ParseField(rgField[4], 16, &id)) {
        return -1;
    }
    if (pStart) *pStart = start;
    if (pId) *pId = id;
    return sectors;
}

long RCPartitionConfigs(int partition, const char *szDisk, unsigned long *pStart, unsigned long *pId) {
    if (partition <= 0 || !szDisk) return -1;
    // "sda" and "/dev/sda" name the same device.
    if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;
    char szNumber[64];
    char szDevice[64];
    (void)snprintf(szNumber, sizeof(szNumber), "-N%d", partition);
    (void)snprintf(szDevice, sizeof(szDevice), "/dev/%s", szDisk);
    UniquePipe pipe(KLIBCProcPopen("/sbin/sfdisk", "re", "-l", "-uS", szNumber, szDevice, nullptr));
    if (!pipe) {
        KLOG_ERR("Failed to run /sbin/sfdisk for %s " KLIB_ERR_TRIPLE, szDevice, KLIB_ERR_TRIPLE_ARGS);
        return -1;
    }
    char szLine[256];
    // Only the first line sfdisk prints is read: -N limits the listing to the one partition.
    if (!KLIBCProcFgets(szLine, sizeof(szLine), pipe.get())) {
        KLOG_ERR("No partition %d listed for %s", partition, szDevice);
        return -1;
    }
    const long sectors = RCPartitionLineParse(szLine, pStart, pId);
    if (sectors < 0) {
        KLOG_ERR("Partition line of %s not understood: [%.*s]", szDevice, static_cast<int>(strcspn(szLine, "\n")),
                 szLine);
    }
    return sectors;
}

bool IsSystemPartitionResizable(long sectors) {
    unsigned long start = 0, id = 0;
    if (RCPartitionConfigs(3, "/dev/sda", &start, &id) < 0) {
        KLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
        return false;
    }
    // The start of partition 3 has to lie above the limit before the sector count of partition 1
    // is even compared.
    if (start <= kResizableStartAbove) {
        KLOG_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return false;
    }
    // An exact match against one of the listed sector counts is required; any other size is not
    // resizable.
    return std::ranges::any_of(kResizableSectors, [sectors](long resizable) { return sectors == resizable; });
}

bool CheckSystemPartitionSize(long long needKiB, bool *pblMeasured) {
    *pblMeasured = false;
    // Saturates instead of wrapping, so a huge declared size still compares as too large.
    const long long need = SaturatingAdd(needKiB, kSpaceMarginKiB);
    unsigned long capacity = 0;
    if (KLIBCConfSupportRaid()) {
        UniqueFd fd(open("/dev/md0", O_RDONLY | O_CLOEXEC));
        if (!fd) {
            KLOG_ERR("Failed to open [%s]", "/dev/md0");
            return false;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            KLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
            return false;
        }
        // The RAID device's byte size shifted by 10 gives KiB.
        capacity = static_cast<unsigned long>(bytes >> 10);
    } else {
        unsigned long start = 0, id = 0;
        const long sectors = RCPartitionConfigs(1, "/dev/sda", &start, &id);
        if (sectors < 0) {
            KLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
            return false;
        }
        // Halving the sector count gives KiB for 512-byte sectors, e.g. 4980480 sectors give
        // 2490240 KiB; a resizable partition counts as the fixed capacity instead.
        capacity = IsSystemPartitionResizable(sectors) ? kResizableCapacityKiB
                                                       : static_cast<unsigned long>(sectors) >> 1;
    }
    *pblMeasured = true;
    if (static_cast<long long>(capacity) < need) {
        KLOG_ERR("System Partition is not sufficient. (%lu < %lld)", capacity, need);
        return false;
    }
    return true;
}

// Passes as soon as one internal volume has more than needKiB free; paths that do not parse as
// internal count as external.
bool CheckInternalVolumeSpace(const char *szCaller, long long needKiB, bool *pblListed) {
    *pblListed = false;
    bool blPass = false;
    SzListOwner mounts(KLIBCSzListAlloc(1024));
    const FS_PATH_FILTER filter = {"/volume", FS_ACCESS_RW};
    // An allocation or enumeration failure returns false with *pblListed still false.
    if (mounts && FSPathEnum(&filter, mounts.addr()) != 0) {
        KLOG_ERR("Failed to enumerate file system path, errno=%d \n", KLIBCErrorGetCode());
    } else if (mounts) {
        *pblListed = true;
        const int count = mounts.get()->nItem;
        int external = 0;
        for (int i = 0; i < count && !blPass; ++i) {
            const char *szPath = KLIBCSzListGet(mounts.get(), i);
            VOL_PATH_INFO shape{};
            if (VolumePathParse(szPath, &shape) != 1 || shape.kind != VOL_LOC_INTERNAL) {
                ++external;
                continue;
            }
            // The available size shifted by 10 is compared in KiB; strictly more than the need
            // passes.
            blPass = static_cast<long long>(FSGetFSAvailSize(szPath) >> 10) > needKiB;
        }
        if (external != count) {
            KLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", szCaller, count, external);
        }
        // With no internal volume at all, including an empty list, the rule does not apply and the
        // check passes.
        if (!blPass && external == count) blPass = true;  // no internal volume to hold it
    }
    KLOG_ERR("%s, err=%d", szCaller, blPass ? 0 : -1);
    return blPass;
}

namespace {

// Older releases also need room for the packages on an internal volume.
int CheckVolumeRule(const UpdateVersion &version) {
    // Twice the package extract size, saturating, is asked of one internal volume.
    const long long need = SaturatingMul(2, version.packageextractsize);
    bool blListed = false;
    // The user is told only when volumes could be listed; an enumeration failure stays in the
    // system log.
    if (CheckInternalVolumeSpace("CheckPackageSize", need, &blListed)) return 0;
    if (blListed) {
        char szText[256];
        (void)snprintf(szText, sizeof(szText),
                       "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                       static_cast<double>((need >> 10) + 1));
        (void)WriteUpdateMessage(szText);
    }
    return UPDT_ERR_SPACE;
}

// The update against the running system, in order: its VERSION, the system partition,
// the upgrade path, the platform identity and the volume rule. 0 or the refusal's code.
int CheckUpdateAgainstSystem(bool blNetworkInstall, UpdateVersion *pVersion) {
    int result = 0;
    // Fills *pVersion from the update directory; every later step reads its sizes, build and
    // unique from it.
    if (ReadUpdateVersion(g_settings.szUpdaterPath, pVersion, &result) != 0) return result;
    bool blMeasured = false;
    if (!CheckSystemPartitionSize(pVersion->extractsize, &blMeasured)) {
        // The user is told to reset the appliance only for a partition measured too small,
        // never because a tool could not read it (that is in the system log).
        if (blMeasured) (void)WriteUpdateMessage(kSystemTooSmallText);
        return UPDT_ERR_SPACE;
    }
    SystemVersion system{};
    if (ReadSystemVersion("/", &system, &result) != 0) return result;
    // The same-build flag is false here: on the running system only a network install accepts an
    // equal build.
    if (CheckUpgradePath(&system, pVersion, blNetworkInstall, false, &result) != 0) return result;
    if (!SameUnique(system.unique, pVersion->unique)) {
        KLOG_ERR("Org Unique = [%s], New Unique=[%s]", system.unique, pVersion->unique);
        return UPDT_ERR_SMALL_UNIQUE;
    }
    // Only installed builds up to 7277 must also fit the packages on a volume.
    if (system.buildnumber <= kLastBuildWithVolumeRule) return CheckVolumeRule(*pVersion);
    return 0;
}

}  // namespace

int CheckPackageSize(bool blNetworkInstall, UpdateVersion *pVersion) {
    // In the installer the disk's root partition is checked too; it goes on every path out.
    ScopedUnmount unmount(blNetworkInstall ? UPDT_ROOT_MOUNT : nullptr);
    // Zeroed first so that a refusal before the VERSION file is read leaves no stale fields for
    // the caller.
    memset(pVersion, 0, sizeof(*pVersion));
    const int result = CheckUpdateAgainstSystem(blNetworkInstall, pVersion);
    // The disk's own release is checked only after every rule against the running system passed.
    if (result == 0 && blNetworkInstall) return CheckInstalledSystem(*pVersion);
    return result;
}

int CheckDiskVersion(const char *szUpdateDir) {
    if (!MountSystemDiskRoot()) return UPDT_ERR_MOUNT_ROOT;
    // Armed only after a successful mount, so a failed mount has nothing to undo.
    ScopedUnmount unmount(UPDT_ROOT_MOUNT);
    SystemVersion installed{};
    UpdateVersion update{};
    int result = 0;
    // A disk without a readable release accepts any update.
    if (ReadSystemVersion(UPDT_ROOT_MOUNT, &installed, &result) != 0) return 0;
    if (ReadUpdateVersion(szUpdateDir, &update, &result) != 0) return result;
    // Same acceptance as for a network install: the too-old rule is skipped and an equal build
    // passes.
    return CheckUpgradePath(&installed, &update, true, true, &result) == 0 ? 0 : result;
}
