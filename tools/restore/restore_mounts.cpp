// The system disk's root partition, which holds the migration copy: the copy in place tells which boot images a completed update installed, and the
// one an interrupted update was building goes as the updater's rollback removes it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelo_disk.h"
#include "restore.h"

namespace {

constexpr const char *kRootTypes[] = {"ext4", "ext2"};

}  // namespace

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
