// The inspection: the appliance's files, its boot partitions (under the boot lock,
// mounted read-only in a mount namespace of this process alone), its root partition and
// the staging volume. Nothing is written: the mount points are made in a tmpfs that only
// this process sees.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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
constexpr const char *kPrivateTop = "/tmp";  // a tmpfs of our own is laid over it
constexpr const char *kStagedCompanions[] = {"KeloUpgradePackages", "KeloUpgradeIndexdb.txz",
                                             "KeloUpgradeKelohdpackImg.txz", "sas_fw_upgrade_tool"};

using Lines = std::set<std::string>;

std::string ReadSmallFile(const char *szPath) {
    const UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    char buffer[4096];
    const ssize_t got = read(fd.get(), buffer, sizeof(buffer) - 1);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

std::string Trimmed(std::string text) {
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

std::vector<std::string> LogTail(const char *szPath) {
    std::ifstream log(szPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        std::replace(line.begin(), line.end(), '\t', ' ');
        lines.push_back(line);
        if (lines.size() > kLogTailLines) lines.erase(lines.begin());
    }
    return lines;
}

bool UpdaterAlive() {
    DIR *proc = opendir("/proc");
    if (!proc) return false;
    bool blAlive = false;
    const std::string self = std::to_string(getpid());
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || self == entry->d_name) continue;
        const std::string comm = Trimmed(ReadSmallFile(("/proc/" + std::string(entry->d_name) + "/comm").c_str()));
        blAlive = blAlive || comm == "updater";
    }
    closedir(proc);
    return blAlive;
}

void ReadLockState(ApplianceState &state) {
    const int semId = semget(KELO_BOOT_SEM_KEY, 1, 0);
    state.semaphore = semId >= 0 ? semctl(semId, 0, GETVAL) : -1;
    // On the appliance the kernel's count reads as a number; anything else is not read
    // (a pipe would lose what others wrote to it).
    const std::string count = Trimmed(ReadSmallFile(KELO_INSTALL_FLAG));
    state.referenceCount = count.empty() ? "not readable here" : count;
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
    state.model = version.unique;
}

// The entries of a checksum list as "CHECKSUM SIZE NAME".
Lines ListEntries(const std::string &path) {
    Lines entries;
    std::ifstream list(path);
    for (std::string line; std::getline(list, line);) {
        KELOChecksumEntry entry;
        if (!line.empty() && line[0] != '#' && KELOChecksumLineParse((line + "\n").c_str(), &entry)) {
            entries.insert(std::string(entry.szChecksum) + " " + entry.szSize + " " + entry.szName);
        }
    }
    return entries;
}

bool Includes(const Lines &outer, const Lines &inner) {
    return !inner.empty() && std::ranges::all_of(inner, [&outer](const std::string &line) { return outer.contains(line); });
}

