// The stages after the boot media: migration backup, staging and completion.
#pragma once

#include "updater_run.h"

// Copies the update's boot images beside the root partition's ".kelo/patch"; the copy
// takes that name only when the update completes (CommitSystemMigrationBackup), and is
// discarded when it rolls back.
int WriteSystemMigrationBackup();
// As the update completes: the new copy is put in place or, when it could not be written,
// the copy of the replaced release is removed. 0 or -1.
int CommitSystemMigrationBackup(bool blWritten);
void DiscardSystemMigrationBackup();
// Unpacks or moves the system archive onto the volume, with its checksum line and companions.
// What an earlier run staged goes first; each move is recorded in run.stagedMoves.
int StageSystemArchive(FullRun &run);
// After the volume is synced: the staged archive, read back from the volume's media by the
// checksum program, must be what its list says (what the next boot will check). 0 or -1.
int VerifyStagedArchive();
// A failed staging: what was moved goes back into the update directory under its own name,
// so that the package stays whole; CleanStagedFiles then removes what is left staged.
void ReturnMovedFiles(FullRun &run);
void CleanStagedFiles();
void RunPostAction(FullRun &run);
