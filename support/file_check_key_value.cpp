/*
 * Reports whether a key's value in a file equals the expected text, ignoring case: 1 on equality,
 * 0 for a missing key, a read failure or a mismatch.
 */
#include <strings.h>

#include "klibc.h"

int KLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected) {
    if (!szPath || !szKey || !szExpected) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, 0);

    char szValue[512] = {};
    int result = KLIBCFileGetKeyValue(szPath, szKey, szValue, sizeof(szValue), 0);
    if (result < 0) {
        KLOG(LOG_DEBUG, "KLIBCFileGetKeyValue(%s) failed " KLIB_ERR_TRIPLE, szKey, KLIB_ERR_TRIPLE_ARGS);
        return 0;
    }
    if (result == 0) return 0;
    return strcasecmp(szValue, szExpected) == 0 ? 1 : 0;
}
