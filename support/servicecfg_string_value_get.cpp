/*
 * Reads a top-level string from the merged config into szBuf, cut to cbBuf-1 bytes. Returns 1 when
 * found, 0 when the key is absent, and -1 on error or when the value is not a string.
 */
#include "servicecfg_internal.h"

int KLIBCServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf) {
    if (!szServ || !szKey || !szBuf || cbBuf <= 0) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    JsonOwner merged(KLIBCServiceCfgMergedObjectGet(szServ));
    if (!merged) return -1;
    json_object *pValue = nullptr;
    if (!json_object_object_get_ex(merged.get(), szKey, &pValue)) return 0;
    if (!json_object_is_type(pValue, json_type_string)) return KLIB_FAIL(KLIB_ERR_BAD_CONFIG, -1);
    KLIBIStrCopy(szBuf, static_cast<size_t>(cbBuf), json_object_get_string(pValue));
    return 1;
}
