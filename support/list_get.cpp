/*
 * The item at index, or null with 0x0D00 when out of range.
 */
#include "klibc.h"

const char *KLIBCSzListGet(const SzList *pList, int index) {
    if (!pList || index < 0 || index >= pList->nItem) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, nullptr);
    return pList->rgpszItem[index];
}
