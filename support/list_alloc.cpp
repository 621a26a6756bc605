#include <cstdlib>

#include "list_internal.h"

void KLIBISzListInit(SzList *pList, int cbSize, int sortMode) {
    char *pBlock = reinterpret_cast<char *>(pList);
    pList->cbSize = cbSize;
    pList->nItem = 0;
    pList->cbFree = cbSize - kSzListHeaderSize;
    pList->nSortMode = sortMode;
    // Strings are packed downward from the block's end; the last byte is the
    // shared empty string, which the first string's terminator also occupies.
    pList->pszStrStart = pBlock + cbSize;
    pList->pszEmpty = pBlock + cbSize - 1;
    *pList->pszEmpty = '\0';
}

SzList *KLIBCSzListAlloc(int cbSize) {
    if (cbSize < kSzListMinSize) cbSize = kSzListMinSize;
    auto *pList = static_cast<SzList *>(malloc(cbSize));
    if (!pList) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, nullptr);
    KLIBISzListInit(pList, cbSize, KLIB_SZLIST_SORT_NONE);
    return pList;
}

void KLIBCSzListFree(SzList *pList) { free(pList); }

void KLIBCSzListClear(SzList *pList) {
    if (!pList) return;
    KLIBISzListInit(pList, pList->cbSize, pList->nSortMode);
}
