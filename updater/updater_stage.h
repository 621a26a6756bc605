// The stages after the boot media: migration backup, staging and completion.
#pragma once

#include "updater_run.h"

// Copies the update's boot images to the root partition's ".kelo/patch".
int WriteSystemMigrationBackup();
// Unpacks or moves the system archive onto the volume, with its checksum line and companions.
int StageSystemArchive(const FullRun &run);
// After the volume is synced: the staged archive, read back from the volume's media by the
// checksum program, must be what its list says (what the next boot will check). 0 or -1.
int VerifyStagedArchive();
void CleanStagedFiles();
void RunPostAction(FullRun &run);
