// The verdict from what the inspection found: a small fixed set, each with its next step.
#include "status.h"

namespace {

bool Ended(const std::string &record, char letter) { return record.size() > 1 && record[0] == letter; }

bool LastRunFailed(const ApplianceState &state) {
    const size_t colon = state.lastProgress.find(':');
    return colon != std::string::npos && state.lastProgress.compare(colon + 1, 1, "-") == 0;
}

bool LastRunUnfinished(const ApplianceState &state) {
    const std::string &record = state.lastProgress;
    return !record.empty() && !LastRunFailed(state) && !(Ended(record, 'R') || Ended(record, 'S'));
}

std::string RestoreCommand(const ApplianceState &state) {
    return "mount /dev/keloboot2 /mnt && cp -f " + state.volume + "/kelob@ckup/* /mnt/ && sync && umount /mnt";
}

}  // namespace

Verdict Decide(const ApplianceState &state) {
    if (!state.blLockTaken || state.blUpdaterAlive) {
        return {"running", "an update is running",
                "wait for it to end" + (state.lastProgress.empty() ? "" : " (last progress " + state.lastProgress + ")"),
                kStatusAttention};
    }
    const bool blVerifies = state.boot2.blInspected && state.boot2.verify == 0;
    const bool blBackup = state.backup == "complete";
    if (!blVerifies) {
        if (blBackup) {
            return {"restore-backup", "interrupted: the boot images do not verify; the backup holds the old set",
                    "restore the backup: " + RestoreCommand(state), kStatusAttention};
        }
        return {"contact-support", "interrupted: the boot images do not verify and no complete backup exists",
                "contact support", kStatusAttention};
    }
    const bool blStaged = !state.archive.empty() && state.archiveCheck == "matches its list" &&
                          state.inconsistencies.empty();
    if (blStaged && state.boot2.set != kSetOld) {
        return {"staged", "update staged, reboot pending", "reboot to install the staged update", kStatusFine};
    }
    const bool blNewWithoutSystem = state.boot2.set == kSetNew && !blStaged;
    if (blNewWithoutSystem && blBackup) {
        return {"restore-backup", "interrupted: the new boot images are installed but the new system is not staged",
                "restore the backup: " + RestoreCommand(state), kStatusAttention};
    }
    if (LastRunFailed(state) || LastRunUnfinished(state) || state.backup != "absent" || !state.archive.empty() ||
        !state.inconsistencies.empty()) {
        return {"old-set-verifies", "interrupted: the boot images verify",
                "nothing to do on the boot media; the update may be run again", kStatusAttention};
    }
    if (state.vault == "legacy key only") {
        return {"legacy-vault", "vault still under the legacy key",
                "run the pre-update hooks (updater -k pre) to seal it under the current key", kStatusAttention};
    }
    return {"healthy", "healthy", "nothing to do", kStatusFine};
}
