/*
 * Writes the system disk's device path into the caller's buffer: /dev/md0 when RAID is supported,
 * else /dev/sda1, cut by snprintf to cbDevPath bytes.
 */
#include <cstdio>

#include "kelo_disk.h"
#include "klibc.h"

int KELODiskSysDevicePathGet(char *szDevPath, size_t cbDevPath) {
    if (!szDevPath || cbDevPath == 0) {
        KLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (KLIBCConfSupportRaid()) {
        (void)snprintf(szDevPath, cbDevPath, "%s", "/dev/md0");
    } else {
        (void)snprintf(szDevPath, cbDevPath, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
