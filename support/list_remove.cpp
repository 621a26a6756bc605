#include <cstring>

#include "klibc.h"

const char *KLIBCSzListRemove(SzList *pList, int index) {
    if (!pList || pList->nItem <= 0 || index < 0 || index >= pList->nItem) {
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, nullptr);
    }
    // The string's bytes stay in the block until the next growth or clear.
    const char *sz = pList->rgpszItem[index];
    memmove(&pList->rgpszItem[index], &pList->rgpszItem[index + 1],
            static_cast<size_t>(pList->nItem - index - 1) * sizeof(char *));
    pList->nItem--;
    pList->cbFree += static_cast<int>(sizeof(char *));
    return sz;
}
