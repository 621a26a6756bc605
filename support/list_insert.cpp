/*
 * Inserts a copy of sz into an SzList and grows the block until it fits; sorted lists ignore index
 * and use the bisection point, so duplicates are kept.
 */
#include <cstring>

#include "list_internal.h"

int KLIBCSzListInsert(SzList **ppList, int index, const char *sz) {
    if (!ppList || !*ppList || !sz || index < 0) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);

    SzList *pList = *ppList;
    if (pList->nSortMode == KLIB_SZLIST_SORT_BYTES || pList->nSortMode == KLIB_SZLIST_SORT_NOCASE) {
        bool blFound;
        index = KLIBISzListBisect(pList, sz, &blFound);
    }

    const int cbString = static_cast<int>(strlen(sz)) + 1;
    const int cbPointer = static_cast<int>(sizeof(char *));
    // An index past the end is padded with fillers: with nItem 2 and index 5, items 2 to 4 point
    // at the empty string and cost 3 pointers.
    const int nFiller = index > pList->nItem ? index - pList->nItem : 0;
    const long cbNeed = static_cast<long>(cbString) + cbPointer + static_cast<long>(nFiller) * cbPointer;

    // Growth moves the block, so *ppList follows each time; a failed growth leaves the list's
    // contents as they were.
    while (pList->cbFree < cbNeed) {
        SzList *pGrown = KLIBCSzListExpand(pList);
        if (!pGrown) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
        pList = pGrown;
        *ppList = pList;
    }

    pList->pszStrStart -= cbString;
    memcpy(pList->pszStrStart, sz, cbString);

    if (index < pList->nItem) {
        memmove(&pList->rgpszItem[index + 1], &pList->rgpszItem[index],
                static_cast<size_t>(pList->nItem - index) * sizeof(char *));
        pList->nItem++;
    } else {
        for (int i = pList->nItem; i < index; ++i) pList->rgpszItem[i] = pList->pszEmpty;
        pList->nItem = index + 1;
    }
    pList->rgpszItem[index] = pList->pszStrStart;
    pList->cbFree -= static_cast<int>(cbNeed);
    return index;
}

// Appends at the end; in a sorted list the bisection still decides the place.
int KLIBCSzListPush(SzList **ppList, const char *sz) {
    if (!ppList || !*ppList || !sz) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    return KLIBCSzListInsert(ppList, (*ppList)->nItem, sz);
}
