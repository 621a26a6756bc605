// What is mounted where, and the system disk's root partition, which holds the migration
// copy: the copy in place tells which boot images a completed update installed, and the
// one an interrupted update was building goes as the updater's rollback removes it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kelo_disk.h"
#include "restore.h"

namespace {

// A path as mountinfo writes it: blanks, tabs, line ends and backslashes as octal escapes.
std::string Unescaped(const std::string &field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        const std::string octal = field.substr(i + 1, 3);
        if (field[i] == '\\' && octal.size() == 3 && octal.find_first_not_of("01234567") == std::string::npos) {
            path += static_cast<char>(std::stoi(octal, nullptr, 8));
            i += 3;
            continue;
        }
        path += field[i];
    }
    return path;
}

struct MountLine {
    dev_t device;
    std::string root;
    std::string point;
};

std::vector<MountLine> MountTable() {
    std::vector<MountLine> table;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        char *pEnd = nullptr;
        const unsigned long major = strtoul(numbers.c_str(), &pEnd, 10);
        if (*pEnd != ':') continue;
        const unsigned long minor = strtoul(pEnd + 1, &pEnd, 10);
        if (*pEnd != '\0') continue;
        table.push_back({makedev(major, minor), Unescaped(root), Unescaped(point)});
    }
    return table;
}

constexpr const char *kRootTypes[] = {"ext4", "ext2"};

}  // namespace

std::string MountPointOf(const char *szDevice, bool blWholeOnly) {
    struct stat device {};
    if (stat(szDevice, &device) != 0 || !S_ISBLK(device.st_mode)) return "";
    for (const MountLine &entry : MountTable()) {
        if (entry.device == device.st_rdev && (!blWholeOnly || entry.root == "/")) return entry.point;
    }
    return "";
}

bool IsMountedDirectory(const std::string &path) {
    char szReal[4096];
    if (!realpath(path.c_str(), szReal)) return false;
    for (const MountLine &entry : MountTable()) {
        if (entry.point == szReal) return true;
    }
    return false;
}

RootPartition::~RootPartition() { Close(); }

void RootPartition::Close() {
    top_.reset();
    if (ownMount_.empty()) return;
    if (umount2(ownMount_.c_str(), UMOUNT_NOFOLLOW) != 0) (void)umount2(ownMount_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    (void)rmdir(ownMount_.c_str());
    ownMount_.clear();
    point_.clear();
}

bool RootPartition::Open(bool blWritable, std::string &problem) {
    Close();
    char szDevice[64];
    if (KELODiskSysDevicePathGet(szDevice, sizeof(szDevice)) != 0) {
        problem = "the system disk's root partition is not known";
        return false;
    }
    // A mounted root partition (as / or elsewhere) cannot be mounted a second time: that
    // mount is used as it is.
    point_ = MountPointOf(szDevice, true);
    if (point_.empty()) {
        char szDir[] = "/tmp/kelo-update-restore.XXXXXX";  // root's alone, 0700
        if (!mkdtemp(szDir)) {
            problem = std::string("cannot make a mount point for ") + szDevice + ": " + strerror(errno);
            return false;
        }
        const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SILENT | (blWritable ? 0 : MS_RDONLY);
        int error = 0;
        for (const char *szType : kRootTypes) {
            // Read-only, a journal is never replayed: that would write to the disk.
            const char *szData = !blWritable && strcmp(szType, "ext4") == 0 ? "norecovery" : nullptr;
            if (mount(szDevice, szDir, szType, flags, szData) == 0) {
                ownMount_ = point_ = szDir;
                break;
            }
            error = errno;
        }
        if (ownMount_.empty()) {
            (void)rmdir(szDir);
            problem = std::string("cannot mount the root partition ") + szDevice + ": " + strerror(error);
            return false;
        }
    }
    top_ = UniqueFd(open(point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top_) {
        problem = "cannot open the root partition at " + point_ + ": " + strerror(errno);
        Close();
        return false;
    }
    return true;
}
