/*
 * Builds and orders VOL_INFO lists from volume table rows. VolumeInfoListFromTable makes one node
 * per row and takes mount state and sizes from FSInfoGet, then appends the new nodes to the
 * caller's list. Unless blIncludeBricks is set, it leaves out VOL_LOC_INTERNAL and VOL_LOC_EUNIT
 * volumes used for cluster bricks. VolumeInfoListSort orders a list by number, and
 * VolumeInfoListFree releases one.
 */
#include <syslog.h>

#include <cstdlib>

#include "storage.h"

void VolumeInfoListFree(VOL_INFO *pHead) {
    while (pHead) {
        VOL_INFO *pNext = pHead->next;
        free(pHead);
        pHead = pNext;
    }
}

namespace {

// A result above 0 with an info means mounted; anything else marks the node unmounted with zero
// sizes and fsType -1. A crashed row (status 2) is never writable, even on a read-write mount.
void FillFromFileSystem(VOL_INFO *pInfo, const VOLTAB_ENTRY &row) {
    FS_INFO *pFSInfo = nullptr;
    const int result = FSInfoGet(row.mountPoint, &pFSInfo);
    if (result < 0) KLOG_ERR("Failed to get file system information: %s", row.mountPoint);
    if (result > 0 && pFSInfo) {
        pInfo->mounted = 1;
        pInfo->availBytes = pFSInfo->availBytes;
        pInfo->totalBytes = pFSInfo->totalBytes;
        pInfo->fsType = pFSInfo->fsType;
        pInfo->writable = row.status != 2 && pFSInfo->access == FS_ACCESS_RW ? 1 : 0;
    } else {
        pInfo->mounted = 0;
        pInfo->writable = 0;
        pInfo->availBytes = pInfo->totalBytes = 0;
        pInfo->fsType = -1;
    }
    FSInfoFree(pFSInfo);
}

}  // namespace

int VolumeInfoListFromTable(VOL_INFO **ppHead, const VOLTAB_ENTRY *pRows, int blFirstOnly, int blIncludeBricks) {
    if (!ppHead) {
        KLOG_ERR("Bad parameters");
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    }
    // Nodes are pushed at the front, so pBuilt holds the rows in reverse table order.
    VOL_INFO *pBuilt = nullptr;
    for (const VOLTAB_ENTRY *row = pRows; row; row = row->next) {
        auto *pInfo = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
        if (!pInfo) {
            KLOG_ERR("Fail to allocate. errno=%m");
            KLIBCErrorSet(KLIB_ERR_OUT_OF_MEMORY, KLIB_SOURCE_NAME, __LINE__);
            // Only nodes built in this call are freed; the caller's list is left as it was.
            VolumeInfoListFree(pBuilt);
            return -1;
        }
        if ((row->location & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT)) && !blIncludeBricks &&
            VolumeIsUsedByGlusterfs(row->mountPoint) == 1) {
            free(pInfo);
            continue;
        }
        VOL_PATH_INFO shape{};
        if (VolumePathParse(row->mountPoint, &shape) != 1) {
            KLOG_ERR("Failed to parse volume path: %s", row->mountPoint);
            free(pInfo);
            VolumeInfoListFree(pBuilt);
            return -1;
        }
        pInfo->number = shape.number;
        pInfo->kind = shape.kind;
        pInfo->container = row->container;
        KLIBIStrCopy(pInfo->path, sizeof(pInfo->path), row->mountPoint);
        KLIBIStrCopy(pInfo->device, sizeof(pInfo->device), row->devPath);
        FillFromFileSystem(pInfo, *row);
        pInfo->next = pBuilt;
        pBuilt = pInfo;
        // A row skipped as a brick does not count as the first.
        if (blFirstOnly) break;
    }
    // New nodes go after any nodes the caller's list already holds.
    VOL_INFO **ppTail = ppHead;
    while (*ppTail) ppTail = &(*ppTail)->next;
    *ppTail = pBuilt;
    return 0;
}

VOL_INFO *VolumeInfoListSort(VOL_INFO *pHead) {
    // Selection sort by volume number, moving nodes: each round takes the first
    // node with the smallest number from the unsorted rest.
    VOL_INFO *pSorted = nullptr;
    VOL_INFO **ppSortedTail = &pSorted;
    while (pHead) {
        // ppMin is the link holding the minimum, so the node is unlinked without a previous
        // pointer. The strict < keeps equal numbers in input order.
        VOL_INFO **ppMin = &pHead;
        for (VOL_INFO **pp = &pHead->next; *pp; pp = &(*pp)->next) {
            if ((*pp)->number < (*ppMin)->number) ppMin = pp;
        }
        VOL_INFO *pMin = *ppMin;
        *ppMin = pMin->next;
        pMin->next = nullptr;
        *ppSortedTail = pMin;
        ppSortedTail = &pMin->next;
    }
    return pSorted;
}
