// The tool's own mounts: a mount namespace of its own with a private tmpfs for its mount
// points, and read-only views of the partitions. On a live appliance a partition may be
// mounted already (the root partition as / or elsewhere, a boot partition left at the
// updater's mount point by a killed run); a second mount of it fails, so the mount there
// is reused through a read-only bind mount.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "status.h"

namespace {

constexpr unsigned long kViewFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;

}  // namespace

bool EnterPrivateNamespace(std::string &reason) {
    if (unshare(CLONE_NEWNS) != 0) {
        reason = std::string("cannot make a mount namespace of its own: ") + strerror(errno);
        return false;
    }
    // Without this nothing keeps the tool's mounts from propagating to the caller's view
    // (in a root that is no mount point, a chroot, it cannot be had).
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason = std::string("cannot make its mounts private: ") + strerror(errno);
        return false;
    }
    return true;
}

bool LayPrivateTop(const char *szTop, std::string &reason) {
    if (mount("kelo-update-status", szTop, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0700") != 0) {
        reason = std::string("cannot make its mount points: ") + strerror(errno);
        return false;
    }
    return true;
}

UniqueFd ExistingMountOf(const char *szDevice, std::string &point) {
    struct stat device {};
    if (stat(szDevice, &device) != 0 || !S_ISBLK(device.st_mode)) return UniqueFd();
    for (const MountEntry &entry : ReadMountTable()) {
        if (entry.device == device.st_rdev && entry.root == "/") {
            point = entry.point;
            return UniqueFd(open(entry.point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
    }
    return UniqueFd();
}

ReadOnlyView::ReadOnlyView(const char *szDevice, const std::string &point, const char *const *rgszTypes,
                           int existingFd, bool blMayMount)
    : point_(point) {
    if (mkdir(point.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (existingFd >= 0) {
        // The mount that is there already, seen read-only: nothing of it changes.
        const std::string source = "/proc/self/fd/" + std::to_string(existingFd);
        blMounted_ = mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (blMounted_ && mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | kViewFlags, nullptr) != 0) {
            (void)umount2(point_.c_str(), MNT_DETACH);
            blMounted_ = false;
        }
        blReused_ = blMounted_;
        return;
    }
    if (!blMayMount) return;
    for (const char *const *pType = rgszTypes; *pType && !blMounted_; ++pType) {
        // A journal is never replayed: that would write to the disk.
        const char *szData = strcmp(*pType, "ext4") == 0 ? "norecovery" : nullptr;
        blMounted_ = mount(szDevice, point.c_str(), *pType, kViewFlags | MS_SILENT, szData) == 0;
        blBusy_ = blBusy_ || (!blMounted_ && errno == EBUSY);
    }
    if (blMounted_) blBusy_ = false;
}

ReadOnlyView::~ReadOnlyView() {
    if (blMounted_) (void)umount2(point_.c_str(), MNT_DETACH);
}
