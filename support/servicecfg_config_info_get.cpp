/*
 * Appends the strings of one list-valued item, chosen by its type bit, from the service's merged
 * config to an existing list, skipping duplicates. A missing parent or key adds nothing and still
 * returns 0. A parent that is not an object is a config error.
 */
#include "servicecfg_internal.h"

int KLIBCServiceCfgConfigInfoGet(const char *szServ, int typeBit, SzList **ppList) {
    if (!szServ || !ppList || !*ppList) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    const ServiceItem *pItem = KLIBIServiceItemGet(typeBit);
    if (!pItem) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    JsonOwner merged(KLIBCServiceCfgMergedObjectGet(szServ));
    if (!merged) return -1;
    if (!json_object_is_type(merged.get(), json_type_object)) return KLIB_FAIL(KLIB_ERR_BAD_CONFIG, -1);
    bool blNotObject = false;
    json_object *pParent = KLIBIServiceItemParent(merged.get(), *pItem, &blNotObject);
    if (blNotObject) return KLIB_FAIL(KLIB_ERR_BAD_CONFIG, -1);
    if (pParent && KLIBCServiceCfgListGetFromArray(pParent, pItem->key, ppList) < 0) return -1;
    return 0;
}
