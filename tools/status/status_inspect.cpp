// The inspection: the appliance's files, its boot partitions (under the boot lock,
// seen read-only in a mount namespace of this process alone), its root partition and
// the staging volume. Nothing is written: the mount points are made in a tmpfs that only
// this process sees. /tmp, the volume and the update package are other users' ground:
// see status_files.cpp for how they are read.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "kelo_boot.h"
#include "kelo_disk.h"
#include "klibc.h"
#include "owners.h"
#include "status.h"
#include "updater_version.h"
#include "vault.h"

namespace {

constexpr int kLockWaitSeconds = 3;
constexpr size_t kLogTailLines = 5;
constexpr size_t kLogTailBytes = size_t{16} * 1024;
constexpr size_t kProgressCap = 64;  // a record is at most 12 bytes
constexpr size_t kVersionCap = size_t{16} * 1024;
constexpr const char *kPrivateTop = "/tmp";  // a tmpfs of our own is laid over it
constexpr const char *kUpdateDir = "upd@te";
constexpr const char *kBackupDir = "kelob@ckup";
constexpr const char *kStagedCompanions[] = {"KeloUpgradePackages", "KeloUpgradeIndexdb.txz",
                                             "KeloUpgradeKelohdpackImg.txz", "sas_fw_upgrade_tool"};
// What staging moves out of the update directory; still there, it was not staged.
constexpr const char *kMovedByStaging[] = {"packages", "indexdb.txz", "kelohdpack_img.txz"};
constexpr const char *kMovedArchive = "KeloUpgrade.tar.gz";
constexpr const char *kPackageArchive = "hda1.tgz";

using Lines = std::set<std::string>;

Lines Keys(const ChecksumList &list) {
    Lines keys;
    if (!list.problem.empty()) return keys;
    for (const ListEntry &entry : list.entries) keys.insert(entry.Key());
    return keys;
}

std::string Trimmed(std::string text) {
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

std::string SmallKernelFile(const char *szPath) {
    const UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char buffer[64];
    const ssize_t got = fd ? read(fd.get(), buffer, sizeof(buffer) - 1) : -1;
    return got > 0 ? Trimmed(std::string(buffer, static_cast<size_t>(got))) : "";
}

void ReadProgress(ApplianceState &state) {
    const UniqueFd tmp = OpenDirectory("/tmp");
    std::string text;
    const GuardedRead read = tmp ? ReadGuarded(tmp.get(), "update.progress", kProgressCap, true, text)
                                 : GuardedRead::kAbsent;
    ProgressRecord record;
    if (read == GuardedRead::kRefused) {
        state.progressNote = "/tmp/update.progress refused: not root's regular file of its size";
    } else if (read == GuardedRead::kRead && !ParseProgressRecord(text, record)) {
        state.progressNote = "/tmp/update.progress holds no progress record";
    } else if (read == GuardedRead::kRead) {
        state.lastProgress = std::string(1, record.letter) + ":" + std::to_string(record.value);
    }
}

void ReadLogTail(ApplianceState &state) {
    std::string text;
    if (ReadGuardedTail("/var/log/keloupdate.log", kLogTailBytes, text) != GuardedRead::kRead) return;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!ParseLogLine(line)) continue;
        std::replace(line.begin(), line.end(), '\t', ' ');
        state.logTail.push_back(line);
        if (state.logTail.size() > kLogTailLines) state.logTail.erase(state.logTail.begin());
    }
}

// An updater at work is a root process of that name; anyone can name a program "updater".
bool UpdaterAlive() {
    const UniqueDir proc(opendir("/proc"));
    if (!proc) return false;
    bool blAlive = false;
    const std::string self = std::to_string(getpid());
    while (const dirent *entry = readdir(proc.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || self == entry->d_name) continue;
        const std::string dir = "/proc/" + std::string(entry->d_name);
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || st.st_uid != 0) continue;
        blAlive = blAlive || SmallKernelFile((dir + "/comm").c_str()) == "updater";
    }
    return blAlive;
}

