// The restore under the boot lock: the partition's file system checked, each image the old
// set names made the backup's copy (a temporary name, flushed, renamed; the list last), the
// images the old set lacked removed, the result verified, the staged files and the backup
// removed, everything flushed, the partition unmounted and the lock released.
//
// Nothing of the backup changes until the old set verifies on the flushed partition, and
// its list goes last: a power loss or a failure at any point leaves a state from which the
// next run completes.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "klibc.h"
#include "owners.h"
#include "restore.h"

volatile sig_atomic_t g_stopSignal = 0;

namespace {

// An update holding the lock is not waited for long: it is refused instead.
constexpr int kLockWaitSeconds = 10;
constexpr const char *kTempSuffix = ".restore";
constexpr const char *kFsck = "/sbin/e2fsck";

// The boot lock, released when the owner goes.
class BootLockHold {
public:
    BootLockHold() = default;
    BootLockHold(const BootLockHold &) = delete;
    BootLockHold &operator=(const BootLockHold &) = delete;
    ~BootLockHold() { Release(); }
    bool Take() { return blHeld_ = KELOBootLockWithin(kLockWaitSeconds) == 1; }
    void Release() {
        if (blHeld_) (void)KELOBootUnlock();
        blHeld_ = false;
    }

private:
    bool blHeld_ = false;
};

// The second boot partition at the updater's mount point, unmounted when the owner goes
// (before the lock is released: declare it after the lock).
class ImagesMount {
public:
    ImagesMount() = default;
    ImagesMount(const ImagesMount &) = delete;
    ImagesMount &operator=(const ImagesMount &) = delete;
    ~ImagesMount() {
        if (blMounted_ && umount2(KELO_BOOT_MOUNT, UMOUNT_NOFOLLOW) != 0) {
            (void)umount2(KELO_BOOT_MOUNT, MNT_DETACH | UMOUNT_NOFOLLOW);
        }
    }
    bool Mount() { return blMounted_ = KELOBootMountDevice(KELO_BOOT_DEVICE_IMAGES, KELO_BOOT_MOUNT) == 0; }
    bool Unmount() {
        if (!blMounted_) return true;
        if (umount2(KELO_BOOT_MOUNT, UMOUNT_NOFOLLOW) != 0) return false;
        blMounted_ = false;
        return true;
    }

private:
    bool blMounted_ = false;
};

struct Restore {
    const RestoreOptions &options;
    RestoreReport &report;
    OldSet set;
    std::string backupDir;

