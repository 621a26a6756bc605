// The checks before the restore writes anything: no update running, a running release that
// is not the update package's, and a backup that only root could have written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "owners.h"
#include "restore.h"

namespace {
// Files read here are small; anything larger is not what it claims to be.
constexpr off_t kSmallFileCap = off_t{64} * 1024;
}  // namespace

// Opened without blocking on a FIFO; read to its end, not by its size: the files of /proc
// tell none.
bool ReadSmallFile(int dirFd, const char *szName, std::string &text) {
    const UniqueFd fd(openat(dirFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSmallFileCap) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > static_cast<size_t>(kSmallFileCap)) return false;
    }
}

namespace {

bool ReadSmallFile(const char *szPath, std::string &text) { return ::ReadSmallFile(AT_FDCWD, szPath, text); }

// KEY="VALUE" lines of a version record.
std::map<std::string, std::string> VersionKeys(const std::string &text) {
    std::map<std::string, std::string> keys;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        keys[line.substr(0, equals)] = value;
    }
    return keys;
}

// "MAJOR.MINOR-BUILD", or "" when the record lacks one of them.
std::string ReleaseOf(const std::string &text) {
    const auto keys = VersionKeys(text);
    for (const char *key : {"majorversion", "minorversion", "buildnumber"}) {
        const auto found = keys.find(key);
        if (found == keys.end() || found->second.empty()) return "";
    }
    return keys.at("majorversion") + "." + keys.at("minorversion") + "-" + keys.at("buildnumber");
}

// The process ids of root's processes called "updater" (another user's program of that
// name is no update).
std::vector<std::string> RootUpdaters() {
    std::vector<std::string> found;
    const UniqueDir proc(opendir("/proc"));
    if (!proc) return found;
    const std::string self = std::to_string(getpid());
    while (const dirent *entry = readdir(proc.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || self == entry->d_name) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat st {};
        std::string comm;
        if (stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || !ReadSmallFile((dir + "/comm").c_str(), comm)) continue;
        if (comm == "updater\n") found.emplace_back(entry->d_name);
    }
    return found;
}

// Why a file or directory of the backup cannot be trusted, or "".
std::string Untrusted(const struct stat &st, const std::string &what) {
    if (st.st_uid != 0) return what + " is not root's";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return what + " can be written by group or others";
    return "";
}

bool Refuse(RestoreReport &report, const std::string &step, const std::string &message) {
    report.steps.push_back({step, "refused: " + message});
    report.result = "refused";
    report.message = message;
    return false;
}

// A name a list may give to a file of the partition: a plain file name of its own.
bool PlainName(const char *szName) {
    return szName[0] != '\0' && strchr(szName, '/') == nullptr && strcmp(szName, ".") != 0 &&
           strcmp(szName, "..") != 0 && strcmp(szName, KELO_CHECKSUM_LIST) != 0;
}

// The entries of the backup's list, up to its trailer.
bool ParseList(const std::string &text, OldSet &set, std::string &problem) {
    std::vector<KELOChecksumEntry> entries;
    if (!ChecksumListEntries(text, entries)) {
        problem = "its checksum.kelo has a line that is not a checksum line";
        return false;
    }
    for (const KELOChecksumEntry &entry : entries) {
        if (!PlainName(entry.szName)) {
            problem = std::string("its checksum.kelo names \"") + entry.szName + "\", not a file of the partition";
            return false;
        }
        if (set.Names(entry.szName)) {
            problem = std::string("its checksum.kelo names ") + entry.szName + " twice";
            return false;
        }
        set.entries.push_back(entry);
    }
    if (set.entries.empty()) problem = "its checksum.kelo names no image";
    return !set.entries.empty();
}

}  // namespace

bool ChecksumListEntries(const std::string &text, std::vector<KELOChecksumEntry> &entries) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start) + "\n";
        start = end + 1;
        if (line[0] == '#') break;
        KELOChecksumEntry entry;
        if (!KELOChecksumLineParse(line.c_str(), &entry)) return false;
        entries.push_back(entry);
    }
    return true;
}

