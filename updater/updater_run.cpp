// The full update: its stages in order, the leave and rollback paths and the failure tail.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "klibc.h"
#include "owners.h"
#include "storage.h"
#include "updater_checks.h"
#include "updater_exec.h"
#include "updater_version.h"
#include "updater_flash.h"
#include "updater_report.h"
#include "updater_settings.h"
#include "updater_stage.h"

// ---- Reset reason -----------------------------------------------------------------------

namespace {

constexpr const char *kResetBuild = "7135";
constexpr int kCustomItem = 0x080;
constexpr const char *kUpgradeReason = "kos-upgrade";

void ResetServiceReason(const char *szService, SzList **ppCustom) {
    KLIBCSzListClear(*ppCustom);
    if (KLIBCServiceCfgConfigInfoGet(szService, kCustomItem, ppCustom) != 0) {
        KLOG_ERR("Failed to get info of %s " KLIB_ERR_TRIPLE, szService, KLIB_ERR_TRIPLE_ARGS);
        return;
    }
    const int index = KLIBCSzListFind(*ppCustom, kUpgradeReason);
    if (index < 0) return;
    if (!KLIBCSzListRemove(*ppCustom, index) || KLIBCServiceCfgConfigInfoSet(szService, kCustomItem, *ppCustom) != 0) {
        KLOG_ERR("Failed to reset %s " KLIB_ERR_TRIPLE, szService, KLIB_ERR_TRIPLE_ARGS);
    }
}

}  // namespace

