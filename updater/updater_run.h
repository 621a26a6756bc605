// The full update: its options, the state of one run and its error codes.
#pragma once

#include "owners.h"
#include "updater_boot_images.h"
#include "updater_version.h"

// Error codes of a full run: the exit status and, negated, the last progress value.
enum : int {
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_ENTER_DIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SMALL_UNIQUE = 12,
    UPDT_ERR_BACKUP_IMAGES = 15,
    UPDT_ERR_SPACE = 16,
    UPDT_ERR_INSTALL_IMAGES = 16,
    UPDT_ERR_INIT_IMAGES = 19,
    UPDT_ERR_FLASH = 21,
    UPDT_ERR_STAGE = 26,
    UPDT_ERR_MIGRATION = 61,
};

// The options of a full run that the entry reads.
struct FullRunOptions {
    const char *szProgram;  // the program path as invoked
    bool blSmallUpdate;     // -r
    bool blDecompress;      // -x
    bool blMigrationBackup; // -i
    bool blAltCompletion;   // -s
};

// State of one full run. The driver owns it for the length of the run and hands it to
// the stages; the run settings (g_settings) stay process-wide. savedDir is the
// directory to return to: the flash stage replaces it with the directory it started
// in, and whoever returns there closes it.
struct FullRun {
    FullRunOptions options;
    int error;
    char letter;
    UniqueFd savedDir;
    bool blFlashUntouched;
    bool blKeepBackup;     // a rollback could not put every old image back: its backup stays
    unsigned stagedMoves;  // what staging moved out of the update directory (updater_stage)
    UpdateVersion version;
    PATCHINFO bootImages[kBootImageCount];
};

int RunFullUpdate(const FullRunOptions &options);
// Enters the update directory (the program's own) and sets szUpdaterPath.
bool EnterUpdateDirectory(const char *szProgram);
// Enters it again by its absolute path: the program path may be relative.
bool ReenterUpdateDirectory();
void ResetUpgradeReason();
