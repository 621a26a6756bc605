/*
 * Appends each string element of the array under szKey to the list unless it is already there.
 * Non-string elements are skipped, and a missing key or non-array value adds nothing. Returns the
 * list's total count, not the number added, so 3 existing plus 2 new gives 5.
 */
#include "servicecfg_internal.h"

int KLIBCServiceCfgListGetFromArray(json_object *pObj, const char *szKey, SzList **ppList) {
    if (!pObj || !szKey || !ppList || !*ppList) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    json_object *pArray = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &pArray) || !json_object_is_type(pArray, json_type_array)) return 0;
    const size_t count = json_object_array_length(pArray);
    for (size_t i = 0; i < count; ++i) {
        json_object *pItem = json_object_array_get_idx(pArray, i);
        if (!json_object_is_type(pItem, json_type_string)) continue;
        const char *sz = json_object_get_string(pItem);
        if (KLIBCSzListFind(*ppList, sz) < 0) (void)KLIBCSzListPush(ppList, sz);
    }
    return (*ppList)->nItem;
}
