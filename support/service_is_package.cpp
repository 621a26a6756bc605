/*
 * True only when the merged config holds the string is_package exactly equal to "yes". A missing
 * key, another type or any error gives false.
 */
#include <cstring>

#include "servicecfg_internal.h"

bool ServiceIsPackage(const char *szService) {
    if (!szService) {
        (void)KLIBI_SERVICE_BAD_ARG("((void *)0) != szService");
        return false;
    }
    char szValue[32] = "";
    return KLIBCServiceCfgStringValueGet(szService, "is_package", szValue, sizeof(szValue)) == 1 &&
           strcmp(szValue, "yes") == 0;
}