namespace {

// Every entry of the backup directory must be a regular file of root's, alone (no other
// link to it), that nobody else can write.
bool CheckBackupFiles(int backupFd, const std::string &dir, OldSet &set, std::string &problem) {
    const int fd = dup(backupFd);
    if (fd < 0) {
        problem = "cannot read " + dir + ": " + strerror(errno);
        return false;
    }
    const UniqueDir listing(fdopendir(fd));
    if (!listing) {
        (void)close(fd);
        problem = "cannot read " + dir + ": " + strerror(errno);
        return false;
    }
    while (const dirent *entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        std::string path = dir;
        path += '/';
        path += name;
        if (fstatat(backupFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            problem = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) problem = path + " is a link";
        else if (!S_ISREG(st.st_mode)) problem = path + " is not a regular file";
        else if (st.st_nlink != 1) problem = path + " has another link to it";
        else problem = Untrusted(st, path);
        if (!problem.empty()) return false;
        set.backupFiles.push_back(name);
    }
    std::sort(set.backupFiles.begin(), set.backupFiles.end());
    return true;
}

// The backup directory, opened once the volume's top and the directory are found to be
// root's alone; -1 with the problem otherwise.
int OpenBackup(const std::string &volumePath, const std::string &dir, std::string &problem) {
    const UniqueFd volume(open(volumePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!volume || fstat(volume.get(), &st) != 0) {
        problem = "cannot open the volume " + volumePath + ": " + strerror(errno);
        return -1;
    }
    problem = Untrusted(st, "the volume's top " + volumePath);
    if (!problem.empty()) return -1;
    UniqueFd backup(openat(volume.get(), kBackupDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!backup) {
        if (errno == ENOENT) problem = "no backup at " + dir + ": nothing to restore";
        else if (errno == ELOOP || errno == ENOTDIR) problem = dir + " is not a directory (a link?)";
        else problem = "cannot open " + dir + ": " + strerror(errno);
        return -1;
    }
    if (fstat(backup.get(), &st) != 0) {
        problem = "cannot read " + dir + ": " + strerror(errno);
        return -1;
    }
    problem = Untrusted(st, dir);
    return problem.empty() ? backup.release() : -1;
}

// A copy that does not read as its line (a stale one of an earlier run, say) is never put
// back; the partition's own copy may still be the old one. Returns the stale ones.
std::vector<std::string> SortCopies(const std::string &dir, OldSet &set) {
    std::vector<std::string> stale;
    for (const KELOChecksumEntry &entry : set.entries) {
        if (!set.BackupHas(entry.szName)) continue;
        if (KELOChecksumEntryVerify(dir.c_str(), entry) == 0) {
            set.goodCopies.emplace_back(entry.szName);
        } else {
            stale.emplace_back(entry.szName);
        }
    }
    return stale;
}

std::string Joined(const std::vector<std::string> &names) {
    std::string joined;
    for (const std::string &name : names) {
        if (!joined.empty()) joined += ' ';
        joined += name;
    }
    return joined;
}

}  // namespace

bool OldSet::Names(const std::string &name) const {
    return std::ranges::any_of(entries, [&name](const KELOChecksumEntry &entry) { return name == entry.szName; });
}

bool OldSet::BackupHas(const std::string &name) const {
    return std::ranges::find(backupFiles, name) != backupFiles.end();
}

bool OldSet::HasGoodCopy(const std::string &name) const {
    return std::ranges::find(goodCopies, name) != goodCopies.end();
}

bool CheckNoUpdateRunning(RestoreReport &report, const char *szStep) {
    const std::vector<std::string> updaters = RootUpdaters();
    if (!updaters.empty()) return Refuse(report, szStep, "an updater is running (process " + updaters.front() + ")");
    report.steps.push_back({szStep, "no updater process"});
    return true;
}

bool CheckRunningRelease(const RestoreOptions &options, RestoreReport &report) {
    std::string running, package;
    const std::string release = ReadSmallFile("/etc.defaults/VERSION", running) ? ReleaseOf(running) : "";
    if (release.empty()) {
        return Refuse(report, "running release", "cannot read the running release from /etc.defaults/VERSION");
    }
    const std::string packageFile = options.volume + "/upd@te/VERSION";
    const std::string packageRelease = ReadSmallFile(packageFile.c_str(), package) ? ReleaseOf(package) : "";
    if (!packageRelease.empty() && packageRelease == release) {
        return Refuse(report, "running release",
                      "the running release " + release + " is the update package's: the update was installed and "
                      "the backup is a leftover, not a set to restore");
    }
    const std::string known = packageRelease.empty() ? "no update package" : "the package's is " + packageRelease;
    report.steps.push_back({"running release", release + ", " + known});
    return true;
}

bool ReadBackup(const RestoreOptions &options, OldSet &set, RestoreReport &report) {
    const std::string dir = options.volume + "/" + kBackupDirName;
    std::string problem;
    const UniqueFd backup(OpenBackup(options.volume, dir, problem));
    if (!backup || !CheckBackupFiles(backup.get(), dir, set, problem)) return Refuse(report, "backup", problem);
    std::string list;
    if (!ReadSmallFile(backup.get(), KELO_CHECKSUM_LIST, list)) {
        return Refuse(report, "backup", dir + " has no readable checksum.kelo: the old set is not known");
    }
    if (!ParseList(list, set, problem)) return Refuse(report, "backup", dir + ": " + problem);
    const std::vector<std::string> stale = SortCopies(dir, set);
    if (!stale.empty()) report.steps.push_back({"backup copies not matching their lines", Joined(stale)});
    std::vector<std::string> names;
    for (const KELOChecksumEntry &entry : set.entries) names.emplace_back(entry.szName);
    report.steps.push_back({"backup", dir + ", root's; the old set: " + Joined(names)});
    return true;
}
