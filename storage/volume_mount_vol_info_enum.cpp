/*
 * Lists internal and eunit volumes from the volume table, sorted by number. It sets the thread's
 * error record on failure and clears it on success; null means either failure or no qualifying
 * volume.
 */
#include "storage.h"

VOL_INFO *VolumeMountVolInfoEnum(int blFirstOnly, int blIncludeBricks) {
    int mask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;
    const VOLTAB_FILTER filter = {VolumeLocationFilter, &mask};
    VOLTAB_ENTRY *pRows = nullptr;
    if (VolumeTableEnum(&pRows, &filter) != 0) {
        KLOG_ERR("Fail to enum volume table");
        KLIBCErrorSet(KLIB_ERR_VOLUME_TABLE, KLIB_SOURCE_NAME, __LINE__);
        return nullptr;
    }
    VOL_INFO *pList = nullptr;
    if (VolumeInfoListFromTable(&pList, pRows, blFirstOnly, blIncludeBricks) != 0) {
        KLOG_ERR("Fail to get vol info list by vol tab list");
        KLIBCErrorSet(KLIB_ERR_VOLUME_LIST, KLIB_SOURCE_NAME, __LINE__);
        // The rows are freed on both paths, since the nodes hold their own copies of the strings.
        VolumeTableFree(pRows);
        return nullptr;
    }
    pList = VolumeInfoListSort(pList);
    KLIBCErrorSet(0, KLIB_SOURCE_NAME, __LINE__);  // a successful listing clears the record
    VolumeTableFree(pRows);
    return pList;
}