    bool Fail(const std::string &step, const std::string &message) {
        report.steps.push_back({step, "failed: " + message});
        report.result = "failed";
        report.message = message;
        return false;
    }
    bool Refuse(const std::string &step, const std::string &message) {
        report.steps.push_back({step, "refused: " + message});
        report.result = "refused";
        report.message = message;
        return false;
    }
    void Done(const std::string &step, const std::string &state) { report.steps.push_back({step, state}); }
    // True (and the run failed) when a stop signal arrived.
    bool Stopped(const std::string &step) {
        if (g_stopSignal == 0) return false;
        return !Fail(step, "stopped by signal " + std::to_string(g_stopSignal) + " before anything was written");
    }
};

std::string Joined(const std::vector<std::string> &names) {
    std::string joined;
    for (const std::string &name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined.empty() ? "none" : joined;
}

// The mount point lies in /tmp, where anyone may have made it first: only a directory of
// root's is used (nobody else can replace it in the sticky /tmp), never what a link names.
bool CheckMountPoint(Restore &restore) {
    struct stat st {};
    if (lstat(KELO_BOOT_MOUNT, &st) != 0 && errno == ENOENT && mkdir(KELO_BOOT_MOUNT, 0755) != 0 && errno != EEXIST) {
        return restore.Fail("mount point", std::string("cannot make ") + KELO_BOOT_MOUNT + ": " + strerror(errno));
    }
    if (lstat(KELO_BOOT_MOUNT, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        return restore.Refuse("mount point", std::string(KELO_BOOT_MOUNT) +
                                                 " is not a directory of root's (a link?): remove it, then run "
                                                 "kelo-update-restore again");
    }
    return true;
}

// A mount left at the updater's mount point by a run that was killed holds the partition:
// under the lock, with no updater alive, nobody uses it.
bool RemoveLeftMounts(Restore &restore) {
    int removed = 0;
    while (umount2(KELO_BOOT_MOUNT, UMOUNT_NOFOLLOW) == 0) ++removed;
    if (errno == EBUSY) return restore.Fail("left mounts", std::string(KELO_BOOT_MOUNT) + " is mounted and busy");
    if (removed > 0) restore.Done("left mounts", std::string("a mount left at ") + KELO_BOOT_MOUNT + " was removed");
    return true;
}

// A partition mounted elsewhere is in use: e2fsck must not touch it, nor the restore write it.
bool CheckNotMountedElsewhere(Restore &restore) {
    const std::string point = MountPointOf(KELO_BOOT_DEVICE_IMAGES, false);
    if (point.empty()) return true;
    return restore.Refuse("file system", std::string("busy: ") + KELO_BOOT_DEVICE_IMAGES + " is mounted at " + point);
}

bool CheckFileSystem(Restore &restore) {
    const int status = KLIBCProcExecl(kFsck, KLIB_PROC_FLAGS_RUN, "-f", "-p", KELO_BOOT_DEVICE_IMAGES, nullptr);
    // 1 and 2: errors were corrected (2 asks for a reboot, which an unmounted partition does not need).
    if (status == 0 || status == 1 || status == 2) {
        restore.Done("file system", std::string(KELO_BOOT_DEVICE_IMAGES) + (status == 0 ? " clean" : " repaired") +
                                        " (e2fsck -f -p)");
        return true;
    }
    return restore.Fail("file system", std::string("e2fsck -p cannot repair the file system on ") +
                                           KELO_BOOT_DEVICE_IMAGES + " (exit " + std::to_string(status) +
                                           "): repair it with e2fsck, then run kelo-update-restore again");
}

std::string TempName(const char *szName) { return std::string(szName) + kTempSuffix; }

bool CopyBytes(int fdFrom, int fdTo) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = read(fdFrom, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (KLIBCFileWriteAll(fdTo, buffer, static_cast<size_t>(got)) != 0) return false;
    }
}

// The backup's copy under a temporary name, flushed, then renamed over the name: the
// partition never holds half an image under an image's name.
bool PutBack(int backupFd, int partitionFd, const char *szName, std::string &problem) {
    const std::string temp = TempName(szName);
    (void)unlinkat(partitionFd, temp.c_str(), 0);
    const UniqueFd source(openat(backupFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!source || fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = std::string("cannot read the backup's ") + szName + ": " + strerror(errno);
        return false;
    }
    UniqueFd target(openat(partitionFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           st.st_mode & 0755));
    bool blWritten = target && CopyBytes(source.get(), target.get()) && syncfs(target.get()) == 0;
    const int error = errno;
    if (target && close(target.release()) != 0) blWritten = false;
    // The partition has no journal: the whole file system is flushed (not the file alone,
    // whose directory entry would stay behind) after the copy and after each rename, so that
    // every flush leaves it consistent.
    if (blWritten && renameat(partitionFd, temp.c_str(), partitionFd, szName) == 0 && syncfs(partitionFd) == 0) {
        return true;
    }
    problem = std::string("cannot write ") + szName + " on " + KELO_BOOT_DEVICE_IMAGES + ": " +
              strerror(blWritten ? errno : error);
    (void)unlinkat(partitionFd, temp.c_str(), 0);
    return false;
}

bool SameBytes(int dirA, int dirB, const char *szName) {
    const UniqueFd a(openat(dirA, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const UniqueFd b(openat(dirB, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!a || !b) return false;
    char bufferA[4096], bufferB[4096];
    for (;;) {
        const ssize_t gotA = read(a.get(), bufferA, sizeof(bufferA));
        const ssize_t gotB = read(b.get(), bufferB, sizeof(bufferB));
        if (gotA < 0 || gotA != gotB || memcmp(bufferA, bufferB, static_cast<size_t>(gotA)) != 0) return false;
        if (gotA == 0) return true;
    }
}

// Which images the partition needs from the backup: those whose copy there is not the old
// one. Decided before anything is written, so that a set that cannot be made whole is
// refused untouched.
bool PlanCopies(Restore &restore, std::vector<std::string> &copies) {
    std::vector<std::string> kept;
    for (const KELOChecksumEntry &entry : restore.set.entries) {
        if (KELOChecksumEntryVerify(KELO_BOOT_MOUNT, entry) == 0) {
            kept.emplace_back(entry.szName);
        } else if (restore.set.HasGoodCopy(entry.szName)) {
            copies.emplace_back(entry.szName);
        } else {
            return restore.Fail("images", std::string("the old set's ") + entry.szName +
                                              " is neither on the partition nor in the backup as its list says");
        }
    }
    restore.Done("images already the old ones", Joined(kept));
    return true;
}

bool SyncPartition(int fd) { return syncfs(fd) == 0; }

// "CHECKSUM SIZE NAME" of each line of a list up to its trailer; empty when a line is not
// a checksum line.
std::vector<std::string> ListKeys(const std::string &text) {
    std::vector<KELOChecksumEntry> entries;
    if (!ChecksumListEntries(text, entries)) return {};
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const KELOChecksumEntry &entry : entries) {
        keys.push_back(std::string(entry.szChecksum) + " " + entry.szSize + " " + entry.szName);
    }
    return keys;
}

// Images that verify against their own list and are the migration copy's set are the set a
// completed update put in place: the installed system's, whatever the volume holds since.
// The old images would not fit the system that runs or that the next boot starts.
bool CheckNotInstalledSet(Restore &restore, int partitionFd) {
    std::string own, migration, problem;
    if (KELOChecksumListVerifyQuiet(KELO_BOOT_MOUNT) != 0 || !ReadSmallFile(partitionFd, KELO_CHECKSUM_LIST, own)) {
        restore.Done("installed set", "the partition's images do not verify against its list");
        return true;
    }
    RootPartition root;
    if (!root.Open(false, problem)) return restore.Fail("installed set", problem);
    const UniqueFd kelo(openat(root.fd(), ".kelo", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const UniqueFd patch(kelo ? openat(kelo.get(), "patch", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!patch || !ReadSmallFile(patch.get(), KELO_CHECKSUM_LIST, migration)) {
        restore.Done("installed set", "no migration copy in place");
        return true;
    }
    const std::vector<std::string> partitionKeys = ListKeys(own), migrationKeys = ListKeys(migration);
    const bool blInstalled = !partitionKeys.empty() && std::ranges::all_of(partitionKeys, [&](const std::string &key) {
        return std::ranges::find(migrationKeys, key) != migrationKeys.end();
    });
    if (!blInstalled) {
        restore.Done("installed set", "the partition's images are not the migration copy's set");
        return true;
    }
    restore.report.steps.push_back({"installed set", "refused: the migration copy's set"});
    restore.report.result = "refused";
    restore.report.message = std::string("the boot images are the installed system's set (they verify and are the "
                                         "migration copy's): ") + restore.backupDir +
                             " is a leftover, not a set to restore";
    return false;
}

bool WriteOldSet(Restore &restore, int backupFd, int partitionFd) {
    std::vector<std::string> copies;
    if (!PlanCopies(restore, copies)) return false;
    // Leftovers of an earlier restore that was cut.
    for (const KELOChecksumEntry &entry : restore.set.entries) {
        (void)unlinkat(partitionFd, TempName(entry.szName).c_str(), 0);
    }
    (void)unlinkat(partitionFd, TempName(KELO_CHECKSUM_LIST).c_str(), 0);
    std::string problem;
    for (const std::string &name : copies) {
        if (!PutBack(backupFd, partitionFd, name.c_str(), problem)) return restore.Fail("images put back", problem);
    }
    const bool blListSame = SameBytes(backupFd, partitionFd, KELO_CHECKSUM_LIST);
    if (!blListSame && !PutBack(backupFd, partitionFd, KELO_CHECKSUM_LIST, problem)) {
        return restore.Fail("images put back", problem);
    }
    const std::string flushFailed = std::string("cannot flush ") + KELO_BOOT_MOUNT;
    if (!SyncPartition(partitionFd)) return restore.Fail("images put back", flushFailed);
    if (!blListSame) copies.emplace_back(KELO_CHECKSUM_LIST);
    restore.Done("images put back", Joined(copies));
    std::vector<std::string> removed;
    for (const char *szName : kBootImageNames) {
        if (restore.set.Names(szName)) continue;
        if (unlinkat(partitionFd, szName, 0) == 0) {
            removed.emplace_back(szName);
        } else if (errno != ENOENT) {
            return restore.Fail("images the old set lacked",
                                std::string("cannot remove ") + szName + ": " + strerror(errno));
        }
    }
    if (!SyncPartition(partitionFd)) return restore.Fail("images the old set lacked", flushFailed);
    restore.Done("images the old set lacked", "removed: " + Joined(removed));
    return true;
}

bool Verify(Restore &restore, int partitionFd) {
    const int result = KELOChecksumListVerify(KELO_BOOT_MOUNT);
    if (result != 0) {
        char szCode[16];
        (void)snprintf(szCode, sizeof(szCode), "0x%04X", static_cast<unsigned>(result));
        return restore.Fail("verification", std::string("the images on ") + KELO_BOOT_DEVICE_IMAGES +
                                                " do not verify against the old list (" + szCode + ")");
    }
    if (syncfs(partitionFd) != 0) return restore.Fail("verification", std::string("cannot flush ") + KELO_BOOT_MOUNT);
    restore.Done("verification", "the old set verifies (checksum.kelo)");
    return true;
}

// A staged item goes the way the updater's rollback removes it: a link or a file is
// unlinked, never followed; a directory is removed with its tree.
bool RemoveStaged(Restore &restore, int volumeFd) {
    std::vector<std::string> removed;
    for (const char *szName : kStagedNames) {
        struct stat st {};
        if (fstatat(volumeFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = restore.options.volume + "/" + szName;
        const bool blGone = S_ISDIR(st.st_mode)
                                ? KLIBCProcExecl("/bin/rm", KLIB_PROC_FLAGS_RUN, "-rf", path.c_str(), nullptr) == 0
                                : unlinkat(volumeFd, szName, 0) == 0;
        if (!blGone) return restore.Fail("staged files", "cannot remove " + path);
        removed.emplace_back(szName);
    }
    if (syncfs(volumeFd) != 0) return restore.Fail("staged files", "cannot flush " + restore.options.volume);
    restore.Done("staged files", "removed: " + Joined(removed));
    return true;
}

bool HasUnfinishedCopy(int rootFd) {
    const UniqueFd kelo(openat(rootFd, ".kelo", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    return kelo && fstatat(kelo.get(), "patch.new", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The migration copy an interrupted update was building goes, as the updater's rollback
// removes it; the copy in place stays. A mounted root partition is used where it is.
bool RemoveUnfinishedMigrationCopy(Restore &restore) {
    constexpr const char *kStep = "unfinished migration copy";
    std::string problem;
    RootPartition root;
    if (!root.Open(false, problem)) return restore.Fail(kStep, problem);
    if (!HasUnfinishedCopy(root.fd())) {
        restore.Done(kStep, "none");
        return true;
    }
    if (root.ownMount() && !root.Open(true, problem)) return restore.Fail(kStep, problem);
    const std::string path = root.point() + "/.kelo/patch.new";
    if (KLIBCProcExecl("/bin/rm", KLIB_PROC_FLAGS_RUN, "-rf", "--", path.c_str(), nullptr) != 0 ||
        syncfs(root.fd()) != 0) {
        return restore.Fail(kStep, "cannot remove .kelo/patch.new from the root partition");
    }
    restore.Done(kStep, ".kelo/patch.new removed from the root partition");
    return true;
}

// The backup goes once the old set is back for good: its list last, so that a cut leaves
// a backup that still tells the old set.
bool RemoveBackup(Restore &restore, int volumeFd, int backupFd) {
    for (const std::string &name : restore.set.backupFiles) {
        if (name != KELO_CHECKSUM_LIST && unlinkat(backupFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return restore.Fail("backup removed", "cannot remove " + restore.backupDir + "/" + name);
        }
    }
    if (fsync(backupFd) != 0 || (unlinkat(backupFd, KELO_CHECKSUM_LIST, 0) != 0 && errno != ENOENT) ||
        unlinkat(volumeFd, kBackupDirName, AT_REMOVEDIR) != 0 || syncfs(volumeFd) != 0) {
        return restore.Fail("backup removed", "cannot remove " + restore.backupDir + ": " + strerror(errno));
    }
    restore.Done("backup removed", restore.backupDir);
    return true;
}

void DescribeDryRun(Restore &restore) {
    std::vector<std::string> fromBackup, onPartition, lacked, staged;
    for (const KELOChecksumEntry &entry : restore.set.entries) {
        (restore.set.HasGoodCopy(entry.szName) ? fromBackup : onPartition).emplace_back(entry.szName);
    }
    for (const char *szName : kBootImageNames) {
        if (!restore.set.Names(szName)) lacked.emplace_back(szName);
    }
    for (const char *szName : kStagedNames) {
        struct stat st {};
        if (lstat((restore.options.volume + "/" + szName).c_str(), &st) == 0) staged.emplace_back(szName);
    }
    restore.Done("would take",
                 "the boot lock; check " KELO_BOOT_DEVICE_IMAGES " with e2fsck -f -p; mount it at " KELO_BOOT_MOUNT);
    restore.Done("would put back", "from the backup where the partition's copy differs: " + Joined(fromBackup) +
                                       "; then checksum.kelo");
    // Without a matching copy in the backup, the partition's own must be the old one.
    restore.Done("would keep", "as the partition holds them: " + Joined(onPartition));
    restore.Done("would remove", "if present on the partition: " + Joined(lacked));
    restore.Done("would verify", "the partition against the old list");
    restore.Done("would remove staged", Joined(staged));
    restore.Done("would remove the unfinished migration copy", ".kelo/patch.new on the root partition, if present");
    restore.Done("would remove the backup", restore.backupDir);
    restore.report.result = "would restore";
    restore.report.status = kRestoreDone;
}

// The work on the mounted partition; its descriptors are closed when it returns, so that
// the partition can be unmounted.
bool RestoreOnPartition(Restore &restore) {
    const UniqueFd partition(open(KELO_BOOT_MOUNT, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const UniqueFd volume(open(restore.options.volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const UniqueFd backup(volume ? openat(volume.get(), kBackupDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                 : -1);
    if (!partition || !backup) return restore.Fail("mount", "cannot open " KELO_BOOT_MOUNT " or " + restore.backupDir);
    if (restore.Stopped("mount") || !CheckNotInstalledSet(restore, partition.get())) return false;
    return WriteOldSet(restore, backup.get(), partition.get()) && Verify(restore, partition.get()) &&
           RemoveStaged(restore, volume.get()) && RemoveUnfinishedMigrationCopy(restore) &&
           RemoveBackup(restore, volume.get(), backup.get());
}

void RestoreUnderLock(Restore &restore) {
    BootLockHold lock;
    if (!lock.Take()) {
        if (!restore.Stopped("boot lock")) {
            (void)restore.Fail("boot lock", "the boot lock is held: an update is running");
        }
        return;
    }
    restore.Done("boot lock", "taken");
    // An updater that started before the lock was taken may be between its uses of it.
    if (restore.Stopped("boot lock") || !CheckNoUpdateRunning(restore.report, "no update (under the lock)") ||
        !CheckMountPoint(restore) || !RemoveLeftMounts(restore) || !CheckNotMountedElsewhere(restore) ||
        !CheckFileSystem(restore) || restore.Stopped("file system")) {
        return;
    }
    ImagesMount images;
    if (!images.Mount()) {
        (void)restore.Fail("mount", std::string("cannot mount ") + KELO_BOOT_DEVICE_IMAGES + " at " KELO_BOOT_MOUNT);
        return;
    }
    const bool blCleaned = RestoreOnPartition(restore);
    if (!images.Unmount()) {
        (void)restore.Fail("unmount", std::string("cannot unmount ") + KELO_BOOT_MOUNT + ": " + strerror(errno));
        return;
    }
    lock.Release();
    if (!blCleaned) return;
    restore.Done("released", std::string(KELO_BOOT_DEVICE_IMAGES) + " unmounted, the boot lock released");
    restore.report.result = "restored";
    restore.report.status = kRestoreDone;
}

}  // namespace

void RunRestore(const RestoreOptions &options, RestoreReport &report) {
    Restore restore{options, report, {}, options.volume + "/" + kBackupDirName};
    report.status = kRestoreFailed;
    if (geteuid() != 0) {
        report.result = "refused";
        report.message = "needs root (it takes the boot lock and writes the boot partition)";
        return;
    }
    struct stat st {};
    if (stat(options.volume.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !IsMountPoint(options.volume)) {
        report.steps.push_back({"volume", "refused: not a mounted volume"});
        report.result = "refused";
        report.message = options.volume + " is not a mounted volume";
        return;
    }
    if (!CheckNoUpdateRunning(report, "no update running") || !CheckRunningRelease(options, report) ||
        !ReadBackup(options, restore.set, report)) {
        return;
    }
    if (options.blDryRun) {
        DescribeDryRun(restore);
        return;
    }
    RestoreUnderLock(restore);
}
