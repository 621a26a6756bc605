/*
 * Lists mount points from /proc/mounts onto a caller's string list. It skips aufs mounts and, when
 * a filter is given, mounts outside its prefix or of an unwanted access mode.
 */
#include <mntent.h>
#include <syslog.h>

#include <cstring>

#include "storage.h"

int FSPathEnum(const FS_PATH_FILTER *pFilter, SzList **ppList) {
    // The list itself must already be allocated, and mount points are pushed onto it.
    if (!ppList || !*ppList) {
        KLOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    FILE *pTable = setmntent("/proc/mounts", "r");
    if (!pTable) {
        KLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    struct mntent entry;
    char szLine[4096];
    while (getmntent_r(pTable, &entry, szLine, sizeof(szLine))) {
        if (strcmp(entry.mnt_type, "aufs") == 0) continue;
        if (pFilter) {
            // This is a plain string prefix test, so "/volume1" also admits "/volume10".
            if (pFilter->prefix && strncmp(entry.mnt_dir, pFilter->prefix, strlen(pFilter->prefix)) != 0) continue;
            // Only the start of the options field is read, so "rw,relatime" counts as read-write.
            // A mount whose options start with neither "ro" nor "rw" passes only a zero mask.
            const bool blReadOnly = strncmp(entry.mnt_opts, "ro", 2) == 0;
            const bool blReadWrite = strncmp(entry.mnt_opts, "rw", 2) == 0;
            const bool blWanted = pFilter->accessMask == 0 || (blReadOnly && (pFilter->accessMask & FS_ACCESS_RO)) ||
                                  (blReadWrite && (pFilter->accessMask & FS_ACCESS_RW));
            if (!blWanted) continue;
        }
        (void)KLIBCSzListPush(ppList, entry.mnt_dir);
    }
    endmntent(pTable);
    return 0;
}
