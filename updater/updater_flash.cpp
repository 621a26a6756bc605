// The boot flash stage of a full update: obsolete files, the boot-loader script,
// the new boot images with backup, verification and retries, and the factory partition.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelo_boot.h"
#include "klibc.h"
#include "updater_exec.h"
#include "updater_flash.h"
#include "updater_report.h"
#include "updater_settings.h"

namespace {

// Runs the boot flash stage of a full update: it removes obsolete files from the images boot
// partition, runs the package's boot-loader script, fills and backs up the patch table in
// run.bootImages, then installs and verifies the images. After that it updates the factory
// partition, and in group mode it also copies the kernel, ramdisk and grub configuration there.
// Every failure goes through Fail, which records an error code and progress letter in the FullRun
// and returns a FlashOutcome naming the cleanup to run. For kRollback, RollBackBootImages restores
// from the same bootImages table.
constexpr const char *kObsoleteFiles[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};
constexpr const char *kBootLoaderScript = "uboot_do_upd.sh";
// Shared by both retry loops: at most five installs and verifies, and at most five factory copy
// attempts.
constexpr int kAttempts = 5;
constexpr unsigned kVerifyPauseSeconds = 5;

// The source is a relative name, checked against the working directory; the destination is joined
// to KELO_BOOT_MOUNT, so "grub.conf" lands at KELO_BOOT_MOUNT "/boot/grub/grub.conf".
struct FactoryCopy {
    const char *source;
    const char *destination;  // below the mount point
};
constexpr FactoryCopy kGroupFactoryCopies[] = {
    {"rd.gz", "rd.gz"}, {"zImage", "zImage"}, {"grub.conf", "boot/grub/grub.conf"},
};

// Only kRollback clears blFlashUntouched here; the one other place that clears it is the
// successful end of RunFlashStage, and every other outcome leaves it as it was.
FlashOutcome Fail(FullRun &run, int error, char letter, FlashOutcome outcome) {
    run.error = error;
    run.letter = letter;
    if (outcome == FlashOutcome::kRollback) run.blFlashUntouched = false;
    return outcome;
}

bool HasFile(const char *szName) { return access(szName, F_OK) == 0; }

// Runs the package's boot-loader script; only a shell that cannot start counts.
bool RunBootLoaderScript() {
    // A package without the script is not an error: the stage goes on and the boot loader is left
    // as it is.
    if (!HasFile(kBootLoaderScript)) {
        KLOG_ERR("%s(%d): Skip bootloader update, no %s exists", "KELORedBootUpdCheckAndApply", __LINE__,
                 kBootLoaderScript);
        return true;
    }
    char szCmd[64];
    (void)snprintf(szCmd, sizeof(szCmd), g_settings.blGroupUpdate ? "/bin/sh %s -g" : "/bin/sh %s", kBootLoaderScript);
    if (UPDTRunShell(szCmd) < 0) {
        KLOG_ERR("%s(%d):Execute %s Error", "KELORedBootUpdCheckAndApply", __LINE__, szCmd);
        KLOG_ERR("fail to check if the uboot update is needed");
        return false;
    }
    return true;
}

// Installs the images and verifies them, up to five times.
FlashOutcome InstallAndVerify(FullRun &run, BootPartition &images) {
    PATCHINFO *pTable = run.bootImages;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Outside group mode, an install failure restores the backup that RunFlashStage took;
        // group mode took no backup. The result is kLeave, not kRollback.
        if (InstallBootImages(pTable, kBootImageCount, run.options.blSmallUpdate) != 0) {
            KLOG_ERR("failed to install images");
            if (!g_settings.blGroupUpdate) (void)RestoreBootImages(pTable, kBootImageCount);
            images.Close();
            return Fail(run, UPDT_ERR_INSTALL_IMAGES, 'P', FlashOutcome::kLeave);
        }
        WriteProgress('P', 60);
        // A small update skips verification and returns with the partition still open;
        // RunFlashStage closes it later.
        if (run.options.blSmallUpdate) return FlashOutcome::kFinished;
        // Verification runs on a fresh open of the partition made after the pause, not on the
        // handle that did the writing.
        images.Close();
        (void)sleep(kVerifyPauseSeconds);
        if (images.Open(KELO_BOOT_DEVICE_IMAGES) != 0) {
            KLOG_ERR("fail to unlock boot partition");
            return Fail(run, UPDT_ERR_FLASH, 'P', FlashOutcome::kLeave);
        }
        // On success the partition stays open for RunFlashStage to close.
        if (KELOBootVerifyPatch(KELO_BOOT_MOUNT) == 0) return FlashOutcome::kFinished;
        KLOG_ERR("failed to verify images, retry %d", attempt);
        // Group mode gives up after one failed verify; otherwise the loop installs again, and five
        // failed verifies fall through to a rollback.
        if (g_settings.blGroupUpdate) {
            images.Close();
            return Fail(run, UPDT_ERR_FLASH, 'P', FlashOutcome::kLeave);
        }
    }
    images.Close();
    return Fail(run, UPDT_ERR_FLASH, 'P', FlashOutcome::kRollback);
}

// Group mode: the factory partition takes the new kernel, ramdisk and configuration.
bool CopyGroupFactoryFiles() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        BootPartition factory;
        // Each attempt opens a fresh BootPartition, and Close also runs after a failed Open.
        if (factory.Open(KELO_BOOT_DEVICE_FACTORY) != 0) {
            KLOG_ERR("Failed to mount factory partition");
        } else {
            bool blCopied = true;
            for (const FactoryCopy &copy : kGroupFactoryCopies) {
                char szDestination[128];
                (void)snprintf(szDestination, sizeof(szDestination), "%s/%s", KELO_BOOT_MOUNT, copy.destination);
                // The first file that fails ends the attempt, and the next attempt copies all
                // three again.
                if (KLIBCProcExecl("/bin/cp", KLIB_PROC_FLAGS_COPY, "-af", copy.source, szDestination, nullptr) != 0) {
                    KLOG_ERR("Failed to update %s on keloboot1", copy.source);
                    blCopied = false;
                    break;
                }
            }
            if (blCopied) return true;
        }
        factory.Close();
        KLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    return false;
}

}  // namespace

