/*
 * Binary search of a sorted SzList, by byte order or case-insensitive order, giving a match's
 * index or the insertion point.
 */
#include <cstring>

#include "list_internal.h"

int KLIBISzListBisect(const SzList *pList, const char *sz, bool *pblFound) {
    int low = 0;
    int high = pList->nItem - 1;
    *pblFound = false;
    while (low <= high) {
        int middle = low + (high - low) / 2;
        int cmp;
        if (pList->nSortMode == KLIB_SZLIST_SORT_NOCASE) {
            cmp = KLIBCUnicodeUtf8StrCaseCmp(sz, pList->rgpszItem[middle]);
            // A compare result of -2 means the compare failed: the search stops and reports the
            // current lower bound.
            if (cmp == -2) return low;
        } else {
            cmp = strcmp(sz, pList->rgpszItem[middle]);
        }
        if (cmp < 0) {
            high = middle - 1;
        } else if (cmp > 0) {
            low = middle + 1;
        } else {
            *pblFound = true;
            return middle;
        }
    }
    return low;
}