void ReadLockState(ApplianceState &state) {
    const int semId = semget(KELO_BOOT_SEM_KEY, 1, 0);
    state.semaphore = semId >= 0 ? semctl(semId, 0, GETVAL) : -1;
    // On the appliance the kernel's count reads as a number; anything else is not read
    // (a pipe would lose what others wrote to it).
    const std::string count = SmallKernelFile(KELO_INSTALL_FLAG);
    state.referenceCount = count.empty() ? "not readable here" : count;
}

// The boot lock's records must be there to be taken: its semaphore (or the right to
// make it) and the kernel's count of boot-media writers.
bool LockRecordsReadable(std::string &reason) {
    if (semget(KELO_BOOT_SEM_KEY, 1, 0) < 0 && errno != ENOENT) {
        reason = std::string("the boot lock's semaphore cannot be read: ") + strerror(errno);
        return false;
    }
    if (access(KELO_INSTALL_FLAG, R_OK | W_OK) != 0) {
        reason = "the boot lock's count " KELO_INSTALL_FLAG " cannot be read";
        return false;
    }
    return true;
}

bool IsBlockDevice(const char *szPath) {
    struct stat st {};
    return stat(szPath, &st) == 0 && S_ISBLK(st.st_mode);
}

void ReadRelease(ApplianceState &state) {
    SystemVersion version{};
    int error = 0;
    if (ReadSystemVersion("/", &version, &error) != 0) {
        state.release = "unreadable (code " + std::to_string(error) + ")";
        return;
    }
    state.release = std::to_string(version.majorversion) + "." + std::to_string(version.minorversion) + "-" +
                    std::to_string(version.buildnumber);
    state.runningRelease = state.release;
    state.model = version.unique;
}

bool Includes(const Lines &outer, const Lines &inner) {
    return !inner.empty() && std::ranges::all_of(inner, [&outer](const std::string &line) { return outer.contains(line); });
}

bool ExistsAt(int dirFd, const char *szName, struct stat *pStat = nullptr) {
    struct stat st {};
    const bool blExists = dirFd >= 0 && fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (pStat) *pStat = st;
    return blExists;
}

bool IsRegularAt(int dirFd, const char *szName) {
    struct stat st {};
    return ExistsAt(dirFd, szName, &st) && S_ISREG(st.st_mode);
}

