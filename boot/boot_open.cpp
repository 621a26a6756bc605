// Opening and closing a boot partition at the one mount point, and the hardware version.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "boot_log.h"
#include "kelo_boot.h"
#include "owners.h"

bool KELOBootPartitionsPresent() { return true; }

int KELOBootMountDevice(const char *szDevice, const char *szMountPoint) {
    if (KLIBCProcRun("/bin/mkdir", "-p", szMountPoint) != 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (mount(szDevice, szMountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    if (mount(szDevice, szMountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    BOOT_LOG("failed to mount boot device %s %s (errno:%d)", szDevice, szMountPoint, errno);
    return -1;
}

int KELOBootOpen(const char *szDevice) {
    if (!szDevice) szDevice = KELO_BOOT_DEVICE_IMAGES;
    // Without the lock the partition is not opened: a release may only follow a take.
    if (!KELOBootLock()) return -1;
    if (KELOBootMountDevice(szDevice, KELO_BOOT_MOUNT) != 0) {
        (void)KELOBootUnlock();
        return -1;
    }
    return 0;
}

int KELOBootClose(const char * /*szDevice*/) {
    (void)umount(KELO_BOOT_MOUNT);
    (void)KELOBootUnlock();
    return 0;
}

int KELOHwVersionGet(char *szBuf, size_t cbBuf) {
    if (!szBuf || cbBuf == 0) return -1;
    UniqueFile file(fopen(KELO_HW_VERSION, "re"));
    if (!file) return -1;
    memset(szBuf, 0, cbBuf);
    if (!KLIBCProcFgets(szBuf, static_cast<int>(cbBuf), file.get()) || szBuf[0] == '\0') return -1;
    if (char *pModelEnd = strstr(szBuf, "-j")) *pModelEnd = '\0';
    return 0;
}
