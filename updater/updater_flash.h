// The boot flash stage of a full update and its rollback.
#pragma once

#include "updater_run.h"

// How the boot flash stage ends.
enum class FlashOutcome {
    kFinished,       // go on with staging
    kLeave,          // return to the saved directory, failure tail, no rollback
    kRollback,       // roll the boot images back, then the failure tail
    kFailureTail,    // straight to the failure tail
    kReturnAndTail,  // return to the saved directory, failure tail, "kelob@ckup" kept
};
FlashOutcome RunFlashStage(FullRun &run);
// Reopens the second boot partition and puts the backed-up images back.
int RollBackBootImages(FullRun &run);
// Removes a file from the second boot partition: -1 when the partition cannot be
// opened, 0 when absent or removed, the removal's status when it failed.
int RemoveBootPartitionFile(const char *szName);
