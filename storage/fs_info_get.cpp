/*
 * Matches the mount points named in an SzList against /proc/mounts and builds one calloc'd FS_INFO
 * per match, with device, access mode, space, inode counts and a type code. FSInfoGetAll fills a
 * pointer array indexed like the list and leaves unmatched or rejected slots null. FSInfoGet wraps
 * it for a single mount point and hands back that one record, which is released with FSInfoFree.
 * Aufs mounts are never matched.
 */
#include <mntent.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "fs_type.h"
#include "owners.h"
#include "storage.h"

namespace {

struct MountTableCloser {
    void operator()(FILE *p) const { endmntent(p); }
};
using UniqueMountTable = std::unique_ptr<FILE, MountTableCloser>;

// The empty slot whose item names this mount point, searching on from *pNext.
int FindSlot(const SzList *pList, FS_INFO **rgpInfo, const char *szMountPoint, int *pNext) {
    const int count = pList->nItem;
    for (int k = 0; k < count; ++k) {
        // The search starts at the previous match and wraps around, so mounts appearing in list
        // order are found on the first try. With count 4 and *pNext 3, slots 3, 0, 1, 2 are tried.
        const int slot = (*pNext + k) % count;
        const char *szItem = KLIBCSzListGet(pList, slot);
        // Filled slots are passed over, so a mount point listed once takes only the first matching
        // entry in /proc/mounts.
        if (!rgpInfo[slot] && szItem && strcmp(szItem, szMountPoint) == 0) {
            *pNext = slot;
            return slot;
        }
    }
    return -1;
}

int AccessOf(const char *szOptions) {
    // Read-only when the options begin with "ro" or contain "corrupt"; anything else counts as
    // read-write.
    return strncmp(szOptions, "ro", 2) == 0 || strstr(szOptions, "corrupt") ? FS_ACCESS_RO : FS_ACCESS_RW;
}

void FreeAll(FS_INFO **rgpInfo, int count) {
    for (int i = 0; i < count; ++i) free(rgpInfo[i]);
    free(rgpInfo);
}

}  // namespace

int FSInfoGetAll(const SzList *pList, FS_INFO ***prgpFSInfo) {
    // Cleared first, so every failure return leaves the caller's pointer null.
    if (prgpFSInfo) *prgpFSInfo = nullptr;
    if (!pList || !prgpFSInfo) {
        KLOG_ERR("null input found in FSInfoGetAll()");
        return -1;
    }
    UniqueMountTable table(setmntent("/proc/mounts", "r"));
    if (!table) {
        KLOG_ERR("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int count = pList->nItem;
    // An array of pointers to the records, freed by FSInfoFree.
    auto **rgpInfo = static_cast<FS_INFO **>(calloc(count > 0 ? count : 1, sizeof(FS_INFO *)));  // NOLINT(bugprone-sizeof-expression)
    if (!rgpInfo) {
        KLOG_ERR("Failed to calloc for FS_INFO pointer array");
        return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
    }
    int found = 0;
    int next = 0;
    struct mntent entry;
    char szLine[4096];
    // With count <= 0 nothing is scanned, and a one-element empty array is returned with 0.
    while (count > 0 && getmntent_r(table.get(), &entry, szLine, sizeof(szLine))) {
        if (strcmp(entry.mnt_type, "aufs") == 0) continue;
        const int slot = FindSlot(pList, rgpInfo, entry.mnt_dir, &next);
        if (slot < 0) continue;
        auto *pInfo = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (!pInfo) {
            KLOG_ERR("Failed to calloc for %s", entry.mnt_dir);
            KLIBCErrorSet(KLIB_ERR_OUT_OF_MEMORY, KLIB_SOURCE_NAME, __LINE__);
            // Frees the records gathered so far and the array itself.
            FreeAll(rgpInfo, count);
            return -1;
        }
        KLIBIStrCopy(pInfo->path, sizeof(pInfo->path), KLIBCSzListGet(pList, slot));
        KLIBIStrCopy(pInfo->device, sizeof(pInfo->device), entry.mnt_fsname);
        pInfo->access = AccessOf(entry.mnt_opts);
        struct statfs st {};
        // A mount that statfs or FSTypeCode rejects leaves its slot null and does not stop the
        // scan.
        if (statfs(entry.mnt_dir, &st) != 0) {
            KLOG_ERR("Failed to statfs %s", entry.mnt_dir);
            free(pInfo);
            continue;
        }
        pInfo->availBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
        pInfo->totalBytes = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
        pInfo->freeInodes = st.f_ffree;
        pInfo->totalInodes = st.f_files;
        pInfo->fsType = FSTypeCode(entry.mnt_type, st);
        if (pInfo->fsType < 0) {
            free(pInfo);
            continue;
        }
        rgpInfo[slot] = pInfo;
        ++found;
    }
    *prgpFSInfo = rgpInfo;
    // The count of filled slots, which may be less than count; callers must check each pointer.
    return found;
}

int FSInfoGet(const char *szMountPoint, FS_INFO **ppFSInfo) {
    if (!szMountPoint || !ppFSInfo) {
        KLOG_ERR("bad parameter");
        return -1;
    }
    SzListOwner list(KLIBCSzListAlloc(1024));
    if (!list || KLIBCSzListPush(list.addr(), szMountPoint) < 0) return -1;
    FS_INFO **rgpInfo = nullptr;
    const int result = FSInfoGetAll(list.get(), &rgpInfo);
    // Null only when FSInfoGetAll failed, whose result is passed back.
    if (!rgpInfo) {
        KLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
        return result;
    }
    *ppFSInfo = rgpInfo[0];
    free(rgpInfo);
    return result;
}

void FSInfoFree(FS_INFO *pFSInfo) { free(pFSInfo); }
