/*
 * Reads the volume table into a VOLTAB_ENTRY list. The table is a text file with six
 * whitespace-separated columns per row: device, mount point, status, task, location and container.
 * Each parsed row goes to the filter callback, which keeps it, drops it, keeps it and stops, or
 * fails the read. A missing or non-regular table returns 0 without writing *ppHead, so callers set
 * it to null first.
 */
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "owners.h"
#include "storage.h"

namespace {

int ContainerOf(const char *szWord) {
    if (strcmp(szWord, "cnr-cross") == 0) return 1;
    if (strcmp(szWord, "cnr-internal") == 0) return 2;
    if (strcmp(szWord, "cnr-eunit") == 0) return 4;
    // Any unrecognised word gives 8 instead of failing the row.
    return 8;
}

int LocationOf(const char *szWord) {
    if (strcmp(szWord, "loc-internal") == 0) return VOL_LOC_INTERNAL;
    if (strcmp(szWord, "loc-eunit") == 0) return VOL_LOC_EUNIT;
    if (strcmp(szWord, "loc-usb") == 0) return VOL_LOC_USB;
    if (strcmp(szWord, "loc-esata") == 0) return VOL_LOC_ESATA;
    return 0;
}

// One row from its six columns; null (and a debug line) for an invalid row.
VOLTAB_ENTRY *ParseRow(const char *szLine, const SzList *pColumns) {
    auto *pEntry = static_cast<VOLTAB_ENTRY *>(calloc(1, sizeof(VOLTAB_ENTRY)));
    if (!pEntry) {
        KLOG(LOG_DEBUG, "calloc failed. %m");
        return nullptr;
    }
    KLIBIStrCopy(pEntry->devPath, sizeof(pEntry->devPath), KLIBCSzListGet(pColumns, 0));
    KLIBIStrCopy(pEntry->mountPoint, sizeof(pEntry->mountPoint), KLIBCSzListGet(pColumns, 1));
    // Only the exact words "crashed" and "building" give 2; every other word gives 1.
    pEntry->status = strcmp(KLIBCSzListGet(pColumns, 2), "crashed") == 0 ? 2 : 1;
    pEntry->task = strcmp(KLIBCSzListGet(pColumns, 3), "building") == 0 ? 2 : 1;
    pEntry->location = LocationOf(KLIBCSzListGet(pColumns, 4));
    pEntry->container = ContainerOf(KLIBCSzListGet(pColumns, 5));
    // Location is the one column that can reject a row.
    if (pEntry->location == 0) {
        KLOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", KLIBCSzListGet(pColumns, 4));
        KLIBCErrorSet(KLIB_ERR_VOLUME_TABLE, KLIB_SOURCE_NAME, __LINE__);
        KLOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", szLine);
        free(pEntry);
        return nullptr;
    }
    return pEntry;
}

}  // namespace

void VolumeTableFree(VOLTAB_ENTRY *pHead) {
    while (pHead) {
        VOLTAB_ENTRY *pNext = pHead->next;
        free(pHead);
        pHead = pNext;
    }
}

int VolumeLocationFilter(const VOLTAB_ENTRY *pEntry, void *pUser) {
    if (!pEntry || !pUser) return VOLTAB_FAIL;
    // Keeps (returns 0 for) rows whose location shares a bit with the mask: mask 12 keeps usb and
    // esata rows and drops internal ones.
    return (pEntry->location & *static_cast<const int *>(pUser)) ? 0 : VOLTAB_DROP;
}

int VolumeTableEnum(VOLTAB_ENTRY **ppHead, const VOLTAB_FILTER *pFilter) {
    return VolumeTableEnumFile(VOLTAB_PATH, ppHead, pFilter);
}

int VolumeTableEnumFile(const char *szPath, VOLTAB_ENTRY **ppHead, const VOLTAB_FILTER *pFilter) {
    if (!szPath || !ppHead || !pFilter) {
        KLOG_ERR("Bad parameters");
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    }
    struct stat st {};
    if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode)) return 0;

    SzListOwner lines(KLIBCSzListAlloc(512));
    SzListOwner columns(KLIBCSzListAlloc(512));
    if (!lines || !columns) return -1;
    if (KLIBCFileReadLines(szPath, lines.addr()) < 0) {
        KLOG(LOG_DEBUG, "Fail to open [%s]", szPath);
        return -1;
    }
    VOLTAB_ENTRY *pHead = nullptr;
    for (int i = 0; i < lines.get()->nItem; ++i) {
        const char *szLine = KLIBCSzListGet(lines.get(), i);
        // The column list is reused, so it is emptied before each split.
        KLIBCSzListClear(columns.get());
        // A row that does not split into exactly six columns is skipped; this is not fatal.
        if (KLIBCStrTok(szLine, " \t\n", columns.addr()) < 0 || columns.get()->nItem != 6) {
            KLOG(LOG_DEBUG, "Wrong volume table row format [%s]", szLine);
            continue;
        }
        VOLTAB_ENTRY *pEntry = ParseRow(szLine, columns.get());
        if (!pEntry) continue;
        // A null callback keeps every row, as does any answer other than the three named ones.
        const int verdict = pFilter->callback ? pFilter->callback(pEntry, pFilter->user) : 0;
        if (verdict == VOLTAB_DROP) {
            free(pEntry);
            continue;
        }
        // Rows kept so far are freed, and *ppHead is not written.
        if (verdict == VOLTAB_FAIL) {
            free(pEntry);
            VolumeTableFree(pHead);
            return -1;
        }
        pEntry->next = pHead;  // the list comes out in reverse file order
        pHead = pEntry;
        // The stopping row has already been linked in.
        if (verdict == VOLTAB_KEEP_STOP) break;
    }
    *ppHead = pHead;
    return 0;
}
