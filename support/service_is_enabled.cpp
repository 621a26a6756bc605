/*
 * True only when the run key reads enabled or paused. A null name, a read failure or a disabled
 * service gives false.
 */
#include "servicecfg_internal.h"

bool ServiceIsEnabled(const char *szService) {
    if (!szService) {
        (void)KLIBI_SERVICE_BAD_ARG("((void *)0) != szService");
        return false;
    }
    int state = 0;
    if (KLIBCServiceCfgServiceRunkeyGet(szService, &state) != 0) return false;
    return state == KLIB_SERVICE_ENABLED || state == KLIB_SERVICE_PAUSED;
}
