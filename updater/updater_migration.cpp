// The migration image backup: the update's boot images, with their checksum lines,
// kept on the system disk's root partition in ".kelo/patch" for a system migration.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelo_system.h"
#include "klibc.h"
#include "owners.h"
#include "updater_exec.h"
#include "updater_stage.h"

namespace {

// The copy is built beside the one in place, which stays until the update completes: a
// rolled-back update must leave the copy of the images that the partitions hold.
constexpr const char *kTarget = UPDT_ROOT_MOUNT "/.kelo/patch.new";
constexpr const char *kInPlace = UPDT_ROOT_MOUNT "/.kelo/patch";
constexpr const char *kRecoverList = "/tmp/checksum.kelo.recover";
constexpr int kMaxFiles = 32;

// Warns when the root partition may be too small for the copies; never fails the step.
// *pblShort: the new copy may not fit beside the one in place.
bool EstimateSpace(char (*rgszFiles)[KELO_PATCH_ROW], int count, bool *pblShort) {
    struct statfs st {};
    if (statfs(UPDT_ROOT_MOUNT, &st) != 0) {
        KLOG_ERR("failed to statfs %s", UPDT_ROOT_MOUNT);
        KLOG_ERR("not enough space for backup kelo image.");
        return false;
    }
    long long room = static_cast<long long>(st.f_bsize) * static_cast<long long>(st.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat file {};
        if (stat(rgszFiles[i], &file) != 0) {
            KLOG_ERR("can't stat file %s", rgszFiles[i]);
            return true;
        }
        room -= static_cast<long long>(file.st_blocks) * 512;
    }
    if (room < 0) KLOG_ERR("not enough space.");
    *pblShort = room < 0;
    return true;
}

// Removes a copy from the root partition; false when something is left.
bool RemoveCopy(const char *szPath) {
    const int status = KLIBCProcRun("/bin/rm", "-rf", szPath);
    if (status == 0) return true;
    KLOG_ERR("fail to remove %s [%d]", szPath, status);
    return false;
}

bool SyncRootPartition() {
    const UniqueFd root(open(UPDT_ROOT_MOUNT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root && syncfs(root.get()) == 0) return true;
    KLOG_ERR("fail to sync %s [%m]", UPDT_ROOT_MOUNT);
    return false;
}

// The new copy takes the name of the one in place in one exchange: a power loss leaves the
// old copy or the new one there, never neither. The first copy of a disk is simply renamed.
bool PutNewCopyInPlace() {
    const bool blExchanged = renameat2(AT_FDCWD, kTarget, AT_FDCWD, kInPlace, RENAME_EXCHANGE) == 0;
    if (!blExchanged && (errno != ENOENT || rename(kTarget, kInPlace) != 0)) {
        KLOG_ERR("fail to put %s in place of %s [%m]", kTarget, kInPlace);
        return false;
    }
    // After the exchange the old copy has the new one's name.
    if (blExchanged) (void)RemoveCopy(kTarget);
    KLOG_ERR("the copy for System Migration in path (%s) is in place.", kInPlace);
    return true;
}

bool PrepareTarget() {
    char szCmd[256];
    (void)snprintf(szCmd, sizeof(szCmd), "/bin/rm -rf %s", kTarget);
    int status = UPDTRunShell(szCmd);
    if (status != 0) KLOG_ERR("fail to clear kelo boot folder (%s). WEXITSTATUS()=%d", kTarget, status);
    (void)snprintf(szCmd, sizeof(szCmd), "/bin/mkdir -p -m 0755 %s", kTarget);
    status = UPDTRunShell(szCmd);
    if (status != 0 && errno != EEXIST) {
        KLOG_ERR("fail to create kelo boot folder (%s). WEXITSTATUS()=%d", kTarget, status);
        KLOG_ERR("fail to make kelo boot folder (%s).", kTarget);
        return false;
    }
    return true;
}

// Copies one file and appends its checksum lines. The name comes from the update
// package, so grep runs without a shell, with the name as its pattern after "-e".
bool CopyWithChecksum(const char *szName) {
    // "--": a name such as "--version" or "-r" is a file to copy, never an option.
    if (KLIBCProcExecl("/bin/cp", KLIB_PROC_FLAGS_COPY, "-f", "--", szName, kTarget, nullptr) != 0) {
        KLOG_ERR("fail to backup image files. file(%s), to path(%s)", szName, kTarget);
        return false;
    }
    const char *const rgszGrep[] = {"/bin/grep", "-i", "-e", szName, "checksum.kelo", nullptr};
    const int status = UPDTRunArgv(rgszGrep, kRecoverList, true);
    if (status != 0) {
        KLOG_ERR("failed to get checksum, file(%s), Error[%d]", szName, status);
        return false;
    }
    return true;
}

bool CopyImages(char (*rgszFiles)[KELO_PATCH_ROW], int count) {
    // Created here, owner-only, before grep appends to it (see the install list).
    const UniqueFd list(KLIBCFileCreateFresh(kRecoverList, 0600));
    if (!list) {
        KLOG_ERR("Failed to create %s [%m]", kRecoverList);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (!CopyWithChecksum(rgszFiles[i])) return false;
    }
    char szList[256];
    (void)snprintf(szList, sizeof(szList), "%s/%s", kTarget, "checksum.kelo");
    if (KLIBCProcExecl("/bin/cp", KLIB_PROC_FLAGS_COPY, "-af", kRecoverList, szList, nullptr) != 0) {
        KLOG_ERR("failed to update recover patch checksum");
        return false;
    }
    return true;
}

}  // namespace

int WriteSystemMigrationBackup() {
    // The root partition goes away on every path out, mounted or not.
    ScopedUnmount unmount(UPDT_ROOT_MOUNT);
    char rgszFiles[kMaxFiles][KELO_PATCH_ROW] = {};
    int count = 0;
    if (KELOSystemPatchFileGet(".", rgszFiles, sizeof(rgszFiles), &count) != 0) {
        KLOG_ERR("fail to get system patch file names");
        return -1;
    }
    if (!MountSystemDiskRoot()) return -1;
    bool blShort = false;
    if (!EstimateSpace(rgszFiles, count, &blShort) || !PrepareTarget()) return -1;
    // Without room for both, the copy in place goes first: a rolled-back update then leaves
    // no copy, never one of another release.
    if (blShort && access(kInPlace, F_OK) == 0) {
        KLOG_ERR("no room for a second copy: %s is removed first", kInPlace);
        (void)RemoveCopy(kInPlace);
    }
    if (!CopyImages(rgszFiles, count)) {
        KLOG_ERR("fail to back up image to %s", kTarget);
        return -1;
    }
    KLOG_ERR("successfully backup image for System Migration in path (%s).", kTarget);
    return 0;
}

int CommitSystemMigrationBackup(bool blWritten) {
    ScopedUnmount unmount(UPDT_ROOT_MOUNT);
    if (!MountSystemDiskRoot()) return -1;
    // Without a new copy the one in place belongs to the release being replaced: a later
    // migration must not put its kernel over the new system.
    const bool blDone = blWritten ? PutNewCopyInPlace() : RemoveCopy(kTarget) && RemoveCopy(kInPlace);
    (void)SyncRootPartition();  // what the names say is done either way
    return blDone ? 0 : -1;
}

void DiscardSystemMigrationBackup() {
    ScopedUnmount unmount(UPDT_ROOT_MOUNT);
    if (!MountSystemDiskRoot()) return;
    if (RemoveCopy(kTarget)) (void)SyncRootPartition();
}
