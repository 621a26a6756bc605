// The verdict from what the inspection found: a small fixed set, each with its next step.
#include <optional>
#include <string_view>

#include "status.h"

namespace {

constexpr std::string_view kCompletedText =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

bool IsCompletionRecord(const std::string &record) { return record == "R:0" || record == "S:0"; }

bool LastRunFailed(const ApplianceState &state) {
    const size_t colon = state.lastProgress.find(':');
    return colon != std::string::npos && state.lastProgress.compare(colon + 1, 1, "-") == 0;
}

bool LastRunUnfinished(const ApplianceState &state) {
    return !state.lastProgress.empty() && !LastRunFailed(state) && !IsCompletionRecord(state.lastProgress);
}

// The last run completed: its last progress record says so, or, once /tmp no longer
// holds one (after a reboot), the update log's last line.
bool LastRunCompleted(const ApplianceState &state) {
    if (!state.lastProgress.empty()) return IsCompletionRecord(state.lastProgress);
    const std::string last = state.logTail.empty() ? "" : state.logTail.back();
    return last.size() >= kCompletedText.size() && last.ends_with(kCompletedText);
}

// The next boot has all it needs: a run that completed staged the archive the package
// brought, and all that came with it.
bool Staged(const ApplianceState &state) {
    return !state.archive.empty() && state.archiveCheck == "matches its list" && state.inconsistencies.empty() &&
           (state.lastProgress.empty() || IsCompletionRecord(state.lastProgress)) && state.unstaged.empty() &&
           state.blArchiveIsPackages;
}

constexpr const char *kRestoreStep = "run kelo-update-restore";

// What keeps the boot media from being judged at all: an update at work, a partition
// out of reach, or a boot loader that a rollback would never put back.
std::optional<Verdict> NotJudged(const ApplianceState &state) {
    if (!state.blLockTaken || state.blUpdaterAlive) {
        return Verdict{"running", "an update is running",
                       "wait for it to end" +
                           (state.lastProgress.empty() ? "" : " (last progress " + state.lastProgress + ")"),
                       kStatusAttention};
    }
    if (state.boot2.blBusy || state.blFactoryBusy) {
        return Verdict{"busy", "a boot partition is in use elsewhere: it could not be read",
                       "run kelo-update-status again once nothing else has the boot partitions mounted",
                       kStatusAttention};
    }
    if (!state.blFactoryInspected || state.loaderVerify != 0) {
        return Verdict{"contact-support", "the boot loader's lists do not verify or cannot be read", "contact support",
                       kStatusAttention};
    }
    return std::nullopt;
}

Verdict NotVerifying(bool blBackup, bool blNewSystemRuns) {
    if (blBackup && !blNewSystemRuns) {
        return {"restore-backup", "interrupted: the boot images do not verify; the backup holds the old set",
                kRestoreStep, kStatusAttention};
    }
    return {"contact-support",
            blNewSystemRuns ? "the boot images do not verify under the update's system, which the backup's old images "
                              "do not fit"
                            : "interrupted: the boot images do not verify and no complete backup exists",
            "contact support", kStatusAttention};
}

// Boot images that verify, with or without the rest of the update.
Verdict Verifying(const ApplianceState &state, bool blNewSystemRuns) {
    const bool blBackupsSet = state.boot2.set == kSetOld;
    if (Staged(state) && !blBackupsSet) {
        return {"staged", "update staged, reboot pending", "reboot to install the staged update", kStatusFine};
    }
    if (IsCompletionRecord(state.lastProgress) && state.archive.empty() && state.inconsistencies.empty()) {
        return {"reboot-pending", "update complete, reboot pending", "reboot to start the updated boot images",
                kStatusFine};
    }
    // Images that verify and are the migration copy's set are the ones a completed update put
    // in place: the installed system's, whatever package came to the volume since.
    const bool blInstalledSet = state.boot2.verify == 0 && state.boot2.set == kSetMigration;
    if (state.backup != "absent" && (blNewSystemRuns || blInstalledSet)) {
        return {"leftover-backup", "the update is installed; its backup of the old boot images is left over",
                "nothing to restore; " + state.volume + "/kelob@ckup is no longer needed and may be removed",
                kStatusAttention};
    }
    if (state.backup == "complete" && !blBackupsSet) {
        return {"restore-backup", "interrupted: new boot images are installed but the new system is not staged",
                kRestoreStep, kStatusAttention};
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

}  // namespace

Verdict Decide(const ApplianceState &state) {
    if (const std::optional<Verdict> verdict = NotJudged(state)) return *verdict;
    // A small update installs the package's images and keeps the partition's earlier list.
    const bool blPackageImages = state.boot2.verify != 0 && state.boot2.blPackageLines && LastRunCompleted(state);
    const bool blVerifies = state.boot2.blInspected && (state.boot2.verify == 0 || blPackageImages);
    // The next boot installed the package's system: the backup's old images do not fit it.
    const bool blNewSystemRuns = !state.packageRelease.empty() && state.packageRelease == state.runningRelease;
    return blVerifies ? Verifying(state, blNewSystemRuns) : NotVerifying(state.backup == "complete", blNewSystemRuns);
}