std::vector<std::string> RegularFiles(const std::string &dir) {
    std::vector<std::string> names;
    UniqueDir listing(opendir(dir.c_str()));
    if (!listing) return names;
    const int dirFd = dirfd(listing.get());
    while (const dirent *entry = readdir(listing.get())) {
        if (IsRegularAt(dirFd, entry->d_name)) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the update package tells: its list, its release, and what staging would move
// that is still in the update directory.
struct Package {
    ChecksumList list;
    Lines keys;
};

Package InspectPackage(ApplianceState &state, int volumeFd) {
    Package package;
    const UniqueFd dir = OpenDirectoryAt(volumeFd, kUpdateDir);
    if (!dir) return package;
    package.list = ReadChecksumList(dir.get());
    package.keys = Keys(package.list);
    std::string version;
    if (ReadGuarded(dir.get(), "VERSION", kVersionCap, false, version) == GuardedRead::kRead) {
        (void)ParseRelease(version, state.packageRelease);
    }
    for (const char *szName : kMovedByStaging) {
        if (ExistsAt(dir.get(), szName)) state.unstaged.emplace_back(szName);
    }
    struct stat st {};
    if (ExistsAt(dir.get(), "sas_fw_upgrade_tool", &st) && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) {
        state.unstaged.emplace_back("sas_fw_upgrade_tool");
    }
    // A moved archive leaves the update directory; an unpacked one stays there.
    if (state.archive == kMovedArchive && ExistsAt(dir.get(), kPackageArchive)) state.unstaged.emplace_back(kPackageArchive);
    return package;
}

std::string WhichSet(const Lines &partition, const Lines &backup, const Lines &package, const Lines &migration) {
    if (Includes(backup, partition)) return kSetOld;
    if (Includes(package, partition)) return kSetNew;
    if (Includes(migration, partition)) return kSetMigration;
    if (!package.empty()) return kSetNotNew;
    return kSetUnknown;
}

std::string VerifyText(int result) { return result == 0 ? "verifies" : "does not verify (" + ResultCode(result) + ")"; }

constexpr const char *kBootTypes[] = {"ext2", "vfat", nullptr};
constexpr const char *kRootTypes[] = {"ext4", "ext2", nullptr};

// Mounts that were there before this process laid its tmpfs over /tmp, by device.
struct ExistingMounts {
    std::string rootDevice;
    UniqueFd root, boot1, boot2;
    std::string rootPoint, boot1Point, boot2Point;
};

void FindExistingMounts(ExistingMounts &mounts) {
    char szDevice[64];
    if (KELODiskSysDevicePathGet(szDevice, sizeof(szDevice)) == 0) {
        mounts.rootDevice = szDevice;
        mounts.root = ExistingMountOf(szDevice, mounts.rootPoint);
    }
    mounts.boot1 = ExistingMountOf(KELO_BOOT_DEVICE_FACTORY, mounts.boot1Point);
    mounts.boot2 = ExistingMountOf(KELO_BOOT_DEVICE_IMAGES, mounts.boot2Point);
}

// The migration copy. The updater mounts the root partition read-write without the boot
// lock, and a read-only mount of ours could turn its mount read-only: only a mount that is
// there is reused, and the partition is mounted afresh only while no updater runs.
void InspectRoot(ApplianceState &state, const ExistingMounts &mounts, Lines &migration, std::string &migrationRelease) {
    if (mounts.rootDevice.empty()) {
        state.migration = "the system disk's root partition is not known";
        return;
    }
    const ReadOnlyView root(mounts.rootDevice.c_str(), std::string(kPrivateTop) + "/root", kRootTypes,
                            mounts.root.get(), !state.blUpdaterAlive);
    if (!root) {
        state.migration = !mounts.root && state.blUpdaterAlive ? "not read while an updater runs"
                          : root.busy() ? mounts.rootDevice + " is busy (mounted where this tool cannot see it)"
                                        : mounts.rootDevice + " cannot be mounted";
        return;
    }
    const UniqueFd top = OpenDirectory(root.point());
    const UniqueFd kelo = top ? OpenDirectoryAt(top.get(), ".kelo") : UniqueFd();
    const UniqueFd patch = kelo ? OpenDirectoryAt(kelo.get(), "patch") : UniqueFd();
    if (!patch) {
        state.migration = "absent";
        return;
    }
    ChecksumList list;
    const int result = VerifyDirectory(patch.get(), &list);
    migration = Keys(list);
    std::string version;
    if (ReadGuarded(patch.get(), "VERSION", kVersionCap, false, version) == GuardedRead::kRead) {
        (void)ParseRelease(version, migrationRelease);
    }
    state.migration = VerifyText(result);
    if (!list.problem.empty() && list.problem != "absent") state.migration += ", its list refused: " + list.problem;
}

void InspectVault(ApplianceState &state, const std::string &point) {
    const std::string vault = point + "/" VAULT_FILE_NAME;
    struct stat st {};
    if (lstat(vault.c_str(), &st) != 0) return;
    state.vaultSize = st.st_size;
    switch (VaultKeyState(vault.c_str())) {
        case VAULT_STATE_CURRENT: state.vault = "current key"; break;
        case VAULT_STATE_LEGACY: state.vault = "legacy key only"; break;
        case VAULT_STATE_NEITHER: state.vault = "opens with neither key"; break;
        default: state.vault = "not a vault (512-byte regular file)"; break;
    }
}

void InspectBootImages(ApplianceState &state, const ExistingMounts &mounts, const Lines &backup, const Package &package,
                       const Lines &migration) {
    const ReadOnlyView boot2(KELO_BOOT_DEVICE_IMAGES, std::string(kPrivateTop) + "/boot2", kBootTypes,
                             mounts.boot2.get(), true);
    state.boot2.blBusy = boot2.busy();
    if (!boot2) return;
    if (boot2.reused()) state.boot2.seenThrough = mounts.boot2Point;
    const UniqueFd dir = OpenDirectory(boot2.point());
    if (!dir) return;
    state.boot2.blInspected = true;
    state.boot2.images = RegularFiles(boot2.point());
    ChecksumList own;
    state.boot2.verify = VerifyDirectory(dir.get(), &own);
    state.boot2.set = WhichSet(Keys(own), backup, package.keys, migration);
    // A small update installs the package's images and keeps the partition's list.
    if (state.boot2.verify != 0 && own.problem.empty() && package.list.problem.empty()) {
        std::vector<ListEntry> lines;
        for (const ListEntry &entry : own.entries) {
            const auto line = std::ranges::find_if(package.list.entries,
                                                   [&entry](const ListEntry &candidate) { return candidate.name == entry.name; });
            if (line == package.list.entries.end()) return;
            lines.push_back(*line);
        }
        state.boot2.blPackageLines = VerifyEntries(dir.get(), lines) == 0;
    }
    InspectVault(state, boot2.point());
}

// The boot loader's lists: boot/grub's, and the partition's own when it has one.
void InspectFactory(ApplianceState &state, const ExistingMounts &mounts) {
    const ReadOnlyView boot1(KELO_BOOT_DEVICE_FACTORY, std::string(kPrivateTop) + "/boot1", kBootTypes,
                             mounts.boot1.get(), true);
    state.blFactoryBusy = boot1.busy();
    if (!boot1) return;
    state.blFactoryInspected = true;
    char szVersion[32] = "";
    const std::string versionFile = boot1.point() + "/GRUB_VER";
    state.loaderVersion = KLIBCFileGetKeyValue(versionFile.c_str(), "GRUB_VERSION", szVersion, sizeof(szVersion), 0) > 0
                              ? szVersion
                              : "unknown";
    const UniqueFd top = OpenDirectory(boot1.point());
    const UniqueFd boot = top ? OpenDirectoryAt(top.get(), "boot") : UniqueFd();
    const UniqueFd grub = boot ? OpenDirectoryAt(boot.get(), "grub") : UniqueFd();
    if (!grub) {
        state.loaderProblem = "no boot/grub";
        return;
    }
    ChecksumList list;
    state.loaderVerify = VerifyDirectory(grub.get(), &list);
    if (!list.problem.empty()) state.loaderProblem = "boot/grub/checksum.kelo: " + list.problem;
    if (state.loaderVerify == 0 && ExistsAt(top.get(), KELO_CHECKSUM_LIST)) {
        ChecksumList own;
        state.loaderVerify = VerifyDirectory(top.get(), &own);
        if (!own.problem.empty()) state.loaderProblem = "checksum.kelo: " + own.problem;
    }
}

// The staged archive's line checked as the next boot checks it: the appliance's checksum
// program and the byte sample.
void CheckArchive(ApplianceState &state, int volumeFd, const Package &package) {
    ChecksumList listed;
    const int result = VerifyDirectory(volumeFd, &listed);
    if (listed.problem == "absent") {
        state.archiveCheck = "no list beside it";
        return;
    }
    if (!listed.problem.empty()) {
        state.archiveCheck = "its list refused: " + listed.problem;
        return;
    }
    const auto line = std::ranges::find_if(listed.entries, [&state](const ListEntry &entry) { return entry.name == state.archive; });
    if (line == listed.entries.end()) {
        state.archiveCheck = "its list names another file";
        return;
    }
    state.archiveCheck = result == 0 ? "matches its list" : "does not read as its list says (" + ResultCode(result) + ")";
    // A moved archive is the package's own file: the package's line for it must be its line.
    const auto own = std::ranges::find_if(package.list.entries,
                                          [](const ListEntry &entry) { return entry.name == kPackageArchive; });
    if (state.archive == kMovedArchive && own != package.list.entries.end()) {
        state.blArchiveIsPackages = own->checksum == line->checksum && own->size == line->size;
    }
}

void InspectStaged(ApplianceState &state, int volumeFd) {
    std::vector<std::string> archives;
    for (const char *name : {"KeloUpgrade.tar", kMovedArchive}) {
        if (IsRegularAt(volumeFd, name)) archives.emplace_back(name);
    }
    if (archives.size() > 1) state.inconsistencies.emplace_back("both archive names");
    if (!archives.empty()) {
        state.archive = archives.front();
    } else if (ExistsAt(volumeFd, KELO_CHECKSUM_LIST)) {
        state.blStrayList = true;  // a rollback removes the archive and leaves its list
    }
    for (const char *name : kStagedCompanions) {
        if (ExistsAt(volumeFd, name)) state.companions.emplace_back(name);
    }
    const UniqueFd store = OpenDirectoryAt(volumeFd, "KeloUpgradePackages");
    if (store && ExistsAt(store.get(), "packages")) {
        state.inconsistencies.emplace_back("a package store nested in an earlier one");
    }
}

void InspectBackup(ApplianceState &state, int volumeFd, Lines &backup) {
    struct stat st {};
    if (!ExistsAt(volumeFd, kBackupDir, &st)) return;
    const UniqueFd dir = OpenDirectoryAt(volumeFd, kBackupDir);
    if (!dir) {
        state.backup = "incomplete";
        state.backupVerify = KLIB_ERR_OPEN_FAILED;
        return;
    }
    ChecksumList list;
    state.backupVerify = VerifyDirectory(dir.get(), &list);
    backup = Keys(list);
    state.backup = state.backupVerify == 0 ? "complete" : "incomplete";
}

// The signals that end the tool wait while it holds the boot lock: the lock and the
// kernel's count are given back first, then the signal takes its course.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
        (void)sigprocmask(SIG_BLOCK, &held, &saved_);
    }
    ~HeldSignals() { (void)sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

private:
    sigset_t saved_;
};

}  // namespace

