// The boot media stages of a full update: the boot flash stage, the migration image
// backup and the rollback of the boot images.
#include "klibc.h"
#include "updater.h"

// Until the boot media are handled by this build, a package that asks for them is
// refused before anything changes.
int RunFlashStage(FullRun &run) {
    KLOG_ERR("the boot flash stage is not available in this build of the updater");
    run.error = UPDT_ERR_INIT_IMAGES;
    run.letter = 'P';
    return -1;
}

int WriteSystemMigrationBackup() {
    KLOG_ERR("the migration image backup is not available in this build of the updater");
    return -1;
}

int RollBackBootImages() {
    KLOG_ERR("fail to rollback flash (mount)");
    return -1;
}