bool IsRegular(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A partition mounted read-only at a directory of our private tmpfs, unmounted when done.
class ReadOnlyMount {
public:
    ReadOnlyMount(const char *szDevice, const std::string &point, const char *const *rgszTypes) : point_(point) {
        if (mkdir(point.c_str(), 0700) != 0 && errno != EEXIST) return;
        constexpr unsigned long kFlags = MS_RDONLY | MS_SILENT | MS_NOSUID | MS_NODEV | MS_NOEXEC;
        for (const char *const *pType = rgszTypes; *pType && !blMounted_; ++pType) {
            // A journal is never replayed: that would write to the disk.
            const char *szData = strcmp(*pType, "ext4") == 0 ? "norecovery" : nullptr;
            blMounted_ = mount(szDevice, point.c_str(), *pType, kFlags, szData) == 0;
        }
    }
    ~ReadOnlyMount() {
        if (blMounted_) (void)umount2(point_.c_str(), MNT_DETACH);
    }
    ReadOnlyMount(const ReadOnlyMount &) = delete;
    ReadOnlyMount &operator=(const ReadOnlyMount &) = delete;
    explicit operator bool() const { return blMounted_; }
    const std::string &point() const { return point_; }

private:
    std::string point_;
    bool blMounted_ = false;
};

constexpr const char *kBootTypes[] = {"ext2", "vfat", nullptr};
constexpr const char *kRootTypes[] = {"ext4", "ext2", nullptr};

// A mount namespace of our own, with a private tmpfs for the mount points.
bool EnterPrivateMounts(std::string &reason) {
    if (unshare(CLONE_NEWNS) != 0) {
        reason = std::string("cannot make a mount namespace of its own: ") + strerror(errno);
        return false;
    }
    // In a root that is no mount point the mounts around it are private already.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && errno != EINVAL) {
        reason = std::string("cannot make its mounts private: ") + strerror(errno);
        return false;
    }
    if (mount("kelo-update-status", kPrivateTop, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0700") != 0) {
        reason = std::string("cannot make its mount points: ") + strerror(errno);
        return false;
    }
    return true;
}

void InspectRoot(ApplianceState &state, Lines &migration) {
    char szDevice[64];
    if (KELODiskSysDevicePathGet(szDevice, sizeof(szDevice)) != 0) {
        state.migration = "the system disk's root partition is not known";
        return;
    }
    const ReadOnlyMount root(szDevice, std::string(kPrivateTop) + "/root", kRootTypes);
    if (!root) {
        state.migration = std::string(szDevice) + " cannot be mounted";
        return;
    }
    const std::string patch = root.point() + "/.kelo/patch";
    if (!IsDirectory(patch)) {
        state.migration = "absent";
        return;
    }
    migration = ListEntries(patch + "/" KELO_CHECKSUM_LIST);
    const int result = KELOChecksumListVerifyQuiet(patch.c_str());
    state.migration = result == 0 ? "verifies" : "does not verify (" + ResultCode(result) + ")";
}

std::vector<std::string> RegularFiles(const std::string &dir) {
    std::vector<std::string> names;
    DIR *listing = opendir(dir.c_str());
    if (!listing) return names;
    while (const dirent *entry = readdir(listing)) {
        if (IsRegular(dir + "/" + entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

std::string WhichSet(const Lines &partition, const Lines &backup, const Lines &package, const Lines &migration) {
    if (Includes(backup, partition)) return kSetOld;
    if (Includes(package, partition)) return kSetNew;
    if (Includes(migration, partition)) return kSetMigration;
    if (!package.empty()) return kSetNotNew;
    return kSetUnknown;
}

void InspectBootImages(ApplianceState &state, const Lines &backup, const Lines &package, const Lines &migration) {
    const ReadOnlyMount boot2(KELO_BOOT_DEVICE_IMAGES, std::string(kPrivateTop) + "/boot2", kBootTypes);
    if (!boot2) return;
    state.boot2.blInspected = true;
    state.boot2.images = RegularFiles(boot2.point());
    state.boot2.verify = KELOChecksumListVerifyQuiet(boot2.point().c_str());
    state.boot2.set = WhichSet(ListEntries(boot2.point() + "/" KELO_CHECKSUM_LIST), backup, package, migration);
    const std::string vault = boot2.point() + "/" VAULT_FILE_NAME;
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

void InspectFactory(ApplianceState &state) {
    const ReadOnlyMount boot1(KELO_BOOT_DEVICE_FACTORY, std::string(kPrivateTop) + "/boot1", kBootTypes);
    if (!boot1) return;
    state.blFactoryInspected = true;
    char szVersion[32] = "";
    const std::string versionFile = boot1.point() + "/GRUB_VER";
    state.loaderVersion = KLIBCFileGetKeyValue(versionFile.c_str(), "GRUB_VERSION", szVersion, sizeof(szVersion), 0) > 0
                              ? szVersion
                              : "unknown";
    state.loaderVerify = KELOChecksumListVerifyQuiet((boot1.point() + "/boot/grub").c_str());
}

// The staged archive's line checked as the next boot checks it: the appliance's checksum
// program and the byte sample, by the same verifier as the boot images.
std::string CheckArchive(const std::string &volume, const std::string &archive) {
    const Lines listed = ListEntries(volume + "/" KELO_CHECKSUM_LIST);
    if (listed.empty()) return "no list beside it";
    const bool blNamed = std::ranges::any_of(
        listed, [&archive](const std::string &line) { return line.substr(line.rfind(' ') + 1) == archive; });
    if (!blNamed) return "its list names another file";
    const int result = KELOChecksumListVerifyQuiet(volume.c_str());
    return result == 0 ? "matches its list" : "does not read as its list says (" + ResultCode(result) + ")";
}

void InspectStaged(ApplianceState &state) {
    const std::string &volume = state.volume;
    std::vector<std::string> archives;
    for (const char *name : {"KeloUpgrade.tar", "KeloUpgrade.tar.gz"}) {
        if (IsRegular(volume + "/" + name)) archives.emplace_back(name);
    }
    if (archives.size() > 1) state.inconsistencies.emplace_back("both archive names");
    const bool blList = IsRegular(volume + "/" KELO_CHECKSUM_LIST);
    if (!archives.empty()) {
        state.archive = archives.front();
        state.archiveCheck = CheckArchive(volume, state.archive);
    } else if (blList) {
        state.inconsistencies.emplace_back("a list without an archive");
    }
    for (const char *name : kStagedCompanions) {
        struct stat st {};
        if (lstat((volume + "/" + name).c_str(), &st) == 0) state.companions.emplace_back(name);
    }
    if (IsDirectory(volume + "/KeloUpgradePackages/packages")) {
        state.inconsistencies.emplace_back("a package store nested in an earlier one");
    }
}

void InspectBackup(ApplianceState &state, Lines &backup) {
    const std::string dir = state.volume + "/kelob@ckup";
    if (!IsDirectory(dir)) return;
    backup = ListEntries(dir + "/" KELO_CHECKSUM_LIST);
    state.backupVerify = KELOChecksumListVerifyQuiet(dir.c_str());
    state.backup = state.backupVerify == 0 ? "complete" : "incomplete";
}

}  // namespace

bool InspectAppliance(ApplianceState &state, std::string &reason) {
    if (geteuid() != 0) {
        reason = "needs root (it mounts the boot partitions and takes the boot lock)";
        return false;
    }
    if (!KELOBootPartitionsPresent()) {
        reason = "the boot partitions " KELO_BOOT_DEVICE_FACTORY " and " KELO_BOOT_DEVICE_IMAGES " are missing";
        return false;
    }
    // What /tmp and /var hold is read before the private mounts lay a tmpfs over /tmp.
    state.lastProgress = Trimmed(ReadSmallFile("/tmp/update.progress"));
    state.logTail = LogTail("/var/log/keloupdate.log");
    state.blUpdaterAlive = UpdaterAlive();
    ReadRelease(state);
    InspectStaged(state);
    Lines backup, migration;
    InspectBackup(state, backup);
    const Lines package = ListEntries(state.volume + "/upd@te/" KELO_CHECKSUM_LIST);
    if (!EnterPrivateMounts(reason)) return false;
    InspectRoot(state, migration);
    // No update may start underneath while the boot partitions are read, but an update
    // holding them is not waited for long.
    state.blLockTaken = KELOBootLockWithin(kLockWaitSeconds) == 1;
    if (state.blLockTaken) {
        InspectBootImages(state, backup, package, migration);
        InspectFactory(state);
        (void)KELOBootUnlock();
    }
    ReadLockState(state);
    return true;
}