int InspectAppliance(ApplianceState &state, std::string &reason) {
    if (geteuid() != 0) {
        reason = "needs root (it mounts the boot partitions and takes the boot lock)";
        return kStatusCannotInspect;
    }
    for (const char *szDevice : {KELO_BOOT_DEVICE_FACTORY, KELO_BOOT_DEVICE_IMAGES}) {
        if (!IsBlockDevice(szDevice)) {
            reason = std::string("the boot partition ") + szDevice + " is missing";
            return kStatusCannotInspect;
        }
    }
    const UniqueFd volume = OpenDirectory(state.volume);
    if (!volume || !IsMountPoint(state.volume)) {
        reason = state.volume + " is not a mounted volume";
        return kStatusCannotInspect;
    }
    if (!LockRecordsReadable(reason)) return kStatusCannotInspect;
    // What /tmp holds is read before the private mounts lay a tmpfs over it.
    ReadProgress(state);
    ReadLogTail(state);
    state.blUpdaterAlive = UpdaterAlive();
    ReadRelease(state);
    InspectStaged(state, volume.get());
    const Package package = InspectPackage(state, volume.get());
    if (!state.archive.empty()) CheckArchive(state, volume.get(), package);
    Lines backup, migration;
    InspectBackup(state, volume.get(), backup);
    if (!EnterPrivateNamespace(reason)) return kStatusCannotInspect;
    ExistingMounts mounts;
    FindExistingMounts(mounts);  // before the tmpfs hides what is mounted below /tmp
    if (!LayPrivateTop(kPrivateTop, reason)) return kStatusCannotInspect;
    {
        // No update may start underneath while the partitions are read, but an update
        // holding them is not waited for long.
        const HeldSignals held;
        state.blLockTaken = KELOBootLockWithin(kLockWaitSeconds) == 1;
        if (state.blLockTaken) {
            std::string migrationRelease;
            InspectRoot(state, mounts, migration, migrationRelease);
            InspectBootImages(state, mounts, backup, package, migration);
            InspectFactory(state, mounts);
            (void)KELOBootUnlock();
            // Without the package, the migration copy tells the release of the images it holds.
            if (state.packageRelease.empty() && state.boot2.set == kSetMigration) state.packageRelease = migrationRelease;
        }
    }
    ReadLockState(state);
    return 0;
}
