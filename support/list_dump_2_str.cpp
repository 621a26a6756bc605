/*
 * Joins the list's items into the caller's buffer with szSep between them and returns the joined
 * length.
 */
#include <algorithm>
#include <cstring>

#include "klibc.h"

int KLIBCSzListDump2Str(const SzList *pList, const char *szSep, char *szBuf, int cbBuf) {
    if (!pList || !szSep || !szBuf || cbBuf <= 0) {
        KLIBCErrorSet(KLIB_ERR_BAD_PARAMETER, KLIB_SOURCE_NAME, __LINE__);
        KLOG_ERR("Parameter error");
        return -1;
    }
    memset(szBuf, 0, static_cast<size_t>(cbBuf));

    const size_t cbSep = strlen(szSep);
    size_t total = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *item = pList->rgpszItem[i];
        const size_t cbItem = strlen(item);
        const size_t cbAdd = cbItem + (i > 0 ? cbSep : 0);
        // The >= keeps room for the terminator: with cbBuf 8, sep ", " and items "ab" and "cde",
        // total goes 2, then 7, which fits; a total of 8 would fail.
        if (total + cbAdd >= static_cast<size_t>(cbBuf)) return KLIB_FAIL(KLIB_ERR_OUTPUT_TOO_LONG, -1);
        // The buffer was zeroed above and keeps a byte beyond the text: it stays terminated.
        if (i > 0) std::copy_n(szSep, cbSep, szBuf + total);
        // The item lands after its separator, whose length is cbAdd - cbItem.
        std::copy_n(item, cbItem, szBuf + total + (cbAdd - cbItem));
        total += cbAdd;
    }
    return static_cast<int>(total);
}
