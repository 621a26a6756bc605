/*
 * Finds an item equal to sz byte for byte, by bisection in byte-sorted lists and by a linear scan
 * otherwise; -1 when it is absent, without touching the error record.
 */
#include <cstring>

#include "list_internal.h"

int KLIBCSzListFind(const SzList *pList, const char *sz) {
    if (!pList || !sz || pList->nSortMode == KLIB_SZLIST_SORT_NOCASE) {
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    }
    if (pList->nSortMode == KLIB_SZLIST_SORT_BYTES) {
        bool blFound;
        int index = KLIBISzListBisect(pList, sz, &blFound);
        return blFound ? index : -1;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        const char *item = pList->rgpszItem[i];
        if (item == pList->pszEmpty) continue;  // a filler never matches
        if (strcmp(item, sz) == 0) return i;
    }
    return -1;
}
