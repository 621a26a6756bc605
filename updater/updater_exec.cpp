// Running commands for the update stages: fixed shell lines, and argument vectors
// for every command that carries a name from outside. Both go through the support
// library's runner; a signal death reads as 128 + signal, as the shell reports it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelo_disk.h"
#include "klibc.h"
#include "storage.h"
#include "updater_exec.h"
#include "updater_settings.h"

namespace {

// 0 for a program that ended with status 0; else logs and gives -1.
int Judge(const char *szCmd, int exitStatus) {
    // Every non-zero status, whether from the shell, from a program or the runner's -1, collapses
    // to -1, so callers lose the real code. The log line always names UPDTExecute, also when
    // reached from UPDTExecuteArgv.
    if (exitStatus == 0) return 0;
    KLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmd, exitStatus);
    return -1;
}

}  // namespace

int UPDTRunArgv(const char *const rgszArgv[], const char *szStdout, bool blAppend) {
    // A null vector or one with no program name runs nothing and gives -1, the same value as a
    // shell that cannot be run.
    if (!rgszArgv || !rgszArgv[0]) return -1;
    KLIBProcCommand command;
    command.rgszArgv = rgszArgv;
    command.szStdout = szStdout;
    command.blAppend = blAppend;
    // A program that could not be executed reports 127, which is the value the shell itself gives
    // for that case, so both paths read alike.
    command.notExecutedStatus = 127;
    command.blSignalAsShell = true;
    return KLIBCProcCommandRun(command);
}

int UPDTRunShell(const char *szCmd) {
    if (!szCmd) return -1;
    // The line is parsed by the shell, so it must not carry names from outside; UPDTRunArgv is the
    // path for those.
    const char *const rgszArgv[] = {"/bin/sh", "-c", szCmd, nullptr};
    return UPDTRunArgv(rgszArgv);
}

int UPDTExecute(const char *szCmd) {
    if (!szCmd) return -1;
    return Judge(szCmd, UPDTRunShell(szCmd));
}

int UPDTExecuteArgv(const char *szDisplay, const char *const rgszArgv[], const char *szStdout, bool blAppend) {
    if (!rgszArgv || !rgszArgv[0]) return -1;
    // Without a display text the log names only the program path, not its arguments.
    return Judge(szDisplay ? szDisplay : rgszArgv[0], UPDTRunArgv(rgszArgv, szStdout, blAppend));
}

int UnmountPath(const char *szMountPoint) {
    // A network install forces the unmount with -f; otherwise -R also unmounts what is mounted
    // beneath the point. The raw status is returned and nothing is logged.
    const char *const rgszArgv[] = {"/bin/umount", g_settings.blNetworkInstall ? "-f" : "-R", szMountPoint, nullptr};
    return UPDTRunArgv(rgszArgv);
}

int MountRootPartition(const char *szDevice) {
    const int mkdirStatus = UPDTRunShell("/bin/mkdir -p " UPDT_ROOT_MOUNT " > /dev/null 2>&1");
    if (mkdirStatus != 0 && errno != EEXIST) {
        KLOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT);
        return mkdirStatus;
    }
    FS_INFO *pInfo = nullptr;
    // The mount is skipped only when that exact device is already at the mount point; any other
    // device there goes on to a new mount.
    if (FSInfoGet(UPDT_ROOT_MOUNT, &pInfo) == 1 && pInfo && strcmp(pInfo->device, szDevice) == 0) {
        KLOG_ERR("already mounted. dev=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
        FSInfoFree(pInfo);
        return 0;
    }
    FSInfoFree(pInfo);
    char szDisplay[512];
    (void)snprintf(szDisplay, sizeof(szDisplay), "/bin/mount %s %s", szDevice, UPDT_ROOT_MOUNT);
    // The device is its own argument with no shell, so its text is never parsed; szDisplay exists
    // only for the log.
    const char *const rgszArgv[] = {"/bin/mount", szDevice, UPDT_ROOT_MOUNT, nullptr};
    if (UPDTExecuteArgv(szDisplay, rgszArgv) != 0) {
        KLOG_ERR("mount root partition failed. devPath=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
        // A failed mount gives 1, not the program's status.
        return 1;
    }
    return 0;
}

bool MountSystemDiskRoot() {
    char szDevice[32];
    // Both the device lookup and the mount must succeed; one log line covers either failure.
    if (KELODiskSysDevicePathGet(szDevice, sizeof(szDevice)) == 0 && MountRootPartition(szDevice) == 0) return true;
    KLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
    return false;
}
