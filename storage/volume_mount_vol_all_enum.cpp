/*
 * Collects volumes of the kinds in kindsMask into one list. Internal and eunit volumes come first,
 * sorted, from VolumeMountVolInfoEnum; USB and eSATA volumes are appended unsorted after them.
 */
#include "storage.h"

VOL_INFO *VolumeMountVolAllEnum(int blFirstOnly, int kindsMask, int blIncludeBricks) {
    if (kindsMask == 0) kindsMask = VOL_LOC_INTERNAL;
    VOL_INFO *pResult = nullptr;
    // Either bit fetches both kinds, and a zero mask does too.
    if (kindsMask & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT)) pResult = VolumeMountVolInfoEnum(blFirstOnly, blIncludeBricks);
    if (kindsMask & (VOL_LOC_USB | VOL_LOC_ESATA)) {
        int mask = kindsMask & (VOL_LOC_USB | VOL_LOC_ESATA);
        const VOLTAB_FILTER filter = {VolumeLocationFilter, &mask};
        VOLTAB_ENTRY *pRows = nullptr;
        bool blFailed = false;
        if (VolumeTableEnum(&pRows, &filter) != 0) {
            KLOG_ERR("Fail to enum volume table");
            blFailed = true;
        } else if (VolumeInfoListFromTable(&pResult, pRows, blFirstOnly, 0) != 0) {
            KLOG_ERR("Fail to get vol info list by vol tab list");
            blFailed = true;
        }
        VolumeTableFree(pRows);
        // A failure is only logged; the internal list already built is still returned.
        if (blFailed) KLOG_ERR("Fail to enum external volume");
    }
    return pResult;
}
