/*
 * Maps auto_start and pause to a run state. auto_start "yes" gives enabled, or paused when pause
 * is "yes"; "no" gives disabled; "pause" gives paused. Comparisons ignore case. auto_start must be
 * present while pause may be missing, and any other auto_start value is a config error.
 */
#include <strings.h>

#include "servicecfg_internal.h"

int KLIBCServiceCfgServiceRunkeyGet(const char *szServ, int *pState) {
    if (!szServ || !pState) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    char szAutoStart[6] = "";
    char szPause[6] = "";
    if (KLIBCServiceCfgStringValueGet(szServ, "auto_start", szAutoStart, sizeof(szAutoStart)) <= 0) return -1;
    if (KLIBCServiceCfgStringValueGet(szServ, "pause", szPause, sizeof(szPause)) < 0) return -1;
    const bool blPaused = strcasecmp(szPause, "yes") == 0;
    if (strcasecmp(szAutoStart, "yes") == 0) {
        *pState = blPaused ? KLIB_SERVICE_PAUSED : KLIB_SERVICE_ENABLED;
    } else if (strcasecmp(szAutoStart, "no") == 0) {
        *pState = KLIB_SERVICE_DISABLED;
    } else if (strcasecmp(szAutoStart, "pause") == 0) {
        *pState = KLIB_SERVICE_PAUSED;
    } else {
        return KLIB_FAIL(KLIB_ERR_BAD_CONFIG, -1);
    }
    return 0;
}