int RemoveBootPartitionFile(const char *szName) {
    BootPartition images;
    if (images.Open(KELO_BOOT_DEVICE_IMAGES) != 0) {
        KLOG_ERR("Failed to mount boot partition");
        return -1;
    }
    char szPath[256];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", KELO_BOOT_MOUNT, szName);
    // A missing file returns 0 before any shell is started.
    if (access(szPath, F_OK) != 0) return 0;
    char szCmd[300];
    (void)snprintf(szCmd, sizeof(szCmd), "/bin/rm -f %s", szPath);
    const int status = UPDTRunShell(szCmd);
    if (status == 0) return 0;
    KLOG_ERR("Failed to remove file:%s, Err[%d]", szPath, status);
    // A shell that cannot start (negative status) becomes 1, so -1 means only that the partition
    // could not be opened.
    return status < 0 ? 1 : status;
}

FlashOutcome RunFlashStage(FullRun &run) {
    KLOG_ERR("==== Start flash update ====");
    KLOG_ERR("This is X86 platform");
    // Only -1, an unopened partition, stops the stage; a failed removal has already been logged
    // and is passed over.
    for (const char *szObsolete : kObsoleteFiles) {
        if (RemoveBootPartitionFile(szObsolete) < 0) return Fail(run, UPDT_ERR_FLASH, 'A', FlashOutcome::kLeave);
    }
    BootImageTableInit(run.bootImages);
    KLOG_ERR("The KeloBoot partitions exist.");

    // The current directory is saved before ReenterUpdateDirectory; if it cannot be opened there
    // is no saved directory, so the result is kFailureTail rather than kLeave.
    UniqueFd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!here) {
        KLOG_ERR("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return Fail(run, UPDT_ERR_OPEN_CWD, 'A', FlashOutcome::kFailureTail);
    }
    run.savedDir = std::move(here);
    if (!ReenterUpdateDirectory()) return Fail(run, UPDT_ERR_ENTER_DIR, 'A', FlashOutcome::kLeave);
    WriteProgress('A', 10);
    WriteProgress('P', 0);

    if (!RunBootLoaderScript()) return Fail(run, UPDT_ERR_INIT_IMAGES, 'P', FlashOutcome::kLeave);
    BootPartition images;
    if (images.Open(KELO_BOOT_DEVICE_IMAGES) != 0) {
        KLOG_ERR("fail to unlock boot partition");
        return Fail(run, UPDT_ERR_FLASH, 'P', FlashOutcome::kLeave);
    }
    WriteProgress('P', 10);
    if (KELOBootInitPatch(run.bootImages, kBootImageCount) != 0) {
        KLOG_ERR("fail to initialize patch info");
        return Fail(run, UPDT_ERR_INIT_IMAGES, 'P', FlashOutcome::kLeave);
    }
    WriteProgress('P', 30);
    // Group mode skips the backup, which is why InstallAndVerify restores nothing in that mode.
    if (!g_settings.blGroupUpdate && BackupBootImages(run.bootImages, kBootImageCount) != 0) {
        KLOG_ERR("failed to backup images");
        return Fail(run, UPDT_ERR_BACKUP_IMAGES, 'P', FlashOutcome::kLeave);
    }
    WriteProgress('P', 40);
    // Any outcome other than kFinished is passed up unchanged, since Fail has already recorded the
    // error.
    if (const FlashOutcome outcome = InstallAndVerify(run, images); outcome != FlashOutcome::kFinished) {
        return outcome;
    }
    WriteProgress('P', 70);
    images.Close();
    WriteProgress('P', 80);

    // A failed factory verify takes precedence: the factory's own status becomes run.error and the
    // outcome is kReturnAndTail. Any other nonzero status rolls back the boot images.
    int blVerifyFailed = 0;
    const int factory = UpdateFactoryPartition(&blVerifyFailed);
    if (blVerifyFailed) return Fail(run, factory, 'P', FlashOutcome::kReturnAndTail);
    if (factory != 0) {
        KLOG_ERR("fail to upgrade factory partition");
        return Fail(run, UPDT_ERR_FLASH, 'P', FlashOutcome::kRollback);
    }
    // The ".update_keloboot1" marker is looked for in the working directory, and only in group
    // mode.
    if (g_settings.blGroupUpdate && HasFile(".update_keloboot1") && !CopyGroupFactoryFiles()) {
        KLOG_ERR("fail to specially upgrade factory partition");
        return Fail(run, UPDT_ERR_FLASH, 'P', FlashOutcome::kRollback);
    }
    KLOG_ERR("Skip BIOS upgrade with this platform.");
    WriteProgress('P', 100);
    KLOG_ERR("==== Finish flash update ====");
    run.blFlashUntouched = false;
    return FlashOutcome::kFinished;
}

// Returns -1 only when the partition cannot be opened; a failed restore still returns 0 and sets
// run.blKeepBackup instead.
int RollBackBootImages(FullRun &run) {
    BootPartition images;
    if (images.Open(KELO_BOOT_DEVICE_IMAGES) != 0) {
        KLOG_ERR("fail to rollback flash (mount)");
        return -1;
    }
    if (RestoreBootImages(run.bootImages, kBootImageCount) != 0) {
        KLOG_ERR("fail to rollback flash (restore)");
        run.blKeepBackup = true;
    }
    return 0;
}
