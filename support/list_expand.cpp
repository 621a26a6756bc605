/*
 * Doubles an SzList's block by copying each string into a fresh block and freeing the old one, so
 * only the returned pointer stays valid; on failure the old list is left untouched.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "list_internal.h"

SzList *KLIBCSzListExpand(SzList *pList) {
    if (!pList) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, nullptr);
    // Doubling past INT_MAX would overflow cbSize.
    if (pList->cbSize > INT_MAX / 2) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, nullptr);

    int cbNew = pList->cbSize * 2;
    auto *pNew = static_cast<SzList *>(malloc(cbNew));
    if (!pNew) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, nullptr);
    KLIBISzListInit(pNew, cbNew, pList->nSortMode);

    // Repacking drops the bytes of removed strings, so growth also compacts.
    for (int i = 0; i < pList->nItem; ++i) {
        const char *sz = pList->rgpszItem[i];
        // Fillers point at the shared empty string, so each one costs only its pointer.
        if (sz == pList->pszEmpty) {
            pNew->rgpszItem[i] = pNew->pszEmpty;
            pNew->cbFree -= static_cast<int>(sizeof(char *));
            continue;
        }
        int cb = static_cast<int>(strlen(sz)) + 1;
        pNew->pszStrStart -= cb;
        memcpy(pNew->pszStrStart, sz, cb);
        pNew->rgpszItem[i] = pNew->pszStrStart;
        pNew->cbFree -= cb + static_cast<int>(sizeof(char *));
    }
    pNew->nItem = pList->nItem;
    free(pList);
    return pNew;
}
