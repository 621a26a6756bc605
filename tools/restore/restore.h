// kelo-update-restore: puts the old boot images from the volume's backup back on the
// second boot partition after an interrupted update, and removes what the update staged,
// as the updater's own rollback does.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "mount_table.h"
#include "kelo_boot.h"
#include "owners.h"

// Exit statuses.
constexpr int kRestoreDone = 0;     // the old set is on the partition and verifies
constexpr int kRestoreFailed = 1;   // refused, or failed: the message says which
constexpr int kRestoreUsage = 2;

// Names on the volume and the partition.
inline constexpr const char *kBackupDirName = "kelob@ckup";
// The images an update may bring: one the old set's list does not name is removed.
inline constexpr const char *kBootImageNames[] = {"zImage", "rd.gz", "vender", "grub_cksum.kelo"};
// What an update stages on the volume for the next boot; a rollback removes them all.
inline constexpr const char *kStagedNames[] = {"KeloUpgrade.tar",        "KeloUpgrade.tar.gz",
                                               "KeloUpgradePackages",    "KeloUpgradeIndexdb.txz",
                                               "KeloUpgradeKelohdpackImg.txz", "sas_fw_upgrade_tool"};

struct RestoreOptions {
    std::string volume = "/volume1";
    bool blDryRun = false;
    bool blJson = false;
};

// One thing the restore did, checked or would do.
struct RestoreStep {
    std::string name;
    std::string state;
};

struct RestoreReport {
    std::vector<RestoreStep> steps;
    std::string result;   // "restored", "would restore", "refused" or "failed"
    std::string message;  // the one line that says why, when it did not restore
    int status = kRestoreFailed;
};

// The old set as the backup's list names it.
struct OldSet {
    std::vector<KELOChecksumEntry> entries;
    std::vector<std::string> backupFiles;  // the regular files the backup holds
    std::vector<std::string> goodCopies;   // the listed images whose backup copy matches its line
    bool Names(const std::string &name) const;
    bool BackupHas(const std::string &name) const;
    bool HasGoodCopy(const std::string &name) const;
};

// The stop signal (SIGINT, SIGTERM, SIGHUP) that arrived, or 0. Before the partition is
// written the restore stops at its next step; once it writes, it finishes (a bounded
// while). Either way the partition is unmounted and the boot lock released first.
extern volatile sig_atomic_t g_stopSignal;

// The checks before anything is written; false with report.message when it must not go on.
bool CheckNoUpdateRunning(RestoreReport &report, const char *szStep);
bool CheckRunningRelease(const RestoreOptions &options, RestoreReport &report);
bool ReadBackup(const RestoreOptions &options, OldSet &set, RestoreReport &report);

// The entries of a checksum list up to its trailer; false at a line that is not a checksum line.
bool ChecksumListEntries(const std::string &text, std::vector<KELOChecksumEntry> &entries);

// The bytes of a small regular file at dirFd, opened without following a link.
bool ReadSmallFile(int dirFd, const char *szName, std::string &text);


// The system disk's root partition: the mount that is there, or one of this process's own
// at a private directory, read-only unless blWritable, unmounted when the owner goes.
class RootPartition {
public:
    RootPartition() = default;
    RootPartition(const RootPartition &) = delete;
    RootPartition &operator=(const RootPartition &) = delete;
    ~RootPartition();
    bool Open(bool blWritable, std::string &problem);
    void Close();
    int fd() const { return top_.get(); }
    const std::string &point() const { return point_; }
    bool ownMount() const { return !ownMount_.empty(); }

private:
    UniqueFd top_;
    std::string point_;
    std::string ownMount_;
};

// The restore itself under the boot lock (or, with blDryRun, what it would do).
void RunRestore(const RestoreOptions &options, RestoreReport &report);

void PrintReport(const RestoreOptions &options, const RestoreReport &report);