// On build 7135 a failed update must not leave package services waiting for it.
void ResetUpgradeReason() {
    char szBuild[16] = "";
    if (ReadInstalledBuildNumber(szBuild, sizeof(szBuild)) < 0) {
        KLOG_ERR("Failed to get build number " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
        return;
    }
    if (strcmp(szBuild, kResetBuild) != 0) {
        KLOG_ERR("No need to reset reason for v.%s ", szBuild);
        return;
    }
    KLOG_ERR("Start reset reason for v.%s ", szBuild);
    SzListOwner services(KLIBCSzListAlloc(1024));
    SzListOwner custom(KLIBCSzListAlloc(1024));
    if (!services || !custom) {
        KLOG_ERR("Failed to alloc list " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
        return;
    }
    if (KLIBCServiceEnum(services.addr()) != 0) {
        KLOG_ERR("Failed to enum service " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
        return;
    }
    for (int i = 0; i < services.get()->nItem; ++i) {
        const char *szService = KLIBCSzListGet(services.get(), i);
        if (szService && ServiceIsPackage(szService)) ResetServiceReason(szService, custom.addr());
    }
}

// ---- The full run ---------------------------------------------------------------------------

bool EnterUpdateDirectory(const char *szProgram) {
    char szDir[4096];
    const char *szSlash = szProgram ? strrchr(szProgram, '/') : nullptr;
    if (szSlash) {
        (void)snprintf(szDir, sizeof(szDir), "%.*s", static_cast<int>(szSlash - szProgram), szProgram);
        if (szDir[0] == '\0') KLIBIStrCopy(szDir, sizeof(szDir), "/");
    } else {
        (void)snprintf(szDir, sizeof(szDir), "%s/upd@te", g_settings.szVolumePath);
    }
    if (chdir(szDir) != 0) {
        KLOG_ERR("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return false;
    }
    if (!getcwd(g_settings.szUpdaterPath, sizeof(g_settings.szUpdaterPath))) {
        KLIBIStrCopy(g_settings.szUpdaterPath, sizeof(g_settings.szUpdaterPath), szDir);
    }
    return true;
}

bool ReenterUpdateDirectory() {
    if (chdir(g_settings.szUpdaterPath) == 0) return true;
    KLOG_ERR("fail to chdir, errno = %d, %s", errno, strerror(errno));
    return false;
}

namespace {

int FailureTail(const FullRun &run) {
    ResetUpgradeReason();
    char szText[128];
    (void)snprintf(szText, sizeof(szText), "Failed to accomplish the update! (errno = %d)", run.error);
    KLOG_ERR("%s", szText);
    AppendUpdateLog(szText);
    WriteProgress(run.letter, -run.error);
    return run.error;
}

// Returns to the saved directory and closes its handle.
bool ReturnToSavedDirectory(FullRun &run) {
    const bool blBack = fchdir(run.savedDir.get()) == 0;
    run.savedDir.reset();
    return blBack;
}

int Leave(FullRun &run) {
    if (!ReturnToSavedDirectory(run)) run.error = UPDT_ERR_RETURN_CWD;
    return FailureTail(run);
}

// Small and group updates: the package must be built for this platform.
bool CheckPlatformIdentity() {
    SystemVersion system{};
    int error = 0;
    bool blOk = ReadSystemVersion("/", &system, &error) == 0;
    char szVersion[4096];
    (void)snprintf(szVersion, sizeof(szVersion), "%s/VERSION", g_settings.szUpdaterPath);
    struct stat st {};
    char szUnique[129] = "";
    if (blOk && (stat(szVersion, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) || st.st_size == 0)) {
        KLOG_ERR("the file [%s] is not exist", szVersion);
        blOk = false;
    } else if (blOk && KLIBCFileGetKeyValue(szVersion, "unique", szUnique, sizeof(szUnique), 0) <= 0) {
        KLOG_ERR("Fail to Read Patch Unique");
        blOk = false;
    } else if (blOk && strncasecmp(system.unique, szUnique, 128) != 0) {
        KLOG_ERR("Org Unique = [%s], New Unique=[%s]", system.unique, szUnique);
        blOk = false;
    }
    if (!blOk) KLOG_ERR("fail to analyze smallupdate Unique");
    return blOk;
}

// 0 to go on; otherwise the run's error is set.
int PreflightCheck(FullRun &run) {
    // A group update skips the space rules, never the identity: another model's images
    // would not boot here.
    if (run.options.blSmallUpdate || g_settings.blGroupUpdate) {
        if (CheckPlatformIdentity()) return 0;
        run.error = UPDT_ERR_SMALL_UNIQUE;
        return -1;
    }
    const int result = CheckPackageSize(g_settings.blNetworkInstall, &run.version);
    if (result == 0) return 0;
    KLOG_ERR("fail to analyze, error = %d, %s", result, strerror(errno));
    run.error = result;
    return -1;
}

void RunManufacturingUtility() {
    char szPath[4096];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", g_settings.szUpdaterPath, "updater_manutil");
    if (access(szPath, F_OK) != 0) return;
    KLOG_ERR("%s exist, execute %s", "updater_manutil", "updater_manutil");
    if (KLIBCProcRun(szPath, g_settings.szUpdaterPath, g_settings.szVolumePath) != 0) {
        KLOG_ERR("Fail to execute %s", szPath);
    }
}

bool HasPackageFile(const char *szName) {
    char szPath[4096];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", g_settings.szUpdaterPath, szName);
    return access(szPath, F_OK) == 0;
}

// Puts the old boot images back and removes what was staged. False when the boot
// partition cannot be opened: the run then leaves, keeping the images' backup.
bool RollBack(FullRun &run) {
    if (run.blFlashUntouched || g_settings.blGroupUpdate) return true;
    if (RollBackBootImages(run) != 0) return false;
    CleanStagedFiles();
    return true;
}

void RemoveBootImageBackup(const FullRun &run) {
    char szPath[4096];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", g_settings.szVolumePath, UPDT_BACKUP_DIR_NAME);
    if (run.blKeepBackup) {
        // The partition holds a mixed set: the backup is the only copy of the old images.
        char szText[4200];
        (void)snprintf(szText, sizeof(szText), "The old boot images could not all be put back; their backup stays in %s",
                       szPath);
        KLOG_ERR("%s", szText);
        AppendUpdateLog(szText);
        return;
    }
    const int result = KLIBCProcRun("/bin/rm", "-rf", szPath);
    if (result != 0) KLOG_ERR("fail to remove %s [%d]", szPath, result);
}

// Flushes the staging volume: the staged files and their list. (The boot partitions were
// synced and unmounted already; the backup was synced before the installation.)
bool SyncVolume() {
    UniqueFd volume(open(g_settings.szVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (volume && syncfs(volume.get()) == 0) return true;
    KLOG_ERR("Failed to sync %s [%m]", g_settings.szVolumePath);
    return false;
}

// What was moved goes back into the update directory; what was unpacked or written goes.
void UndoStaging(FullRun &run) {
    ReturnMovedFiles(run);
    CleanStagedFiles();
}

// Only a dual-head appliance needs the migration copy to go on: true when the run fails.
bool MigrationFailed(FullRun &run) {
    if (!KLIBCConfSupportDualHead()) return false;
    KLOG_ERR("Failed to backup image");
    run.error = UPDT_ERR_MIGRATION;
    run.letter = 'C';
    return true;
}

// Steps 6 to 11: 0 when the update is complete; otherwise the error is set and
// the caller rolls back.
int RunStages(FullRun &run) {
    WriteProgress('C', 0);
    if (!g_settings.blGroupUpdate) {
        const bool blMigration =
            (run.options.blMigrationBackup || !run.options.blSmallUpdate) && !KLIBCConfIsUsbStation();
        const bool blMigrationCopy = blMigration && WriteSystemMigrationBackup() == 0;
        if (blMigration && !blMigrationCopy && MigrationFailed(run)) {
            DiscardSystemMigrationBackup();
            return -1;
        }
        // The completion records say the update is done: what it staged must be on disk first,
        // and read back from there as its list says.
        if (!run.options.blSmallUpdate &&
            (StageSystemArchive(run) != 0 || !SyncVolume() || VerifyStagedArchive() != 0)) {
            UndoStaging(run);
            if (blMigration) DiscardSystemMigrationBackup();
            KLOG_ERR("Fail to move/extract hda1 and packages!!");
            run.error = UPDT_ERR_STAGE;
            run.letter = 'C';
            return -1;
        }
        if (blMigration && CommitSystemMigrationBackup(blMigrationCopy) != 0 && MigrationFailed(run)) {
            UndoStaging(run);
            DiscardSystemMigrationBackup();
            return -1;
        }
    }
    RunPostAction(run);
    return 0;
}

// Steps 12 to 14: the backup directory goes, the saved directory is entered again.
int Finish(FullRun &run) {
    RemoveBootImageBackup(run);
    if (!ReturnToSavedDirectory(run)) {
        run.error = UPDT_ERR_RETURN_CWD;
        return FailureTail(run);
    }
    if (run.error != 0) return FailureTail(run);
    WriteProgress(run.letter, 0);
    return 0;
}

}  // namespace

int RunFullUpdate(const FullRunOptions &options) {
    FullRun run{};
    run.options = options;
    run.letter = 'A';
    // The UI polls the progress file, which still holds the last run's final record (a
    // refusal, or "R:0"): this run's own record goes there before the pre-flight and any
    // wait for the boot lock.
    WriteProgress('A', 0);
    ClearUpdateMessage();

    run.savedDir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run.savedDir) {
        KLOG_ERR("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        run.error = UPDT_ERR_OPEN_CWD;
        return FailureTail(run);
    }
    if (!EnterUpdateDirectory(options.szProgram)) {
        run.error = UPDT_ERR_ENTER_DIR;
        return Leave(run);
    }
    if (PreflightCheck(run) != 0) return Leave(run);
    RunManufacturingUtility();

    // The flash stage clears the flag as soon as it changes a boot partition.
    run.blFlashUntouched = true;
    if (HasPackageFile("noflashupdate")) {
        KLOG_ERR("==== Skip flash update ====");
    } else {
        switch (RunFlashStage(run)) {
        case FlashOutcome::kFinished: break;
        case FlashOutcome::kLeave: return Leave(run);
        case FlashOutcome::kFailureTail: return FailureTail(run);
        case FlashOutcome::kReturnAndTail:
            if (!ReturnToSavedDirectory(run)) run.error = UPDT_ERR_RETURN_CWD;
            return FailureTail(run);
        case FlashOutcome::kRollback:
            return RollBack(run) ? Finish(run) : Leave(run);
        }
    }
    if (RunStages(run) != 0 && !RollBack(run)) return Leave(run);
    return Finish(run);
}
